#pragma once
// A fresh app-data folder per test (WENDELARK_APP_DATA_DIR points at it) and small file helpers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>

#include "common/temp_dir.h"

namespace wendelark::testing {

class AppDataTest : public ::testing::Test {
 protected:
  void SetUp() override { EnvGuard::set("WENDELARK_APP_DATA_DIR", app_data_.string()); }

  static void write(const std::filesystem::path& p, const std::string& text) {
    write_text(p, text);
  }
  static std::string read(const std::filesystem::path& p) { return read_text(p); }

  TempDir dir_;
  EnvGuard env_{{"WENDELARK_APP_DATA_DIR"}};
  std::filesystem::path base_ = dir_.path();
  std::filesystem::path app_data_ = base_ / "app data";
};

// While alive, writes past `limit` bytes per file fail with EFBIG, as on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    struct rlimit now = old_;
    now.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &now);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  struct rlimit old_ {};
  void (*old_handler_)(int) = nullptr;
};

}  // namespace wendelark::testing
