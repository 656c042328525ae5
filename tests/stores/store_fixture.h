#pragma once
// A fresh app-data folder per test (WENDELARK_APP_DATA_DIR points at it) and small file helpers.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace wendelark::testing {

class AppDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ =
        (std::filesystem::temp_directory_path() / "wendelark-store-XXXXXX").string();
    base_ = ::mkdtemp(templ.data());
    app_data_ = base_ / "app data";
    if (const char* old = ::getenv("WENDELARK_APP_DATA_DIR")) saved_ = old;
    ::setenv("WENDELARK_APP_DATA_DIR", app_data_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("WENDELARK_APP_DATA_DIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("WENDELARK_APP_DATA_DIR");
    }
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }

  static void write(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::filesystem::path base_;
  std::filesystem::path app_data_;
  std::optional<std::string> saved_;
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
