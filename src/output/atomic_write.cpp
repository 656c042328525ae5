#include "output/atomic_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>

#include "fs/file_io.h"
#include "fs/paths.h"

namespace wendelark::output {

namespace {

const std::string kTargetExists = "Output target already exists";

}  // namespace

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
  const fsutil::TempFile temp{dir_fd, std::string(temp_name)};
  if (auto written = fsutil::write_temp_file(temp, content); !written) {
    return std::unexpected(fsutil::write_error_to_string(written.error()));
  }
  if (auto moved = fsutil::move_into_place(temp, std::string(name), existing); !moved) {
    ::unlinkat(dir_fd, temp.path.c_str(), 0);
    const bool taken = existing == ExistingTarget::refuse && moved.error() == EEXIST;
    return std::unexpected(taken ? kTargetExists : fsutil::io_error_to_string(moved.error()));
  }
  return {};
}

}  // namespace wendelark::output
