#pragma once
// The command dispatcher: the table of the application's commands, exact name matching,
// argument reading in table order, and one reply per recognised call.
#include <functional>
#include <span>
#include <string_view>

#include "app/command.h"

namespace wendelark::app {

using CommandBody = CommandResult (*)(const Args& args, AppHandle& app);

struct CommandSpec {
  std::string_view name;
  bool asynchronous = false;
  CommandBody body = nullptr;
};

// Every command the dispatcher knows, in table order.
std::span<const CommandSpec> command_table();

// Exact, case-sensitive match: a length test, then a byte comparison.
const CommandSpec* find_command(std::string_view name);

using ReplyFn = std::function<void(CommandResult)>;
// Starts a task on the asynchronous runtime.
using SpawnFn = std::function<void(std::function<void()>)>;

// Handles one call: answers it exactly once through `reply` (now, or later from the async
// runtime) and returns true; returns false without answering for an unknown name.
bool dispatch(std::string_view name, CallBody body, AppHandle& app, const ReplyFn& reply,
              const SpawnFn& spawn);

// The framework's rejection of a name the dispatcher declined.
std::string command_not_found(std::string_view name);

// Parses a JSON call body. A body that is not JSON is an error sentence, never a crash.
std::expected<CallBody, std::string> parse_call_body(std::string_view command, std::string_view text);

}  // namespace wendelark::app
