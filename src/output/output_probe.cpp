/*
 * Tests an output root by really writing there: it makes the folder, creates, writes, closes and
 * removes a small file, and returns the first error met.
 */
#include "output/output_probe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "fs/file_io.h"
#include "fs/paths.h"

namespace wendelark::output {

namespace fs = std::filesystem;

std::expected<void, std::string> probe_output_root(std::string_view output_root) {
  if (output_root.empty()) return std::unexpected(std::string("Output root is empty"));
  const fs::path root{std::string(output_root)};
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return std::unexpected(fsutil::io_error_to_string(ec));
  if (!fs::is_directory(root, ec))
    return std::unexpected(std::string("Output root is not a directory"));
  const fs::path probe = root / fsutil::unique_temp_name(".wendelark-probe-", ".tmp");
  // O_EXCL makes the open fail on a name that exists, so no file already there is written to or
  // removed.
  fsutil::UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(fsutil::io_error_to_string(errno));
  // The result is kept, not returned at once, so that the probe file is removed after a failed
  // write too.
  auto written = fsutil::write_all(fd.get(), std::string_view("w"));
  // Some file systems report a failed write only at close.
  const int close_error = fd.close();
  ::unlink(probe.c_str());
  if (!written) return std::unexpected(fsutil::write_error_to_string(written.error()));
  if (close_error != 0) return std::unexpected(fsutil::io_error_to_string(close_error));
  return {};
}

}  // namespace wendelark::output
