/*
 * Routes a page call to the code that answers it. The permission check runs first; then the route
 * name is tried against plugin commands, engine routes, kept results, test routes and platform
 * routes, and what is left goes to the command dispatcher. The first branch that takes a call ends
 * it, so the order of the branches is part of the behavior. Command and plugin results go through
 * to_ipc_reply, while kept results fill their reply directly and the engine handler receives the
 * responder itself. Callbacks hold their own copy of the responder pointer, so they do not rely on
 * operator() still running.
 */
#include "app/ipc_router.h"

#include "app/engine_access.h"
#include "app/platform_commands.h"
#include "json/json.h"

namespace wendelark::app {

// Takes the result by value so that raw bytes can be moved out instead of copied. The last branch
// relies on plain JSON being the one alternative left once raw and ordered JSON are ruled out; a
// further alternative in the variant would make std::get throw there.
platform::IpcReply to_ipc_reply(CommandResult result) {
  platform::IpcReply reply;
  if (!result) {
    reply.kind = platform::IpcReply::Kind::error;
    reply.text = json::write_compact(nlohmann::json(result.error()));
    return reply;
  }
  if (result->is_raw()) {
    reply.kind = platform::IpcReply::Kind::raw;
    reply.bytes = std::move(std::get<Bytes>(result->value));
    return reply;
  }
  reply.kind = platform::IpcReply::Kind::json;
  if (auto* ordered = std::get_if<nlohmann::ordered_json>(&result->value)) {
    reply.text = json::write_compact(*ordered);
  } else {
    reply.text = json::write_compact(std::get<nlohmann::json>(result->value));
  }
  return reply;
}

namespace {

// True means the request has been answered and the caller must stop; false leaves the responder
// unused for the next branch.
bool handle_test_route(const platform::IpcRequest& request, const platform::ResponderPtr& responder,
                       const engine::channel::ResultStore* results) {
  if (request.route == "__test/engine_results") {
    // How many results the backend still keeps: a run that ended must leave none.
    size_t count = results ? results->size() : 0;
    responder->finish(to_ipc_reply(Reply(nlohmann::json{{"count", count}})));
    return true;
  }
  if (request.route == "__echo_len") {
    responder->finish(to_ipc_reply(Reply(nlohmann::json{{"length", request.body.size()}})));
    return true;
  }
  if (request.route == "__test/fail_next_engine_request") {
    fail_next_render_request();
    responder->finish(to_ipc_reply(Reply(nullptr)));
    return true;
  }
  if (request.route == "__blob") {
    auto parsed = json::parse_ipc_body(
        std::string_view(reinterpret_cast<const char*>(request.body.data()), request.body.size()));
    size_t size = 0;
    // On this mutable object, operator[] adds a null "size" when the key is missing. The type test
    // then fails and the reply is an empty blob, as it is for a body that does not parse.
    if (parsed && parsed->is_object() && (*parsed)["size"].is_number_unsigned()) {
      size = (*parsed)["size"].get<size_t>();
    }
    Bytes bytes(size);
    // The content depends on the index alone, so a receiver can verify it: byte 0 is 7, byte 1 is
    // 38, and byte 9 is 286 cut to 8 bits, which is 30.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 31u + 7u);
    responder->finish(to_ipc_reply(Reply::raw(std::move(bytes))));
    return true;
  }
  return false;
}

}  // namespace

void IpcRouter::run_plugin(platform::IpcRequest request, platform::ResponderPtr responder) const {
  const platform::PluginHandler* handler = plugins ? plugins->find(request.route) : nullptr;
  if (!handler) {
    responder->finish(to_ipc_reply(std::unexpected(command_not_found(request.route))));
    return;
  }
  platform::PluginCall call;
  call.command = request.route;
  call.window_label = request.window_label;
  // A raw or empty body leaves call.args as constructed; only a non-empty JSON body has to be an
  // object.
  if (!request.raw_body && !request.body.empty()) {
    auto parsed = json::parse_ipc_body(
        std::string_view(reinterpret_cast<const char*>(request.body.data()), request.body.size()));
    if (!parsed || !parsed->is_object()) {
      responder->finish(to_ipc_reply(std::unexpected("invalid args for command " + request.route +
                                                     ": the arguments must be a JSON object")));
      return;
    }
    call.args = std::move(*parsed);
  }
  (*handler)(std::move(call), [responder](platform::PluginResult result) {
    if (!result) {
      responder->finish(to_ipc_reply(std::unexpected(std::move(result.error()))));
    } else {
      responder->finish(to_ipc_reply(Reply(std::move(*result))));
    }
  });
}

void IpcRouter::operator()(platform::IpcRequest request, platform::ResponderPtr responder) const {
  // The permission check comes first: a refused call runs nothing at all.
  if (authority) {
    auto decision = authority->check(request.route, request.window_label, request.page_url);
    if (decision == config::CallDecision::refused) {
      responder->finish(to_ipc_reply(std::unexpected(config::acl_refusal(request.route))));
      return;
    }
  }
  if (config::is_plugin_command(request.route)) {
    // The native dialogs have their own route; every other plugin command is in the registry.
    if (handle_platform_route(desktop ? desktop() : nullptr, request, responder, test_routes))
      return;
    run_plugin(std::move(request), std::move(responder));
    return;
  }
  if (request.route.starts_with("__engine/")) {
    if (engine) {
      engine(std::move(request), std::move(responder));
    } else {
      responder->finish(to_ipc_reply(std::unexpected(command_not_found(request.route))));
    }
    return;
  }
  if (request.route.starts_with("__result/") && results) {
    platform::IpcReply reply;
    // The part after the prefix is the handle: "__result/7" asks the store for "7".
    auto bytes = results->copy(request.route.substr(std::string_view("__result/").size()));
    if (!bytes) {
      reply.kind = platform::IpcReply::Kind::not_found;
      reply.text = json::write_compact(nlohmann::json("Render result is no longer available"));
    } else {
      reply.kind = platform::IpcReply::Kind::raw;
      // The type is read from the bytes, so this has to come before the move below empties them.
      reply.content_type = content_type_of(*bytes);
      reply.bytes = std::move(*bytes);
    }
    responder->finish(std::move(reply));
    return;
  }
  if (test_routes && handle_test_route(request, responder, results)) return;
  if (handle_platform_route(desktop ? desktop() : nullptr, request, responder, test_routes)) return;

  // This reference stays usable in the fallback below because only request.body is moved out,
  // never the route.
  const std::string& name = request.route;
  auto reply = [responder](CommandResult result) {
    responder->finish(to_ipc_reply(std::move(result)));
  };
  // On true, answering is left to `reply`; on false no command took the name and the call is
  // answered here.
  if (!dispatch_request(name, std::move(request.body), request.raw_body, *app, reply, spawn,
                        lanes)) {
    responder->finish(to_ipc_reply(std::unexpected(command_not_found(name))));
  }
}

}  // namespace wendelark::app
