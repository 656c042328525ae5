#pragma once
// The main window's appearance: the UI zoom as the web view's own zoom level, and (for
// end-to-end tests) a stand-in for the desktop changing its colour scheme.
#include <string_view>

#include "app/command.h"

namespace wendelark::app {

inline constexpr double kUiZoomMin = 0.5;
inline constexpr double kUiZoomMax = 2.0;

// Sets the zoom level of the main window's web view; answers the level applied.
CommandResult set_ui_zoom(AppHandle& app, const nlohmann::json& zoom, const Args& args);

// Test switch: feeds "dark", "light" or "default" through the path the portal's changes take.
CommandResult set_desktop_color_scheme(AppHandle& app, std::string_view scheme, const Args& args);

}  // namespace wendelark::app
