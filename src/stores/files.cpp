/*
 * Turns the low-level file calls into results carrying error text for the stores. Both replace
 * functions end in one helper that writes a temporary file and renames it over the target; they
 * differ only in where the temporary name comes from.
 */
#include "stores/files.h"

#include <sys/stat.h>

#include <cerrno>

#include "fs/file_io.h"
#include "fs/paths.h"

namespace wendelark::stores {

std::expected<std::string, FileError> read_file_bytes(const std::filesystem::path& path) {
  auto bytes = fsutil::read_whole_file(path);
  // The code is kept next to the text so that a caller can test not_found() without comparing
  // messages.
  if (!bytes)
    return std::unexpected(FileError{bytes.error(), fsutil::io_error_to_string(bytes.error())});
  return std::move(*bytes);
}

bool metadata_readable(const std::filesystem::path& path) {
  struct stat st {};
  // A link whose destination is gone gives false, because stat looks at the destination.
  return ::stat(path.c_str(), &st) == 0;
}

namespace {

std::expected<void, std::string> replace_through(const fsutil::TempFile& temp,
                                                 const std::filesystem::path& target,
                                                 std::string_view bytes) {
  // The lambda holds only a view, so the caller's bytes must stay alive until write_via_temp
  // returns.
  auto fill = [bytes](int fd) { return fsutil::write_all(fd, bytes); };
  if (auto written = fsutil::write_via_temp(temp, target, fill, fsutil::ExistingTarget::replace);
      !written) {
    return std::unexpected(fsutil::write_error_to_string(written.error()));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> replace_file_via(const std::filesystem::path& target,
                                                  const std::filesystem::path& temp,
                                                  std::string_view bytes) {
  // A temporary file that a failed run left at this fixed name is truncated and reused.
  return replace_through(fsutil::TempFile{AT_FDCWD, temp, false}, target, bytes);
}

std::expected<void, std::string> replace_file(const std::filesystem::path& target,
                                              std::string_view bytes) {
  std::filesystem::path temp = target;
  std::string prefix(1, '.');
  prefix += target.filename().string();
  prefix += '.';
  // For settings.json the prefix is ".settings.json.". Only the file name is swapped: the
  // temporary file must stay in the target's folder, since a rename cannot cross file systems.
  temp.replace_filename(fsutil::unique_temp_name(prefix, ".tmp"));
  return replace_through(fsutil::TempFile{AT_FDCWD, temp}, target, bytes);
}

}  // namespace wendelark::stores
