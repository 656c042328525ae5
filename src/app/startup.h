#pragma once
// Process start-up: the environment switches that shape the windows (headless test mode,
// the web view's data folder, the headless browser flags) and `run_desktop_app` itself.
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop.h"

namespace wendelark::app {

inline constexpr std::string_view kHeadlessBrowserFlags =
    "--disable-features=CalculateNativeWinOcclusion --disable-background-timer-throttling "
    "--disable-renderer-backgrounding";

// True when WENDELARK_E2E_HEADLESS is exactly "1"; computed once, on the first call.
bool is_e2e_headless();

// The value WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS takes in headless mode, given its old value
// (nullopt when unset or not valid UTF-8).
std::string headless_browser_arguments(const std::optional<std::string>& old_value);

// Gate switch: false only when WENDELARK_DISABLE_SINGLE_INSTANCE is exactly "1".
bool single_instance_gate_on(const char* value);

// The web view's data folder (local storage: theme, UI zoom): WENDELARK_WEBVIEW_DATA_DIR when
// set, else "webview" under the app-data folder, so the values survive restarts.
platform::WindowBuilder apply_webview_data_dir(platform::WindowBuilder builder);

// In headless mode, moves a new window to (-32000, -32000) and shows it.
void place_headless_window(platform::Window& window);

// The whole life of the process; returns the exit code.
int run_desktop_app(int argc, char** argv);

}  // namespace wendelark::app
