/*
 * Serialises payloads to JSON text and passes them to the desktop: a broadcast is queued for the
 * event loop, while a message to one window is sent directly during the call.
 */
#include "app/desktop_handle.h"

#include "json/json.h"

namespace wendelark::app {

void DesktopHandle::emit(std::string_view event, const nlohmann::json& payload) {
  if (!desktop_) return;
  // The queued task captures its own strings, since the caller's may be gone when it runs.
  std::string text = json::write_compact(payload);
  std::string name(event);
  // Events go out from the event-loop thread, whoever emits them.
  platform::post_to_event_loop([this, name, text] { desktop_->emit_all(name, text); });
}

bool DesktopHandle::emit_to(std::string_view label, std::string_view event,
                            const nlohmann::json& payload) {
  if (!desktop_) return false;
  if (!desktop_->find_window(label)) return false;
  return desktop_->emit_to(label, event, json::write_compact(payload));
}

bool DesktopHandle::post_to_event_loop(std::function<void()> work) {
  return platform::post_to_event_loop(std::move(work));
}

}  // namespace wendelark::app
