/*
 * Exercises renaming, duplicating and deleting mockups and designs on a temporary tree of real
 * files, folders and links. The calls take a root and a path, resolve links in both, and check
 * that the file exists, lies inside the root and is of the right kind before they change the disk.
 * A refusal comes back as a full sentence in the result's error, and the tests compare it word for
 * word. Two plain tests at the end cover path containment and the rule for a usable file name on
 * strings alone.
 */
#include "library/file_actions.h"

#include <gtest/gtest.h>

#include "library/fs_ops.h"
#include "test_tree.h"

namespace wendelark::library {
namespace {

namespace fs = std::filesystem;
using wendelark::testing::make_tree;
using wendelark::testing::read_text;
using wendelark::testing::TempDir;
using wendelark::testing::write_text;

// Each test gets its own fresh tree, so one that renames or deletes files cannot disturb another.
class FileActions : public ::testing::Test {
 protected:
  // Names ending in a slash become folders, so folder.psd/ is a folder with a mockup's extension.
  // A file's content is "data:" plus its relative path, which lets later tests prove which file's
  // bytes ended up where.
  void SetUp() override {
    make_tree(
        dir_.path(),
        {"Lib/Mockups/Set/Shirt.psd", "Lib/Mockups/Set/Front.psd", "Lib/Mockups/Set/x.psb",
         "Lib/Mockups/Set/.psd", "Lib/Mockups/Set/Folder/", "Lib/Mockups/Set/folder.psd/",
         "Library/Mockups/a.psd", "Lib/Designs/D/a.png", "Lib/Designs/D/a-2.png",
         "Lib/Designs/D/a-3.png", "Lib/Designs/D/notes.txt", "Outside/o.psd", "Outside/o.png"});
    // These two links sit inside a root but point outside it, so a check on the unresolved path
    // would wrongly accept them.
    fs::create_symlink(dir_ / "Outside/o.psd", dir_ / "Lib/Mockups/Set/escape.psd");
    fs::create_symlink(dir_ / "Outside/o.png", dir_ / "Lib/Designs/D/escape.png");
    fs::create_symlink(dir_ / "Lib/Mockups/Set/Shirt.psd", dir_ / "Lib/Mockups/link.psd");
    fs::create_directory_symlink(dir_ / "Lib/Mockups", dir_ / "MockupsLink");
  }
  std::string p(const std::string& rel) const { return dir_.str(rel); }
  TempDir dir_;
};

// Runs one table of bad inputs through rename, duplicate and delete, which must all refuse with
// the same sentence.
TEST_F(FileActions, MockupChecks) {
  const std::string root = p("Lib/Mockups");
  struct Case {
    std::string root, path, sentence;
  };
  // Lib against Library shows that a shared text prefix does not count as being inside. The
  // folder.psd row fails as not a file although its extension fits, so that check comes before the
  // extension check. A file named just .psd has no stem and is not a PSD file.
  const std::vector<Case> cases = {
      {"", p("Lib/Mockups/Set/Shirt.psd"), "Library root is required"},
      {" \t", p("Lib/Mockups/Set/Shirt.psd"), "Library root is required"},
      {p("Missing"), p("Lib/Mockups/Set/Shirt.psd"),
       "Library root is unavailable: No such file or directory (os error 2)"},
      {root, p("Lib/Mockups/Set/none.psd"),
       "Mockup is unavailable: No such file or directory (os error 2)"},
      {p("Lib"), p("Library/Mockups/a.psd"), "Mockup path escapes the library root"},
      {root, p("Lib/Mockups/Set/escape.psd"), "Mockup path escapes the library root"},
      {root, p("Lib/Mockups/Set/Folder"), "Mockup path is not a file"},
      {root, p("Lib/Mockups/Set/folder.psd"), "Mockup path is not a file"},
      {root, p("Lib/Mockups/Set/x.psb"), "Mockup path is not a PSD file"},
      {root, p("Lib/Mockups/Set/.psd"), "Mockup path is not a PSD file"},
  };
  for (const auto& c : cases) {
    // New.psd is an acceptable name, so a refusal of the rename can only come from the root or the
    // path.
    for (auto result : {rename_library_mockup(c.root, c.path, "New.psd"),
                        duplicate_library_mockup(c.root, c.path)}) {
      ASSERT_FALSE(result.has_value()) << c.path;
      EXPECT_EQ(result.error(), c.sentence) << c.path;
    }
    auto deleted = delete_library_mockup(c.root, c.path);
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error(), c.sentence);
  }
  // A root that is itself a link is resolved first.
  auto checked = validate_library_mockup_path(p("MockupsLink"), p("Lib/Mockups/Set/Shirt.psd"));
  ASSERT_TRUE(checked.has_value()) << checked.error();
  // The result carries the resolved root, so later path comparisons work on real locations and not
  // on the link MockupsLink.
  EXPECT_EQ(checked->root, dir_ / "Lib/Mockups");
}

// Designs follow the same order of checks with their own sentences, but a blank root is allowed
// and replaced by the file's parent folder.
TEST_F(FileActions, DesignChecks) {
  const std::string root = p("Lib/Designs");
  struct Case {
    std::string root, path, sentence;
  };
  // The last row needs the path "/" because it is the one path without a parent to serve as the
  // root.
  const std::vector<Case> cases = {
      {root, p("Lib/Designs/D/none.png"),
       "Design is unavailable: No such file or directory (os error 2)"},
      {p("Missing"), p("Lib/Designs/D/a.png"),
       "Design root is unavailable: No such file or directory (os error 2)"},
      {root, p("Lib/Designs/D/escape.png"), "Design path escapes the design root"},
      {p("Lib/Mockups"), p("Lib/Designs/D/a.png"), "Design path escapes the design root"},
      {root, p("Lib/Designs/D"), "Design path is not a file"},
      {root, p("Lib/Designs/D/notes.txt"), "Design path is not an image file"},
      {"", "/", "Design has no parent folder"},
  };
  for (const auto& c : cases) {
    auto result = duplicate_design_file(c.root, c.path);
    ASSERT_FALSE(result.has_value()) << c.path;
    EXPECT_EQ(result.error(), c.sentence) << c.path;
  }
  // A blank design root is the design's own folder: any existing image passes.
  auto checked = validate_design_file_path("  ", p("Outside/o.png"));
  ASSERT_TRUE(checked.has_value()) << checked.error();
  EXPECT_EQ(checked->root, dir_ / "Outside");
}

TEST_F(FileActions, RenameNameRules) {
  const std::string root = p("Lib/Mockups");
  const std::string shirt = p("Lib/Mockups/Set/Shirt.psd");
  struct Case {
    std::string next, sentence;
  };
  // Backslashes and drive prefixes are refused although Linux allows them in file names. The name
  // .psd passes the safety rule and then fails for its missing stem, which shows that safety is
  // tested before the extension. Front.psd passes both and fails only because the file exists.
  const std::vector<Case> mockup_cases = {
      {"", "Mockup name is unsafe"},
      {".", "Mockup name is unsafe"},
      {"..", "Mockup name is unsafe"},
      {"a\\b.psd", "Mockup name is unsafe"},
      {"a/b.psd", "Mockup name is unsafe"},
      {"..\\a.psd", "Mockup name is unsafe"},
      {"C:a.psd", "Mockup name is unsafe"},
      {"\\a.psd", "Mockup name is unsafe"},
      {"/a.psd", "Mockup name is unsafe"},
      {".psd", "Mockup name must end with .psd"},
      {"a.png", "Mockup name must end with .psd"},
      {"Front.psd", "Front.psd already exists in that folder"},
  };
  for (const auto& c : mockup_cases) {
    auto r = rename_library_mockup(root, shirt, c.next);
    ASSERT_FALSE(r.has_value()) << c.next;
    EXPECT_EQ(r.error(), c.sentence) << c.next;
  }
  // A folder beside the file takes the name too.
  EXPECT_EQ(rename_library_mockup(root, shirt, "folder.psd").error(),
            "folder.psd already exists in that folder");
  // The first name is well formed but has an extension outside the accepted set; the second has a
  // good extension but two components.
  EXPECT_EQ(rename_design_file(p("Lib/Designs"), p("Lib/Designs/D/a.png"), "a.gif").error(),
            "Design name must end with an image extension");
  EXPECT_EQ(rename_design_file(p("Lib/Designs"), p("Lib/Designs/D/a.png"), "x/a.png").error(),
            "Design name is unsafe");
  EXPECT_TRUE(fs::exists(shirt));  // nothing changed on disk
}

TEST_F(FileActions, RenameMovesWithinTheFolder) {
  const std::string root = p("Lib/Mockups");
  const std::string shirt = p("Lib/Mockups/Set/Shirt.psd");
  // Same name: nothing happens, the reply is the file's own display path.
  EXPECT_EQ(*rename_library_mockup(root, shirt, "Shirt.psd"), shirt);
  auto renamed = rename_library_mockup(root, shirt, "Front view.PSD");
  ASSERT_TRUE(renamed.has_value()) << renamed.error();
  // The extension test ignores case, and the new name is kept exactly as typed.
  EXPECT_EQ(*renamed, p("Lib/Mockups/Set/Front view.PSD"));
  EXPECT_FALSE(fs::exists(shirt));
  EXPECT_EQ(read_text(*renamed), "data:Lib/Mockups/Set/Shirt.psd");

  // A design may change its extension; the bytes stay.
  auto webp = rename_design_file(p("Lib/Designs"), p("Lib/Designs/D/a.png"), "a.webp");
  ASSERT_TRUE(webp.has_value()) << webp.error();
  EXPECT_EQ(read_text(*webp), "data:Lib/Designs/D/a.png");
}

// A link inside the root that leads to a file inside the root is accepted, and the action then
// applies to the real file.
TEST_F(FileActions, LinksInsideTheRootActOnTheirTarget) {
  const std::string root = p("Lib/Mockups");
  auto copy = duplicate_library_mockup(root, p("Lib/Mockups/link.psd"));
  ASSERT_TRUE(copy.has_value()) << copy.error();
  EXPECT_EQ(*copy, p("Lib/Mockups/Set/Shirt-2.psd"));  // beside the target, not the link
  auto renamed = rename_library_mockup(root, p("Lib/Mockups/link.psd"), "Moved.psd");
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ(*renamed, p("Lib/Mockups/Set/Moved.psd"));
  // The rename moved Shirt.psd away, so the link now dangles. is_symlink looks at the link itself,
  // while exists would follow it and report false.
  EXPECT_TRUE(fs::is_symlink(dir_ / "Lib/Mockups/link.psd"));
}

TEST_F(FileActions, DuplicateTakesTheNextFreeName) {
  auto copy = duplicate_design_file(p("Lib/Designs"), p("Lib/Designs/D/a.png"));
  ASSERT_TRUE(copy.has_value()) << copy.error();
  // a-2.png and a-3.png are taken, so the first free number is 4.
  EXPECT_EQ(*copy, p("Lib/Designs/D/a-4.png"));
  EXPECT_EQ(read_text(*copy), "data:Lib/Designs/D/a.png");
  EXPECT_EQ(read_text(dir_ / "Lib/Designs/D/a-2.png"), "data:Lib/Designs/D/a-2.png");

  write_text(dir_ / "Lib/Mockups/Set/Upper.PSD", "u");
  EXPECT_EQ(*duplicate_library_mockup(p("Lib/Mockups"), p("Lib/Mockups/Set/Upper.PSD")),
            p("Lib/Mockups/Set/Upper-2.PSD"));
  // The number goes between stem and extension, and an existing suffix is treated as part of the
  // stem: Upper-2 becomes Upper-2-2, not Upper-3.
  EXPECT_EQ(*duplicate_library_mockup(p("Lib/Mockups"), p("Lib/Mockups/Set/Upper-2.PSD")),
            p("Lib/Mockups/Set/Upper-2-2.PSD"));
}

TEST_F(FileActions, DeleteRemovesAndSecondDeleteFails) {
  const std::string front = p("Lib/Mockups/Set/Front.psd");
  ASSERT_TRUE(delete_library_mockup(p("Lib/Mockups"), front).has_value());
  EXPECT_FALSE(fs::exists(front));
  // The path no longer resolves, so deleting twice is an error and not a silent success.
  EXPECT_EQ(delete_library_mockup(p("Lib/Mockups"), front).error(),
            "Mockup is unavailable: No such file or directory (os error 2)");
  ASSERT_TRUE(delete_design_file(p("Lib/Designs"), p("Lib/Designs/D/a-2.png")).has_value());
  EXPECT_EQ(delete_design_file(p("Lib/Designs"), p("Lib/Designs/D/a-2.png")).error(),
            "Design is unavailable: No such file or directory (os error 2)");
}

// Containment compares whole components and is case-sensitive. A root contains itself, a trailing
// slash makes no difference, and a root deeper than the path contains nothing of it.
TEST(InsideRoot, ByComponents) {
  struct Case {
    std::string path, root;
    bool inside;
  };
  const std::vector<Case> cases = {
      {"/Lib/Set/a.psd", "/Lib", true}, {"/Library/a.psd", "/Lib", false},
      {"/Lib", "/Lib", true},           {"/Lib/", "/Lib", true},
      {"/lib/a.psd", "/Lib", false},    {"/Lib/a.psd", "/", true},
      {"/Lib2", "/Lib/", false},        {"/Lib/x", "/Lib/x/y", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_inside(c.path, c.root), c.inside) << c.path;
}

TEST(SafeName, OneNormalComponent) {
  struct Case {
    std::string text;
    std::optional<std::string> name;
  };
  // A trailing separator or a trailing "/." is dropped, so "Shirts/" gives Shirts and "a/." gives
  // a. A leading "./" is refused, as are two real components, a parent step, an absolute path and
  // a drive prefix. Callers should use the returned name, since it can differ from the text passed
  // in.
  const std::vector<Case> cases = {
      {"Front.psd", "Front.psd"},  {"Front view.psd", "Front view.psd"},
      {"a.b.psd", "a.b.psd"},      {"Shirts/", "Shirts"},
      {"Shirts\\", "Shirts"},      {"a/.", "a"},
      {"", std::nullopt},          {".", std::nullopt},
      {"..", std::nullopt},        {"a/b", std::nullopt},
      {"a\\b.psd", std::nullopt},  {"D:", std::nullopt},
      {"D:x", std::nullopt},       {"/a", std::nullopt},
      {"\\a", std::nullopt},       {"./a", std::nullopt},
      {"..\\a.psd", std::nullopt}, {"a/..", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_name(c.text), c.name) << c.text;
}

}  // namespace
}  // namespace wendelark::library
