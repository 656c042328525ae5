#pragma once
// The file writing and reading that every backend module shares: whole-buffer writes,
// whole-file reads, fresh temporary names, and the temporary-file-then-rename step behind each
// write that must never leave half a file. Failures are errno values; each caller words them.
#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wendelark::fsutil {

// The failure of a write(2) that took no bytes and reported no error (there is no errno).
inline constexpr int kWriteZero = 0;

// "failed to write whole buffer" for kWriteZero, io_error_to_string otherwise.
std::string write_error_to_string(int code);

// Closes a descriptor at scope end.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  // Closes now: 0, or the close error (written data may fail to reach the disk only here).
  int close();
  // Closes the held descriptor (if any) and holds `fd` instead.
  void reset(int fd);

 private:
  int fd_;
};

// Opens a folder for the *at() calls (O_DIRECTORY, close-on-exec); -1 with errno set.
int open_dir(const std::filesystem::path& dir);

// write(2) until every byte is written, retrying EINTR. Fails with errno, or kWriteZero.
std::expected<void, int> write_all(int fd, std::span<const uint8_t> bytes);
std::expected<void, int> write_all(int fd, std::string_view bytes);

// The file read to its end (EINTR retried), in one allocation when its size is known
// beforehand. A folder fails with EISDIR; other failures are errno too.
std::expected<std::string, int> read_whole_file(const std::filesystem::path& path);
std::expected<std::vector<uint8_t>, int> read_whole_file_bytes(const std::filesystem::path& path);

// "<prefix><16 random hexadecimal digits><suffix>": a name no other writer picks in a folder.
std::string unique_temp_name(std::string_view prefix, std::string_view suffix);

// Paths relative to `dir_fd` (an open folder), or as given with AT_FDCWD.
struct TempFile {
  int dir_fd = AT_FDCWD;
  std::filesystem::path path;
  // False: a file left at this name (by a failed run) is truncated and reused.
  bool create_new = true;
  // Less the umask; a copy of a private file starts private before it gets the source's mode.
  mode_t mode = 0666;
};

// Writes the content through the descriptor of the open temporary file.
using FillFile = std::function<std::expected<void, int>(int fd)>;

// Creates the temporary file, lets `fill` write it, fsyncs and closes it. On failure the temporary
// file is removed.
std::expected<void, int> write_temp_file(const TempFile& temp, const FillFile& fill);
std::expected<void, int> write_temp_file(const TempFile& temp, std::span<const uint8_t> bytes);

enum class ExistingTarget { refuse, replace };

// Renames the finished temporary file to `target` in the same folder, then syncs the folder so
// the new name survives a crash too. With `refuse` the rename itself refuses a taken name
// (EEXIST; no window between a check and the move). The temporary file stays on failure.
std::expected<void, int> move_into_place(const TempFile& temp, const std::filesystem::path& target,
                                         ExistingTarget existing);

// write_temp_file, then move_into_place; on any failure the temporary file is removed.
std::expected<void, int> write_via_temp(const TempFile& temp, const std::filesystem::path& target,
                                        std::span<const uint8_t> bytes, ExistingTarget existing);
std::expected<void, int> write_via_temp(const TempFile& temp, const std::filesystem::path& target,
                                        const FillFile& fill, ExistingTarget existing);

// Renames without replacing: EEXIST when `to` exists. File systems without RENAME_NOREPLACE
// get link + unlink, which refuses a taken name just the same.
std::expected<void, int> rename_no_replace(int dir_fd, const std::filesystem::path& from,
                                           const std::filesystem::path& to);

}  // namespace wendelark::fsutil
