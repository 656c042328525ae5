#pragma once
// An application handle for command tests: no windows, events go nowhere, nothing is posted.
#include "app/app_handle.h"
#include "app/pending_automation.h"

namespace wendelark::app {

struct NoWindowsApp : AppHandle {
  PendingAutomation pending;
  void emit(std::string_view, const nlohmann::json&) override {}
  bool emit_to(std::string_view, std::string_view, const nlohmann::json&) override { return false; }
  bool post_to_event_loop(std::function<void()>) override { return false; }
  PendingAutomation& pending_automation() override { return pending; }
};

}  // namespace wendelark::app
