/*
 * Answers questions about files and reads or writes them whole, turning system errors into text. A
 * save checks the path and its parent folder first, resolves links to find the real target, then
 * has a temporary file in the target's folder filled and put in the target's place.
 */
#include "app/file_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "fs/file_io.h"
#include "fs/paths.h"

namespace wendelark::app {

namespace fs = std::filesystem;

bool file_exists(const std::string& path) {
  struct stat st {};
  // Links are followed, so a link to a regular file counts; any stat failure, a denied folder
  // included, reads as false.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::expected<FileIdentity, std::string> stat_file(const std::string& path, bool folders) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(fsutil::io_error_to_string(errno));
  // A folder passes only if the caller allows it; devices, sockets and pipes are refused either
  // way.
  const bool folder = folders && S_ISDIR(st.st_mode);
  if (!S_ISREG(st.st_mode) && !folder) return std::unexpected(std::string("Not a file"));
  FileIdentity identity;
  identity.folder = folder;
  identity.size = static_cast<uint64_t>(st.st_size);
  // Nanoseconds are cut to whole milliseconds: 5 s and 7900000 ns give 5007.
  identity.modified_ms =
      static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  return identity;
}

std::expected<std::vector<uint8_t>, std::string> read_binary_file(const std::string& path) {
  auto bytes = fsutil::read_whole_file_bytes(path);
  if (!bytes) return std::unexpected(fsutil::io_error_to_string(bytes.error()));
  return std::move(*bytes);
}

std::expected<std::string, std::string> write_file_at_path(const std::string& path,
                                                           const std::vector<uint8_t>& bytes) {
  if (fsutil::trim_unicode_whitespace(fsutil::utf8_lossy(path)).empty()) {
    return std::unexpected(std::string("Save path is required"));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return std::unexpected(std::string("Save path is a directory"));
  }
  const auto parent = fsutil::parent_of(path);
  // An empty parent is refused too, so a save never falls back on the working directory.
  if (!parent || parent->empty()) {
    return std::unexpected(std::string("Save path has no parent folder"));
  }
  struct stat parent_st {};
  if (::stat(parent->c_str(), &parent_st) != 0 || !S_ISDIR(parent_st.st_mode)) {
    return std::unexpected(std::string("Save folder does not exist"));
  }

  // A link keeps pointing at the user's file: write beside its target.
  fs::path target = path;
  mode_t mode = 0666;
  bool existing = false;
  if (::stat(path.c_str(), &st) == 0) {
    existing = true;
    // Keeps the permission bits along with setuid, setgid and sticky, for the replacement file to
    // take over.
    mode = st.st_mode & 07777;
    // With a null buffer realpath allocates the result, which must be freed here. If it fails, the
    // target stays the path as given.
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      target = real;
      std::free(real);
    }
  }
  const fs::path folder = fsutil::parent_of(target).value_or(*parent);
  const std::string name = fsutil::final_name(target).value_or("file");
  // Sharing the target's folder keeps both names on one file system, as a rename needs. For
  // "a.png" the name starts with ".a.png.wendelark-".
  const fsutil::TempFile temp{
      AT_FDCWD, folder / fsutil::unique_temp_name("." + name + ".wendelark-", ".tmp")};
  auto fill = [&](int fd) -> std::expected<void, int> {
    // Unlike a mode given at creation, fchmod is not reduced by the umask. A new file skips this
    // step.
    if (existing && ::fchmod(fd, mode) != 0) return std::unexpected(errno);
    auto written = fsutil::write_all(fd, std::span<const uint8_t>(bytes));
    // A write that takes nothing has no errno of its own.
    if (!written && written.error() == fsutil::kWriteZero) return std::unexpected(EIO);
    return written;
  };
  if (auto saved = fsutil::write_via_temp(temp, target, fill, fsutil::ExistingTarget::replace);
      !saved) {
    return std::unexpected(fsutil::io_error_to_string(saved.error()));
  }
  // The caller gets back the path it passed in, not the link's target.
  return fsutil::path_to_display_string(path);
}

}  // namespace wendelark::app
