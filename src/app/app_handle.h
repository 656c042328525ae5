#pragma once
// The application handle: what a command body uses to reach windows, events,
// the event loop and managed state. The platform layer implements it; tests use a fake.
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace wendelark::platform {
class Desktop;
}

namespace wendelark::app {

struct PendingAutomation;

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends an event to every page.
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
  // Sends an event to the page of the window with this label; false when there is none.
  virtual bool emit_to(std::string_view label, std::string_view event,
                       const nlohmann::json& payload) = 0;
  // Runs `work` once on the event-loop thread. Fails (false) only when the loop is gone.
  virtual bool post_to_event_loop(std::function<void()> work) = 0;
  // The launch-work queue, alive for the whole process.
  virtual PendingAutomation& pending_automation() = 0;
  // The windowing framework; null where there is none (unit tests).
  virtual platform::Desktop* desktop() { return nullptr; }
  // The label of the window whose page made the current call ("" outside a call).
  virtual std::string calling_window_label() const { return {}; }
};

}  // namespace wendelark::app
