// The right-click menu's layout: roots, entries, keys, values and command lines.
#include "automation/context_menu.h"

#include <gtest/gtest.h>

namespace wendelark::automation {
namespace {

using Names = std::vector<std::string>;
// The blank in this path makes a command line without quotes around the program show up as a
// difference.
const std::string kExe = "/opt/My Apps/wendelark-desktop";

// Covers a single level; the names in a submenu need a call of their own on its children.
Names key_names(const std::vector<ContextMenuItem>& items) {
  Names out;
  for (const auto& i : items) out.push_back(i.key_name);
  return out;
}

std::vector<CollectionSummary> collections(size_t n) {
  std::vector<CollectionSummary> out;
  for (size_t i = 0; i < n; ++i) out.push_back({"c" + std::to_string(i), "C" + std::to_string(i)});
  return out;
}

TEST(ContextMenu, TheEightRootsInOrder) {
  // Other tests pick roots by these positions: 0 is a folder, 1 its background, 2 to 6 the image
  // types and 7 the PSD type.
  auto roots = explorer_registry_roots();
  ASSERT_EQ(roots.size(), 8u);
  EXPECT_EQ(roots[0].key_path, "HKCU\\Software\\Classes\\Directory\\shell\\Wendelark");
  EXPECT_EQ(roots[1].key_path, "HKCU\\Software\\Classes\\Directory\\Background\\shell\\Wendelark");
  EXPECT_EQ(roots[1].placeholder, "%V");
  const char* exts[] = {"png", "jpg", "jpeg", "webp", "svg", "psd"};
  for (size_t i = 2; i < 8; ++i) {
    // The extensions start at the third root, so i = 2 is checked against "png" and i = 7 against
    // "psd".
    EXPECT_EQ(roots[i].key_path, std::string("HKCU\\Software\\Classes\\SystemFileAssociations\\.") +
                                     exts[i - 2] + "\\shell\\Wendelark");
    EXPECT_EQ(roots[i].placeholder, "%1");
    EXPECT_EQ(roots[i].kind, i == 7 ? RootKind::psd : RootKind::image);
  }
}

TEST(ContextMenu, EntriesFollowTheRootKindAndTheCollections) {
  auto roots = explorer_registry_roots();
  auto folder = build_context_menu(roots[0], kExe, {});
  // Without collections the "02RenderWith" entry is left out and the next one keeps its 03: the
  // prefixes are fixed and not counted.
  EXPECT_EQ(key_names(folder), (Names{"01OpenInWendelark", "03AddToLibrary"}));
  EXPECT_EQ(key_names(folder[1].children),
            (Names{"01MockupImages", "02MockupPsds", "03DesignImages"}));
  auto image = build_context_menu(roots[2], kExe, collections(2));
  EXPECT_EQ(key_names(image), (Names{"01OpenInWendelark", "02RenderWith", "03AddToLibrary"}));
  EXPECT_EQ(key_names(image[1].children), (Names{"001_c0", "002_c1"}));
  // An image cannot go to the PSD section, so 02 is skipped in this submenu.
  EXPECT_EQ(key_names(image[2].children), (Names{"01MockupImages", "03DesignImages"}));
  auto psd = build_context_menu(roots[7], kExe, collections(5));
  // Five collections are passed and still no render entry appears, because the root's kind rules
  // it out before the count matters.
  EXPECT_EQ(key_names(psd), (Names{"01OpenInWendelark", "03AddToLibrary"}));
  ASSERT_EQ(psd[1].children.size(), 1u);
  EXPECT_EQ(psd[1].children[0].label, "Mockup PSDs");
}

TEST(ContextMenu, CollectionKeysAndLabels) {
  EXPECT_EQ(collection_key_name(9, 9, "x"), "009_x");
  EXPECT_EQ(collection_key_name(12, 12, "x"), "012_x");
  // The number has at least three digits and grows with the total: 1 of 1000 becomes "0001", so
  // names sorted as text keep the order of the list.
  EXPECT_EQ(collection_key_name(1, 1000, "x"), "0001_x");
  EXPECT_EQ(collection_key_name(1000, 1000, "x"), "1000_x");
  auto items = build_context_menu(explorer_registry_roots()[0], kExe,
                                  {{"tees-and-mugs", "Tees & Mugs"}, {"a", "R&&D &"}});
  EXPECT_EQ(items[1].children[0].key_name, "001_tees-and-mugs");
  // Menus treat a single "&" as the mark of an access key, so each one is doubled in the label:
  // the three in "R&&D &" become six. The key name is built from the id and needs no doubling.
  EXPECT_EQ(items[1].children[0].label, "Tees && Mugs");
  EXPECT_EQ(items[1].children[1].label, "R&&&&D &&");
}

TEST(ContextMenu, CommandLinesQuoteTheExecutableAndThePlaceholder) {
  // Inner quotes get a backslash before the whole path is wrapped in quotes.
  EXPECT_EQ(quote_executable_path("/a \"b\"/x"), "\"/a \\\"b\\\"/x\"");
  auto roots = explorer_registry_roots();
  auto bg = build_context_menu(roots[1], kExe, {{"tees", "Tees"}});
  EXPECT_EQ(bg[0].command_line, "\"/opt/My Apps/wendelark-desktop\" --open \"%V\"");
  // The id stands without quotes; the collection reader passes over an id with a blank in it,
  // which keeps it one argument.
  EXPECT_EQ(bg[1].children[0].command_line,
            "\"/opt/My Apps/wendelark-desktop\" --run-collection tees \"%V\"");
  EXPECT_EQ(bg[2].children[1].command_line,
            "\"/opt/My Apps/wendelark-desktop\" --add-to-library mockup-psds \"%V\"");
  // With no collections the library entry moves up to index 1, and on an image root its second
  // child is the design images.
  auto png = build_context_menu(roots[2], kExe, {});
  EXPECT_EQ(png[1].children[1].command_line,
            "\"/opt/My Apps/wendelark-desktop\" --add-to-library design-images \"%1\"");
}

TEST(ContextMenu, PlanOfOneRoot) {
  // The root is copied, because the vector it comes from is gone at the end of this statement.
  const RegistryRoot root = explorer_registry_roots()[7];
  const std::string k = root.key_path;
  const std::string q = "\"" + kExe + "\"";
  // The order is part of the check: children come before their parent and the root's own values
  // come last. An empty value name means the key's default value. An entry that runs something has
  // its label there and a command subkey, while one with a submenu has MUIVerb and an empty
  // SubCommands.
  std::vector<PlannedRegistryWrite> expected = {
      {k + "\\shell\\01OpenInWendelark", "", "Open in Wendelark"},
      {k + "\\shell\\01OpenInWendelark", "MultiSelectModel", "Player"},
      {k + "\\shell\\01OpenInWendelark\\command", "", q + " --open \"%1\""},
      {k + "\\shell\\03AddToLibrary\\shell\\02MockupPsds", "", "Mockup PSDs"},
      {k + "\\shell\\03AddToLibrary\\shell\\02MockupPsds", "MultiSelectModel", "Player"},
      {k + "\\shell\\03AddToLibrary\\shell\\02MockupPsds\\command", "",
       q + " --add-to-library mockup-psds \"%1\""},
      {k + "\\shell\\03AddToLibrary", "MUIVerb", "Add to library"},
      {k + "\\shell\\03AddToLibrary", "MultiSelectModel", "Player"},
      {k + "\\shell\\03AddToLibrary", "SubCommands", ""},
      {k, "MUIVerb", "Wendelark"},
      {k, "Icon", kExe},
      {k, "MultiSelectModel", "Player"},
      {k, "SubCommands", ""},
  };
  // The three collections leave no trace in the plan, since this is the PSD root.
  EXPECT_EQ(plan_root_writes(root, kExe, collections(3)), expected);
}

TEST(ContextMenu, ExpectedSubkeysAndARenameThatMovesEntries) {
  const RegistryRoot root = explorer_registry_roots()[0];
  auto before = build_context_menu(root, kExe, {{"a", "Alpha"}, {"b", "Beta"}, {"c", "Gamma"}});
  auto pairs = expected_menu_subkeys(root.key_path, before);
  // There is one pair for each level that has entries: the root's own list first, then each
  // submenu in menu order.
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0].first, root.key_path + "\\shell");
  EXPECT_EQ(pairs[0].second, (Names{"01OpenInWendelark", "02RenderWith", "03AddToLibrary"}));
  EXPECT_EQ(pairs[1].first, root.key_path + "\\shell\\02RenderWith\\shell");
  EXPECT_EQ(pairs[1].second, (Names{"001_a", "002_b", "003_c"}));
  EXPECT_EQ(pairs[2].second, (Names{"01MockupImages", "02MockupPsds", "03DesignImages"}));
  // "Gamma" renamed "Aardvark" moves to the front: every entry it passes gets a new key name.
  auto after = build_context_menu(root, kExe, {{"c", "Aardvark"}, {"a", "Alpha"}, {"b", "Beta"}});
  // Index 1 is the render submenu. A key name joins position and id, so "001_a" turns into "002_a"
  // although that collection itself did not change.
  EXPECT_EQ(expected_menu_subkeys(root.key_path, after)[1].second,
            (Names{"001_c", "002_a", "003_b"}));
}

}  // namespace
}  // namespace wendelark::automation
