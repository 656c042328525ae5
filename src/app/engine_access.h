#pragma once
// The process's one engine channel (its threads and the results it keeps behind handles),
// reachable from the commands and the ipc routes, and the test switch that fails one render
// request at the transport level.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/channel/engine_channel.h"

namespace wendelark::app {

// Made on first use; lives until the process ends.
engine::channel::EngineChannel& engine_channel();

// The Content-Type a kept result is served with: the image type its bytes begin with, else
// "application/octet-stream".
std::string content_type_of(std::span<const uint8_t> bytes);

// Test switch (automation only): the next RENDER_PSD request on the renderer route fails at the
// transport level once its first progress has gone out.
void fail_next_render_request();
// True once, for the request that the switch picks; `frame` is that request's frame.
bool take_render_failure(std::string_view route, std::span<const uint8_t> frame);

// Drops every kept result that a reply frame names by handle (a reply nobody will receive).
void release_results_of_reply(std::span<const uint8_t> reply_frame);

}  // namespace wendelark::app
