#pragma once
// Fixture trees for library tests: helpers to lay out files, folders and folder chains below a
// temporary folder (common/temp_dir.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <initializer_list>
#include <string>

#include "common/temp_dir.h"

namespace wendelark::testing {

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

}  // namespace wendelark::testing
