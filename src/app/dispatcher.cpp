#include "app/dispatcher.h"

#include <algorithm>
#include <array>

#include "json/json.h"

namespace wendelark::app {

std::string command_not_found(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

const CommandSpec* find_command(std::string_view name) {
  // Names are 8 to 31 bytes long: anything else cannot match and costs nothing more.
  if (name.size() < 8 || name.size() > 31) return nullptr;
  for (const CommandSpec& spec : command_table()) {
    if (spec.name.size() == name.size() && spec.name == name) return &spec;
  }
  return nullptr;
}

std::expected<CallBody, std::string> parse_call_body(std::string_view command, std::string_view text) {
  if (text.empty()) return CallBody{};
  auto parsed = json::parse_ipc_body(text);
  if (!parsed) {
    return std::unexpected("Command " + std::string(command) +
                           " received arguments that are not valid JSON: " + parsed.error());
  }
  CallBody body;
  body.value = std::move(*parsed);
  return body;
}

namespace {

CommandResult run_guarded(const CommandSpec& spec, const CallBody& body, AppHandle& app) {
  // A body must never take the process down: anything thrown becomes its sentence.
  try {
    Args args(spec.name, body);
    return spec.body(args, app);
  } catch (const std::bad_alloc&) {
    return std::unexpected("Command " + std::string(spec.name) + " ran out of memory");
  } catch (const std::exception& e) {
    return std::unexpected("Command " + std::string(spec.name) + " failed: " + e.what());
  } catch (...) {
    return std::unexpected("Command " + std::string(spec.name) + " failed");
  }
}

}  // namespace

bool dispatch(std::string_view name, CallBody body, AppHandle& app, const ReplyFn& reply,
              const SpawnFn& spawn) {
  const CommandSpec* spec = find_command(name);
  if (!spec) return false;
  if (!spec->asynchronous) {
    reply(run_guarded(*spec, body, app));
    return true;
  }
  spawn([spec, body = std::move(body), &app, reply] { reply(run_guarded(*spec, body, app)); });
  return true;
}

}  // namespace wendelark::app
