#pragma once
// The single-instance gate in start-up and the hand-off of a second start's arguments:
// the client side that runs before anything else, the listener that the setup step starts,
// and the work a forwarded launch (or the process's own arguments) posts to the windows.
#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "app/launch_arguments.h"

namespace wendelark::app {

// Names the lock file and socket in the user's runtime folder.
inline constexpr std::string_view kSingleInstanceName = "com.wendelark.desktop-si";

enum class InstanceRole {
  handed_over,     // the running instance has the arguments: exit with code 0
  first_instance,  // this process holds the instance lock: it runs the listener
  standalone,      // the hand-off failed: run on our own, without a listener
};

struct GateOptions {
  int attempts = 30;
  std::chrono::milliseconds delay{100};
};

// `argv_all` is the whole command line, the executable path first.
InstanceRole forward_to_running_instance(const std::vector<std::string>& argv_all,
                                         GateOptions options = {});

// The compact JSON array of the arguments (the hand-off message).
std::string single_instance_payload(const std::vector<std::string>& argv_all);
// The message read back: an array of strings with only white space around it.
std::expected<std::vector<std::string>, std::string> parse_single_instance_payload(
    std::string_view message);

// Starts the listener on the asynchronous runtime; it lives for the rest of the process.
void spawn_single_instance_listener_task(AppHandle& app);

struct ForwardedLaunch {
  std::vector<std::string> args;
  bool automation_window = false;
  bool main_window = false;
  std::vector<AutomationJob> jobs;
  std::vector<std::string> open_paths;
};

// Builds the launch of one received list (sender's executable first) and posts it.
void handle_forwarded_launch(AppHandle& app, std::vector<std::string> received);
// On the event-loop thread: queue, then open or raise the windows it concerns.
void apply_forwarded_launch(AppHandle& app, ForwardedLaunch launch);

// The setup step: parse `args` (without the program path), start the listener when `listen`,
// queue the work and open the windows. A window's failure sentence fails it.
std::expected<void, std::string> apply_initial_launch(bool listen, AppHandle& app,
                                                      const std::vector<std::string>& args);

}  // namespace wendelark::app
