/*
 * Computes the Explorer menu as plain data, without touching the registry. explorer_registry_roots
 * gives the places to attach to, build_context_menu makes the item tree for one of them, and
 * plan_root_writes flattens that tree into key, value and data triples. expected_menu_subkeys
 * walks the same tree to list which child keys belong under each shell key. Its paths and those of
 * plan_item must be formed alike, or the two views of the menu would disagree.
 */
#include "automation/context_menu.h"

#include <algorithm>

#include "automation/job_file.h"

namespace wendelark::automation {

namespace {

constexpr std::string_view kClassesBase = "HKCU\\Software\\Classes";

// Folders are offered every section, images all but mockup-psds, and PSD files that one alone. The
// final return covers a value outside the enumeration.
bool root_offers(RootKind kind, std::string_view section) {
  switch (kind) {
    case RootKind::folder:
      return true;
    case RootKind::image:
      return section != "mockup-psds";
    case RootKind::psd:
      return section == "mockup-psds";
  }
  return false;
}

// For the flags --run-collection and abc with placeholder %1 the command line becomes "<exe>"
// --run-collection abc "%1". The flags are joined without quotes, so none may contain a space;
// collection ids meet this because they hold only letters, digits, '_' and '-'.
ContextMenuItem leaf(std::string key_name, std::string label, std::string_view exe,
                     std::vector<std::string> flags, std::string_view placeholder) {
  ContextMenuItem item;
  item.key_name = std::move(key_name);
  item.label = std::move(label);
  item.command_line = quote_executable_path(exe);
  for (const std::string& flag : flags) {
    item.command_line += ' ';
    item.command_line += flag;
  }
  item.command_line += " \"";
  item.command_line += placeholder;
  item.command_line += '"';
  // Moved only after the loop above has read the flags.
  item.flags = std::move(flags);
  return item;
}

void plan_item(const std::string& parent, const ContextMenuItem& item,
               std::vector<PlannedRegistryWrite>& out) {
  std::string key = parent + "\\shell\\" + item.key_name;
  // A leaf keeps its label in the key's default value and its command in a command subkey. A
  // submenu has no command; its label goes into MUIVerb instead.
  if (!item.submenu) {
    out.push_back({key, "", item.label});
    out.push_back({key, "MultiSelectModel", "Player"});
    out.push_back({key + "\\command", "", item.command_line});
    return;
  }
  // The recursion passes this item's key as the parent, so children land under
  // <key>\shell\<child>, and their writes precede the submenu's own values.
  for (const ContextMenuItem& child : item.children) plan_item(key, child, out);
  out.push_back({key, "MUIVerb", item.label});
  out.push_back({key, "MultiSelectModel", "Player"});
  // An empty SubCommands value tells Explorer to build the submenu from the shell subkey of this
  // same key.
  out.push_back({key, "SubCommands", ""});
}

}  // namespace

std::string cli_app_path_key() {
  return "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\wendelark";
}

std::string quote_executable_path(std::string_view exe) {
  std::string out = "\"";
  for (char c : exe) {
    if (c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string escape_menu_label(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  // "R&D" becomes "R&&D", which the menu shows as "R&D".
  for (char c : name) {
    out += c;
    if (c == '&') out += '&';
  }
  return out;
}

std::string collection_key_name(size_t position, size_t count, std::string_view id) {
  // Equal widths make text order match the numeric order; unpadded, "10" would sort before "2".
  // Position 7 of 12 gives "007_<id>", and of 1000 "0007_<id>".
  size_t width = std::max<size_t>(3, std::to_string(count).size());
  std::string number = std::to_string(position);
  if (number.size() < width) number.insert(0, width - number.size(), '0');
  return number + "_" + std::string(id);
}

std::vector<RegistryRoot> explorer_registry_roots() {
  const std::string base(kClassesBase);
  const std::string word(kMenuProductWord);
  std::vector<RegistryRoot> roots;
  roots.push_back({base + "\\Directory\\shell\\" + word, "%1", RootKind::folder});
  roots.push_back({base + "\\Directory\\Background\\shell\\" + word, "%V", RootKind::folder});
  for (std::string_view ext : {"png", "jpg", "jpeg", "webp", "svg"}) {
    roots.push_back({base + "\\SystemFileAssociations\\." + std::string(ext) + "\\shell\\" + word,
                     "%1", RootKind::image});
  }
  roots.push_back({base + "\\SystemFileAssociations\\.psd\\shell\\" + word, "%1", RootKind::psd});
  return roots;
}

std::vector<ContextMenuItem> build_context_menu(const RegistryRoot& root, std::string_view exe,
                                                const std::vector<CollectionSummary>& summaries) {
  std::vector<ContextMenuItem> items;
  items.push_back(
      leaf("01OpenInWendelark", "Open in Wendelark", exe, {"--open"}, root.placeholder));
  // PSD roots get no such submenu, and neither does any root while there are no collections, so an
  // empty submenu never appears. The other key names keep their 01 and 03 prefixes in that case.
  if (root.kind != RootKind::psd && !summaries.empty()) {
    ContextMenuItem render;
    render.key_name = "02RenderWith";
    render.label = "Render with";
    render.submenu = true;
    for (size_t i = 0; i < summaries.size(); ++i) {
      const CollectionSummary& s = summaries[i];
      // Only the label is escaped; the id goes unchanged into both the key name and the flag.
      // Positions follow the order of summaries, so the caller's sorting decides the menu order.
      render.children.push_back(leaf(collection_key_name(i + 1, summaries.size(), s.id),
                                     escape_menu_label(s.name), exe, {"--run-collection", s.id},
                                     root.placeholder));
    }
    items.push_back(std::move(render));
  }
  ContextMenuItem add;
  add.key_name = "03AddToLibrary";
  add.label = "Add to library";
  add.submenu = true;
  for (const LibrarySection& e : library_sections()) {
    if (!root_offers(root.kind, e.id)) continue;
    add.children.push_back(
        leaf(e.menu_key, e.label, exe, {"--add-to-library", e.id}, root.placeholder));
  }
  items.push_back(std::move(add));
  return items;
}

std::vector<PlannedRegistryWrite> plan_root_writes(
    const RegistryRoot& root, std::string_view exe,
    const std::vector<CollectionSummary>& summaries) {
  std::vector<PlannedRegistryWrite> out;
  for (const ContextMenuItem& item : build_context_menu(root, exe, summaries))
    plan_item(root.key_path, item, out);
  out.push_back({root.key_path, "MUIVerb", std::string(kMenuProductWord)});
  // The bare path without quotes, unlike the one in the command lines.
  out.push_back({root.key_path, "Icon", std::string(exe)});
  out.push_back({root.key_path, "MultiSelectModel", "Player"});
  out.push_back({root.key_path, "SubCommands", ""});
  return out;
}

std::vector<std::pair<std::string, std::vector<std::string>>> expected_menu_subkeys(
    std::string_view key_path, const std::vector<ContextMenuItem>& items) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  std::vector<std::string> names;
  for (const ContextMenuItem& item : items) names.push_back(item.key_name);
  // The list for this level comes before those of its submenus. A root with all three items first
  // yields <root>\shell with their three names, then <root>\shell\02RenderWith\shell with the
  // collection keys. Leaves add no pair of their own, and an empty item list still yields one pair
  // with no names.
  out.emplace_back(std::string(key_path) + "\\shell", std::move(names));
  for (const ContextMenuItem& item : items) {
    if (!item.submenu) continue;
    auto below =
        expected_menu_subkeys(std::string(key_path) + "\\shell\\" + item.key_name, item.children);
    out.insert(out.end(), std::make_move_iterator(below.begin()),
               std::make_move_iterator(below.end()));
  }
  return out;
}

}  // namespace wendelark::automation
