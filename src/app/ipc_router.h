#pragma once
// Turns an ipc request of the page into a command call and its reply into the transport's
// reply form. The engine channel's routes are handed to their own handler.
#include <functional>

#include "app/dispatcher.h"
#include "config/capability.h"
#include "engine/channel/engine_channel.h"
#include "platform/desktop.h"
#include "platform/plugins.h"

namespace wendelark::app {

struct IpcRouter {
  AppHandle* app = nullptr;
  SpawnFn spawn;
  // The work pool's lanes; null runs every command body on the calling thread.
  LaneFn lanes;
  // Routes that start with "__engine/"; null answers them as unknown.
  std::function<void(platform::IpcRequest, platform::ResponderPtr)> engine;
  // Routes "__result/<handle>": the kept engine result's bytes, left in the store (an <img>
  // shows a preview this way); null answers them as unknown.
  engine::channel::ResultStore* results = nullptr;
  // Test-only routes (transport measurements, test switches), enabled under automation.
  bool test_routes = false;
  // The native dialogs and, under automation, their answer queue and drop injection.
  platform::Desktop* (*desktop)() = nullptr;
  // The permission check of every call; null lets every call through (unit tests of the
  // dispatcher path).
  const config::RuntimeAuthority* authority = nullptr;
  // Platform and plugin commands that passed the check.
  const platform::PluginRegistry* plugins = nullptr;

  void operator()(platform::IpcRequest request, platform::ResponderPtr responder) const;

 private:
  void run_plugin(platform::IpcRequest request, platform::ResponderPtr responder) const;
};

platform::IpcReply to_ipc_reply(CommandResult result);

}  // namespace wendelark::app
