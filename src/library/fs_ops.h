#pragma once
// File-system steps the library commands share: canonical paths, the inside-a-root test by
// components, safe names, copies and writes that never replace an existing entry, and folder
// listings.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct dirent;

namespace wendelark::library {

// realpath(3): absolute, links resolved. Fails with errno.
std::expected<std::filesystem::path, int> canonical_path(const std::filesystem::path& path);

// True when the root's components are the first components of `path` (exact bytes).
// Both are expected canonical; a root lies inside itself.
bool is_inside(const std::filesystem::path& path, const std::filesystem::path& root);

// The one normal component of `text` read as a path split at '/' and '\' (empty parts and
// inner "." parts dropped), or nullopt when it has a root, a drive ("X:"), a leading ".",
// a "..", or more or fewer than one normal component.
std::optional<std::string> safe_name(std::string_view text);

// Copies `source` (contents, permission bits and times) to the first free name of
// `wished` (the numbered names of next_free_path). The copy is written to a hidden temporary
// file beside it and moved in with a no-replace rename, so an entry that appears meanwhile is
// never replaced (the next free name is taken) and a failed copy leaves nothing behind.
// With `renumber` false a taken name fails with EEXIST instead.
std::expected<std::filesystem::path, int> copy_file_no_replace(const std::filesystem::path& source,
                                                               const std::filesystem::path& wished,
                                                               bool renumber = true);

// Writes `bytes` to the first free name of `wished` in the same way.
std::expected<std::filesystem::path, int> write_file_no_replace(const std::filesystem::path& wished,
                                                                std::span<const uint8_t> bytes);

// Renames without replacing: EEXIST when `to` exists.
std::expected<void, int> rename_no_replace(const std::filesystem::path& from,
                                           const std::filesystem::path& to);

// Calls `visit` with each entry of `folder` but "." and ".." (in the system's order) until a
// call fails with its sentence; opening or reading the folder fails with the system's text.
using EntryVisitor = std::function<std::expected<void, std::string>(const dirent& entry)>;
std::expected<void, std::string> for_each_entry(const std::filesystem::path& folder,
                                                const EntryVisitor& visit);

}  // namespace wendelark::library
