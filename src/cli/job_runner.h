#pragma once
// The hand-off of one render or import job to the desktop app: the job file, the start of
// `wendelark-desktop --run-job <file>` (a running app takes it over its single-instance
// socket), following <id>.progress.ndjson within the wait and idle limits, Ctrl+C through the
// cancel marker, and the clean-up of the job's files.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_error.h"

namespace wendelark::cli {

struct JobLimits {
  std::chrono::milliseconds wait{30000};   // to the first progress line
  std::chrono::milliseconds idle{600000};  // between two lines
};
// WENDELARK_APP_WAIT_MS (500 to 600000) and WENDELARK_APP_IDLE_MS; a bad value is exit 2.
std::expected<JobLimits, CliError> job_limits_from_environment();

// WENDELARK_APP_EXE when set (a missing path is exit 5, no fall-back); else
// `wendelark-desktop` beside this executable.
std::expected<std::filesystem::path, CliError> resolve_desktop_executable();

// "cli-<ms>-<pid>-<random>", never one whose files already lie in the jobs folder.
std::string new_job_id(const std::filesystem::path& jobs);

// Removes the job files (<id>.json and its companions) last changed more than 24 hours ago.
void remove_stale_job_files(const std::filesystem::path& jobs);

struct JobOutcome {
  std::vector<std::string> lines;  // every progress line, as written
  nlohmann::json last;             // the result or error line
  bool interrupted = false;        // Ctrl+C
};

struct JobRun {
  std::filesystem::path app_data;
  nlohmann::ordered_json job;  // the job file's members; `id` is set by run_job
  JobLimits limits;
  std::filesystem::path desktop;
  // Each complete line as it arrives, text and parsed.
  std::function<void(const std::string&, const nlohmann::json&)> on_line;
};

// Installs the Ctrl+C handler; call once before run_job.
void install_interrupt_handler();

// Writes the job file, starts the app and follows the job to its last line. A timeout is
// exit 5 `app-timeout` (the job is cancelled); the job files of a successful run are removed
// unless WENDELARK_KEEP_JOB_FILES=1.
std::expected<JobOutcome, CliError> run_job(JobRun& run, std::string& job_id);

}  // namespace wendelark::cli
