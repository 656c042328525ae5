/*
 * Applies two appearance changes that a page asks for: a zoom level for the main window, and a
 * colour scheme that is accepted only under a test switch. Both check the argument before they ask
 * the handle for its desktop, which may be null, and both answer a failure with a sentence.
 */
#include "app/appearance_commands.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "app/app_handle.h"
#include "app/dispatcher.h"
#include "platform/desktop.h"

namespace wendelark::app {

CommandResult set_ui_zoom(AppHandle& app, const nlohmann::json& zoom, const Args& args) {
  // The type test comes first because get would throw on a value that is not a number. The finite
  // test stops NaN, which clamp would let through.
  if (!zoom.is_number() || !std::isfinite(zoom.get<double>())) {
    return std::unexpected(args.wrap("zoom", "expected a number"));
  }
  // Clamps, then rounds to hundredths: 1.237 becomes 1.24 and 3 becomes 2. Both limits are whole
  // hundredths, so rounding cannot leave the range.
  double level = std::round(std::clamp(zoom.get<double>(), kUiZoomMin, kUiZoomMax) * 100.0) / 100.0;
  platform::Desktop* desktop = app.desktop();
  // The UI zoom belongs to the main window; the automation window has none.
  if (!desktop || !desktop->set_zoom_level("main", level)) {
    return std::unexpected(std::string("The main window is not open."));
  }
  return Reply(level);
}

CommandResult set_desktop_color_scheme(AppHandle& app, std::string_view scheme, const Args& args) {
  const char* automation = std::getenv("WENDELARK_E2E_AUTOMATION");
  // Unless the variable is exactly 1, the caller gets the same answer as for a command that does
  // not exist.
  if (!automation || std::string_view(automation) != "1")
    return std::unexpected(command_not_found(args.command()));
  platform::ColorScheme value;
  if (scheme == "dark") {
    value = platform::ColorScheme::dark;
  } else if (scheme == "light") {
    value = platform::ColorScheme::light;
  } else if (scheme == "default") {
    value = platform::ColorScheme::no_preference;
  } else {
    return std::unexpected(args.wrap("scheme", "expected dark, light or default"));
  }
  platform::Desktop* desktop = app.desktop();
  if (!desktop) return std::unexpected(std::string("The desktop is not running."));
  desktop->apply_color_scheme(value);
  return Reply(nullptr);
}

}  // namespace wendelark::app
