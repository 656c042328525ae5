/*
 * Holds the process's one engine channel and inspects the raw frames around it. A reply frame is
 * decoded in full so that its handles can be released from the channel's result store; a request
 * frame is only peeked at, to decide whether an armed one-shot failure applies.
 */
#include "app/engine_access.h"

#include <atomic>

#include "engine/runtime/metadata.h"

namespace wendelark::app {

namespace {

std::atomic<bool> g_fail_next_render{false};

void release_handles(const nlohmann::json& value, engine::channel::ResultStore& store) {
  if (value.is_object()) {
    // An object with a string handle is a leaf: its other members are not searched.
    if (auto it = value.find("$handle"); it != value.end() && it->is_string()) {
      store.release(it->get<std::string>());
      return;
    }
  }
  if (value.is_object() || value.is_array()) {
    for (const auto& item : value) release_handles(item, store);
  }
}

}  // namespace

engine::channel::EngineChannel& engine_channel() {
  static engine::channel::EngineChannel channel;
  return channel;
}

std::string content_type_of(std::span<const uint8_t> bytes) {
  std::string_view type = engine::sniff_image_type(bytes);
  return type.empty() ? "application/octet-stream" : std::string(type);
}

void fail_next_render_request() { g_fail_next_render.store(true); }

bool take_render_failure(std::string_view route, std::span<const uint8_t> frame) {
  if (!g_fail_next_render.load() || route != "__engine/renderer") return false;
  // Only the JSON part is read: the buffers after it can be large.
  if (frame.size() < 4) return false;
  // The length prefix is little-endian: bytes 16, 1, 0, 0 give 16 + 256 = 272.
  const uint64_t n = uint64_t(frame[0]) | (uint64_t(frame[1]) << 8) | (uint64_t(frame[2]) << 16) |
                     (uint64_t(frame[3]) << 24);
  if (n > frame.size() - 4) return false;
  const auto* text = reinterpret_cast<const char*>(frame.data() + 4);
  nlohmann::json message = nlohmann::json::parse(text, text + n, nullptr, false);
  if (!message.is_object() || message.value("type", "") != "RENDER_PSD") return false;
  // The exchange disarms the switch atomically, so when two matching requests both pass the load
  // above, just one gets true.
  return g_fail_next_render.exchange(false);
}

void release_results_of_reply(std::span<const uint8_t> reply_frame) {
  auto frame = engine::channel::decode_frame({reply_frame.begin(), reply_frame.end()});
  if (frame) release_handles(frame->message, engine_channel().results());
}

}  // namespace wendelark::app
