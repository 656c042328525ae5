/*
 * Adapts a desktop object to the application-handle interface. It owns neither the desktop, whose
 * pointer stays null until one is attached, nor the pending automation, which is bound at
 * construction and must outlive the handle.
 */
#pragma once
// The application handle over our desktop framework.
#include "app/app_handle.h"
#include "app/pending_automation.h"
#include "platform/desktop.h"

namespace wendelark::app {

class DesktopHandle final : public AppHandle {
 public:
  explicit DesktopHandle(PendingAutomation& pending) : pending_(pending) {}
  // Stores the bare pointer, so the desktop must stay alive while attached.
  void attach(platform::Desktop* desktop) { desktop_ = desktop; }

  void emit(std::string_view event, const nlohmann::json& payload) override;
  bool emit_to(std::string_view label, std::string_view event,
               const nlohmann::json& payload) override;
  bool post_to_event_loop(std::function<void()> work) override;
  PendingAutomation& pending_automation() override { return pending_; }
  platform::Desktop* desktop() override { return desktop_; }

 private:
  PendingAutomation& pending_;
  platform::Desktop* desktop_ = nullptr;
};

}  // namespace wendelark::app
