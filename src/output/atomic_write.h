#pragma once
// Whole-file writes that readers never see half done: a fresh temporary file in the target's
// own folder, written in full, flushed to disk, then renamed into place inside that folder.
// Used by rendered-file writing (never replacing) and the thumbnail cache (replacing).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "fs/file_io.h"

namespace wendelark::output {

using fsutil::ExistingTarget;

// Writes `content` to `temp_name` in the open folder `dir_fd` (created new, never reused),
// fsyncs it and renames it to `name` in the same folder. With `refuse` the rename itself
// refuses a taken name (no window between the check and the move) and fails with
// "Output target already exists". On any failure the temporary file is removed; other
// failures are the system's error text.
std::expected<void, std::string> write_via_temp(int dir_fd, std::string_view temp_name,
                                                std::string_view name,
                                                std::span<const uint8_t> content,
                                                ExistingTarget existing);

// ".wendelark-<pid>-<ns since 1970>.partial", or the clock's complaint. The name counts as a
// live write of this process until forget_partial_name (write_via_temp forgets its own).
std::expected<std::string, std::string> partial_file_name();
void forget_partial_name(std::string_view name);

// True for a partial file's name whose writer no longer runs: its process is gone, the process
// now under that id started well after the file was named, or the id is this process's and
// the name is none of its writes in flight. A live writer's name, or no partial file's name,
// is false.
bool is_stale_partial_name(std::string_view name);

// Removes the stale partial files (regular files only, never through a link) directly in the
// open folder `dir_fd`; answers how many went.
size_t remove_stale_partials(int dir_fd);

// The same in `root` and its folders down to `depth` levels (links not followed), stopping
// after `max_entries` entries.
size_t remove_stale_partials_under(const std::filesystem::path& root, int depth = 4,
                                   size_t max_entries = 200000);

}  // namespace wendelark::output
