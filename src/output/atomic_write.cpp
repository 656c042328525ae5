#include "output/atomic_write.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>

#include "app/paths.h"

namespace wendelark::output {

namespace {

std::unexpected<std::string> system_error(int err) {
  return std::unexpected(app::io_error_to_string(err));
}

const std::string kTargetExists = "Output target already exists";

// Moves temp to name without replacing anything. renameat2 does it in one step; file systems
// that lack it get link + unlink, which refuses a taken name just the same.
int move_no_replace(int dir_fd, const char* temp, const char* name) {
  if (::renameat2(dir_fd, temp, dir_fd, name, RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
  if (::linkat(dir_fd, temp, dir_fd, name, 0) != 0) return errno;
  ::unlinkat(dir_fd, temp, 0);
  return 0;
}

}  // namespace

FdGuard::~FdGuard() {
  if (fd_ >= 0) ::close(fd_);
}

int open_dir(const std::filesystem::path& dir) {
  return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

std::expected<std::string, std::string> partial_file_name() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  if (ns < 0) return std::unexpected(std::string("System clock is set before 1970"));
  // Two writers of this process in the same nanosecond would pick the same name; the stamp
  // is kept strictly increasing instead.
  static std::atomic<int64_t> last{0};
  int64_t seen = last.load();
  while (!last.compare_exchange_weak(seen, std::max(ns, seen + 1))) {
  }
  ns = std::max(ns, seen + 1);
  return ".wendelark-" + std::to_string(::getpid()) + "-" + std::to_string(ns) + ".partial";
}

std::expected<void, std::string> write_via_temp(int dir_fd, std::string_view temp_name,
                                                std::string_view name,
                                                std::span<const uint8_t> content,
                                                ExistingTarget existing) {
  const std::string temp(temp_name);
  const std::string target(name);
  const int fd = ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return system_error(errno);

  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlinkat(dir_fd, temp.c_str(), 0);
    return std::unexpected(std::move(text));
  };

  const uint8_t* data = content.data();
  size_t left = content.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(app::io_error_to_string(errno));
    }
    if (n == 0) return fail("failed to write whole buffer");
    data += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(app::io_error_to_string(errno));

  if (existing == ExistingTarget::refuse) {
    if (const int err = move_no_replace(dir_fd, temp.c_str(), target.c_str()); err != 0) {
      return fail(err == EEXIST ? kTargetExists : app::io_error_to_string(err));
    }
  } else if (::renameat(dir_fd, temp.c_str(), dir_fd, target.c_str()) != 0) {
    return fail(app::io_error_to_string(errno));
  }
  ::close(fd);
  // The new name itself should survive a crash too; a failure here loses nothing written.
  ::fsync(dir_fd);
  return {};
}

}  // namespace wendelark::output
