#pragma once
// Plain file access for the page by absolute path: existence test, whole-file read and the
// save of an export at a path the user chose. No root check: the user picked these paths.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace wendelark::app {

// True only for an existing regular file (links followed); never fails.
bool file_exists(const std::string& path);

struct FileIdentity {
  uint64_t size = 0;
  int64_t modified_ms = 0;
  bool folder = false;
};

// Size and modification time (whole milliseconds since the epoch) of an existing regular
// file, links followed: what the engine channel checks a file reference against. A folder
// fails with "Not a file" unless `folders` (then it answers with `folder` set); anything else
// that is not a regular file fails with "Not a file"; other failures are the system's error
// text.
std::expected<FileIdentity, std::string> stat_file(const std::string& path, bool folders = false);

// The whole file in one allocation; the failure is the system's error text alone.
std::expected<std::vector<uint8_t>, std::string> read_binary_file(const std::string& path);

// Saves `bytes` at `path` (replacing a file that is there) and replies with its display path.
// The new content goes to a temporary file beside it that is synced and renamed over the
// target, so a failed save never leaves half a file.
std::expected<std::string, std::string> write_file_at_path(const std::string& path,
                                                           const std::vector<uint8_t>& bytes);

}  // namespace wendelark::app
