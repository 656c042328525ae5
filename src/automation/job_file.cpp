#include "automation/job_file.h"

#include "automation/embedded_file.h"
#include "fs/file_io.h"
#include "fs/paths.h"

WENDELARK_EMBED_FILE(wendelark_library_sections, WENDELARK_LIBRARY_SECTIONS_FILE)

namespace wendelark::automation {

const std::vector<LibrarySection>& library_sections() {
  static const std::vector<LibrarySection> sections = [] {
    std::vector<LibrarySection> out;
    for (const nlohmann::json& s :
         parse_embedded_json(wendelark_library_sections(), "library-sections.json")) {
      out.push_back({s.at("id").get<std::string>(), s.at("label").get<std::string>(),
                     s.at("menuKey").get<std::string>()});
    }
    return out;
  }();
  return sections;
}

bool is_library_section(std::string_view id) {
  for (const LibrarySection& s : library_sections())
    if (s.id == id) return true;
  return false;
}

namespace {

bool is_job_id_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

std::expected<void, std::string> validate_automation_job_id(std::string_view id) {
  if (id.empty()) return std::unexpected(std::string("Automation job id must not be empty"));
  if (id.size() > kMaxJobIdLength) {
    return std::unexpected("Automation job id '" + std::string(id) + "' is longer than " +
                           std::to_string(kMaxJobIdLength) + " characters");
  }
  for (char c : id) {
    if (!is_job_id_byte(static_cast<unsigned char>(c))) {
      return std::unexpected("Automation job id '" + std::string(id) +
                             "' may only contain letters, digits, '-' and '_'");
    }
  }
  return {};
}

std::filesystem::path jobs_folder(const std::filesystem::path& app_data) {
  return app_data / "automation" / "jobs";
}

std::filesystem::path job_file_path(const std::filesystem::path& app_data, std::string_view id,
                                    std::string_view suffix) {
  return jobs_folder(app_data) / (std::string(id) + std::string(suffix));
}

const json::Record<AutomationJobFile>& AutomationJobFile::json_record() {
  static const auto record =
      json::Record<AutomationJobFile>("AutomationJobFile")
          .field("id", &AutomationJobFile::id)
          .field("kind", &AutomationJobFile::kind)
          .field("inputs", &AutomationJobFile::inputs, json::kDefaulted)
          .field("collection", &AutomationJobFile::collection, json::kDefaulted)
          .field("target", &AutomationJobFile::target, json::kDefaulted)
          .field("sets", &AutomationJobFile::sets, json::kDefaulted)
          .field("formatId", &AutomationJobFile::format_id, json::kDefaulted)
          .field("outputRoot", &AutomationJobFile::output_root, json::kDefaulted)
          .field("source", &AutomationJobFile::source, json::kDefaulted)
          .field("createdAt", &AutomationJobFile::created_at, json::kDefaulted)
          .field("cliPid", &AutomationJobFile::cli_pid, json::kDefaulted);
  return record;
}

std::expected<AutomationJobFile, std::string> read_automation_job_file(std::string_view path) {
  std::string quoted = "'";
  quoted.append(path).push_back('\'');
  auto text = fsutil::read_whole_file(std::string(path));
  if (!text) {
    return std::unexpected("Failed to read job file " + quoted + ": " +
                           fsutil::io_error_to_string(text.error()));
  }
  if (auto utf8 = json::check_utf8(*text); !utf8) {
    return std::unexpected("Failed to read job file " + quoted + ": " + utf8.error());
  }
  auto record = json::read_text<AutomationJobFile>(*text);
  if (!record) return std::unexpected("Invalid job file " + quoted + ": " + record.error());
  AutomationJobFile job = std::move(*record);
  if (auto id = validate_automation_job_id(job.id); !id) {
    return std::unexpected("Invalid job file " + quoted + ": " + id.error());
  }
  if (job.kind != "render" && job.kind != "import") {
    return std::unexpected("Invalid job file " + quoted + ": unknown kind '" + job.kind + "'");
  }
  if (job.collection) {
    std::string trimmed(fsutil::trim_unicode_whitespace(*job.collection));
    if (trimmed.empty()) {
      job.collection.reset();
    } else {
      job.collection = std::move(trimmed);
    }
  }
  if (job.target) {
    // A blank target means none, like a blank collection.
    std::string trimmed(fsutil::trim_unicode_whitespace(*job.target));
    if (trimmed.empty()) {
      job.target.reset();
    } else {
      if (job.kind != "import" || !is_library_section(trimmed)) {
        return std::unexpected("Invalid job file " + quoted + ": unknown library target '" +
                               trimmed + "' for a " + job.kind + " job");
      }
      job.target = std::move(trimmed);
    }
  }
  if (job.source != "cli" && job.source != "explorer") {
    return std::unexpected("Invalid job file " + quoted + ": unknown source '" + job.source + "'");
  }
  return job;
}

}  // namespace wendelark::automation
