#pragma once
// The command dispatcher: the table of the application's commands, exact name matching,
// argument reading in table order, and one reply per recognised call.
#include <functional>
#include <span>
#include <string_view>

#include "app/command.h"

namespace wendelark::app {

using CommandBody = CommandResult (*)(const Args& args, AppHandle& app);

// Where a command body runs. Bodies that touch windows or GTK stay on the event-loop thread;
// every other one runs on the work pool, so a slow one never holds up the loop or a later call.
// A serial lane runs its bodies one at a time in call order (a store's writes never overlap or
// reorder, and a read after a write sees it); `parallel` bodies run side by side.
enum class Lane : uint8_t {
  event_loop,
  asynchronous,  // a short task on the async runtime
  parallel,
  settings,
  export_formats,
  scan_cache,
  collections,
  generated_roots,
  automation_settings,
  automation_jobs,
  integration,
  launch_queue,
  library_files,
  user_files,
  debug_log,
};
inline constexpr size_t kLaneCount = static_cast<size_t>(Lane::debug_log) + 1;

struct CommandSpec {
  std::string_view name;
  Lane lane = Lane::event_loop;
  CommandBody body = nullptr;
};

// Every command the dispatcher knows, in table order.
std::span<const CommandSpec> command_table();

// Exact, case-sensitive match: a length test, then a byte comparison.
const CommandSpec* find_command(std::string_view name);

using ReplyFn = std::function<void(CommandResult)>;
// Starts a task on the asynchronous runtime.
using SpawnFn = std::function<void(std::function<void()>)>;
// Runs a task on a lane of the work pool (never called for event_loop or asynchronous).
using LaneFn = std::function<void(Lane, std::function<void()>)>;

// Handles one call: answers it exactly once through `reply` (now, or later from its lane)
// and returns true; returns false without answering for an unknown name. Called on the
// event-loop thread. A null `lanes` runs pool bodies at once, on the calling thread.
bool dispatch(std::string_view name, CallBody body, AppHandle& app, const ReplyFn& reply,
              const SpawnFn& spawn, const LaneFn& lanes = {});

// The same for a call whose body is still the request's bytes: a JSON body is parsed on the
// command's lane too, so a big argument costs the event loop nothing.
bool dispatch_request(std::string_view name, Bytes body, bool raw_body, AppHandle& app,
                      const ReplyFn& reply, const SpawnFn& spawn, const LaneFn& lanes);

// The framework's rejection of a name the dispatcher declined.
std::string command_not_found(std::string_view name);

// Parses a JSON call body. A body that is not JSON is an error sentence, never a crash.
std::expected<CallBody, std::string> parse_call_body(std::string_view command,
                                                     std::string_view text);

}  // namespace wendelark::app
