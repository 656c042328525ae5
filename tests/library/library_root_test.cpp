/*
 * Tests for creating the library's folders: Mockups, Designs and Mockup images are made in that
 * order, with missing parents, and the first failure ends the work. The default root is Library
 * under the folder named by WENDELARK_APP_DATA_DIR, and asking for it creates its subfolders too.
 */
#include <gtest/gtest.h>

#include "library/library.h"
#include "test_tree.h"

namespace wendelark::library {
namespace {

namespace fs = std::filesystem;
using wendelark::testing::EnvGuard;
using wendelark::testing::TempDir;
using wendelark::testing::write_text;

TEST(EnsureLibrarySubfolders, CreatesAllThreeWithParents) {
  TempDir dir;
  ASSERT_TRUE(ensure_library_subfolders(dir / "a/b/Library").has_value());
  for (auto name : {"Mockups", "Designs", "Mockup images"}) {
    EXPECT_TRUE(fs::is_directory(dir / "a/b/Library" / name)) << name;
  }
  EXPECT_TRUE(ensure_library_subfolders(dir / "a/b/Library").has_value());  // again: no error
}

TEST(EnsureLibrarySubfolders, StopsAtFirstFailureInOrder) {
  TempDir dir;
  write_text(dir / "Lib/Designs", "a file in the way");
  auto r = ensure_library_subfolders(dir / "Lib");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Cannot create " + dir.str("Lib/Designs") + ": File exists (os error 17)");
  // Mockups was made before the failure and stays; nothing is rolled back.
  EXPECT_TRUE(fs::is_directory(dir / "Lib/Mockups"));
  EXPECT_FALSE(fs::exists(dir / "Lib/Mockup images"));
}

TEST(DefaultLibraryRoot, UnderAppDataWithSubfolders) {
  EnvGuard guard({"WENDELARK_APP_DATA_DIR"});
  TempDir dir;
  EnvGuard::set("WENDELARK_APP_DATA_DIR", dir.str("app"));
  for (int i = 0; i < 2; ++i) {  // also when the folders exist already
    auto root = default_library_root();
    ASSERT_TRUE(root.has_value()) << root.error();
    EXPECT_EQ(*root, dir.str("app/Library"));
    EXPECT_TRUE(fs::is_directory(dir / "app/Library/Mockup images"));
  }
  // Library itself is a file here, so the first subfolder fails, and with a different system error
  // than the file in the way of Designs above.
  write_text(dir / "blocked/Library", "file");
  EnvGuard::set("WENDELARK_APP_DATA_DIR", dir.str("blocked"));
  EXPECT_EQ(default_library_root().error(), "Cannot create " + dir.str("blocked/Library/Mockups") +
                                                ": Not a directory (os error 20)");
}

}  // namespace
}  // namespace wendelark::library
