/*
 * Loads, migrates and saves the application settings, and derives the library root from them.
 * read_settings_file and write_settings_file are the plain disk steps; read_settings_record adds
 * the migration, so a read through it may write to disk. write_settings stamps the current
 * version, prepares the library folder and registers output roots before it saves. The calls share
 * state only through the files, so callers have to keep reads and writes in order themselves.
 */
#include <unistd.h>

#include "fs/paths.h"
#include "library/library.h"
#include "output/registry.h"
#include "stores/files.h"
#include "stores/stores.h"

namespace wendelark::stores {

namespace fs = std::filesystem;

const json::Record<WendelarkSettings>& WendelarkSettings::json_record() {
  using S = WendelarkSettings;
  // The order of the fields is the order of the keys in the saved file. A key without the
  // defaulted mark must be present when a file is read.
  static const auto r = json::Record<S>("WendelarkSettings")
                            .field("libraryRoot", &S::library_root)
                            .field("settingsVersion", &S::settings_version, json::kDefaulted)
                            .field("outputRoot", &S::output_root)
                            .field("defaultExportFormatId", &S::default_export_format_id)
                            .field("exportDpi", &S::export_dpi, json::kDefaulted)
                            .field("defaultAlignment", &S::default_alignment, json::kDefaulted)
                            .field("renderConcurrency", &S::render_concurrency)
                            .field("previewQuality", &S::preview_quality)
                            .field("mockupViewMode", &S::mockup_view_mode, json::kDefaulted)
                            .field("designViewMode", &S::design_view_mode, json::kDefaulted);
  return r;
}

fs::path app_data_library_root(const fs::path& app_data) { return app_data / "Library"; }

std::string settings_file_text(const WendelarkSettings& s) {
  return json::write_pretty(json::write_json(s));
}

std::expected<std::optional<WendelarkSettings>, std::string> read_settings_file() {
  auto app_data = fsutil::resolve_app_data_dir();
  if (!app_data) return std::unexpected(app_data.error());
  fs::path path = *app_data / kSettingsFile;
  // Only a path that stat cannot reach counts as "no settings"; a file that exists but cannot be
  // read or parsed is an error, so broken settings are not mistaken for a first run.
  if (!metadata_readable(path)) return std::optional<WendelarkSettings>{};
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::unexpected(bytes.error().text);
  if (auto utf8 = json::check_utf8(*bytes); !utf8) return std::unexpected(utf8.error());
  auto record = json::read_text<WendelarkSettings>(*bytes);
  if (!record) return std::unexpected(record.error());
  return std::optional<WendelarkSettings>(std::move(*record));
}

std::expected<void, std::string> write_settings_file(const WendelarkSettings& s) {
  auto app_data = fsutil::resolve_app_data_dir();
  if (!app_data) return std::unexpected(app_data.error());
  if (auto made = fsutil::create_dir_all(*app_data); !made) {
    return std::unexpected(fsutil::io_error_to_string(made.error()));
  }
  return replace_file(*app_data / kSettingsFile, settings_file_text(s));
}

std::expected<std::optional<WendelarkSettings>, std::string> read_settings_record() {
  auto stored = read_settings_file();
  // Passes on both a failure and the absence of a file; no settings file is created just because
  // someone read it.
  if (!stored || !*stored) return stored;
  // A reference into the result, so the changes below show up in the returned record as well as in
  // the saved file.
  WendelarkSettings& s = **stored;
  // With the current version at 2, records marked 0 or 1 go on to the migration. A file without
  // settingsVersion is read as 0 and is therefore migrated too.
  if (s.settings_version >= kCurrentSettingsVersion) return stored;  // newer files stay as they are
  auto app_data = fsutil::resolve_app_data_dir();
  if (!app_data) return std::unexpected(app_data.error());
  fs::path library = app_data_library_root(*app_data);
  // The old library root is replaced whatever it was; the other settings are kept.
  s.library_root = library.string();
  s.settings_version = kCurrentSettingsVersion;
  // Folders come before the save: if they cannot be made, the file keeps its old version number
  // and the next read tries the migration again.
  if (auto ok = library::ensure_library_subfolders(library); !ok)
    return std::unexpected(ok.error());
  if (auto ok = write_settings_file(s); !ok) return std::unexpected(ok.error());
  return stored;
}

std::expected<nlohmann::ordered_json, std::string> read_settings() {
  auto s = read_settings_record();
  if (!s) return std::unexpected(s.error());
  if (!*s) return nullptr;
  return json::write_json(**s);
}

std::expected<void, std::string> write_settings(WendelarkSettings settings) {
  // Without this stamp, a caller that sent an older version would have its chosen library root
  // replaced by the next migrating read.
  settings.settings_version = kCurrentSettingsVersion;
  std::string_view trimmed_library = fsutil::trim_unicode_whitespace(settings.library_root);
  // Trimming serves only the check and the folder creation; the record is saved with the root as
  // the caller typed it. A blank root is allowed and creates nothing.
  if (!trimmed_library.empty()) {
    if (auto ok = library::ensure_library_subfolders(fs::path(trimmed_library)); !ok) {
      return std::unexpected(ok.error());
    }
  }
  // The plain read is used on purpose: the migrating one could save a changed record just before
  // this call replaces it.
  auto stored = read_settings_file();
  if (!stored) return std::unexpected(stored.error());
  // The earlier output root is registered before the file that names it is overwritten, as
  // afterwards nothing here would know it.
  if (*stored) {
    auto app_data = fsutil::resolve_app_data_dir();
    if (!app_data) return std::unexpected(app_data.error());
    // A stored root that is not absolute (edited outside the program) cannot be remembered;
    // failing here would refuse every later save, the one that replaces it included. It is
    // passed over; the new root below is still checked.
    const std::string& previous = (*stored)->output_root;
    bool rooted = !previous.empty() && previous.front() == '/';
    if (rooted) {
      if (auto ok = output::add_generated_root(*app_data, previous); !ok)
        return std::unexpected(ok.error());
    }
  }
  auto app_data = fsutil::resolve_app_data_dir();
  if (!app_data) return std::unexpected(app_data.error());
  // Registered before the save, so a refused root leaves the old settings file untouched. If the
  // save itself fails, the registry merely holds one root more.
  if (auto ok = output::add_generated_root(*app_data, settings.output_root); !ok) {
    return std::unexpected(ok.error());
  }
  return write_settings_file(settings);
}

std::expected<std::optional<std::string>, std::string> library_root_from_settings() {
  auto s = read_settings_record();
  if (!s) return std::unexpected(s.error());
  // No settings file and a blank stored root differ: the first falls back to the default library,
  // the second means that no library is chosen.
  if (!*s) {
    auto app_data = fsutil::resolve_app_data_dir();
    if (!app_data) return std::unexpected(app_data.error());
    return std::optional<std::string>(app_data_library_root(*app_data).string());
  }
  std::string_view root = fsutil::trim_unicode_whitespace((*s)->library_root);
  if (root.empty()) return std::optional<std::string>{};
  return std::optional<std::string>(std::string(root));
}

uint32_t detect_render_concurrency() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 when the count is unknown; that becomes 1, so the result is never zero or a
  // huge unsigned number.
  return n > 0 ? static_cast<uint32_t>(n) : 1u;
}

}  // namespace wendelark::stores
