#include "library/fs_ops.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>

#include "app/paths.h"

namespace wendelark::library {

namespace fs = std::filesystem;

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

fs::path temp_path_beside(const fs::path& target) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char name[48];
  snprintf(name, sizeof name, ".wendelark-%016llx.partial", static_cast<unsigned long long>(rng()));
  return app::parent_of(target).value_or(fs::path()) / name;
}

std::expected<void, int> write_all(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return std::unexpected(EIO);
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

std::expected<void, int> copy_contents(int in, int out, uint64_t size_hint) {
  // copy_file_range lets the kernel (or the file system) do the copy without a round trip
  // through user space; fall back to read/write where it is not supported.
  bool kernel_copy = size_hint > 0;
  while (kernel_copy) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n > 0) continue;
    if (n == 0) return {};
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
        errno == EBADF) {
      kernel_copy = false;
      break;
    }
    return std::unexpected(errno);
  }
  static thread_local std::vector<uint8_t> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return {};
    if (auto w = write_all(out, buffer.data(), static_cast<size_t>(n)); !w) return w;
  }
}

// Moves the finished temporary file to the first free candidate name.
std::expected<fs::path, int> place(const fs::path& temp, const fs::path& wished, bool renumber) {
  for (unsigned long long n = 1;; ++n) {
    const fs::path candidate = app::numbered_path(wished, n);
    struct stat st {};
    if (renumber && ::stat(candidate.c_str(), &st) == 0) continue;
    auto moved = rename_no_replace(temp, candidate);
    if (moved) return candidate;
    if (moved.error() != EEXIST || !renumber) {
      ::unlink(temp.c_str());
      return std::unexpected(moved.error());
    }
  }
}

}  // namespace

std::expected<fs::path, int> canonical_path(const fs::path& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return std::unexpected(errno);
  fs::path out(real);
  std::free(real);
  return out;
}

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
    if (next(p, i) != rc) return false;
  }
}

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
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int err = errno;
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return std::unexpected(err);
  // File systems without RENAME_NOREPLACE: a hard link fails on an existing name.
  if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(errno);
  ::unlink(from.c_str());
  return {};
}

std::expected<fs::path, int> copy_file_no_replace(const fs::path& source, const fs::path& wished,
                                                  bool renumber) {
  Fd in{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return std::unexpected(errno);
  if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);

  const fs::path temp = temp_path_beside(wished);
  Fd out{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
  if (out.fd < 0) return std::unexpected(errno);
  auto fail = [&](int err) -> std::expected<fs::path, int> {
    ::close(out.fd);
    out.fd = -1;
    ::unlink(temp.c_str());
    return std::unexpected(err);
  };
  if (auto copied = copy_contents(in.fd, out.fd, static_cast<uint64_t>(st.st_size)); !copied) {
    return fail(copied.error());
  }
  if (::fchmod(out.fd, st.st_mode & 07777) != 0) return fail(errno);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out.fd, times) != 0) return fail(errno);
  if (::close(out.fd) != 0) {
    out.fd = -1;
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(err);
  }
  out.fd = -1;
  return place(temp, wished, renumber);
}

std::expected<fs::path, int> write_file_no_replace(const fs::path& wished,
                                                   std::span<const uint8_t> bytes) {
  const fs::path temp = temp_path_beside(wished);
  Fd out{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666)};
  if (out.fd < 0) return std::unexpected(errno);
  if (auto w = write_all(out.fd, bytes.data(), bytes.size()); !w) {
    ::close(out.fd);
    out.fd = -1;
    ::unlink(temp.c_str());
    return std::unexpected(w.error());
  }
  if (::close(out.fd) != 0) {
    out.fd = -1;
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(err);
  }
  out.fd = -1;
  return place(temp, wished, true);
}

}  // namespace wendelark::library
