/*
 * Turns events into JSON lines and appends them to a log file, but only when an environment
 * variable asks for it. The single-event call wraps its argument in a one-element list, so the
 * batch call holds all the gating, folder creation and writing. It reads the flag anew on each
 * call, builds the whole text before opening the file, and returns the first failure as text.
 */
#include "app/debug_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "fs/file_io.h"
#include "fs/paths.h"
#ifdef WENDELARK_HAVE_JSON_LAYER
#include "json/json.h"
#endif

namespace wendelark::app {

namespace fs = std::filesystem;

bool debug_log_value_enables(std::string_view value) {
  return value == "1" || fsutil::equals_ignore_ascii_case(value, "true");
}

std::string format_debug_line(std::string_view event, const nlohmann::json& payload,
                              uint64_t timestamp_ms) {
  // nlohmann's default object is a std::map, so every object (the payload's included) is
  // written with its keys in byte order.
  nlohmann::json entry = nlohmann::json::object();
  entry["event"] = std::string(event);
  entry["payload"] = payload;
  entry["timestampMs"] = timestamp_ms;
#ifdef WENDELARK_HAVE_JSON_LAYER
  std::string line = json::write_compact(entry);
#else
  // The replace handler writes U+FFFD for invalid UTF-8, where the default one would throw.
  std::string line = entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
#endif
  line += '\n';
  return line;
}

std::expected<void, std::string> append_debug_event(std::string_view event,
                                                    nlohmann::json payload) {
  return append_debug_events({DebugEvent{std::string(event), std::move(payload)}});
}

std::expected<void, std::string> append_debug_events(const std::vector<DebugEvent>& events) {
  const char* flag = std::getenv("WENDELARK_DEBUG_LOG");
  // An unset variable gives a null pointer, so that test comes before the conversion to a
  // string_view. An empty list also stops here, before any folder or file is made.
  if (!flag || !debug_log_value_enables(flag) || events.empty()) return {};

  auto dir = fsutil::resolve_app_data_dir();
  if (!dir) return std::unexpected(dir.error());
  const fs::path logs = *dir / "logs";
  if (auto made = fsutil::create_dir_all(logs); !made) {
    return std::unexpected(fsutil::io_error_to_string(made.error()));
  }

  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A negative time cast to uint64_t would become huge: -1 ms would be logged as
  // 18446744073709551615.
  if (since_epoch.count() < 0) {
    return std::unexpected(std::string("system clock is set before the Unix epoch"));
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  std::string lines;
  for (const DebugEvent& e : events) {
    lines += format_debug_line(e.event, e.payload, static_cast<uint64_t>(ms));
  }

  const fs::path file = logs / "debug.log";
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(fsutil::io_error_to_string(errno));
  if (auto written = fsutil::write_all(fd, lines); !written) {
    ::close(fd);
    return std::unexpected(fsutil::write_error_to_string(written.error()));
  }
  // A close can report a delayed write error, so its failure counts as a failed append.
  if (::close(fd) != 0) return std::unexpected(fsutil::io_error_to_string(errno));
  return {};
}

}  // namespace wendelark::app
