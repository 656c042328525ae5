/*
 * Writes whole files by way of a temporary sibling and clears away temporaries that ended
 * processes left behind. partial_file_name makes a name and records it in a mutex-guarded set
 * shared by the process; write_via_temp writes the file, moves it and takes the name out of the
 * set again. The sweeps read a folder, ask is_stale_partial_name about each candidate and unlink
 * the stale regular files. A name has to be in the set before its file exists, or a sweep in this
 * same process would take the file for a leftover.
 */
#include "output/atomic_write.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "fs/file_io.h"
#include "fs/paths.h"

namespace wendelark::output {

namespace {

const std::string kTargetExists = "Output target already exists";

// The partial names this process handed out and has not seen go: its own writes in flight.
struct LivePartials {
  std::mutex mutex;
  std::unordered_set<std::string> names;
};

// Built at the first call, which the language makes safe between threads, so both the naming and
// the sweeping side can come first.
LivePartials& live_partials() {
  static LivePartials live;
  return live;
}

}  // namespace

std::expected<std::string, std::string> partial_file_name() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  if (ns < 0) return std::unexpected(std::string("System clock is set before 1970"));
  // Two writers of this process in the same nanosecond would pick the same name; the stamp
  // is kept strictly increasing instead.
  static std::atomic<int64_t> last{0};
  int64_t seen = last.load();
  // A failed exchange reloads `seen`, so the maximum is worked out afresh each round. With `last`
  // at 1000 and a clock reading of 1000, 1001 is stored.
  while (!last.compare_exchange_weak(seen, std::max(ns, seen + 1))) {
  }
  // After success `seen` still holds the value from before the exchange, so this repeats exactly
  // what was stored.
  ns = std::max(ns, seen + 1);
  std::string name =
      ".wendelark-" + std::to_string(::getpid()) + "-" + std::to_string(ns) + ".partial";
  std::lock_guard lock(live_partials().mutex);
  live_partials().names.insert(name);
  return name;
}

void forget_partial_name(std::string_view name) {
  std::lock_guard lock(live_partials().mutex);
  live_partials().names.erase(std::string(name));
}

namespace {

constexpr std::string_view kPartialPrefix = ".wendelark-";
constexpr std::string_view kPartialSuffix = ".partial";

std::optional<uint64_t> digits(std::string_view text) {
  // Nineteen nines still fit in 64 bits, so the sum below cannot overflow.
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + uint64_t(c - '0');
  }
  return value;
}

// When the process `pid` started, in ns since 1970; nothing when it cannot be read.
std::optional<uint64_t> process_start_ns(pid_t pid) {
  // Read once and kept, a failed read included. The btime line gives the boot time in seconds
  // since 1970; other lines are skipped to their end.
  static const std::optional<uint64_t> boot_s = []() -> std::optional<uint64_t> {
    std::ifstream stat("/proc/stat");
    std::string key;
    uint64_t value = 0;
    while (stat >> key) {
      if (key == "btime" && stat >> value) return value;
      stat.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return std::nullopt;
  }();
  static const long ticks = ::sysconf(_SC_CLK_TCK);
  if (!boot_s || ticks <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The name in parentheses may hold spaces: fields are counted after its closing one.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  // The first field after the parenthesis is number 3, and number 22 is the start time in ticks
  // since boot. At 100 ticks a second, 500 ticks after a boot at second 1000 gives second 1005, in
  // ns.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i != 22) continue;
    auto start_ticks = digits(field);
    if (!start_ticks) return std::nullopt;
    return *boot_s * 1'000'000'000ull + *start_ticks * (1'000'000'000ull / uint64_t(ticks));
  }
  return std::nullopt;
}

}  // namespace

bool is_stale_partial_name(std::string_view name) {
  if (!name.starts_with(kPartialPrefix) || !name.ends_with(kPartialSuffix)) return false;
  // The prefix ends in a dash, which the suffix does not contain, so the two cannot overlap and
  // this length cannot wrap below zero.
  std::string_view middle = name.substr(
      kPartialPrefix.size(), name.size() - kPartialPrefix.size() - kPartialSuffix.size());
  const size_t dash = middle.find('-');
  if (dash == std::string_view::npos) return false;
  auto pid = digits(middle.substr(0, dash));
  auto ns = digits(middle.substr(dash + 1));
  // Zero would make kill() address the whole process group, and a number above pid_t's range would
  // change its value in the cast.
  if (!pid || !ns || *pid == 0 || *pid > uint64_t(std::numeric_limits<pid_t>::max())) return false;
  // This process knows its own writes; a name of its id it did not hand out is an earlier
  // process's.
  if (pid_t(*pid) == ::getpid()) {
    std::lock_guard lock(live_partials().mutex);
    return !live_partials().names.contains(std::string(name));
  }
  // Only ESRCH proves that the process is gone; EPERM means it exists under another user.
  if (::kill(pid_t(*pid), 0) != 0 && errno == ESRCH) return true;
  // A process runs under that id: the writer only if it started before the name was made. A
  // minute of slack keeps a live writer safe from a clock set forward meanwhile.
  auto started = process_start_ns(pid_t(*pid));
  // An unreadable start time counts as not stale, so the file stays. For a name stamped at second
  // 1000, a process started at 1070 makes it stale, one started at 1050 does not.
  return started && *started > *ns + 60'000'000'000ull;
}

size_t remove_stale_partials(int dir_fd) {
  // A second descriptor of the same folder: closedir() closes this one, and the caller's stays
  // open with its read position untouched.
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return 0;
  }
  // Names are gathered first, so nothing is removed from the folder while it is being read.
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.starts_with(kPartialPrefix) && is_stale_partial_name(name)) stale.emplace_back(name);
  }
  size_t removed = 0;
  for (const std::string& name : stale) {
    struct stat st {};
    if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode))
      continue;
    if (::unlinkat(::dirfd(dir), name.c_str(), 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

size_t remove_stale_partials_under(const std::filesystem::path& root, int depth,
                                   size_t max_entries) {
  size_t removed = 0, seen = 0;
  // The lambda gets itself as a parameter in order to recurse. Each folder is swept before
  // `levels` is tested, so a depth of 0 still sweeps the root.
  auto walk = [&](auto& self, int at, int levels) -> void {
    removed += remove_stale_partials(at);
    if (levels <= 0) return;
    const int fd = ::openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      return;
    }
    std::vector<std::string> folders;
    while (const dirent* entry = ::readdir(dir)) {
      // The count runs over the whole walk, "." and ".." included; once it passes the limit no
      // further folder is entered.
      if (++seen > max_entries) break;
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      // Some file systems give no type. Such names are kept, and O_DIRECTORY below turns away
      // those that are not folders.
      if (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) folders.emplace_back(name);
    }
    for (const std::string& name : folders) {
      if (seen > max_entries) break;
      const int child =
          ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) continue;
      self(self, child, levels - 1);
      ::close(child);
    }
    ::closedir(dir);
  };
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  walk(walk, fd, depth);
  ::close(fd);
  return removed;
}

std::expected<void, std::string> write_via_temp(int dir_fd, std::string_view temp_name,
                                                std::string_view name,
                                                std::span<const uint8_t> content,
                                                ExistingTarget existing) {
  const fsutil::TempFile temp{dir_fd, std::string(temp_name)};
  // Runs on every way out, so a finished or failed write does not keep its name counted as live.
  struct Forget {
    std::string_view name;
    ~Forget() { forget_partial_name(name); }
  } forget{temp_name};
  if (auto written = fsutil::write_temp_file(temp, content); !written) {
    return std::unexpected(fsutil::write_error_to_string(written.error()));
  }
  if (auto moved = fsutil::move_into_place(temp, std::string(name), existing); !moved) {
    ::unlinkat(dir_fd, temp.path.c_str(), 0);
    // EEXIST becomes the fixed sentence only under `refuse`; otherwise the caller gets the
    // system's text.
    const bool taken = existing == ExistingTarget::refuse && moved.error() == EEXIST;
    return std::unexpected(taken ? kTargetExists : fsutil::io_error_to_string(moved.error()));
  }
  return {};
}

}  // namespace wendelark::output
