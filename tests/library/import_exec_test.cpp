/*
 * Runs the imports that write into a library: single files, whole template set folders and pasted
 * image bytes. They share a pattern in which the destination is checked, missing folders are
 * created and the data is stored under a free name, with -2, -3 and so on added when the name is
 * taken. An existing entry is not replaced, even if it is a dangling link that an existence test
 * overlooks. Failures return a sentence, or an errno value from the low-level copy, and the tests
 * also look at the disk to see what was left behind.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "library/fs_ops.h"
#include "library/import.h"
#include "library/pasted_image.h"
#include "test_tree.h"

namespace wendelark::library {
namespace {

namespace fs = std::filesystem;
using wendelark::testing::make_tree;
using wendelark::testing::read_text;
using wendelark::testing::TempDir;
using wendelark::testing::write_text;

// Lists the names directly inside a folder, hidden ones included. Directory iteration has no
// defined order, so the names are sorted to make comparison with a fixed list possible.
std::vector<std::string> entries_of(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}
using Names = std::vector<std::string>;

// The second field is filled with "ignored" on purpose: the expected destinations below take their
// file name from the source path instead.
LibraryImportItemDto item_for(const fs::path& source, LibraryImportTarget library,
                              const std::string& set, const std::string& sub = "") {
  return {source.string(), "ignored", library, set, sub, 0};
}

TEST(ImportItem, CopiesUnderFreeNames) {
  TempDir dir;
  make_tree(dir.path(), {"Out/Shirt.png", "Out/t.psd"});
  const std::string root = dir.str("New library");  // created by the first item
  const auto png = item_for(dir / "Out/Shirt.png", LibraryImportTarget::kDesigns, "Out");
  EXPECT_EQ(*import_library_item(root, png), dir.str("New library/Designs/Out/Shirt.png"));
  // Importing the same item again succeeds and makes a second copy; identical content is not
  // detected or merged.
  EXPECT_EQ(*import_library_item(root, png), dir.str("New library/Designs/Out/Shirt-2.png"));
  EXPECT_EQ(read_text(dir / "New library/Designs/Out/Shirt-2.png"), "data:Out/Shirt.png");
  EXPECT_EQ(*import_library_item(root, item_for(dir / "Out/t.psd", LibraryImportTarget::kMockups,
                                                "Out", "sub/deeper")),
            dir.str("New library/Mockups/Out/sub/deeper/t.psd"));
  // A backslash in the subfolder counts as a separator, so a\b becomes the two folders a/b.
  EXPECT_EQ(*import_library_item(root, item_for(dir / "Out/Shirt.png",
                                                LibraryImportTarget::kMockupImages, "S", "a\\b")),
            dir.str("New library/Mockup images/S/a/b/Shirt.png"));
}

TEST(ImportItem, NameTakenAfterTheFreeNameTestIsNotReplaced) {
  TempDir dir;
  make_tree(dir.path(), {"Out/a.png", "Lib/Designs/S/"});
  // A dangling link passes the free-name test (no metadata) but is an entry all the same.
  fs::create_symlink(dir / "nowhere", dir / "Lib/Designs/S/a.png");
  auto copy = import_library_item(dir.str("Lib"),
                                  item_for(dir / "Out/a.png", LibraryImportTarget::kDesigns, "S"));
  ASSERT_TRUE(copy.has_value()) << copy.error();
  // Creating a.png fails because the link occupies the name, and the import moves on to a-2.png
  // instead of giving up.
  EXPECT_EQ(*copy, dir.str("Lib/Designs/S/a-2.png"));
  EXPECT_TRUE(fs::is_symlink(dir / "Lib/Designs/S/a.png"));
  // A copy written through the link would have created this file outside the library.
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST(ImportItem, Sentences) {
  TempDir dir;
  make_tree(dir.path(), {"Out/a.png", "Out/m.psd", "Out/i.svg", "Out/n.txt", "Out/F/",
                         "Lib/Designs/D/d.png", "Lib/Mockup images/M/m.png", "file"});
  using T = LibraryImportTarget;
  struct Case {
    std::string root;
    LibraryImportItemDto item;
    std::string sentence;
  };
  const std::string lib = dir.str("Lib");
  // The rows go from the root to the source and then to the destination names. Each item is faulty
  // in one respect, so the sentence shows which check refused it. A set name must be a single
  // component, which is why a/b is refused there, while a subfolder may have several levels but no
  // parent step.
  const std::vector<Case> cases = {
      {dir.str("file"), item_for(dir / "Out/a.png", T::kDesigns, "S"),
       "Library root is not a directory"},
      {dir.str("file/below"), item_for(dir / "Out/a.png", T::kDesigns, "S"),
       "Not a directory (os error 20)"},
      {lib, item_for(dir / "Out/none.png", T::kDesigns, "S"),
       "No such file or directory (os error 2)"},
      {lib, item_for(dir / "Out/F", T::kDesigns, "S"), "Import source is not a file"},
      {lib, item_for(dir / "Out/m.psd", T::kDesigns, "S"), "Import source is not a design image"},
      {lib, item_for(dir / "Out/a.png", T::kMockups, "S"), "Import source is not a PSD mockup"},
      {lib, item_for(dir / "Out/m.psd", T::kMockupImages, "S"),
       "Import source is not a mockup image"},
      {lib, item_for(dir / "Lib/Designs/D/d.png", T::kDesigns, "S"),
       "Import source is already inside the library root"},
      {lib, item_for(dir / "Lib/Mockup images/M/m.png", T::kMockupImages, "S"),
       "Import source is already inside the library root"},
      {lib, item_for(dir / "Out/a.png", T::kDesigns, ".."),
       "Import destination set name is unsafe"},
      {lib, item_for(dir / "Out/a.png", T::kDesigns, "a/b"),
       "Import destination set name is unsafe"},
      {lib, item_for(dir / "Out/a.png", T::kDesigns, "S", "a/../b"),
       "Import destination subfolder is unsafe"},
  };
  for (const auto& c : cases) {
    auto r = import_library_item(c.root, c.item);
    ASSERT_FALSE(r.has_value()) << c.item.source_path;
    EXPECT_EQ(r.error(), c.sentence) << c.item.source_path;
  }
  // A design of the library may become a mockup image; an SVG is a mockup image too.
  EXPECT_EQ(*import_library_item(lib, item_for(dir / "Lib/Designs/D/d.png", T::kMockupImages, "D")),
            dir.str("Lib/Mockup images/D/d.png"));
  // The SVG is accepted for mockup images; the earlier rows show that a PSD is not.
  EXPECT_TRUE(
      import_library_item(lib, item_for(dir / "Out/i.svg", T::kMockupImages, "S")).has_value());
}

// The link is resolved before the name is chosen, so alias.png arrives as real.png and as a
// regular copy of the bytes.
TEST(ImportItem, LinkSourceCopiesItsTargetUnderTheTargetsName) {
  TempDir dir;
  make_tree(dir.path(), {"Out/real.png"});
  fs::create_symlink(dir / "Out/real.png", dir / "Out/alias.png");
  EXPECT_EQ(*import_library_item(dir.str("Lib"), item_for(dir / "Out/alias.png",
                                                          LibraryImportTarget::kDesigns, "S")),
            dir.str("Lib/Designs/S/real.png"));
}

TEST(NoReplaceCopy, FailedCopyLeavesNothing) {
  TempDir dir;
  fs::create_directory(dir / "dest");
  // Reading a process's memory at offset 0 fails after the temporary file exists.
  auto failed = copy_file_no_replace("/proc/self/mem", dir / "dest/mem.bin");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), EIO);
  // A folder as the source is reported as EISDIR and is not copied as a tree.
  EXPECT_EQ(copy_file_no_replace(dir.path(), dir / "dest/folder").error(), EISDIR);
  // An empty folder proves that the failed copy removed its temporary file as well as never
  // creating the final name.
  EXPECT_TRUE(entries_of(dir / "dest").empty());

  write_text(dir / "src.bin", "payload");
  write_text(dir / "dest/taken.bin", "mine");
  // With false as the last argument a taken name is an error. By default, as in the call further
  // down, the copy picks the next free name.
  EXPECT_EQ(copy_file_no_replace(dir / "src.bin", dir / "dest/taken.bin", false).error(), EEXIST);
  EXPECT_EQ(read_text(dir / "dest/taken.bin"), "mine");
  EXPECT_EQ(*copy_file_no_replace(dir / "src.bin", dir / "dest/taken.bin"),
            dir / "dest/taken-2.bin");
  // The exact list also shows that no temporary file remains after one refused and one successful
  // copy.
  EXPECT_EQ(entries_of(dir / "dest"), (Names{"taken-2.bin", "taken.bin"}));
}

TEST(TemplateSetImport, CopiesTreeUnderFreeFolderName) {
  TempDir dir;
  // Sets/Shirts is a folder and Sets/Shirts-2 a plain file. Both occupy their names, so the import
  // must land in Shirts-3.
  make_tree(dir.path(), {"Src/Shirts/a.psd", "Src/Shirts/.DS_Store", "Src/Shirts/__MACOSX/m.psd",
                         "Src/Shirts/Empty/", "Src/Shirts/sub/b.PSD", "Src/Shirts/sub/c.png",
                         "Sets/Shirts/", "Sets/Shirts-2"});
  fs::create_symlink(dir / "Src/Shirts/a.psd", dir / "Src/Shirts/link.psd");
  auto set = import_template_set(dir.str("Sets"), dir.str("Src/Shirts"));
  ASSERT_TRUE(set.has_value()) << set.error();
  EXPECT_EQ(set->name, "Shirts-3");
  EXPECT_EQ(set->path, dir.str("Sets/Shirts-3"));
  std::vector<std::string> names;
  for (const auto& f : set->psd_files) names.push_back(f.name);
  // The returned list is narrower than the copied tree: it includes b.PSD from the subfolder,
  // whatever the case of its extension, but leaves out c.png and the PSD below __MACOSX.
  EXPECT_EQ(names, (Names{"a.psd", "b.PSD"}));
  // Hidden files, empty folders and __MACOSX are copied as they are, but link.psd is missing
  // because links inside the source are skipped.
  EXPECT_EQ(entries_of(dir / "Sets/Shirts-3"),
            (Names{".DS_Store", "Empty", "__MACOSX", "a.psd", "sub"}));
  EXPECT_EQ(read_text(dir / "Sets/Shirts-3/sub/b.PSD"), "data:Src/Shirts/sub/b.PSD");
  EXPECT_TRUE(fs::exists(dir / "Sets/Shirts-3/__MACOSX/m.psd"));
}

TEST(TemplateSetImport, Sentences) {
  TempDir dir;
  make_tree(dir.path(), {"Src/a.psd", "file.psd", "Sets/Inside/x.psd", "Home/Library/Mockups/"});
  struct Case {
    std::string root, source, sentence;
  };
  // A source equal to the root counts as already inside it. The opposite nesting has its own
  // sentence, because copying a folder into its own descendant would make the copy part of what is
  // being copied.
  const std::vector<Case> cases = {
      {dir.str("file.psd"), dir.str("Src"), "Library root is not a directory"},
      {dir.str("Sets"), dir.str("missing"), "Import source does not exist"},
      {dir.str("Sets"), dir.str("file.psd"), "Import source is not a directory"},
      {dir.str("Sets"), dir.str("Sets/Inside"), "Import source is already inside the library root"},
      {dir.str("Sets"), dir.str("Sets"), "Import source is already inside the library root"},
      // The library folder chosen as the source of its own Mockups: refused before any copy.
      {dir.str("Home/Library/Mockups"), dir.str("Home/Library"),
       "Import source contains the library root"},
      {dir.str("Home/Library/Mockups"), dir.str("Home"), "Import source contains the library root"},
  };
  for (const auto& c : cases) {
    auto r = import_template_set(c.root, c.source);
    ASSERT_FALSE(r.has_value()) << c.source;
    EXPECT_EQ(r.error(), c.sentence) << c.source;
  }
  // Checks the disk as well as the sentence: a refusal that came after copying had begun would
  // leave entries here.
  EXPECT_EQ(entries_of(dir / "Home/Library/Mockups"), Names{});
}

TEST(TemplateSetImport, LinkSourceNamedAfterItsTarget) {
  TempDir dir;
  make_tree(dir.path(), {"Real set/a.psd"});
  fs::create_directory_symlink(dir / "Real set", dir / "alias");
  // Sets does not exist yet, so this also covers creation of the root.
  auto set = import_template_set(dir.str("Sets"), dir.str("alias"));
  ASSERT_TRUE(set.has_value()) << set.error();
  EXPECT_EQ(set->name, "Real set");
  EXPECT_EQ(set->psd_files.size(), 1u);
}

TEST(NextFreeFolderPath, KeepsDots) {
  TempDir dir;
  make_tree(dir.path(), {"Shirts.old/", "Shirts.old-2"});
  // Folder names have no extension, so the number goes at the very end: Shirts.old-3, not
  // Shirts-3.old. The file named Shirts.old-2 blocks that number just as a folder would.
  EXPECT_EQ(next_free_folder_path(dir / "Shirts.old"), dir / "Shirts.old-3");
  EXPECT_EQ(next_free_folder_path(dir / "New"), dir / "New");
}

TEST(PastedMockupImage, StoresUnderFreeNames) {
  TempDir dir;
  const std::string root = dir.str("Lib");
  // These bytes are plain text, which shows that the content is not inspected; the kind is judged
  // from the file name alone.
  const std::vector<uint8_t> bytes = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
  EXPECT_EQ(*store_mockup_image_bytes(root, "background.png", bytes),
            dir.str("Lib/Mockup images/Imported/background.png"));
  // Empty input is stored as a file of zero bytes and still uses up a number.
  EXPECT_EQ(*store_mockup_image_bytes(root, "background.png", {}),
            dir.str("Lib/Mockup images/Imported/background-2.png"));
  EXPECT_EQ(*store_mockup_image_bytes(root, "background.png", bytes),
            dir.str("Lib/Mockup images/Imported/background-3.png"));
  EXPECT_EQ(read_text(dir / "Lib/Mockup images/Imported/background.png"), "not an image");
  EXPECT_EQ(fs::file_size(dir / "Lib/Mockup images/Imported/background-2.png"), 0u);
  EXPECT_EQ(*store_mockup_image_bytes(root, "Photo.WebP", bytes),
            dir.str("Lib/Mockup images/Imported/Photo.WebP"));
  // Storing one pasted image creates the other library folders too, not just the one it writes to.
  for (auto folder : {"Mockups", "Designs"}) EXPECT_TRUE(fs::is_directory(dir / "Lib" / folder));

  // An entry that appears at the chosen name is never overwritten.
  fs::create_symlink(dir / "elsewhere.png", dir / "Lib/Mockup images/Imported/p.png");
  EXPECT_EQ(*store_mockup_image_bytes(root, "p.png", bytes),
            dir.str("Lib/Mockup images/Imported/p-2.png"));
  EXPECT_FALSE(fs::exists(dir / "elsewhere.png"));
}

TEST(PastedMockupImage, Sentences) {
  TempDir dir;
  const std::string root = dir.str("Lib");
  struct Case {
    std::string name, sentence;
  };
  // The empty name and ".." have no image extension, yet they get the unsafe-name sentence, so
  // safety is checked before the extension. That sentence speaks of a set name although a file
  // name was passed, and the test pins the wording as it is.
  const std::vector<Case> cases = {
      {"a.gif", "Not a supported mockup image"},
      {"a.psd", "Not a supported mockup image"},
      {"noext", "Not a supported mockup image"},
      {"", "Import destination set name is unsafe"},
      {"x/a.png", "Import destination set name is unsafe"},
      {"x\\a.png", "Import destination set name is unsafe"},
      {"..", "Import destination set name is unsafe"},
      {"C:", "Import destination set name is unsafe"},
      {"/a.png", "Import destination set name is unsafe"},
  };
  for (const auto& c : cases) {
    auto r = store_mockup_image_bytes(root, c.name, {1, 2});
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.sentence) << c.name;
  }
  EXPECT_FALSE(fs::exists(dir / "Lib"));  // rejected names create nothing
  // A plain file stands where the Mockups folder has to be created, so preparing the library fails
  // before any image is stored, and the sentence names the blocked path.
  write_text(dir / "blocked/Mockups", "file");
  EXPECT_EQ(store_mockup_image_bytes(dir.str("blocked"), "a.png", {}).error(),
            "Cannot create " + dir.str("blocked/Mockups") + ": File exists (os error 17)");
}

}  // namespace
}  // namespace wendelark::library
