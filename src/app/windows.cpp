/*
 * Builds the main and automation windows and keeps at most one of each by looking up the label
 * before creating. Builder functions set size and visibility, open_window creates or reuses, and
 * raise_window brings the result forward. The two commands do their window work in a task posted
 * to the event loop, so their reply tells only that the task was queued.
 */
#include "app/windows.h"

#include "app/app_handle.h"
#include "app/pending_automation.h"
#include "app/startup.h"

namespace wendelark::app {

namespace {

platform::WindowBuilder base_builder(std::string label, int w, int h, int min_w, int min_h) {
  platform::WindowBuilder b;
  b.label = std::move(label);
  b.page = "index.html";
  b = apply_webview_data_dir(std::move(b));
  b.title = "Wendelark";
  b.inner_width = w;
  b.inner_height = h;
  b.min_width = min_w;
  b.min_height = min_h;
  return b;
}

// The window starts hidden so that place_headless_window can move it off the screen before it is
// first shown.
void apply_headless(platform::WindowBuilder& b) {
  b.skip_taskbar = true;
  b.visible = false;
  b.focused = false;
}

std::expected<void, std::string> open_window(platform::Desktop& desktop,
                                             platform::WindowBuilder builder,
                                             std::string_view failure) {
  // A second request for a label raises the open window and ignores the new builder's settings.
  if (platform::Window* existing = desktop.find_window(builder.label)) {
    raise_window(*existing);
    return {};
  }
  auto window = desktop.build_window(builder);
  if (!window) return std::unexpected(std::string(failure) + window.error());
  place_headless_window(**window);
  raise_window(**window);
  return {};
}

}  // namespace

platform::WindowBuilder main_window_builder() {
  auto b = base_builder("main", 1440, 900, 1040, 720);
  if (is_e2e_headless()) apply_headless(b);
  return b;
}

platform::WindowBuilder automation_window_builder() {
  // The minimum height equals the opening height, 360, so the window can grow taller but not
  // shorter.
  auto b = base_builder("automation", 470, 360, 420, 360);
  if (is_e2e_headless()) {
    apply_headless(b);
  } else {
    b.center = true;
  }
  return b;
}

std::expected<void, std::string> open_main_window(platform::Desktop& desktop) {
  return open_window(desktop, main_window_builder(), "Failed to open the Wendelark window: ");
}

std::expected<void, std::string> open_automation_window(platform::Desktop& desktop) {
  return open_window(desktop, automation_window_builder(),
                     "Failed to open the Wendelark processing window: ");
}

void raise_window(platform::Window& window) {
  if (is_e2e_headless()) {
    window.show();
    return;
  }
  window.restore();
  window.show();
  // Switching always-on-top on and straight off lifts the window above the others without leaving
  // it pinned there.
  window.set_always_on_top(true);
  window.set_always_on_top(false);
  window.focus();
}

CommandResult open_main_window_from_popup(AppHandle& app) {
  // The flag serves a page that has yet to load, the event one that is already listening. The task
  // holds app by reference, so app must outlive it.
  bool posted = app.post_to_event_loop([&app] {
    // A main page that loads after this event takes the request when it starts.
    app.pending_automation().open_settings = true;
    if (platform::Desktop* desktop = app.desktop()) (void)open_main_window(*desktop);
    app.emit_to("main", "automation-open-settings", nullptr);
  });
  if (!posted)
    return std::unexpected(
        std::string("Failed to open the Wendelark settings: the event loop is gone"));
  return Reply(nullptr);
}

CommandResult close_automation_window(AppHandle& app) {
  bool posted = app.post_to_event_loop([&app] {
    platform::Desktop* desktop = app.desktop();
    if (!desktop) return;
    // A missing window is no error: closing twice has the same result as closing once.
    if (platform::Window* w = desktop->find_window("automation")) w->destroy();
  });
  if (!posted)
    return std::unexpected(
        std::string("Failed to close the processing window: the event loop is gone"));
  return Reply(nullptr);
}

}  // namespace wendelark::app
