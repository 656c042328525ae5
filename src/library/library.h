#pragma once
// The library on disk: its root and three section folders, the entry rules every walk obeys
// (hidden names, __MACOSX, PSD and design-image extensions), the bounded, loop-safe folder
// walks, and the listings of template sets, design sets and PSD files.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace wendelark::library {

inline constexpr std::string_view kMockupsFolder = "Mockups";
inline constexpr std::string_view kDesignsFolder = "Designs";
inline constexpr std::string_view kMockupImagesFolder = "Mockup images";
// Walks read folders down to this depth (the start folder of a walk has depth 0).
inline constexpr int kMaxWalkDepth = 12;

// Creates "Mockups", "Designs" and "Mockup images" in the root (with missing parents), in
// that order; the first failure is "Cannot create <folder>: <system text>".
std::expected<void, std::string> ensure_library_subfolders(const std::filesystem::path& root);

// <app data>/Library with its subfolders ensured, as plain text.
std::expected<std::string, std::string> default_library_root();

// --- Entry rules ---

// Hidden from every walk: no usable final name, a name starting with ".", or "__MACOSX" in
// any ASCII case.
bool is_skipped_library_entry(const std::filesystem::path& path);
// The text after the last dot of the final name (not a leading dot), when valid UTF-8.
std::optional<std::string> library_extension(const std::filesystem::path& path);
bool has_psd_extension(const std::filesystem::path& path);
// png, jpg, jpeg, webp or svg, ASCII case ignored.
bool has_design_image_extension(const std::filesystem::path& path);
// Why a design image file is not the image its extension names (PNG, JPEG, WebP or SVG), as one
// sentence; none when its first bytes are that format's. Reads at most the first 512 bytes.
std::optional<std::string> design_file_problem(const std::filesystem::path& path);

// --- Records ---

struct LibraryFile {
  std::string path;  // display form
  std::string name;
  uint64_t size_bytes = 0;
  uint64_t modified_ms = 0;
  // A design image whose bytes are not the format its extension names: why (design listings).
  std::optional<std::string> unreadable = std::nullopt;
  bool operator==(const LibraryFile&) const = default;
};

struct TemplateSet {
  std::string path;
  std::string name;
  std::vector<LibraryFile> psd_files;
  bool operator==(const TemplateSet&) const = default;
};

struct DesignSet {
  std::string path;
  std::string name;
  std::vector<LibraryFile> design_files;
  bool operator==(const DesignSet&) const = default;
};

// JSON in declared key order (path, name, sizeBytes, modifiedMs / psdFiles / designFiles).
void to_json(nlohmann::ordered_json& j, const LibraryFile& f);
void to_json(nlohmann::ordered_json& j, const TemplateSet& s);
void to_json(nlohmann::ordered_json& j, const DesignSet& s);

LibraryFile library_file_from_path(const std::filesystem::path& path);
// One record per path, in file order.
std::vector<LibraryFile> library_files_from_paths(const std::vector<std::filesystem::path>& paths);
// File order: full Unicode lower-case of the name (final sigma included) as UTF-8 bytes, then
// the bytes of the path. Stable.
void sort_in_file_order(std::vector<LibraryFile>& files);
// The full Unicode lower-case mapping of UTF-8 text.
std::string unicode_lower(std::string_view text);

// --- Walks ---

// Canonical folders already read in one command; no folder is read twice.
using VisitedFolders = std::unordered_set<std::string>;

struct ImportWalkEntry {
  std::filesystem::path path;
  std::filesystem::path relative_folder;  // empty for files directly in the start folder
};

// Walks below `folder` (depth counts from the command's start), adding PSD / design-image
// paths. Links to folders are followed (the visited set ends loops). The first folder that
// cannot be read fails the walk with the system text.
std::expected<void, std::string> collect_psd_paths(const std::filesystem::path& folder, int depth,
                                                   VisitedFolders& visited,
                                                   std::vector<std::filesystem::path>& out);
std::expected<void, std::string> collect_design_image_paths(
    const std::filesystem::path& folder, int depth, VisitedFolders& visited,
    std::vector<std::filesystem::path>& out);
// Every file below `folder`, links passed over, with its folder relative to the start.
std::expected<void, std::string> collect_import_file_paths(const std::filesystem::path& folder,
                                                           const std::filesystem::path& relative,
                                                           int depth, VisitedFolders& visited,
                                                           std::vector<ImportWalkEntry>& out);

// --- Listing commands ---

// Sets of the folder (loose files of the folder itself first, then the subfolders in
// byte order of their names).
std::expected<std::vector<TemplateSet>, std::string> list_template_sets(
    const std::string& library_root);
std::expected<std::vector<DesignSet>, std::string> list_design_sets(const std::string& design_root);
// Every PSD below one template-set folder, in file order.
std::expected<std::vector<LibraryFile>, std::string> list_psd_files(const std::string& folder_path);

}  // namespace wendelark::library
