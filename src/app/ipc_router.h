#pragma once
// Turns an ipc request of the page into a command call and its reply into the transport's
// reply form. The engine channel's routes are handed to their own handler.
#include <functional>

#include "app/dispatcher.h"
#include "platform/desktop.h"

namespace wendelark::app {

struct IpcRouter {
  AppHandle* app = nullptr;
  SpawnFn spawn;
  // Routes that start with "__engine/"; null answers them as unknown.
  std::function<void(platform::IpcRequest, platform::ResponderPtr)> engine;
  // Test-only routes for transport measurements, enabled under automation.
  bool test_routes = false;
  // The native dialogs and, under automation, their answer queue and drop injection.
  platform::Desktop* (*desktop)() = nullptr;

  void operator()(platform::IpcRequest request, platform::ResponderPtr responder) const;
};

platform::IpcReply to_ipc_reply(CommandResult result);

}  // namespace wendelark::app
