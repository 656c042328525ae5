#pragma once
// The data stores: settings (settings.json), export-format presets (export-formats.json), the
// library scan cache (library-scan-cache.json) and the collections file of a library
// (collections.json). Nothing is kept in memory; every call reads or writes the file anew, and
// every write replaces the file through a temporary file and a rename.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace wendelark::stores {

// --- Settings ---

inline constexpr uint32_t kCurrentSettingsVersion = 2;
inline constexpr std::string_view kSettingsFile = "settings.json";

struct WendelarkSettings {
  std::string library_root;
  uint32_t settings_version = 0;
  std::string output_root;
  std::string default_export_format_id;
  nlohmann::json export_dpi = 72;
  std::string default_alignment = "center";
  nlohmann::json render_concurrency;  // required key; null accepted
  std::string preview_quality;
  std::string mockup_view_mode = "grid";
  std::string design_view_mode = "grid";

  static const json::Record<WendelarkSettings>& json_record();
  bool operator==(const WendelarkSettings&) const = default;
};

// The file's text: pretty, two-space indent, declared order, no final newline.
std::string settings_file_text(const WendelarkSettings& s);

// Nothing when there is no file (its metadata cannot be read); else the record or the error
// text ("<reader message> at line L column C" for bad content).
std::expected<std::optional<WendelarkSettings>, std::string> read_settings_file();
std::expected<void, std::string> write_settings_file(const WendelarkSettings& s);

// <app data>/Library: the library root without a settings file, and where the first read
// moves a document older than version 2.
std::filesystem::path app_data_library_root(const std::filesystem::path& app_data);

// Command read_settings: null, or the record (migrated to version 2 when older: libraryRoot
// becomes <app data>/Library, its subfolders are ensured and the file is saved).
std::expected<std::optional<WendelarkSettings>, std::string> read_settings_record();
std::expected<nlohmann::ordered_json, std::string> read_settings();

// Command write_settings {settings}: stamps version 2, ensures the trimmed library root's
// subfolders, remembers the stored and then the new output root, writes the file.
std::expected<void, std::string> write_settings(WendelarkSettings settings);

// The library root for work without a page: read_settings' body, then the trimmed libraryRoot
// (none when blank), or <app data>/Library when there is no settings file.
std::expected<std::optional<std::string>, std::string> library_root_from_settings();

// Command detect_render_concurrency: the number of logical processors, at least 1.
uint32_t detect_render_concurrency();

// --- Export-format presets ---

inline constexpr std::string_view kExportFormatsFile = "export-formats.json";

// export-formats-builtin.json, which the page imports as well: "extensions" (the image types a
// preset may write), "defaultFormatId", "presets" (the built-in list) and "retired" (earlier
// built-in presets that an unchanged stored copy is brought back from).
const nlohmann::json& builtin_export_format_data();

struct CustomSize {
  uint32_t width = 0;
  uint32_t height = 0;
  std::string fit;

  static const json::Record<CustomSize>& json_record();
  bool operator==(const CustomSize&) const = default;
};

struct ExportFormatPreset {
  std::string id;
  std::string name;
  std::string extension;
  uint32_t dpi = 0;
  std::string size_mode;
  std::optional<CustomSize> custom_size;
  std::string compression = "none";
  std::string pasting_mode = "contentFit";
  std::string alignment = "center";
  std::optional<bool> alignment_override;  // left out when written without a value
  std::optional<bool> dpi_override;        // likewise

  static const json::Record<ExportFormatPreset>& json_record();
  bool operator==(const ExportFormatPreset&) const = default;
};

std::string export_formats_file_text(const std::vector<ExportFormatPreset>& presets);

std::expected<std::optional<std::vector<ExportFormatPreset>>, std::string>
read_export_formats_file();
// Command read_export_formats: null or the list (compact array, declared key order).
std::expected<nlohmann::ordered_json, std::string> read_export_formats();
// Command write_export_formats {presets}.
std::expected<void, std::string> write_export_formats(
    const std::vector<ExportFormatPreset>& presets);

// --- Library scan cache ---

inline constexpr std::string_view kScanCacheFile = "library-scan-cache.json";

// Command read_library_scan_cache: null when there is no file, else the stored value.
std::expected<nlohmann::json, std::string> read_library_scan_cache();
// Command write_library_scan_cache {cache}: pretty, keys in byte order, no final newline.
std::expected<void, std::string> write_library_scan_cache(const nlohmann::json& cache);

// --- Collections ---

inline constexpr std::string_view kCollectionsFile = "collections.json";

// Command read_library_collections {libraryRoot}: the file's text unchanged, or null for a
// blank root or a missing file.
std::expected<std::optional<std::string>, std::string> read_library_collections(
    std::string_view library_root);
// Command write_library_collections {libraryRoot, json}: stores the text unchanged after
// checking it is one JSON value.
std::expected<void, std::string> write_library_collections(std::string_view library_root,
                                                           std::string json_text);

}  // namespace wendelark::stores
