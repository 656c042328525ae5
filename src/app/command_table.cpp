// The application's command table: each row reads its keys in the listed order and calls
// the body of its subsystem.
#include <array>

#include "app/app_handle.h"
#include "app/debug_log.h"
#include "app/dispatcher.h"
#include "app/file_commands.h"
#include "app/windows.h"

namespace wendelark::app {

namespace {

// Reads one argument or returns its sentence from the enclosing body.
#define ARG(var, expr)                                   \
  auto var##_read = (expr);                              \
  if (!var##_read) return std::unexpected(var##_read.error()); \
  auto& var = *var##_read

CommandResult cmd_file_exists(const Args& args, AppHandle&) {
  ARG(path, args.text("path"));
  return Reply(file_exists(path));
}

CommandResult cmd_read_binary_file(const Args& args, AppHandle&) {
  ARG(path, args.text("path"));
  auto bytes = read_binary_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  return Reply::raw(std::move(*bytes));
}

CommandResult cmd_write_file_at_path(const Args& args, AppHandle&) {
  ARG(path, args.text("path"));
  ARG(bytes, args.bytes("bytes"));
  auto written = write_file_at_path(path, bytes);
  if (!written) return std::unexpected(written.error());
  return Reply(*written);
}

CommandResult cmd_append_debug_log(const Args& args, AppHandle&) {
  ARG(event, args.text("event"));
  ARG(payload, args.value("payload"));
  auto appended = append_debug_event(event, std::move(payload));
  if (!appended) return std::unexpected(appended.error());
  return Reply(nullptr);
}

CommandResult cmd_open_main_window_from_popup(const Args&, AppHandle& app) {
  return open_main_window_from_popup(app);
}

CommandResult cmd_close_automation_window(const Args&, AppHandle& app) {
  return close_automation_window(app);
}

#undef ARG

constexpr std::array kCommands = {
    CommandSpec{"file_exists", false, cmd_file_exists},
    CommandSpec{"read_binary_file", false, cmd_read_binary_file},
    CommandSpec{"write_file_at_path", false, cmd_write_file_at_path},
    CommandSpec{"append_debug_log", false, cmd_append_debug_log},
    CommandSpec{"open_main_window_from_popup", true, cmd_open_main_window_from_popup},
    CommandSpec{"close_automation_window", true, cmd_close_automation_window},
};

}  // namespace

std::span<const CommandSpec> command_table() { return kCommands; }

}  // namespace wendelark::app
