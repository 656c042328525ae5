#pragma once
// The opt-in debug log: one sorted-key compact JSON line per event appended to
// <app data>/logs/debug.log while WENDELARK_DEBUG_LOG is "1" or "true" (any ASCII case).
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace wendelark::app {

// Whether the variable's value switches the log on (exactly "1", or "true" in any ASCII case).
bool debug_log_value_enables(std::string_view value);

// The line for one event, "\n" included: keys event, payload, timestampMs in byte order,
// objects inside the payload sorted too.
std::string format_debug_line(std::string_view event, const nlohmann::json& payload,
                              uint64_t timestamp_ms);

// Appends one line when the log is on; success at once when it is off. Errors are the
// bare system text. Safe from any thread: each line goes out in one O_APPEND write.
std::expected<void, std::string> append_debug_event(std::string_view event, nlohmann::json payload);

struct DebugEvent {
  std::string event;
  nlohmann::json payload;
};

// Appends the events' lines in their order with one write, all with the same time stamp.
std::expected<void, std::string> append_debug_events(const std::vector<DebugEvent>& events);

}  // namespace wendelark::app
