#include "platform/opener.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

namespace wendelark::platform {

namespace {

// Holds a plain pointer without owning it, so the registered object must stay alive as long as
// callers may use it.
std::atomic<Opener*> g_system_opener{nullptr};

class MissingOpener final : public Opener {
 public:
  std::expected<void, std::string> open_url(std::string_view) override { return fail(); }
  std::expected<void, std::string> open_path(std::string_view) override { return fail(); }
  std::expected<void, std::string> reveal_path(std::string_view) override { return fail(); }

 private:
  static std::expected<void, std::string> fail() {
    return std::unexpected(std::string("No system opener is available"));
  }
};

}  // namespace

std::expected<void, std::string> RecordingOpener::record(std::string_view op,
                                                         std::string_view target) {
  nlohmann::json line = {{"op", op}, {"target", target}};
  // Compact output keeps each record on one line, as newlines inside the target are escaped. Bytes
  // that are not valid UTF-8 are replaced, since dump would otherwise throw on them.
  std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  int fd = ::open(log_file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  ssize_t n = ::write(fd, text.data(), text.size());
  // Saved before close, which may overwrite errno.
  int error = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(text.size()))
    return std::unexpected(std::string(std::strerror(error)));
  return {};
}

std::expected<void, std::string> RecordingOpener::open_url(std::string_view url) {
  return record("open_url", url);
}
std::expected<void, std::string> RecordingOpener::open_path(std::string_view path) {
  return record("open_path", path);
}
std::expected<void, std::string> RecordingOpener::reveal_path(std::string_view path) {
  return record("reveal_path", path);
}

void set_system_opener(Opener* opener) { g_system_opener.store(opener); }

Opener& opener() {
  const char* log = std::getenv("WENDELARK_TEST_OPENER_LOG");
  // An empty variable counts as unset.
  if (log && *log) {
    static std::mutex mutex;
    static std::string current;
    static std::unique_ptr<RecordingOpener> recording;
    std::lock_guard lock(mutex);
    // A new log path replaces the recorder and destroys the old one, so the returned reference
    // should not be kept across such a change.
    if (!recording || current != log) {
      current = log;
      recording = std::make_unique<RecordingOpener>(current);
    }
    return *recording;
  }
  if (Opener* system = g_system_opener.load()) return *system;
  static MissingOpener missing;
  return missing;
}

}  // namespace wendelark::platform
