/*
 * Loads a job file into a checked record and holds the rules for job ids, job paths and library
 * sections. read_automation_job_file takes the bytes from read_job_text, checks them as UTF-8,
 * maps the JSON through json_record and then checks id, kind, target and source in that order, so
 * the first failure decides the message. The section list is parsed once from embedded JSON and
 * serves the target check. job_file_path does not check its id, so callers must run
 * validate_automation_job_id first.
 */
#include "automation/job_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "automation/embedded_file.h"
#include "fs/file_io.h"
#include "fs/paths.h"

WENDELARK_EMBED_FILE(wendelark_library_sections, WENDELARK_LIBRARY_SECTIONS_FILE)

namespace wendelark::automation {

// Built on the first call. The language runs a static local's initializer once even with several
// threads, and the returned reference stays valid afterwards. A missing key makes `at` throw out
// of that call, and the next call tries again.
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

// Plain ASCII ranges keep the rule independent of the locale. Neither '.' nor '/' passes, so an id
// cannot hold "../".
bool is_job_id_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// The whole job file, read without blocking on a pipe or device and without ever holding more
// than the limit: anything but a regular file, and anything larger, is refused with a cause.
std::expected<std::string, std::string> read_job_text(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting on a pipe that has no writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one.
  fsutil::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(fsutil::io_error_to_string(errno));
  // The checks use the open descriptor, not the path, so they describe the very file that is read
  // even if the name is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(fsutil::io_error_to_string(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(fsutil::io_error_to_string(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  const std::string too_large =
      "the file is larger than " + std::to_string(kMaxJobFileBytes >> 20) + " MiB";
  if (uint64_t(st.st_size) > kMaxJobFileBytes) return std::unexpected(too_large);
  // The reported size is only a first guess, as the loop reads until the end of the file. For 100
  // bytes, the first read can fill the buffer, which then grows to 4196; the next read returns 0,
  // and the text is cut back to 100.
  std::string text(size_t(st.st_size), '\0');
  size_t done = 0;
  for (;;) {
    // One byte more than the limit shows a file that grew meanwhile.
    if (done == text.size())
      text.resize(std::min<size_t>(text.size() + 4096, kMaxJobFileBytes + 1));
    // The requested length is never zero: `done` is at most the limit here and a full buffer has
    // just grown by at least one byte. A result of 0 therefore means the end of the file.
    const ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(fsutil::io_error_to_string(errno));
    if (n == 0) break;
    done += size_t(n);
    if (done > kMaxJobFileBytes) return std::unexpected(too_large);
  }
  text.resize(done);
  return text;
}

}  // namespace

// The length counts bytes: 64 pass and 65 fail.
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

// Id and suffix are joined as text first, because a second "/" would put the suffix into a folder
// of its own. Id "a1" with ".cancel" gives automation/jobs/a1.cancel.
std::filesystem::path job_file_path(const std::filesystem::path& app_data, std::string_view id,
                                    std::string_view suffix) {
  return jobs_folder(app_data) / (std::string(id) + std::string(suffix));
}

// The quoted keys are the file format and differ from some member names, such as "formatId" for
// format_id. A member can be renamed freely, a key cannot without changing which files are
// understood.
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
  auto text = read_job_text(std::string(path));
  if (!text) return std::unexpected("Failed to read job file " + quoted + ": " + text.error());
  // Bytes that are not UTF-8 count as a read failure; from the JSON parsing on, messages begin
  // with "Invalid job file" instead.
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
  // " Spring " is stored as "Spring", and a collection of white space alone becomes none, so later
  // code need not tell blank from absent.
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
      // Even a known section is refused for a render job. A blank target never gets here, so it is
      // accepted for both kinds.
      if (job.kind != "import" || !is_library_section(trimmed)) {
        return std::unexpected("Invalid job file " + quoted + ": unknown library target '" +
                               trimmed + "' for a " + job.kind + " job");
      }
      job.target = std::move(trimmed);
    }
  }
  // Unlike collection and target, the source is compared untrimmed, so " cli" is refused.
  if (job.source != "cli" && job.source != "explorer") {
    return std::unexpected("Invalid job file " + quoted + ": unknown source '" + job.source + "'");
  }
  return job;
}

}  // namespace wendelark::automation
