/*
 * Wraps the path and file system calls behind std::expected, with errno as the error except in the
 * folder listing, which returns text. Copies and writes take the same route: a callback fills a
 * temporary file beside the target, then place moves it to its final name, so nobody sees a
 * half-written file under that name. is_inside and safe_name work on text alone and never look at
 * the disk, so their answer is only as good as the path they get.
 */
#include "library/fs_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fs/file_io.h"
#include "fs/paths.h"

namespace wendelark::library {

namespace fs = std::filesystem;

namespace {

// The library's own temporary names: hidden, so listings and walks pass over them.
fs::path temp_path_beside(const fs::path& target) {
  // The temporary file shares the target's folder because a rename can't cross file systems.
  return fsutil::parent_of(target).value_or(fs::path()) /
         fsutil::unique_temp_name(".wendelark-", ".partial");
}

// The library words a write that takes nothing as an I/O error.
std::expected<void, int> write_all(int fd, std::span<const uint8_t> bytes) {
  auto written = fsutil::write_all(fd, bytes);
  if (!written && written.error() == fsutil::kWriteZero) return std::unexpected(EIO);
  return written;
}

// Both loops use the descriptors' own offsets, so read/write continues where copy_file_range
// stopped. A size of 0 skips the kernel copy, since files such as those under /proc report 0 yet
// have content.
std::expected<void, int> copy_contents(int in, int out, uint64_t size_hint) {
  // copy_file_range lets the kernel (or the file system) do the copy without a round trip
  // through user space; fall back to read/write where it is not supported.
  bool kernel_copy = size_hint > 0;
  while (kernel_copy) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n > 0) continue;
    if (n == 0) return {};
    if (errno == EINTR) continue;
    // These errors lead to the fallback loop; others, such as a full disk, end the copy.
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
        errno == EBADF) {
      kernel_copy = false;
      break;
    }
    return std::unexpected(errno);
  }
  // The 1 MiB buffer is kept per thread and reused by later copies, so threads can copy at the
  // same time without sharing it.
  static thread_local std::vector<uint8_t> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return {};
    if (auto w = write_all(out, std::span(buffer.data(), static_cast<size_t>(n))); !w) return w;
  }
}

// Moves the finished temporary file to the first free candidate name.
std::expected<fs::path, int> place(const fsutil::TempFile& temp, const fs::path& wished,
                                   bool renumber) {
  // The stat only skips names known to be taken; the refusing move has the final say. Without
  // renumber the first round always returns, with either the path or the error.
  for (unsigned long long n = 1;; ++n) {
    const fs::path candidate = fsutil::numbered_path(wished, n);
    struct stat st {};
    if (renumber && ::stat(candidate.c_str(), &st) == 0) continue;
    auto moved = fsutil::move_into_place(temp, candidate, fsutil::ExistingTarget::refuse);
    if (moved) return candidate;
    // When renumbering, EEXIST keeps the temporary file for the next number. Any other outcome
    // here is final, so the file is removed.
    if (moved.error() != EEXIST || !renumber) {
      ::unlink(temp.path.c_str());
      return std::unexpected(moved.error());
    }
  }
}

}  // namespace

// realpath needs the path to exist, so a folder about to be created can be resolved only
// afterwards. The string it allocates must be released with free.
std::expected<fs::path, int> canonical_path(const fs::path& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return std::unexpected(errno);
  fs::path out(real);
  std::free(real);
  return out;
}

// Whole components are compared because a plain prefix test would put "/library/a" inside "/lib".
// The root "/" has no components and so holds every absolute path.
bool is_inside(const fs::path& path, const fs::path& root) {
  auto next = [](std::string_view s, size_t& i) -> std::string_view {
    while (i < s.size() && s[i] == '/') ++i;
    const size_t start = i;
    while (i < s.size() && s[i] != '/') ++i;
    return s.substr(start, i - start);
  };
  const std::string_view p = path.native(), r = root.native();
  if (p.starts_with('/') != r.starts_with('/')) return false;
  size_t i = 0, j = 0;
  for (;;) {
    const std::string_view rc = next(r, j);
    if (rc.empty()) return true;
    // If the path runs out first, next returns an empty part, which differs from rc and gives
    // false.
    if (next(p, i) != rc) return false;
  }
}

// "a.psd/" and "a.psd/." give "a.psd"; "./a.psd", "a/b" and "C:a" give nullopt. Callers must use
// the returned text, not their input.
std::optional<std::string> safe_name(std::string_view text) {
  auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  if (text.empty() || is_sep(text.front())) return std::nullopt;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (text.size() >= 2 && letter(text[0]) && text[1] == ':') return std::nullopt;
  std::optional<std::string> normal;
  size_t i = 0;
  bool first = true;
  while (i < text.size()) {
    while (i < text.size() && is_sep(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !is_sep(text[i])) ++i;
    if (i == start) break;
    const std::string_view part = text.substr(start, i - start);
    if (part == ".") {
      if (first) return std::nullopt;
    } else if (part == ".." || normal) {
      return std::nullopt;
    } else {
      normal = std::string(part);
    }
    first = false;
  }
  return normal;
}

std::expected<void, int> rename_no_replace(const fs::path& from, const fs::path& to) {
  return fsutil::rename_no_replace(AT_FDCWD, from, to);
}

std::expected<fs::path, int> copy_file_no_replace(const fs::path& source, const fs::path& wished,
                                                  bool renumber) {
  // Type, size, mode and times are read from this open descriptor, so they belong to the file
  // being copied even if the path is replaced meanwhile.
  fsutil::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return std::unexpected(errno);
  // Opening a folder read-only succeeds, so it has to be refused here.
  if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);

  // Private until it has the source's mode: the copy may be of a private file.
  const fsutil::TempFile temp{AT_FDCWD, temp_path_beside(wished), true, 0600};
  auto fill = [&](int out) -> std::expected<void, int> {
    if (auto copied = copy_contents(in.get(), out, static_cast<uint64_t>(st.st_size)); !copied) {
      return copied;
    }
    if (::fchmod(out, st.st_mode & 07777) != 0) return std::unexpected(errno);
    // Times are set last because writing the contents changes the modification time.
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out, times) != 0) return std::unexpected(errno);
    return {};
  };
  if (auto written = fsutil::write_temp_file(temp, fill); !written) {
    return std::unexpected(written.error());
  }
  return place(temp, wished, renumber);
}

std::expected<fs::path, int> write_file_no_replace(const fs::path& wished,
                                                   std::span<const uint8_t> bytes) {
  const fsutil::TempFile temp{AT_FDCWD, temp_path_beside(wished)};
  auto fill = [bytes](int out) { return write_all(out, bytes); };
  if (auto written = fsutil::write_temp_file(temp, fill); !written) {
    return std::unexpected(written.error());
  }
  return place(temp, wished, true);
}

std::expected<void, std::string> for_each_entry(const fs::path& folder, const EntryVisitor& visit) {
  struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return std::unexpected(fsutil::io_error_to_string(errno));
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared before each call because the visitor may have left a value in it.
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (!e) {
      if (errno != 0) return std::unexpected(fsutil::io_error_to_string(errno));
      return {};
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // The entry is valid only during the call, as the next readdir may overwrite it; a visitor
    // must copy what it keeps.
    if (auto visited = visit(*e); !visited) return visited;
  }
}

}  // namespace wendelark::library
