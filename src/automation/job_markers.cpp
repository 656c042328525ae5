/*
 * Exchanges job state with the command-line tool through files named after the job id, and reads
 * and writes the automation settings text. The functions that touch a job's files validate the id
 * before they build a path from it. Both append functions trim and check their lines, then share
 * append_progress_lines for the file work. finish_automation_job clears the cancel marker before
 * it writes the finished marker. No job state is kept in memory between calls.
 */
#include "automation/job_markers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "automation/job_file.h"
#include "automation/json_text_file.h"
#include "fs/file_io.h"
#include "fs/paths.h"
#include "json/json.h"

namespace wendelark::automation {

namespace {

const std::string kNotRegular = "not a regular file";

// For messages only: quotes inside the path are not escaped.
std::string quoted(const std::filesystem::path& p) {
  std::string out = "'";
  out.append(p.native()).push_back('\'');
  return out;
}

// A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
// number, so it becomes 0.
uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace

namespace {

// Removes line breaks at the end alone, however many: "done\r\n\n" becomes "done", while trailing
// spaces stay. The result is a view, so the caller's text must outlive it.
std::string_view trimmed_progress_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// Expects a trimmed line, so a break found here lies inside it and would split one record into
// two.
std::expected<void, std::string> check_progress_line(std::string_view line) {
  if (line.find_first_of("\r\n") != std::string_view::npos) {
    return std::unexpected(std::string("Automation progress lines must not contain line breaks"));
  }
  return {};
}

// Each line and then its line feed, in two writes, as the tool expects: it may briefly see a
// line without its line feed, never a line cut short.
std::expected<void, std::string> append_progress_lines(const std::filesystem::path& app_data,
                                                       std::string_view job_id,
                                                       const std::vector<std::string_view>& lines) {
  std::filesystem::path folder = jobs_folder(app_data);
  if (auto made = fsutil::create_dir_all(folder); !made) {
    return std::unexpected("Failed to create automation jobs directory " + quoted(folder) + ": " +
                           fsutil::io_error_to_string(made.error()));
  }
  std::filesystem::path file = job_file_path(app_data, job_id, ".progress.ndjson");
  // A link is never followed and only a regular file is written: lines must not land in a
  // file outside the jobs folder, nor block on a pipe put in the progress file's place.
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                  0666);
  if (fd < 0) {
    // errno is saved before the message is built, since building it may change errno. With the
    // flags above, a link in the file's place gives ELOOP and a pipe without a reader gives ENXIO,
    // so both are reported as not being a regular file.
    const int error = errno;
    return std::unexpected(
        "Failed to open automation progress file " + quoted(file) + ": " +
        (error == ELOOP || error == ENXIO ? kNotRegular : fsutil::io_error_to_string(error)));
  }
  struct stat info {};
  // A pipe that has a reader, or a device, can open without error, so the type is checked again on
  // the descriptor.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::unexpected("Failed to open automation progress file " + quoted(file) + ": " +
                           kNotRegular);
  }
  // Starts out as success. The loop stops at the first failed write and keeps its error until the
  // descriptor is closed; lines written before the failure stay in the file.
  std::expected<void, int> written;
  for (std::string_view line : lines) {
    written = fsutil::write_all(fd, line);
    if (written) written = fsutil::write_all(fd, "\n");
    if (!written) break;
  }
  ::close(fd);
  if (!written) {
    return std::unexpected("Failed to write automation progress file " + quoted(file) + ": " +
                           fsutil::write_error_to_string(written.error()));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> append_automation_progress(const std::filesystem::path& app_data,
                                                            std::string_view job_id,
                                                            std::string_view line) {
  if (auto id = validate_automation_job_id(job_id); !id) return id;
  line = trimmed_progress_line(line);
  if (auto checked = check_progress_line(line); !checked) return checked;
  return append_progress_lines(app_data, job_id, {line});
}

std::expected<void, std::string> append_automation_progress_lines(
    const std::filesystem::path& app_data, std::string_view job_id,
    const std::vector<std::string>& lines) {
  if (auto id = validate_automation_job_id(job_id); !id) return id;
  // These views point into `lines`, which outlives the call below. Every line is checked before
  // the file is opened, which is why one refused line leaves the file untouched.
  std::vector<std::string_view> trimmed;
  trimmed.reserve(lines.size());
  for (const auto& line : lines) {
    trimmed.push_back(trimmed_progress_line(line));
    if (auto checked = check_progress_line(trimmed.back()); !checked) return checked;
  }
  // An empty list succeeds without creating the folder or the file, though the id has been checked
  // by then.
  if (trimmed.empty()) return {};
  return append_progress_lines(app_data, job_id, trimmed);
}

std::expected<bool, std::string> is_automation_job_cancelled(const std::filesystem::path& app_data,
                                                             std::string_view job_id) {
  if (auto id = validate_automation_job_id(job_id); !id) return std::unexpected(id.error());
  struct stat info {};
  // stat follows links, so a marker that is a link counts by its target. The only error this
  // function returns is for a bad id.
  return ::stat(job_file_path(app_data, job_id, ".cancel").c_str(), &info) == 0;
}

// Only digits and a boolean go in, so nothing needs escaping: 1000 and true give
// {"finishedAt":1000,"ok":true}.
std::string job_finished_marker_text(uint64_t finished_at_ms, bool ok) {
  return "{\"finishedAt\":" + std::to_string(finished_at_ms) +
         ",\"ok\":" + (ok ? "true" : "false") + "}";
}

// The cancel marker goes first, so once the finished marker appears, the old cancel request is
// already gone unless its removal failed.
std::expected<void, std::string> finish_automation_job(const std::filesystem::path& app_data,
                                                       std::string_view job_id, bool ok) {
  if (auto id = validate_automation_job_id(job_id); !id) return id;
  std::filesystem::path marker = job_file_path(app_data, job_id, ".cancel");
  std::optional<std::string> marker_error;
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT) {
    int error = errno;
    // The tool may make a folder of that name: remove it the same way.
    if (!(error == EISDIR && ::rmdir(marker.c_str()) == 0)) {
      // Here rmdir has failed too, and errno holds its cause, such as a folder that is not empty.
      // For other errors the cause from unlink is kept.
      if (error == EISDIR) error = errno;
      marker_error = "Failed to remove cancel marker " + quoted(marker) + ": " +
                     fsutil::io_error_to_string(error);
    }
  }
  // The tool waits for the finished marker, so it is written even when the cancel marker
  // cannot be removed; that failure is still reported. Something else than a file in its
  // place (a link, a folder, a pipe) is left alone.
  const std::filesystem::path finished = job_file_path(app_data, job_id, ".finished.json");
  // lstat looks at the link itself, so even a link to a regular file is refused. A missing marker
  // makes lstat fail, which is the normal case and goes on to the write.
  if (struct stat info{}; ::lstat(finished.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    return std::unexpected("Failed to write automation job finished marker " + quoted(finished) +
                           ": " + kNotRegular);
  }
  auto written = write_json_text_file(finished, job_finished_marker_text(now_ms(), ok),
                                      "automation job finished marker");
  // When both steps fail, the write error is the one returned; the cancel marker's error is
  // reported only after a successful write.
  if (!written) return written;
  if (marker_error) return std::unexpected(*marker_error);
  return {};
}

std::expected<std::optional<std::string>, std::string> read_automation_settings(
    const std::filesystem::path& app_data) {
  std::filesystem::path file = app_data / "automation-settings.json";
  auto fail = [&](const std::string& cause) {
    return std::unexpected("Failed to read automation settings " + quoted(file) + ": " + cause);
  };
  auto text = fsutil::read_whole_file(file);
  if (!text) {
    // A missing file is a normal state, not a failure, and the empty optional lets the caller tell
    // the two apart.
    if (text.error() == ENOENT) return std::optional<std::string>();
    return fail(fsutil::io_error_to_string(text.error()));
  }
  // The text is checked as UTF-8 but not parsed here, so the caller must still expect malformed
  // JSON.
  if (auto utf8 = json::check_utf8(*text); !utf8) return fail(utf8.error());
  return std::optional<std::string>(std::move(*text));
}

std::expected<void, std::string> write_automation_settings(const std::filesystem::path& app_data,
                                                           std::string json_text) {
  return write_json_text_file(app_data / "automation-settings.json", std::move(json_text),
                              "automation settings");
}

}  // namespace wendelark::automation
