/*
 * Turns environment switches into start-up and window settings. The headless answer is fixed at
 * the first call and shared from then on, so place_headless_window agrees with every other caller;
 * the web view folder is read again for each builder.
 */
#include "app/startup.h"

#include <cstdlib>
#include <mutex>

#include "fs/paths.h"

namespace wendelark::app {

namespace {

std::optional<std::string> unicode_env(const char* name) {
  const char* value = std::getenv(name);
  // A value that is not valid UTF-8 counts as unset, so callers see just one absent state.
  if (!value || !fsutil::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

bool is_e2e_headless() {
  static std::once_flag once;
  static bool headless = false;
  std::call_once(once, [] {
    auto value = unicode_env("WENDELARK_E2E_HEADLESS");
    headless = value && *value == "1";
  });
  return headless;
}

std::string headless_browser_arguments(const std::optional<std::string>& old_value) {
  // Whitespace alone counts as no value; otherwise the old text stays in front, untrimmed, with
  // one space before the added flags.
  if (old_value && !fsutil::trim_unicode_whitespace(*old_value).empty()) {
    return *old_value + " " + std::string(kHeadlessBrowserFlags);
  }
  return std::string(kHeadlessBrowserFlags);
}

bool single_instance_gate_on(const char* value) {
  return !(value && fsutil::is_valid_utf8(value) && std::string_view(value) == "1");
}

platform::WindowBuilder apply_webview_data_dir(platform::WindowBuilder builder) {
  auto value = unicode_env("WENDELARK_WEBVIEW_DATA_DIR");
  if (value && !fsutil::trim_unicode_whitespace(*value).empty()) {
    builder.webview_data_dir = *value;
  } else if (auto app_data = fsutil::resolve_app_data_dir()) {
    builder.webview_data_dir = (*app_data / "webview").string();
  }
  return builder;
}

void place_headless_window(platform::Window& window) {
  if (!is_e2e_headless()) return;
  window.move_to(-32000, -32000);
  window.show();
}

}  // namespace wendelark::app
