#pragma once
// Job files of the command-line tool: the job id rule, the jobs folder and the names built
// from an id, and the reader that turns `<id>.json` into a checked `AutomationJobFile`.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace wendelark::automation {

inline constexpr size_t kMaxJobIdLength = 64;
// No real job file comes near this; a larger one (or a device) is refused unread.
inline constexpr uint64_t kMaxJobFileBytes = uint64_t(16) << 20;

// 1 to 64 bytes of ASCII letters, digits, '-' and '_'. Every name built from an id stays
// inside the jobs folder because of it.
std::expected<void, std::string> validate_automation_job_id(std::string_view id);

// The library sections an import job may target (library-sections.json, which the page imports
// as well), in menu order: the id a job names, its label and its right-click menu key.
struct LibrarySection {
  std::string id;
  std::string label;
  std::string menu_key;
};
const std::vector<LibrarySection>& library_sections();
bool is_library_section(std::string_view id);

// <app data>/automation/jobs
std::filesystem::path jobs_folder(const std::filesystem::path& app_data);
// <jobs folder>/<id><suffix>, suffix ".json", ".progress.ndjson", ".cancel" or ".finished.json".
std::filesystem::path job_file_path(const std::filesystem::path& app_data, std::string_view id,
                                    std::string_view suffix);

struct AutomationJobFile {
  std::string id;
  std::string kind;
  std::vector<std::string> inputs;
  std::optional<std::string> collection;
  std::optional<std::string> target;
  std::optional<std::vector<std::string>> sets;
  std::optional<std::string> format_id;
  std::optional<std::string> output_root;
  std::string source = "cli";
  std::optional<nlohmann::json> created_at;
  std::optional<uint64_t> cli_pid;

  static const json::Record<AutomationJobFile>& json_record();
};

// Reads and checks one job file; every sentence names `path` exactly as given. No side effects.
// Only a regular file of at most kMaxJobFileBytes is read ("not a regular file", "the file is
// larger than 16 MiB"); a pipe or device never blocks the reading.
std::expected<AutomationJobFile, std::string> read_automation_job_file(std::string_view path);

}  // namespace wendelark::automation
