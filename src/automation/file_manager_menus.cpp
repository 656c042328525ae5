/*
 * Plans a menu as a list of files in memory, then writes, compares or removes it on disk. Planning
 * takes the entries of each root kind from the registry layout, renders them as desktop entries,
 * service menus, shell scripts and Nemo actions, and records which folders belong to the menu
 * alone. Writing clears those folders and stale Nemo actions before it puts the planned files in
 * place; comparing wants the same files with nothing of ours beside them. Removing needs no plan:
 * it works from fixed places and a scan by name. The text helpers at the end do the escaping for
 * each format.
 */
#include "automation/file_manager_menus.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <system_error>

#include "automation/context_menu.h"
#include "fs/paths.h"
#include "stores/files.h"

namespace wendelark::automation {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDesktopId = "com.wendelark.desktop";
// Each list ends with ";" because desktop_entry joins the two without adding a separator.
constexpr std::string_view kImageMimeTypes = "image/png;image/jpeg;image/webp;image/svg+xml;";
constexpr std::string_view kPsdMimeType = "image/vnd.adobe.photoshop;";

// Apart from the launcher entry that the installer writes (com.wendelark.desktop.desktop), so
// that turning the menu off takes "Open with" away and leaves the launcher alone.
fs::path desktop_entry_path(const fs::path& home) {
  return home / "applications" / (std::string(kDesktopId) + "-open.desktop");
}
fs::path scripts_folder(const fs::path& home) {
  return home / "nautilus" / "scripts" / std::string(kMenuProductWord);
}
fs::path service_menu_path(const fs::path& home, std::string_view kind) {
  return home / "kio" / "servicemenus" /
         (std::string(kDesktopId) + "-" + std::string(kind) + ".desktop");
}

fs::path nemo_actions_folder(const fs::path& home) { return home / "nemo" / "actions"; }
// This folder sits inside Nemo's shared actions folder but belongs to the menu alone, so it can be
// deleted whole while its parent cannot.
fs::path nemo_scripts_folder(const fs::path& home) {
  return nemo_actions_folder(home) / (std::string(kDesktopId) + "-scripts");
}
fs::path caja_scripts_folder(const fs::path& config) {
  return config / "caja" / "scripts" / std::string(kMenuProductWord);
}
// The scripts folder's name starts with this prefix as well; only the suffix keeps it out of the
// scan in our_nemo_actions.
constexpr std::string_view kNemoPrefix = "com.wendelark.desktop-";
constexpr std::string_view kNemoSuffix = ".nemo_action";

std::optional<std::string> getenv_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// The menu entries of one root kind, taken from the registry layout so both always agree.
std::vector<ContextMenuItem> items_of(RootKind kind, std::string_view exe,
                                      const std::vector<CollectionSummary>& summaries) {
  for (const RegistryRoot& root : explorer_registry_roots())
    if (root.kind == kind) return build_context_menu(root, exe, summaries);
  return {};
}

std::string exec_line(std::string_view exe, const std::vector<std::string>& flags) {
  // The field code is added at the end, unescaped, because desktop_exec_argument would turn it
  // into a literal "%%f". For the path /opt/My App/w and the flag --open, the line is "/opt/My
  // App/w" --open %f, with the path in double quotes.
  std::string line = desktop_exec_argument(exe);
  for (const std::string& flag : flags) line += " " + desktop_exec_argument(flag);
  // One item per start, as the registry's per-item model; a running instance takes them all.
  return line + " %f";
}

std::string desktop_entry(std::string_view exe) {
  std::string text = "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Version=1.4\n";
  text += "Name=Wendelark\n";
  text += "GenericName=Mockup renderer\n";
  text += "Comment=Place designs into PSD mockups and render them\n";
  text += "Exec=" + exec_line(exe, {"--open"}) + "\n";
  // TryExec holds a plain path, not a command line, so it takes string escapes but no quotes: a
  // space in the path stays bare.
  text += "TryExec=" + desktop_string_value(exe) + "\n";
  text += "Icon=" + std::string(kDesktopId) + "\n";
  // Offered for the file types only; the launcher entry is the one in the menus.
  text += "NoDisplay=true\n";
  text += "Terminal=false\n";
  text += "Categories=Graphics;\n";
  text += "MimeType=" + std::string(kPsdMimeType) + std::string(kImageMimeTypes) + "\n";
  return text;
}

// "Render with ▸ Name" for the entries of a submenu, the label alone at the top.
std::string flat_label(const ContextMenuItem* parent, const ContextMenuItem& leaf) {
  if (!parent) return leaf.label;
  return parent->label + " \u25B8 " + leaf.label;
}

// Action ids may hold only ASCII letters, digits and "-": collection entries go by number.
std::string action_id(const ContextMenuItem* parent, const ContextMenuItem& leaf) {
  // Each top-level entry gets this same id, so a menu can hold one of them; a second would share
  // its action group and Nemo files.
  if (!parent) return "open";
  // Entries of a submenu need at least one flag, as front() and back() require it. A key name
  // "012_Posters" gives "render-012"; without "_" the whole key name is used.
  if (leaf.flags.front() == "--run-collection")
    return "render-" + leaf.key_name.substr(0, leaf.key_name.find('_'));
  return "add-" + leaf.flags.back();
}

std::string service_menu(std::string_view exe, std::string_view mime_types,
                         const std::vector<ContextMenuItem>& items) {
  struct Action {
    std::string id;
    std::string name;
    std::string exec;
  };
  std::vector<Action> actions;
  for (const ContextMenuItem& item : items) {
    if (!item.submenu) {
      actions.push_back(
          {action_id(nullptr, item), flat_label(nullptr, item), exec_line(exe, item.flags)});
      continue;
    }
    for (const ContextMenuItem& child : item.children) {
      actions.push_back(
          {action_id(&item, child), flat_label(&item, child), exec_line(exe, child.flags)});
    }
  }
  // Dolphin reads the MimeType and the actions of any entry in its service-menu folder; typed
  // as a hidden application, the file is a valid desktop entry too (a "Service" may hold
  // neither key).
  std::string text = "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Name=Wendelark\n";
  text += "NoDisplay=true\n";
  text += "Exec=" + exec_line(exe, {"--open"}) + "\n";
  text += "X-KDE-ServiceTypes=KonqPopupMenu/Plugin\n";
  text += "MimeType=" + std::string(mime_types) + "\n";
  text += "Actions=";
  for (const Action& a : actions) text += a.id + ";";
  text += "\n";
  text += "X-KDE-Submenu=Wendelark\n";
  for (const Action& a : actions) {
    text += "\n[Desktop Action " + a.id + "]\n";
    // The labels keep the doubled "&" of the registry layout: Qt reads a single one as a
    // mnemonic too.
    text += "Name=" + desktop_string_value(a.name) + "\n";
    // exec_line has already escaped this text; escaping it again would double its backslashes.
    text += "Exec=" + a.exec + "\n";
  }
  return text;
}

std::string undouble_ampersands(std::string_view label) {
  std::string out;
  for (size_t i = 0; i < label.size(); ++i) {
    out += label[i];
    // Skips the second of a pair: "A && B" gives "A & B", "&&&" gives "&&", and a lone "&" stays.
    if (label[i] == '&' && i + 1 < label.size() && label[i + 1] == '&') ++i;
  }
  return out;
}

std::string script(std::string_view exe, const std::vector<std::string>& flags) {
  std::string words;
  for (const std::string& flag : flags) words += shell_single_quote(flag) + " ";
  std::string text = "#!/bin/sh\n";
  text += "# Written by Wendelark for its right-click menu; turning the menu off removes it.\n";
  text += "# It runs the installation's stable path, which updates keep in place.\n";
  text += "# The selected items arrive as arguments; without any, the open folder is meant.\n";
  text += "[ \"$#\" -gt 0 ] || set -- \"$PWD\"\n";
  text += "for item do\n";
  text += "  case $item in\n";
  text += "    /*) ;;\n";
  text += "    *) item=$PWD/$item ;;\n";
  text += "  esac\n";
  // The shell expands the list once, when the loop starts, so it may be rebuilt inside. Each turn
  // appends the flags and one item, then drops the oldest argument. In /w, with --open and the
  // items a and b, the list is "b --open /w/a" after the first turn and "--open /w/a --open /w/b"
  // after the second. Each item thus follows its own flags.
  text += "  set -- \"$@\" " + words + "\"$item\"\n";
  text += "  shift\n";
  text += "done\n";
  text += "exec " + shell_single_quote(exe) + " \"$@\"\n";
  return text;
}

void add_scripts(const fs::path& folder, const std::vector<ContextMenuItem>& items,
                 std::string_view exe, std::vector<MenuFile>& out) {
  std::set<std::string> taken;
  for (const ContextMenuItem& item : items) {
    std::string base = script_file_name(undouble_ampersands(item.label));
    std::string name = base;
    // insert both tests and reserves the name. A second "Posters" becomes "Posters (2)"; without
    // this, two entries would plan the same path and the later would replace the earlier.
    for (int n = 2; !taken.insert(name).second; ++n) name = base + " (" + std::to_string(n) + ")";
    if (item.submenu) {
      add_scripts(folder / name, item.children, exe, out);
    } else {
      out.push_back({folder / name, script(exe, item.flags), true});
    }
  }
}

// A flat label for menus without submenus: "Wendelark - Render with <collection>".
std::string nemo_label(const ContextMenuItem* parent, const ContextMenuItem& leaf) {
  std::string label = undouble_ampersands(leaf.label);
  if (!parent) return label;
  // "Wendelark - Render with <collection>", "Wendelark - Add to library - <section>".
  const bool collection = !leaf.flags.empty() && leaf.flags.front() == "--run-collection";
  return std::string(kMenuProductWord) + " - " + undouble_ampersands(parent->label) +
         (collection ? " " : " - ") + label;
}

std::string nemo_action(std::string_view name, const fs::path& script_path,
                        std::string_view condition) {
  std::string text = "[Nemo Action]\n";
  text += "Active=true\n";
  // Nemo reads "%" in a name as the start of a token: a lone one is shown doubled.
  std::string shown;
  for (char c : desktop_string_value(name)) {
    shown += c;
    if (c == '%') shown += '%';
  }
  text += "Name=" + shown + "\n";
  text += "Comment=Wendelark\n";
  // Nemo splits the line as a shell would; %F becomes the selected paths, each quoted.
  text += "Exec=" + shell_single_quote(script_path.string()) + " %F\n";
  text += "Icon-Name=" + std::string(kDesktopId) + "\n";
  text += "Selection=notnone\n";
  text += std::string(condition) + "\n";
  return text;
}

void add_nemo_actions(const fs::path& home, std::string_view kind, std::string_view condition,
                      const std::vector<ContextMenuItem>& items, std::string_view exe,
                      std::vector<MenuFile>& out) {
  auto add = [&](const ContextMenuItem* parent, const ContextMenuItem& leaf) {
    // One id names both files, which keeps script and action paired. The kind keeps the three
    // menus apart in the shared folders: "psd" and a top entry give psd-open.sh and
    // com.wendelark.desktop-psd-open.nemo_action.
    std::string id = std::string(kind) + "-" + action_id(parent, leaf);
    fs::path script_path = nemo_scripts_folder(home) / (id + ".sh");
    out.push_back({script_path, script(exe, leaf.flags), true});
    out.push_back(
        {nemo_actions_folder(home) / (std::string(kNemoPrefix) + id + std::string(kNemoSuffix)),
         nemo_action(nemo_label(parent, leaf), script_path, condition), false});
  };
  for (const ContextMenuItem& item : items) {
    if (!item.submenu) {
      add(nullptr, item);
      continue;
    }
    for (const ContextMenuItem& child : item.children) add(&item, child);
  }
}

bool file_matches(const MenuFile& file) {
  struct stat st {};
  // lstat does not follow links, so a link in the file's place is a mismatch even when its target
  // has the right bytes.
  if (::lstat(file.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (file.executable && (st.st_mode & S_IXUSR) == 0) return false;
  auto bytes = stores::read_file_bytes(file.path);
  return bytes && *bytes == file.content;
}

bool folder_holds_only(const fs::path& folder, const std::vector<MenuFile>& files) {
  std::set<fs::path> planned;
  std::set<fs::path> folders;
  for (const MenuFile& f : files) {
    planned.insert(f.path);
    // Collects the folders between each file and the top: a script at <folder>/Render with/Posters
    // allows <folder>/Render with. The has_relative_path test stops the climb at the root for a
    // file that is not below the folder.
    for (fs::path p = f.path.parent_path(); p != folder && p.has_relative_path();
         p = p.parent_path())
      folders.insert(p);
  }
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, ec), end;
  if (ec) return false;
  for (; it != end; it.increment(ec)) {
    if (ec) return false;
    const fs::path& p = it->path();
    bool is_folder = it->symlink_status(ec).type() == fs::file_type::directory;
    if (ec) return false;
    if (is_folder ? !folders.contains(p) : !planned.contains(p)) return false;
  }
  // A failed increment makes the iterator equal to end, so the loop can stop early with the error
  // set; without this test a partial walk would pass.
  return !ec;
}

std::expected<void, std::string> remove_place(const fs::path& place, const std::string& sentence) {
  std::error_code ec;
  // Works for a single file and for a whole tree; a link is removed, not followed. A place that
  // does not exist is success, so clearing can be repeated.
  fs::remove_all(place, ec);
  if (ec && ec.value() != ENOENT)
    return std::unexpected(sentence + " '" + place.string() +
                           "': " + fsutil::io_error_to_string(ec));
  return {};
}

// Nemo's actions share one folder with other programs' actions: ours go by their prefix.
std::vector<fs::path> our_nemo_actions(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with(kNemoPrefix) && name.ends_with(kNemoSuffix)) out.push_back(it->path());
  }
  return out;
}

// Our Nemo actions in the actions folder that the plan does not hold.
std::vector<fs::path> stale_nemo_actions(const FileManagerMenus& menus) {
  std::set<fs::path> planned;
  for (const MenuFile& f : menus.files) planned.insert(f.path);
  // The first planned action gives the folder to scan, and as all planned actions share it, one
  // scan is enough. A plan without any gives an empty list without touching the disk.
  for (const MenuFile& f : menus.files) {
    if (f.path.extension() != kNemoSuffix) continue;
    std::vector<fs::path> stale = our_nemo_actions(f.path.parent_path());
    std::erase_if(stale, [&](const fs::path& p) { return planned.contains(p); });
    return stale;
  }
  return {};
}

}  // namespace

std::expected<fs::path, std::string> resolve_data_home() {
  // The XDG rules tell programs to ignore a relative path here, so it is treated like an unset
  // variable.
  if (auto xdg = getenv_text("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/')
    return fs::path(*xdg);
  std::optional<std::string> home = getenv_text("HOME");
  if (!home || home->empty()) {
    home.reset();
    // getpwuid_r stores the strings in this buffer and pw_dir points into it, so the text is
    // copied out before the block ends.
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result &&
        result->pw_dir && result->pw_dir[0] != '\0')
      home = std::string(result->pw_dir);
  }
  if (!home) {
    return std::unexpected(
        std::string("Cannot find the user's data folder: neither XDG_DATA_HOME nor HOME is set"));
  }
  return fs::path(*home) / ".local" / "share";
}

std::expected<fs::path, std::string> resolve_config_home() {
  if (auto xdg = getenv_text("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/')
    return fs::path(*xdg);
  auto data = resolve_data_home();
  if (!data) return std::unexpected(data.error());
  // <home>/.local/share -> <home>/.config
  return data->parent_path().parent_path() / ".config";
}

std::vector<fs::path> file_manager_menu_places(const fs::path& data_home,
                                               const fs::path& config_home) {
  // Each place the planner writes to must be listed here as well, or turning the menu off leaves
  // it behind. Places are listed whether or not they exist.
  std::vector<fs::path> places = {
      desktop_entry_path(data_home),          scripts_folder(data_home),
      service_menu_path(data_home, "folder"), service_menu_path(data_home, "image"),
      service_menu_path(data_home, "psd"),    nemo_scripts_folder(data_home),
      caja_scripts_folder(config_home)};
  for (fs::path& action : our_nemo_actions(nemo_actions_folder(data_home)))
    places.push_back(std::move(action));
  return places;
}

FileManagerMenus plan_file_manager_menus(const fs::path& data_home, const fs::path& config_home,
                                         std::string_view exe,
                                         const std::vector<CollectionSummary>& summaries) {
  const std::vector<ContextMenuItem> folder_items = items_of(RootKind::folder, exe, summaries);
  const std::vector<ContextMenuItem> image_items = items_of(RootKind::image, exe, summaries);
  const std::vector<ContextMenuItem> psd_items = items_of(RootKind::psd, exe, summaries);
  FileManagerMenus menus;
  menus.files.push_back({desktop_entry_path(data_home), desktop_entry(exe), false});
  // GNOME Files shows every script for every selection, so the scripts carry the folder menu,
  // the fullest one; the application refuses what does not fit the clicked item.
  fs::path scripts = scripts_folder(data_home);
  // An owned folder is emptied before writing, and any unplanned entry in it makes the comparison
  // fail. So list only folders that no other program uses; Nemo's actions folder must stay out.
  menus.owned_folders.push_back(scripts);
  add_scripts(scripts, folder_items, exe, menus.files);
  // Dolphin reads user service menus only when they are executable.
  menus.files.push_back({service_menu_path(data_home, "folder"),
                         service_menu(exe, "inode/directory;", folder_items), true});
  menus.files.push_back({service_menu_path(data_home, "image"),
                         service_menu(exe, kImageMimeTypes, image_items), true});
  menus.files.push_back(
      {service_menu_path(data_home, "psd"), service_menu(exe, kPsdMimeType, psd_items), true});
  // Nemo: one action per entry and kind of item, each with its script.
  menus.owned_folders.push_back(nemo_scripts_folder(data_home));
  add_nemo_actions(data_home, "folder", "Mimetypes=inode/directory;", folder_items, exe,
                   menus.files);
  add_nemo_actions(data_home, "image", "Extensions=png;jpg;jpeg;webp;svg;", image_items, exe,
                   menus.files);
  add_nemo_actions(data_home, "psd", "Extensions=psd;", psd_items, exe, menus.files);
  // Caja: the scripts menu of GNOME Files, in its own folder.
  fs::path caja = caja_scripts_folder(config_home);
  menus.owned_folders.push_back(caja);
  add_scripts(caja, folder_items, exe, menus.files);
  return menus;
}

std::expected<void, std::string> write_file_manager_menus(const FileManagerMenus& menus) {
  const std::string sentence = "Failed to write file manager menu";
  // Clearing comes first: replacing files alone would leave the scripts of renamed or deleted
  // collections in the menu.
  for (const fs::path& folder : menus.owned_folders) {
    if (auto removed = remove_place(folder, sentence); !removed) return removed;
  }
  // Nemo actions of an earlier menu (a collection since deleted) lie beside the planned ones.
  for (const fs::path& stale : stale_nemo_actions(menus)) {
    if (auto removed = remove_place(stale, sentence); !removed) return removed;
  }
  for (const MenuFile& file : menus.files) {
    if (auto made = fsutil::create_dir_all(file.path.parent_path()); !made) {
      return std::unexpected(sentence + " '" + file.path.string() +
                             "': " + fsutil::io_error_to_string(made.error()));
    }
    if (auto written = stores::replace_file(file.path, file.content); !written)
      return std::unexpected(sentence + " '" + file.path.string() + "': " + written.error());
    // The mode is set explicitly after the content is in place; chmod ignores the umask, so
    // scripts end up executable for file_matches and the file managers.
    if (::chmod(file.path.c_str(), file.executable ? 0755 : 0644) != 0) {
      return std::unexpected(sentence + " '" + file.path.string() +
                             "': " + fsutil::io_error_to_string(errno));
    }
  }
  return {};
}

bool file_manager_menus_match(const FileManagerMenus& menus) {
  for (const MenuFile& file : menus.files) {
    if (!file_matches(file)) return false;
  }
  // No action of ours beside the planned ones.
  if (!stale_nemo_actions(menus).empty()) return false;
  for (const fs::path& folder : menus.owned_folders) {
    std::vector<MenuFile> inside;
    for (const MenuFile& f : menus.files) {
      // Works on the text of the paths alone. Seen from <home>/a/b, the file <home>/c/x becomes
      // ../../c/x, and a leading ".." means that the file lies outside the folder.
      auto rel = f.path.lexically_relative(folder);
      if (!rel.empty() && *rel.begin() != "..") inside.push_back(f);
    }
    if (!folder_holds_only(folder, inside)) return false;
  }
  return true;
}

std::expected<void, std::string> remove_file_manager_menus(const fs::path& data_home,
                                                           const fs::path& config_home) {
  // The list is complete before the first deletion, so the scan of Nemo's folder does not run over
  // entries being removed. Shared parent folders such as applications stay.
  for (const fs::path& place : file_manager_menu_places(data_home, config_home)) {
    if (auto removed = remove_place(place, "Failed to remove file manager menu"); !removed)
      return removed;
  }
  return {};
}

std::string desktop_exec_argument(std::string_view arg) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  // An empty argument needs quotes too, or it would disappear from the command line.
  bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  std::string word;
  if (quote) word += '"';
  for (char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) word += '\\';
    word += c;
    // A single "%" would start a field code; doubled, it stands for itself, with or without
    // quotes.
    if (c == '%') word += '%';
  }
  if (quote) word += '"';
  // The key's value is a string, whose own escapes come on top of the quoting.
  std::string out;
  // Escaping the finished word adds up: one backslash in the argument is first doubled by the
  // quoting and then becomes four here, and a$b ends as "a\\$b", quotes included.
  for (char c : word) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string desktop_string_value(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == ' ' && i == 0) {
      // Readers drop spaces after "=", so the first one is written as \s; later spaces are kept
      // behind it.
      out += "\\s";
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      // Other control characters have no escape here and would harm the line format, so each
      // becomes a space. The cast keeps UTF-8 bytes, which may be negative as char, out of this
      // branch.
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string shell_single_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing is special inside single quotes except the quote itself, so it closes the text,
      // adds an escaped quote and opens again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string script_file_name(std::string_view label) {
  std::string out;
  for (char c : label) {
    if (c == '/') {
      out += "\u2215";
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      out += ' ';
    } else {
      out += c;
    }
  }
  // A leading dot would hide the file. Replacing it also rules out the names "." and "..".
  if (!out.empty() && out.front() == '.') out.replace(0, 1, "\u2024");
  constexpr size_t kMaxName = 240;
  // The length counts bytes, not characters. 240 leaves 15 below the usual Linux limit of 255 for
  // a suffix such as " (2)".
  if (out.size() > kMaxName) {
    size_t cut = kMaxName;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    // The cut has moved back over continuation bytes to the start of a character: one of three
    // bytes beginning at 239 is dropped whole, leaving 239 bytes.
    out.resize(cut);
  }
  if (out.empty()) out = "Untitled";
  return out;
}

}  // namespace wendelark::automation
