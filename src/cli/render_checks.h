#pragma once
// What the tool checks before it hands a job to the app: the library root, the inputs, the
// collection or mockup sets, the export format and the output folder, read from the app's own
// files with the processing window's rules, so the app would find the same.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "automation/automation_settings.h"
#include "automation/collection_summaries.h"
#include "cli/cli_error.h"
#include "library/library.h"

namespace wendelark::cli {

// The app's settings as the page reads them: defaults where there is no settings.json.
struct AppSettingsView {
  bool file_exists = false;
  std::string library_root;  // trimmed; empty when not set
  std::string output_root;
  std::string default_format_id;
};
std::expected<AppSettingsView, CliError> read_app_settings(const std::filesystem::path& app_data);
// The library root, or exit 3 `library-root-missing`.
std::expected<std::string, CliError> require_library_root(const AppSettingsView& settings);

struct ExportFormat {
  std::string id;
  std::string name;
  std::string extension;
};
struct ExportFormats {
  std::vector<ExportFormat> formats;
  bool from_defaults = false;  // no usable stored list: the built-in formats
  std::string file;
};
// export-formats.json read as the page normalises it; the built-in formats without it.
ExportFormats read_export_format_list(const std::filesystem::path& app_data);
const std::vector<ExportFormat>& builtin_export_formats();
// The id, else the first whose trimmed, lower-cased name equals the trimmed, lower-cased text.
const ExportFormat* find_export_format(const std::vector<ExportFormat>& formats,
                                       const std::string& text);

// The format the app selects: the stored default id (trimmed) when it is one of them, else the
// first; empty for none.
std::string pick_default_format_id(const std::vector<ExportFormat>& formats, std::string_view id);

// The collection, by id, else by name without regard to letter case.
const automation::LibraryCollection* find_collection(
    const std::vector<automation::LibraryCollection>& collections, const std::string& text);
struct ResolvedCollection {
  std::vector<library::TemplateSet> sets;  // each holding only the collection's PSDs
  size_t present = 0;
  std::vector<std::string> missing;  // absolute paths
};
ResolvedCollection resolve_collection_psds(const automation::LibraryCollection& collection,
                                           const std::string& mockups_root,
                                           const std::vector<library::TemplateSet>& sets);
// The mockup set at the path (compared in normalize_automation_path's form), else the first by
// name without regard to letter case.
const library::TemplateSet* find_template_set(const std::vector<library::TemplateSet>& sets,
                                              const std::string& reference);
// Trimmed, backslashes as slashes, trailing slashes gone (drive paths lower-cased).
std::string normalize_automation_path(std::string_view text);
std::string absolute_library_path(const std::string& folder, const std::string& relative);

struct RenderRequest {
  std::vector<std::string> inputs{};
  std::optional<std::string> collection{};
  std::vector<std::string> sets{};
  std::optional<std::string> format{};
  std::optional<std::string> output{};
};

struct RenderPlan {
  std::vector<std::string> designs;  // absolute design image paths
  std::optional<automation::CollectionSummary> collection;
  std::vector<library::TemplateSet> sets;
  std::vector<std::string> missing;
  std::string format_id;
  std::string format_source;  // "option" or "default"
  std::optional<std::string> format_option;
  automation::OutputResolution output;
  size_t total = 0;
};

// Every check that needs no app, in the documented order; an error names its exit code.
std::expected<RenderPlan, CliError> plan_render(const RenderRequest& request,
                                                const std::filesystem::path& app_data,
                                                const std::filesystem::path& cwd);

// Inputs of import and library add made absolute; a missing one is exit 3 `input-not-found`.
std::expected<std::vector<std::string>, CliError> check_import_inputs(
    const std::vector<std::string>& inputs, const std::filesystem::path& cwd);

std::string absolute_text(const std::string& path, const std::filesystem::path& cwd);

}  // namespace wendelark::cli
