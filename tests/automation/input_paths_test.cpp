/*
 * Checks how a list of files and folders becomes the sorted list of input files for an automation
 * run. Files are filtered by extension according to the input kind, and folders are walked either
 * one level deep or all the way down. The tests build small trees in a temporary folder and
 * compare the complete result, so a missing, repeated or misplaced path fails. One failing path
 * makes the whole call fail, even when others gave matches.
 */
#include "automation/input_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/temp_dir.h"

namespace wendelark::automation {
namespace {

using testing::TempDir;
using testing::write_text;
using List = std::vector<std::string>;

TEST(InputPaths, ExtensionRule) {
  struct Case {
    const char* name;
    bool design;
    bool library;
  };
  // Just the two PSD rows differ between the kinds. Letter case is ignored and the last extension
  // decides, so x.y.webp matches and a.png.txt does not. A name that is nothing but ".png" has no
  // extension.
  const Case cases[] = {
      {"a.png", true, true},       {"a.PNG", true, true},    {"a.JpEg", true, true},
      {"a.webp", true, true},      {"x.y.webp", true, true}, {"a.svg", true, true},
      {"a.psd", false, true},      {"a.Psd", false, true},   {".png", false, false},
      {"png", false, false},       {"a.", false, false},     {"a.txt", false, false},
      {"a.png.txt", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(input_file_matches(c.name, InputKind::designs), c.design) << c.name;
    EXPECT_EQ(input_file_matches(c.name, InputKind::library), c.library) << c.name;
  }
}

class InputPathsTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string p(const std::string& rel) const { return (dir / rel).string(); }
  // Each file stands for one rule: a plain match, a library-only type in upper case, a foreign
  // type, a hidden name, and a match that only a recursive walk reaches.
  void SetUp() override {
    write_text(dir / "f/shirt.png", "x");
    write_text(dir / "f/Mug.PSD", "x");
    write_text(dir / "f/notes.txt", "x");
    write_text(dir / "f/.hidden.png", "x");
    write_text(dir / "f/sub/deep.jpg", "x");
  }
};

TEST_F(InputPathsTest, FolderKindsAndRecursion) {
  EXPECT_EQ(expand_input_paths({p("f")}, false, InputKind::designs), (List{p("f/shirt.png")}));
  EXPECT_EQ(expand_input_paths({p("f")}, true, InputKind::designs),
            (List{p("f/shirt.png"), p("f/sub/deep.jpg")}));
  // The order is by byte value, so the capital M puts Mug.PSD before shirt.png.
  EXPECT_EQ(expand_input_paths({p("f")}, true, InputKind::library),
            (List{p("f/Mug.PSD"), p("f/shirt.png"), p("f/sub/deep.jpg")}));
}

TEST_F(InputPathsTest, HiddenEntriesAndArchiveLeftoversAreSkippedInFolders) {
  write_text(dir / "z/shirt.png", "x");
  write_text(dir / "z/._shirt.png", "apple double");
  write_text(dir / "z/__MACOSX/z/._shirt.png", "apple double");
  // The file name itself is ordinary, so only skipping the folder, whatever the case of its name,
  // keeps it out of the result.
  write_text(dir / "z/__macosx/mug.png", "x");
  write_text(dir / "z/.cache/thumb.png", "x");
  write_text(dir / "z/art/.DS_Store", "x");
  write_text(dir / "z/art/logo.svg", "x");
  EXPECT_EQ(expand_input_paths({p("z")}, true, InputKind::designs),
            (List{p("z/art/logo.svg"), p("z/shirt.png")}));
  // A path named directly is the user's choice and judged by its extension alone.
  EXPECT_EQ(expand_input_paths({p("z/._shirt.png"), p("z/__MACOSX")}, true, InputKind::designs),
            (List{p("z/._shirt.png")}));
}

TEST_F(InputPathsTest, FilesGivenDirectlySortedOnce) {
  // A file named directly but of the wrong type is dropped without an error; the result is simply
  // empty.
  EXPECT_EQ(expand_input_paths({p("f/Mug.PSD")}, true, InputKind::designs), List{});
  EXPECT_EQ(expand_input_paths({p("f/Mug.PSD")}, true, InputKind::library), List{p("f/Mug.PSD")});
  EXPECT_EQ(expand_input_paths({}, true, InputKind::library), List{});
  // The same folder twice, or a folder and a file in it: each file once.
  EXPECT_EQ(expand_input_paths({p("f/shirt.png"), p("f"), p("f")}, false, InputKind::designs),
            (List{p("f/shirt.png")}));
  // Upper case sorts before lower case.
  write_text(dir / "g/b.png", "x");
  // Needs a file system that tells letter case apart, since B.png and b.png must be two files
  // here.
  write_text(dir / "g/B.png", "x");
  write_text(dir / "g/a.png", "x");
  EXPECT_EQ(expand_input_paths({p("g")}, false, InputKind::designs),
            (List{p("g/B.png"), p("g/a.png"), p("g/b.png")}));
}

TEST_F(InputPathsTest, FailuresDropWhatWasFound) {
  // The folder f does hold a match, but the missing path turns the whole answer into an error.
  auto r = expand_input_paths({p("f"), p("missing")}, true, InputKind::designs);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Input path '" + p("missing") + "' does not exist");
  // An empty string is reported as a missing path and is not taken to mean the current folder.
  auto empty = expand_input_paths({""}, true, InputKind::designs);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), "Input path '' does not exist");
  if (::geteuid() != 0) {  // root reads every folder
    ::chmod((dir / "f/sub").c_str(), 0);
    // The permissions are restored before any check on the result, because a failing ASSERT
    // returns at once and would leave a folder that cannot be cleaned up.
    auto locked = expand_input_paths({p("f")}, true, InputKind::designs);
    ::chmod((dir / "f/sub").c_str(), 0755);
    ASSERT_FALSE(locked.has_value());
    EXPECT_TRUE(locked.error().starts_with("Failed to read directory '" + p("f/sub") + "': "))
        << locked.error();
  }
}

TEST_F(InputPathsTest, UnknownKindReadsNothing) {
  for (const char* kind : {"Designs", "psd", ""}) {
    // The path does not exist either, so getting the kind error proves that the kind is checked
    // first. Kind names must match exactly, including case.
    auto r = resolve_automation_input_paths({p("missing")}, true, kind);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(),
              std::string("Unknown input kind '") + kind + "' (expected 'designs' or 'library')");
  }
  EXPECT_EQ(resolve_automation_input_paths({p("f/shirt.png")}, false, "designs"),
            List{p("f/shirt.png")});
}

TEST_F(InputPathsTest, LinkLoopsEndWithoutErrorOrRepeats) {
  // f/sub/up -> f, and f/sub/self -> f/sub: every walk through them comes back to a folder
  // already walked.
  ASSERT_EQ(::symlink(p("f").c_str(), p("f/sub/up").c_str()), 0);
  ASSERT_EQ(::symlink(p("f/sub").c_str(), p("f/sub/self").c_str()), 0);
  // A dangling link met during a walk is passed over even though its name matches, whereas a
  // missing path named directly is an error.
  ASSERT_EQ(::symlink(p("nowhere").c_str(), p("f/sub/gone.png").c_str()), 0);
  auto r = expand_input_paths({p("f")}, true, InputKind::designs);
  ASSERT_TRUE(r.has_value()) << r.error();
  // Each file appears once under its direct path, with no f/sub/up/shirt.png or
  // f/sub/self/deep.jpg beside it.
  EXPECT_EQ(*r, (List{p("f/shirt.png"), p("f/sub/deep.jpg")}));
}

}  // namespace
}  // namespace wendelark::automation
