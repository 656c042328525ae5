/*
 * Loads and saves the library scan cache as a free-form JSON value in the app data folder. No
 * record type is applied, so the cache's layout is left to its callers.
 */
#include "fs/paths.h"
#include "stores/files.h"
#include "stores/stores.h"

namespace wendelark::stores {

namespace fs = std::filesystem;

std::expected<nlohmann::json, std::string> read_library_scan_cache() {
  auto app_data = fsutil::resolve_app_data_dir();
  if (!app_data) return std::unexpected(app_data.error());
  fs::path path = *app_data / kScanCacheFile;
  // No file yields JSON null, which a caller cannot tell apart from a file whose content is the
  // word null.
  if (!metadata_readable(path)) return nullptr;
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::unexpected(bytes.error().text);
  if (auto utf8 = json::check_utf8(*bytes); !utf8) return std::unexpected(utf8.error());
  auto value = json::parse_value(*bytes);
  // A damaged cache is an error, not an empty one; the file is left in place.
  if (!value) return std::unexpected(value.error().text());
  return std::move(*value);
}

std::expected<void, std::string> write_library_scan_cache(const nlohmann::json& cache) {
  auto app_data = fsutil::resolve_app_data_dir();
  if (!app_data) return std::unexpected(app_data.error());
  // Needed on a first save, when the app data folder may not exist yet.
  if (auto made = fsutil::create_dir_all(*app_data); !made) {
    return std::unexpected(fsutil::io_error_to_string(made.error()));
  }
  // nlohmann::json keeps object keys in byte order at every depth.
  return replace_file(*app_data / kScanCacheFile, json::write_pretty(cache));
}

}  // namespace wendelark::stores
