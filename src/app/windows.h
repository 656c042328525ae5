#pragma once
// The two windows, `main` and `automation`, opened or raised by label, and the two
// asynchronous commands with which the processing window asks for them.
#include <expected>
#include <string>

#include "app/command.h"
#include "platform/desktop.h"

namespace wendelark::app {

std::expected<void, std::string> open_main_window(platform::Desktop& desktop);
std::expected<void, std::string> open_automation_window(platform::Desktop& desktop);
void raise_window(platform::Window& window);

// The builder settings of each window (exposed for tests).
platform::WindowBuilder main_window_builder();
platform::WindowBuilder automation_window_builder();

CommandResult open_main_window_from_popup(AppHandle& app);
CommandResult close_automation_window(AppHandle& app);

}  // namespace wendelark::app
