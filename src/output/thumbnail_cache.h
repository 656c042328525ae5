#pragma once
// The template thumbnail cache: one JPEG per PSD state in <app data>/thumbnails, named from
// the PSD path's FNV-1a hash, its size, its modification time and the engine revision, so a
// changed PSD or a new revision misses. Stores go through a temporary file and a rename.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace wendelark::output {

inline constexpr std::string_view kThumbnailFolder = "thumbnails";

// FNV-1a 64 of the UTF-8 bytes, as 16 lower-case hexadecimal digits.
std::string fnv1a64_hex(std::string_view text);

// ASCII letters, digits, "-" and "." stay; every other character becomes one "_".
std::string sanitize_cache_revision(std::string_view revision);

// "<hash>-<size>-<modified ms>-<revision or none>.jpg".
std::string thumbnail_cache_file_name(std::string_view psd_path, uint64_t size_bytes,
                                      uint64_t modified_ms, std::string_view revision);

// The full cache path for the PSD as it is on disk now. "Cannot stat PSD for thumbnail
// cache: <path>" when the PSD cannot be examined; the app-data folder's error otherwise.
std::expected<std::filesystem::path, std::string> thumbnail_cache_file_path(
    std::string_view psd_path, std::string_view revision);

// thumbnail_cache_path: the cached file's display path, or nullopt on a miss.
std::expected<std::optional<std::string>, std::string> thumbnail_cache_path(
    std::string_view psd_path, std::string_view revision);

// store_template_thumbnail: removes the PSD's other cache files, stores the JPEG and answers
// its display path.
std::expected<std::string, std::string> store_template_thumbnail(std::string_view psd_path,
                                                                 std::string_view revision,
                                                                 std::span<const uint8_t> jpeg);

}  // namespace wendelark::output
