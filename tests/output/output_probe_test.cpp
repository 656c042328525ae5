/*
 * Checks that probing an output folder creates it when missing, leaves it empty, and reports the
 * system's error number when it cannot be used. Each test works in a folder of its own, which is
 * cleared before and removed after it.
 */
#include "output/output_probe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace wo = wendelark::output;
namespace fs = std::filesystem;

namespace {

class OutputProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("wendelark-probe-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // The permission test takes write access away, and remove_all() needs it back to empty the
    // folder. The error_code overloads keep a failed cleanup from throwing.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(OutputProbe, MakesAMissingRootAndLeavesNothingBehind) {
  const fs::path root = dir_ / "out" / "deeper";
  ASSERT_TRUE(wo::probe_output_root(root.string()));
  EXPECT_TRUE(fs::is_directory(root));
  EXPECT_TRUE(fs::is_empty(root));
}

TEST_F(OutputProbe, NamesWhatStandsInTheWay) {
  const fs::path file = dir_ / "a-file";
  std::ofstream(file) << "x";
  auto inside = wo::probe_output_root((file / "out").string());
  ASSERT_FALSE(inside);
  // Code 20 is ENOTDIR: a file as the root and a file above the root must fail alike.
  EXPECT_NE(inside.error().find("(os error 20)"), std::string::npos) << inside.error();
  auto itself = wo::probe_output_root(file.string());
  ASSERT_FALSE(itself);
  EXPECT_NE(itself.error().find("(os error 20)"), std::string::npos) << itself.error();
  EXPECT_FALSE(wo::probe_output_root(""));
}

TEST_F(OutputProbe, AFolderWithoutWritePermissionIsRefusedWithItsCode) {
  // root writes anywhere: the permission check means something only for other accounts
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  auto probed = wo::probe_output_root(dir_.string());
  ASSERT_FALSE(probed);
  EXPECT_NE(probed.error().find("(os error 13)"), std::string::npos) << probed.error();
}

}  // namespace
