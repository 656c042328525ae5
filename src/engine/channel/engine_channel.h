#pragma once
// The backend side of the engine channel: a pool of engine threads that serve request frames
// (channel/frame.h) with the worker protocol, and the store of results kept behind handles.
// Transport-agnostic: whoever carries frames between the page and here calls submit().
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/runtime/frame.h"

namespace wendelark::engine::channel {

// The answer to a request that names a kept result the store no longer has.
inline constexpr std::string_view kResultUnavailableMessage =
    "Render result is no longer available";

// Result bytes kept in the backend so that only a handle crosses to the page. Thread-safe.
class ResultStore {
 public:
  std::string put(std::vector<uint8_t> bytes);
  // The bytes, removed from the store; nothing for an unknown or already taken handle.
  std::optional<std::vector<uint8_t>> take(const std::string& handle);
  // A copy of the bytes, left in the store; nothing for an unknown handle.
  std::optional<std::vector<uint8_t>> copy(const std::string& handle) const;
  // Drops the bytes; false for an unknown handle.
  bool release(const std::string& handle);
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  uint64_t next_ = 1;
  std::map<std::string, std::vector<uint8_t>> results_;
};

// Receives each reply frame of one request, on the engine thread that serves it: progress
// replies with final = false, then exactly one call with final = true. For a message that
// gets no reply (CLEAR, an unknown type) that last call carries an empty frame.
using ReplyCallback = std::function<void(std::vector<uint8_t> frame, bool final)>;

// Serves one decoded request: posts progress replies through `progress` and returns the final
// reply, or nothing when the message gets no reply. May throw; the channel answers ERROR then.
using RequestHandler = std::function<std::optional<nlohmann::json>(
    const Frame& request, const std::function<void(nlohmann::json)>& progress)>;

class EngineChannel {
 public:
  // threads = 0: one per hardware thread (at least 1). The handler defaults to the worker
  // protocol (engine/channel/worker_protocol.h).
  explicit EngineChannel(size_t threads = 0, RequestHandler handler = {});
  // Requests that have not started are answered with ERROR; running ones finish first.
  ~EngineChannel();
  EngineChannel(const EngineChannel&) = delete;
  EngineChannel& operator=(const EngineChannel&) = delete;

  // Queues one request frame. Each request runs to its end on one engine thread; a bad frame,
  // an unreadable or changed file reference, an unknown {"$result": handle} (a kept result,
  // which the request takes out of the store) or a failure inside the request is answered
  // with one ERROR reply, and the channel goes on serving.
  void submit(std::vector<uint8_t> frame, ReplyCallback on_reply);

  ResultStore& results() { return results_; }
  size_t thread_count() const { return threads_.size(); }

 private:
  struct Job {
    std::vector<uint8_t> frame;
    ReplyCallback on_reply;
  };
  void run();
  void serve(Job& job);

  RequestHandler handler_;
  ResultStore results_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace wendelark::engine::channel
