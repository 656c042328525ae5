/*
 * Lets a second start hand its arguments to the running process, and turns launch arguments into
 * queued work and windows. forward_to_running_instance settles the role of a start through a lock
 * file and a socket. On the receiving side the listener parses a message, handle_forwarded_launch
 * builds the launch, and apply_forwarded_launch carries it out on the event loop.
 * apply_initial_launch does the same for the process's own arguments, but returns a window failure
 * where the forwarded path logs it.
 */
#include "app/single_instance.h"

#include <unistd.h>

#include <memory>
#include <mutex>
#include <thread>

#include "app/debug_log.h"
#include "app/launch_queue.h"
#include "app/windows.h"
#include "fs/paths.h"
#include "json/json.h"
#include "platform/async_runtime.h"
#include "platform/single_instance.h"

namespace wendelark::app {

namespace {

// The result is dropped, so a failure to log is not passed on to the launch and listener code.
void debug_event(std::string_view name, nlohmann::json payload) {
  (void)append_debug_event(name, std::move(payload));
}

struct WindowsWanted {
  bool automation;
  bool main;
};

// No arguments want the main window alone, actions alone want the automation window alone, and
// actions with paths want both. Without actions main is set, so at least one window is wanted.
WindowsWanted windows_wanted(const LaunchArguments& parsed) {
  return {!parsed.actions.empty(), parsed.actions.empty() || !parsed.open_paths.empty()};
}

}  // namespace

std::string single_instance_payload(const std::vector<std::string>& argv_all) {
  nlohmann::json array = nlohmann::json::array();
  for (const std::string& a : argv_all) array.push_back(a);
  return json::write_compact(array);
}

std::expected<std::vector<std::string>, std::string> parse_single_instance_payload(
    std::string_view message) {
  // Broken UTF-8 is refused before parsing, with the error of this check.
  if (auto utf8 = json::check_utf8(message); !utf8) return std::unexpected(utf8.error());
  return json::read_text<std::vector<std::string>>(message);
}

InstanceRole forward_to_running_instance(const std::vector<std::string>& argv_all,
                                         GateOptions options) {
  auto names = platform::instance_names(kSingleInstanceName);
  // Without a private runtime folder there is nowhere safe to meet: run on our own.
  if (!names) return InstanceRole::standalone;
  auto lock = platform::acquire_instance_lock(names->lock_file);
  // An error from the lock call is handled like a lock held elsewhere: the loop below tries to
  // send and then tries the lock again.
  if (lock && *lock == platform::LockResult::acquired) return InstanceRole::first_instance;
  std::string message = single_instance_payload(argv_all);
  // The retries cover a holder that has the lock but does not accept connections yet. With the
  // defaults, 30 attempts with a pause of 100 ms after each make about 3 seconds before this start
  // runs standalone.
  for (int attempt = 0; attempt < options.attempts; ++attempt) {
    switch (platform::send_instance_message(names->socket_file, message)) {
      case platform::SendResult::sent:
        return InstanceRole::handed_over;
      // A failure while writing ends the attempts at once; only a failed connection is tried
      // again.
      case platform::SendResult::write_failed:
        return InstanceRole::standalone;
      case platform::SendResult::not_connected:
        break;
    }
    // The holder may have died meanwhile: then this process is the first instance.
    if (auto again = platform::acquire_instance_lock(names->lock_file);
        again && *again == platform::LockResult::acquired) {
      return InstanceRole::first_instance;
    }
    std::this_thread::sleep_for(options.delay);
  }
  return InstanceRole::standalone;
}

void spawn_single_instance_listener_task(AppHandle& app) {
  auto names = platform::instance_names(kSingleInstanceName);
  if (!names) {
    debug_event("single-instance.listener-error",
                {{"error", names.error()}, {"pipe", std::string(kSingleInstanceName)}});
    return;
  }
  std::string socket = names->socket_file.string();
  platform::ListenerOptions options;
  options.socket_file = names->socket_file;
  options.allowed_uid = ::getuid();
  // Captures app by reference, and the listener is kept for the rest of the process, so app must
  // outlive it.
  options.on_message = [&app](std::string message, bool too_large) {
    // An oversized message is logged and dropped whole; no part of it is parsed.
    if (too_large) {
      debug_event(
          "single-instance.payload-error",
          {{"bytes", message.size()},
           {"error", "the message is longer than " + std::to_string(message.size()) + " bytes"}});
      return;
    }
    auto args = parse_single_instance_payload(message);
    if (!args) {
      debug_event("single-instance.payload-error",
                  {{"bytes", message.size()}, {"error", args.error()}});
      return;
    }
    handle_forwarded_launch(app, std::move(*args));
  };
  options.on_refused = [](uid_t uid) {
    debug_event("single-instance.client-refused", {{"uid", static_cast<uint64_t>(uid)}});
  };
  options.on_ended = [socket](std::string error) {
    debug_event("single-instance.listener-error", {{"error", std::move(error)}, {"pipe", socket}});
  };
  auto listener = platform::start_instance_listener(platform::AsyncRuntime::instance().io(),
                                                    std::move(options));
  // A listener that cannot start is only logged: the application runs on, but takes no hand-offs.
  if (!listener) {
    debug_event("single-instance.listener-error", {{"error", listener.error()}, {"pipe", socket}});
    return;
  }
  // Detached for the rest of the process.
  static std::mutex mutex;
  // Owns the listener once this function has returned; the local pointer alone would let go of it
  // here.
  static std::vector<std::shared_ptr<platform::InstanceListener>> alive;
  std::lock_guard lock(mutex);
  alive.push_back(std::move(*listener));
}

void handle_forwarded_launch(AppHandle& app, std::vector<std::string> received) {
  std::vector<std::string> rest;
  // Skips the sender's program path. The size check keeps begin() + 1 valid for an empty list.
  if (received.size() > 1) rest.assign(received.begin() + 1, received.end());
  LaunchArguments parsed = parse_launch_arguments(rest);
  ForwardedLaunch launch;
  // Has to come before open_paths is moved out below, because windows_wanted reads it.
  WindowsWanted wanted = windows_wanted(parsed);
  launch.automation_window = wanted.automation;
  launch.main_window = wanted.main;
  launch.jobs = jobs_from_launch_actions(parsed.actions);
  launch.open_paths = std::move(parsed.open_paths);
  launch.args = std::move(received);
  debug_event("single-instance.forwarded", {{"args", launch.args},
                                            {"automationWindow", launch.automation_window},
                                            {"mainWindow", launch.main_window},
                                            {"jobs", launch.jobs.size()},
                                            {"openPaths", launch.open_paths.size()}});
  // Shared ownership keeps the posted closure copyable, and the launch can still be moved out when
  // the closure runs.
  auto shared = std::make_shared<ForwardedLaunch>(std::move(launch));
  bool posted =
      app.post_to_event_loop([&app, shared] { apply_forwarded_launch(app, std::move(*shared)); });
  // With no event loop left, the launch is logged and dropped.
  if (!posted)
    debug_event("single-instance.main-thread-error", {{"error", "the event loop is gone"}});
}

void apply_forwarded_launch(AppHandle& app, ForwardedLaunch launch) {
  auto open = [&app](bool automation) -> std::expected<void, std::string> {
    platform::Desktop* desktop = app.desktop();
    const char* prefix = automation ? "Failed to open the Wendelark processing window: "
                                    : "Failed to open the Wendelark window: ";
    if (!desktop) return std::unexpected(std::string(prefix) + "no windowing framework");
    return automation ? open_automation_window(*desktop) : open_main_window(*desktop);
  };
  if (launch.automation_window) {
    // Queued before the window opens, so its page finds the jobs when it drains the queue. A
    // window failure is logged, and the main window is still tried.
    queue_automation_jobs(app, std::move(launch.jobs));
    if (auto opened = open(true); !opened) {
      debug_event("single-instance.window-error",
                  {{"error", opened.error()}, {"window", "automation"}});
    }
  }
  // Paths always come with main_window, as windows_wanted sets it for them, so the window opened
  // next is the one that takes them.
  if (!launch.open_paths.empty()) queue_open_paths(app, launch.open_paths);
  if (launch.main_window) {
    if (auto opened = open(false); !opened) {
      debug_event("single-instance.window-error", {{"error", opened.error()}, {"window", "main"}});
    }
  }
}

std::expected<void, std::string> apply_initial_launch(bool listen, AppHandle& app,
                                                      const std::vector<std::string>& args) {
  LaunchArguments parsed = parse_launch_arguments(args);
  WindowsWanted wanted = windows_wanted(parsed);
  // Started before the windows, so another start can already hand over while they open. It stays
  // on if a window fails below.
  if (listen) spawn_single_instance_listener_task(app);
  platform::Desktop* desktop = app.desktop();
  if (wanted.automation) {
    queue_automation_jobs(app, jobs_from_launch_actions(parsed.actions));
    if (!desktop)
      return std::unexpected(
          std::string("Failed to open the Wendelark processing window: no windowing framework"));
    // The first failure ends the step: the jobs stay queued, but the paths are not queued and the
    // main window is not tried.
    if (auto opened = open_automation_window(*desktop); !opened) return opened;
  }
  if (!parsed.open_paths.empty()) queue_open_paths(app, parsed.open_paths);
  if (wanted.main) {
    if (!desktop)
      return std::unexpected(
          std::string("Failed to open the Wendelark window: no windowing framework"));
    if (auto opened = open_main_window(*desktop); !opened) return opened;
  }
  return {};
}

}  // namespace wendelark::app
