#include "engine/channel/engine_channel.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "engine/channel/worker_protocol.h"
#include "engine/requests/design_cache.h"
#include "engine/runtime/parallel_rows.h"
#include "engine/runtime/reply.h"

namespace wendelark::engine::channel {

using nlohmann::json;

std::string ResultStore::put(std::vector<uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  std::string handle = "result:" + std::to_string(next_++);
  results_.emplace(handle, std::move(bytes));
  return handle;
}

std::optional<std::vector<uint8_t>> ResultStore::take(const std::string& handle) {
  std::lock_guard lock(mutex_);
  auto it = results_.find(handle);
  if (it == results_.end()) return std::nullopt;
  std::vector<uint8_t> bytes = std::move(it->second);
  results_.erase(it);
  return bytes;
}

std::optional<std::vector<uint8_t>> ResultStore::copy(const std::string& handle) const {
  std::lock_guard lock(mutex_);
  auto it = results_.find(handle);
  if (it == results_.end()) return std::nullopt;
  return it->second;
}

bool ResultStore::release(const std::string& handle) {
  std::lock_guard lock(mutex_);
  return results_.erase(handle) > 0;
}

size_t ResultStore::size() const {
  std::lock_guard lock(mutex_);
  return results_.size();
}

namespace {

// Moves every binary value of a final reply into the store, leaving a handle in its place.
void keep_binaries(json& value, ResultStore& store) {
  if (value.is_binary()) {
    size_t n = value.get_binary().size();
    std::string handle = store.put(std::move(value.get_binary()));
    value = json{{"$handle", handle}, {"byteLength", n}};
  } else if (value.is_object() || value.is_array()) {
    for (auto& item : value) keep_binaries(item, store);
  }
}

// Replaces every {"$result": "<handle>"} of a request by a buffer holding that kept result,
// taken out of the store. The first unknown handle fails the request.
std::expected<void, std::string> take_results(json& value, Frame& frame, ResultStore& store) {
  if (value.is_object()) {
    auto ref = value.find("$result");
    if (ref != value.end()) {
      std::optional<std::vector<uint8_t>> bytes;
      if (ref->is_string()) bytes = store.take(ref->get<std::string>());
      if (!bytes) return std::unexpected(std::string(kResultUnavailableMessage));
      auto owned = std::make_shared<const std::vector<uint8_t>>(std::move(*bytes));
      value = json{{"$buffer", frame.buffers.size()}};
      frame.buffers.emplace_back(owned->data(), owned->size());
      frame.storage.push_back(std::move(owned));
      return {};
    }
  }
  if (value.is_object() || value.is_array()) {
    for (auto& item : value) {
      if (auto r = take_results(item, frame, store); !r) return r;
    }
  }
  return {};
}

void deliver(const ReplyCallback& on_reply, std::vector<uint8_t> frame, bool final) {
  try {
    on_reply(std::move(frame), final);
  } catch (...) {
    // A transport that fails to take a reply must not take the engine thread down.
  }
}

// Engine threads (and the helpers they start, which inherit it) give way to the window's
// threads when the cores are all busy: the page then handles a reply and sends the next request
// at once, instead of leaving the engine waiting between renders for a core of its own.
constexpr int kEngineNice = 10;

void give_way_to_the_window() {
  const auto self = static_cast<id_t>(::syscall(SYS_gettid));
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, self);
  if (errno == 0 && now < kEngineNice) ::setpriority(PRIO_PROCESS, self, kEngineNice);
}

// A render's design files that the design cache already holds decoded are not read again.
bool kept_design(const json& message, const std::string& pointer, const FileIdentity& file) {
  auto type = message.find("type");
  if (type == message.end() || !type->is_string() || *type != "RENDER_PSD") return false;
  const std::string_view p = pointer;
  const bool design = p == "/primaryDesignBuffer" ||
                      (p.starts_with("/placementDesignBuffers/") && p.ends_with("/buffer"));
  return design && DesignCache::shared().holds_file(file);
}

}  // namespace

EngineChannel::EngineChannel(size_t threads, RequestHandler handler)
    : handler_(handler ? std::move(handler) : RequestHandler(serve_worker_message)) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

EngineChannel::~EngineChannel() {
  std::deque<Job> unserved;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    unserved.swap(queue_);
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
  for (auto& job : unserved) {
    json request;
    if (auto frame = decode_frame(std::move(job.frame))) request = std::move(frame->message);
    deliver(job.on_reply,
            encode_frame(error_reply(request, "The engine stopped before the request ran.")), true);
  }
}

void EngineChannel::submit(std::vector<uint8_t> frame, ReplyCallback on_reply) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back({std::move(frame), std::move(on_reply)});
  }
  wake_.notify_one();
}

void EngineChannel::run() {
  give_way_to_the_window();
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    serve(job);
  }
}

void EngineChannel::serve(Job& job) {
  const EngineWorkScope working;  // while it runs, one core fewer is spare for helpers
  json request_message;           // what is known of the request, for the ERROR reply
  std::optional<json> reply;
  try {
    auto frame = decode_frame(std::move(job.frame));
    if (!frame) {
      reply = error_reply(json(), frame.error());
    } else {
      request_message = frame->message;
      if (auto resolved = resolve_file_references(*frame, kept_design); !resolved) {
        reply = error_reply(request_message, resolved.error());
      } else if (auto taken = take_results(frame->message, *frame, results_); !taken) {
        reply = error_reply(request_message, taken.error());
      } else {
        const bool keep = frame->message.value("$keepResults", false);
        reply = handler_(
            *frame, [&](json progress) { deliver(job.on_reply, encode_frame(progress), false); });
        if (reply && keep) keep_binaries(*reply, results_);
      }
    }
  } catch (const std::exception& e) {
    reply = error_reply(request_message, e.what());
  } catch (...) {
    reply = error_reply(request_message, "Unknown engine failure");
  }
  deliver(job.on_reply, reply ? encode_frame(*reply) : std::vector<uint8_t>{}, true);
}

}  // namespace wendelark::engine::channel
