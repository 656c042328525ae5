#pragma once
// Whole-file reads and replacements for the backend's JSON files: a replacement goes through a
// temporary file in the target's folder, fsync and a rename, so a failed write (full disk,
// error half-way) leaves the previous file whole. Errors are the system's error text.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace wendelark::stores {

struct FileError {
  int code = 0;      // errno; 0 for failures without one
  std::string text;  // io_error_to_string, or our own sentence
  bool not_found() const { return code == ENOENT; }
};

// The file's bytes. A folder or unreadable file is an error with its system text.
std::expected<std::string, FileError> read_file_bytes(const std::filesystem::path& path);

// True when the file system reports metadata for the path (links followed).
bool metadata_readable(const std::filesystem::path& path);

// Writes `bytes` to `temp` (created or truncated), syncs it and renames it over `target`.
// On failure the temporary file is removed and `target` keeps its previous content.
// A write that accepts zero bytes fails with "failed to write whole buffer".
std::expected<void, std::string> replace_file_via(const std::filesystem::path& target,
                                                  const std::filesystem::path& temp,
                                                  std::string_view bytes);

// replace_file_via with a fresh hidden temporary name next to the target
// (".<name>.<16 hexadecimal digits>.tmp", so library walks pass over it).
std::expected<void, std::string> replace_file(const std::filesystem::path& target,
                                              std::string_view bytes);

}  // namespace wendelark::stores
