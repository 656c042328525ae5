/*
 * Supplies the built-in export-format data from the program image and loads and saves the user's
 * presets in the app data folder. The record tables name the JSON keys for both directions, so
 * reading and writing cannot drift apart. A load goes from folder lookup through existence, UTF-8
 * and record checks, and the first failure ends it with that step's error text.
 */
#include "automation/embedded_file.h"
#include "fs/paths.h"
#include "stores/files.h"
#include "stores/stores.h"

WENDELARK_EMBED_FILE(wendelark_builtin_export_formats, WENDELARK_BUILTIN_EXPORT_FORMATS_FILE)

namespace wendelark::stores {

namespace fs = std::filesystem;

const nlohmann::json& builtin_export_format_data() {
  // Parsed on the first call only; the static's initialisation is thread-safe, and the returned
  // reference stays valid for the rest of the run.
  static const nlohmann::json data = automation::parse_embedded_json(
      wendelark_builtin_export_formats(), "export-formats-builtin.json");
  return data;
}

const json::Record<CustomSize>& CustomSize::json_record() {
  // None of these keys is marked as defaulted, unlike the later preset fields, so a custom size
  // has to give all three.
  static const auto r = json::Record<CustomSize>("CustomSize")
                            .field("width", &CustomSize::width)
                            .field("height", &CustomSize::height)
                            .field("fit", &CustomSize::fit);
  return r;
}

const json::Record<ExportFormatPreset>& ExportFormatPreset::json_record() {
  using P = ExportFormatPreset;
  // customSize: absent means none in an object, but it is one of the six values that the
  // positional form requires.
  static const auto r =
      json::Record<P>("ExportFormatPreset")
          .field("id", &P::id)
          .field("name", &P::name)
          .field("extension", &P::extension)
          .field("dpi", &P::dpi)
          .field("sizeMode", &P::size_mode)
          .field("customSize", &P::custom_size)
          .field("compression", &P::compression, json::kDefaulted)
          .field("pastingMode", &P::pasting_mode, json::kDefaulted)
          .field("alignment", &P::alignment, json::kDefaulted)
          .field("alignmentOverride", &P::alignment_override, json::kDefaulted | json::kOmitEmpty)
          .field("dpiOverride", &P::dpi_override, json::kDefaulted | json::kOmitEmpty);
  return r;
}

// Kept apart from the write so that the exact file text can be had without touching the disk.
std::string export_formats_file_text(const std::vector<ExportFormatPreset>& presets) {
  return json::write_pretty(json::write_json(presets));
}

std::expected<std::optional<std::vector<ExportFormatPreset>>, std::string>
read_export_formats_file() {
  using Result = std::optional<std::vector<ExportFormatPreset>>;
  auto app_data = fsutil::resolve_app_data_dir();
  if (!app_data) return std::unexpected(app_data.error());
  fs::path path = *app_data / kExportFormatsFile;
  // Any stat failure counts as "no file", not just a missing name. A file that disappears between
  // this check and the read below is reported as an error instead.
  if (!metadata_readable(path)) return Result{};
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::unexpected(bytes.error().text);
  // Checked before parsing so that bad bytes are reported as an encoding error rather than as a
  // JSON one.
  if (auto utf8 = json::check_utf8(*bytes); !utf8) return std::unexpected(utf8.error());
  auto list = json::read_text<std::vector<ExportFormatPreset>>(*bytes);
  if (!list) return std::unexpected(list.error());
  return Result(std::move(*list));
}

std::expected<nlohmann::ordered_json, std::string> read_export_formats() {
  auto list = read_export_formats_file();
  if (!list) return std::unexpected(list.error());
  // nullptr becomes JSON null inside the result. A stored empty list does not come here, so
  // callers can tell "never saved" from "saved with no presets".
  if (!*list) return nullptr;
  return json::write_json(**list);
}

std::expected<void, std::string> write_export_formats(
    const std::vector<ExportFormatPreset>& presets) {
  auto app_data = fsutil::resolve_app_data_dir();
  if (!app_data) return std::unexpected(app_data.error());
  // The temporary file is created beside the target, so the folder has to exist before the first
  // save.
  if (auto made = fsutil::create_dir_all(*app_data); !made) {
    return std::unexpected(fsutil::io_error_to_string(made.error()));
  }
  return replace_file(*app_data / kExportFormatsFile, export_formats_file_text(presets));
}

}  // namespace wendelark::stores
