/*
 * Reads whole files, and writes them so that the target holds either its old contents or the
 * complete new ones. write_via_temp fills a temporary file, syncs and closes it, then renames it
 * to the target and syncs the folder. The order matters: a rename before the data is on disk could
 * leave a partial file after a crash. Errors travel as errno values, with kWriteZero added for a
 * write that makes no progress.
 */
#include "fs/file_io.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <random>

#include "fs/paths.h"

namespace wendelark::fsutil {

namespace fs = std::filesystem;

namespace {

// Reads to the end into `out`: one allocation of the reported size, then a small probe so an
// exact-size file costs no reallocation; files that report no size (or grow) read on.
template <class Bytes>
std::expected<Bytes, int> read_to_end(const fs::path& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(errno);
  struct stat st {};
  Bytes bytes;
  // The reported size is only a first guess: a failed fstat or a size of 0 leaves the buffer
  // empty, and the probe below does the reading.
  if (::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    bytes.resize(static_cast<size_t>(st.st_size));
  }
  size_t filled = 0;
  for (;;) {
    // A full buffer does not prove the end of the file. For a 10-byte file one read can fill the
    // buffer, then the probe returns 0 and ends the loop. Bytes found by the probe are appended,
    // which leaves the buffer full again and leads back here.
    if (filled == bytes.size()) {
      char probe[1 << 16];
      const ssize_t n = ::read(file.get(), probe, sizeof probe);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno);
      }
      if (n == 0) break;
      bytes.insert(bytes.end(), probe, probe + n);
      filled += static_cast<size_t>(n);
      continue;
    }
    const size_t want = std::min<size_t>(bytes.size() - filled, SSIZE_MAX);
    const ssize_t n = ::read(file.get(), bytes.data() + filled, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) {
      bytes.resize(filled);  // the file shrank while we read it
      break;
    }
    filled += static_cast<size_t>(n);
  }
  return bytes;
}

std::expected<void, int> write_bytes(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // Treated as an error, since retrying a write that makes no progress could loop without end.
    if (n == 0) return std::unexpected(kWriteZero);
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

// A rename is sure to survive a crash only once its folder is synced too.
void sync_folder(int dir_fd, const fs::path& target) {
  if (dir_fd != AT_FDCWD) {
    ::fsync(dir_fd);
    return;
  }
  const fs::path folder = target.parent_path();
  UniqueFd dir(open_dir(folder.empty() ? fs::path(".") : folder));
  if (dir.get() >= 0) ::fsync(dir.get());
}

}  // namespace

std::string write_error_to_string(int code) {
  return code == kWriteZero ? std::string("failed to write whole buffer")
                            : io_error_to_string(code);
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close() {
  if (fd_ < 0) return 0;
  const int rc = ::close(fd_);
  // Cleared even when close fails: Linux has released the number by then, and closing it again
  // could hit a file another thread has just opened.
  fd_ = -1;
  return rc == 0 ? 0 : errno;
}

int open_dir(const fs::path& dir) {
  return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

std::expected<void, int> write_all(int fd, std::span<const uint8_t> bytes) {
  return write_bytes(fd, reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::expected<void, int> write_all(int fd, std::string_view bytes) {
  return write_bytes(fd, bytes.data(), bytes.size());
}

std::expected<std::string, int> read_whole_file(const fs::path& path) {
  return read_to_end<std::string>(path);
}

std::expected<std::vector<uint8_t>, int> read_whole_file_bytes(const fs::path& path) {
  return read_to_end<std::vector<uint8_t>>(path);
}

std::string unique_temp_name(std::string_view prefix, std::string_view suffix) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  // Sixteen hex digits and the terminator.
  char digits[17];
  snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(rng()));
  std::string name(prefix);
  name += digits;
  name += suffix;
  return name;
}

std::expected<void, int> write_temp_file(const TempFile& temp, const FillFile& fill) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (temp.create_new ? O_EXCL : O_TRUNC);
  UniqueFd out(::openat(temp.dir_fd, temp.path.c_str(), flags, temp.mode));
  // A failed open returns without the unlink: with O_EXCL the name may belong to a file this call
  // did not create.
  if (out.get() < 0) return std::unexpected(errno);
  // err is passed by value, so the close and unlink cannot overwrite the errno being reported.
  auto fail = [&](int err) -> std::expected<void, int> {
    out.close();
    ::unlinkat(temp.dir_fd, temp.path.c_str(), 0);
    return std::unexpected(err);
  };
  if (auto filled = fill(out.get()); !filled) return fail(filled.error());
  if (::fsync(out.get()) != 0) return fail(errno);
  // close can report a late write error, so its result is checked here; the destructor would drop
  // it.
  if (const int err = out.close()) return fail(err);
  return {};
}

std::expected<void, int> write_temp_file(const TempFile& temp, std::span<const uint8_t> bytes) {
  return write_temp_file(temp, [bytes](int fd) { return write_all(fd, bytes); });
}

std::expected<void, int> move_into_place(const TempFile& temp, const fs::path& target,
                                         ExistingTarget existing) {
  if (existing == ExistingTarget::refuse) {
    if (auto moved = rename_no_replace(temp.dir_fd, temp.path, target); !moved) return moved;
  } else if (::renameat(temp.dir_fd, temp.path.c_str(), temp.dir_fd, target.c_str()) != 0) {
    return std::unexpected(errno);
  }
  // A failure here loses nothing written, and the rename cannot be undone: not reported.
  sync_folder(temp.dir_fd, target);
  return {};
}

std::expected<void, int> write_via_temp(const TempFile& temp, const fs::path& target,
                                        const FillFile& fill, ExistingTarget existing) {
  if (auto written = write_temp_file(temp, fill); !written) return written;
  auto moved = move_into_place(temp, target, existing);
  if (!moved) ::unlinkat(temp.dir_fd, temp.path.c_str(), 0);
  return moved;
}

std::expected<void, int> write_via_temp(const TempFile& temp, const fs::path& target,
                                        std::span<const uint8_t> bytes, ExistingTarget existing) {
  return write_via_temp(
      temp, target, [bytes](int fd) { return write_all(fd, bytes); }, existing);
}

std::expected<void, int> rename_no_replace(int dir_fd, const fs::path& from, const fs::path& to) {
  if (::renameat2(dir_fd, from.c_str(), dir_fd, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int err = errno;
  // These three codes are taken to mean that the kernel or filesystem lacks the flag; others, such
  // as EEXIST, are final.
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return std::unexpected(err);
  // linkat fails if the target exists, so the fallback does not replace it either. Until the
  // unlink, both names lead to the same file.
  if (::linkat(dir_fd, from.c_str(), dir_fd, to.c_str(), 0) != 0) return std::unexpected(errno);
  ::unlinkat(dir_fd, from.c_str(), 0);
  return {};
}

}  // namespace wendelark::fsutil
