#pragma once
// Fixture trees for library tests: a fresh temporary folder per test, helpers to lay out files,
// folders and links, and a guard that restores environment variables.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace wendelark::testing {

class TempDir {
 public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "wendelark-lib-XXXXXX").string();
    // Canonical from the start, so expected paths compare with resolved ones.
    path_ = std::filesystem::canonical(::mkdtemp(templ.data()));
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    // Trees deeper than PATH_MAX defeat remove_all; rm walks them relative to open folders.
    if (ec) (void)std::system(("rm -rf -- '" + path_.string() + "'").c_str());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }
  std::string str(const std::filesystem::path& p = {}) const {
    return p.empty() ? path_.string() : (path_ / p).string();
  }

 private:
  std::filesystem::path path_;
};

inline void write_text(const std::filesystem::path& p, const std::string& text = "x") {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Lays out files (names ending in '/' are folders) below `root`.
inline void make_tree(const std::filesystem::path& root,
                      std::initializer_list<std::string> entries) {
  for (const auto& e : entries) {
    if (!e.empty() && e.back() == '/') {
      std::filesystem::create_directories(root / e);
    } else {
      write_text(root / e, "data:" + e);
    }
  }
}

// Creates `count` nested folders of `length`-byte names below `base` through open folder
// handles, so the chain may end far beyond PATH_MAX; returns false when it cannot.
inline bool make_deep_chain(const std::filesystem::path& base, int count, size_t length,
                            const std::string& file_at_end = {}) {
  int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  for (int i = 0; i < count; ++i) {
    const std::string name(length, static_cast<char>('a' + i % 26));
    if (::mkdirat(fd, name.c_str(), 0777) != 0) return ::close(fd), false;
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    if (next < 0) return false;
    fd = next;
  }
  if (!file_at_end.empty()) {
    const int f = ::openat(fd, file_at_end.c_str(), O_WRONLY | O_CREAT, 0666);
    if (f >= 0) ::close(f);
  }
  ::close(fd);
  return true;
}

class EnvGuard {
 public:
  explicit EnvGuard(std::vector<std::string> names) {
    for (auto& n : names) {
      const char* v = ::getenv(n.c_str());
      saved_.push_back({n, v ? std::optional<std::string>(v) : std::nullopt});
    }
  }
  ~EnvGuard() {
    for (auto& [n, v] : saved_) set(n, v);
  }
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace wendelark::testing
