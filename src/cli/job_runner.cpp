/*
 * Hands a job to the desktop app through files in the jobs folder and follows it by polling.
 * run_job writes the job file, starts the app detached, then loops: it reads new progress lines,
 * looks at the interrupt counter, and checks the child's exit and the time limits, until a result
 * or error line arrives or it gives up. A job's files share one id and differ by suffix. The
 * signal handler just counts and the loop acts on the count, so install_interrupt_handler has to
 * run before run_job for Ctrl+C to cancel the job.
 */
#include "cli/job_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "automation/cli_docs.h"
#include "automation/job_file.h"
#include "automation/json_text_file.h"
#include "fs/paths.h"
#include "json/json.h"

extern char** environ;

namespace wendelark::cli {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Counts SIGINT and SIGTERM and is not reset. The first signal makes run_job write the cancel
// marker, a second ends its wait at the next pass. The type is one that a signal handler may
// write.
volatile sig_atomic_t g_interrupts = 0;

void on_interrupt(int) { g_interrupts = g_interrupts + 1; }

// new_job_id, remove_job_files and the stale sweep all go by this list, so a new kind of job file
// must be added here to be checked and cleaned up.
constexpr std::string_view kSuffixes[] = {".json", ".progress.ndjson", ".cancel", ".finished.json"};
constexpr auto kPoll = 40ms;
// How long an interrupted run waits for the finished marker; kFinishedGrace is the same wait after
// a normal last line.
constexpr auto kCancelGrace = 3s;
constexpr auto kFinishedGrace = 2s;

// An unset or blank variable gives nullopt and leaves `error` alone. A bad value gives nullopt too
// but fills `error`, so the caller must look there to tell the two apart. Both bounds are allowed
// values.
std::optional<long long> env_ms(const char* name, long long min, long long max,
                                std::optional<CliError>& error) {
  const char* v = std::getenv(name);
  if (!v || std::string_view(fsutil::trim_unicode_whitespace(v)).empty()) return std::nullopt;
  std::string text(fsutil::trim_unicode_whitespace(v));
  char* end = nullptr;
  // strtoll reports overflow through errno and does not clear it on success. Trailing text shows
  // in `end`: "500ms" stops at the "m" and is refused.
  errno = 0;
  long long n = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || n < min || n > max) {
    error =
        usage_error(std::string(name) + " must be a whole number of milliseconds from " +
                    std::to_string(min) + " to " + std::to_string(max) + ", not '" + text + "'.");
    return std::nullopt;
  }
  return n;
}

// lstat looks at the entry itself, so a symbolic link with a missing target still counts as
// present.
bool exists_entry(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Unlink errors are ignored, since some files, such as the cancel marker, may never have been
// made.
void remove_job_files(const fs::path& jobs, const std::string& id) {
  for (std::string_view suffix : kSuffixes) ::unlink((jobs / (id + std::string(suffix))).c_str());
}

// Complete lines appended since the last call; the tail after the last line feed waits. The
// app only appends to the file, so it is opened once, when it first appears, and read on.
class ProgressReader {
 public:
  explicit ProgressReader(fs::path path) : path_(std::move(path)) {}
  ProgressReader(const ProgressReader&) = delete;
  ProgressReader& operator=(const ProgressReader&) = delete;
  ~ProgressReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Reads up to the present end of the file and splits what is there. With "a\nb\n\nc" pending it
  // returns "a" and "b", drops the empty line and keeps "c" until its line feed arrives.
  std::vector<std::string> read() {
    std::vector<std::string> out;
    // Fails until the app has created the file; the next call tries again. O_NOFOLLOW refuses a
    // symbolic link as the file itself.
    if (fd_ < 0) fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ < 0) return out;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending_.append(buf, static_cast<size_t>(n));
    }
    size_t start = 0;
    for (size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (nl > start) out.push_back(pending_.substr(start, nl - start));
    }
    pending_.erase(0, start);
    return out;
  }

 private:
  fs::path path_;
  int fd_ = -1;
  std::string pending_;
};

// Starts the program without waiting for it and returns its pid, which run_job later reaps.
std::expected<pid_t, std::string> spawn_detached(const fs::path& exe,
                                                 const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // Its own session: the terminal's Ctrl+C reaches the tool, which cancels through the marker.
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // The signal mask and ignored signals survive an exec, so both are reset here; otherwise the app
  // could inherit blocked or ignored signals from whatever started the tool.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The app must not write into the tool's own output, which may be one JSON document or NDJSON
  // lines.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> words = {exe.string()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of `words`, so that vector must be complete before this loop and
  // stay unchanged until posix_spawn returns.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself; errno is not the place to look.
  if (rc != 0) return std::unexpected(fsutil::io_error_to_string(rc));
  return pid;
}

std::string ms_text(std::chrono::milliseconds ms) { return std::to_string(ms.count()) + " ms"; }

}  // namespace

// `error` is checked after each variable because a nullopt alone may just mean that the default
// stays.
std::expected<JobLimits, CliError> job_limits_from_environment() {
  JobLimits limits;
  std::optional<CliError> error;
  if (auto wait = env_ms("WENDELARK_APP_WAIT_MS", 500, 600000, error))
    limits.wait = std::chrono::milliseconds(*wait);
  if (error) return std::unexpected(*error);
  if (auto idle = env_ms("WENDELARK_APP_IDLE_MS", 500, 24LL * 3600 * 1000, error))
    limits.idle = std::chrono::milliseconds(*idle);
  if (error) return std::unexpected(*error);
  return limits;
}

std::expected<fs::path, CliError> resolve_desktop_executable() {
  // An empty variable counts as unset. One that holds just blanks is trimmed to an empty path,
  // which fails the access check.
  if (const char* v = std::getenv("WENDELARK_APP_EXE"); v && *v) {
    fs::path exe(std::string(fsutil::trim_unicode_whitespace(v)));
    if (::access(exe.c_str(), X_OK) != 0) {
      return std::unexpected(
          CliError{kExitApp, "app-not-found",
                   "The desktop app was not found at '" + exe.string() + "' (WENDELARK_APP_EXE)."});
    }
    return exe;
  }
  auto self = automation::resolve_app_executable_path();
  if (!self) return std::unexpected(CliError{kExitApp, "app-not-found", self.error()});
  fs::path exe = self->parent_path() / "wendelark-desktop";
  if (::access(exe.c_str(), X_OK) != 0) {
    return std::unexpected(
        CliError{kExitApp, "app-not-found",
                 "The desktop app was not found at '" + exe.string() +
                     "'; reinstall Wendelark or set WENDELARK_APP_EXE to wendelark-desktop."});
  }
  return exe;
}

// Draws ids until none of the job's possible files exists. The time is read anew and the random
// part drawn anew on each pass.
std::string new_job_id(const fs::path& jobs) {
  std::random_device rd;
  std::mt19937_64 rng((static_cast<uint64_t>(rd()) << 32) ^ rd() ^
                      static_cast<uint64_t>(::getpid()));
  for (;;) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // Eight hex digits of the low 32 bits, plus the terminating zero.
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(rng()));
    std::string id = "cli-" + std::to_string(ms) + "-" + std::to_string(::getpid()) + "-" + hex;
    bool taken = false;
    for (std::string_view suffix : kSuffixes)
      taken = taken || exists_entry(jobs / (id + std::string(suffix)));
    if (!taken) return id;
  }
}

// Errors end the sweep quietly, so a folder that cannot be listed does not stop the job.
void remove_stale_job_files(const fs::path& jobs) {
  std::error_code ec;
  const auto limit = std::chrono::system_clock::now() - std::chrono::hours(24);
  for (fs::directory_iterator it(jobs, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    bool ours = false;
    for (std::string_view suffix : kSuffixes) {
      if (name.size() > suffix.size() && name.ends_with(suffix)) {
        std::string id = name.substr(0, name.size() - suffix.size());
        // A name can match two suffixes: "x.finished.json" yields "x.finished" through ".json" and
        // "x" through ".finished.json". One valid id is enough.
        ours = ours || automation::validate_automation_job_id(id).has_value();
      }
    }
    if (!ours) continue;
    struct stat st {};
    // Links and folders are left alone even when their name fits.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto changed = std::chrono::system_clock::from_time_t(st.st_mtime);
    if (changed < limit) ::unlink(it->path().c_str());
  }
}

// SA_RESTART is not set, so a signal can break off a blocking read with EINTR, which
// ProgressReader retries.
void install_interrupt_handler() {
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

// `job_id` is set before the job file is written, so the caller has it even when a later step
// fails. Failures to launch and timeouts come back as errors, while an error line from the app is
// a normal outcome in `last`.
std::expected<JobOutcome, CliError> run_job(JobRun& run, std::string& job_id) {
  const fs::path jobs = automation::jobs_folder(run.app_data);
  if (auto made = fsutil::create_dir_all(jobs); !made) {
    return std::unexpected(CliError{kExitFailed, "app-launch-failed",
                                    "Cannot create the jobs folder '" + jobs.string() +
                                        "': " + fsutil::io_error_to_string(made.error()) + "."});
  }
  remove_stale_job_files(jobs);
  job_id = new_job_id(jobs);
  run.job["id"] = job_id;
  const fs::path job_file = automation::job_file_path(run.app_data, job_id, ".json");
  const fs::path progress = automation::job_file_path(run.app_data, job_id, ".progress.ndjson");
  const fs::path cancel = automation::job_file_path(run.app_data, job_id, ".cancel");
  const fs::path finished = automation::job_file_path(run.app_data, job_id, ".finished.json");
  // The file must be complete before the app starts, as the app gets nothing but its path.
  if (auto written =
          automation::write_json_text_file(job_file, json::write_compact(run.job), "job file");
      !written) {
    return std::unexpected(CliError{kExitFailed, "app-launch-failed", written.error()});
  }

  auto pid = spawn_detached(run.desktop, {"--run-job", job_file.string()});
  if (!pid) {
    return std::unexpected(CliError{
        kExitApp, "app-launch-failed",
        "Cannot start the desktop app '" + run.desktop.string() + "': " + pid.error() + "."});
  }
  std::optional<int> child_status;
  // Does not block. The status is stored because a child can be reaped just once.
  auto reap = [&] {
    if (child_status) return;
    int status = 0;
    if (::waitpid(*pid, &status, WNOHANG) == *pid) child_status = status;
  };
  // The marker's existence is the signal; it has no content. A failure to create it is ignored.
  auto cancel_job = [&] {
    int fd = ::open(cancel.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) ::close(fd);
  };

  ProgressReader reader(progress);
  JobOutcome outcome;
  // Starts at the launch, so the wait limit runs from here until the first line.
  auto last_activity = Clock::now();
  std::optional<Clock::time_point> interrupted_at;
  for (;;) {
    for (std::string& text : reader.read()) {
      last_activity = Clock::now();
      auto parsed = json::parse_value(text);
      // A line that is not valid JSON becomes an empty object: it is still recorded and counts as
      // activity, but has no type and cannot end the job.
      nlohmann::json line = parsed ? *parsed : nlohmann::json::object();
      outcome.lines.push_back(text);
      // Once the cancel has been sent, lines are still collected but no longer passed on.
      if (run.on_line && !interrupted_at) run.on_line(text, line);
      std::string type = line.is_object() && line.contains("type") && line["type"].is_string()
                             ? line["type"].get<std::string>()
                             : "";
      if (type == "result" || type == "error") outcome.last = line;
    }
    if (!outcome.last.is_null() || g_interrupts > 1) break;
    if (g_interrupts > 0 && !interrupted_at) {
      interrupted_at = Clock::now();
      cancel_job();
    }
    if (interrupted_at) {
      if (exists_entry(finished) || Clock::now() - *interrupted_at > kCancelGrace) break;
    } else {
      reap();
      // Exit code 0 without any line is no failure: the process may have handed the job to a
      // running app, so the wait limit goes on. Another code or a signal means a failed start,
      // unless the finished marker is there.
      bool failed_start = child_status && outcome.lines.empty() &&
                          !(WIFEXITED(*child_status) && WEXITSTATUS(*child_status) == 0);
      if (failed_start && !exists_entry(finished)) {
        std::string how = WIFEXITED(*child_status)
                              ? "exited with code " + std::to_string(WEXITSTATUS(*child_status))
                              : "was ended by signal " + std::to_string(WTERMSIG(*child_status));
        return std::unexpected(CliError{kExitApp, "app-launch-failed",
                                        "The desktop app " + how +
                                            " before it took the job; its "
                                            "job file is kept at '" +
                                            job_file.string() + "'."});
      }
      // With the defaults, a first line after 12 s moves the limit from 30000 ms since launch to
      // 600000 ms since that line.
      auto limit = outcome.lines.empty() ? run.limits.wait : run.limits.idle;
      if (Clock::now() - last_activity > limit) {
        cancel_job();
        return std::unexpected(CliError{
            kExitApp, "app-timeout",
            outcome.lines.empty()
                ? "The desktop app did not start the job within " + ms_text(run.limits.wait) +
                      " (WENDELARK_APP_WAIT_MS); the job was cancelled."
                : "The desktop app reported no progress for " + ms_text(run.limits.idle) +
                      " (WENDELARK_APP_IDLE_MS); the job was cancelled."});
      }
    }
    std::this_thread::sleep_for(kPoll);
  }
  // Also covers a signal that came in the same pass as the last line. The job files stay and fall
  // to the stale sweep of a later run.
  if (interrupted_at || g_interrupts > 0) {
    outcome.interrupted = true;
    return outcome;
  }
  // The finished marker follows the last line; the files go once it is there.
  auto deadline = Clock::now() + kFinishedGrace;
  while (!exists_entry(finished) && Clock::now() < deadline) std::this_thread::sleep_for(kPoll);
  reap();
  // A last line without `ok` counts as failed, and the files of a failed job are kept.
  bool ok = outcome.last.value("ok", false) == true;
  const char* keep = std::getenv("WENDELARK_KEEP_JOB_FILES");
  // If the marker did not come within the grace time, the files stay, as the app may still be
  // using them.
  if (ok && !(keep && std::string_view(keep) == "1") && exists_entry(finished))
    remove_job_files(jobs, job_id);
  return outcome;
}

}  // namespace wendelark::cli
