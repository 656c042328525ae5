#pragma once
// The single-instance primitives over POSIX: the instance lock (an exclusive flock on a file
// in the user's runtime folder, held until the process ends, so the kernel drops it when the
// process dies) and the hand-off socket beside it (a Unix-domain stream socket that only the
// lock holder listens on, readable by the owner only, serving clients of the same user).
#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace wendelark::platform {

// $XDG_RUNTIME_DIR when it is an absolute folder of ours that nobody else may enter; else
// /tmp/wendelark-<uid>, created with mode 0700 and refused when it is not ours alone.
std::expected<std::filesystem::path, std::string> user_runtime_dir();

struct InstanceNames {
  std::filesystem::path lock_file;
  std::filesystem::path socket_file;
};
// "<runtime folder>/<base>.lock" and "<runtime folder>/<base>.sock".
std::expected<InstanceNames, std::string> instance_names(std::string_view base);

enum class LockResult { acquired, held_elsewhere };
// Takes the exclusive lock without waiting. Once acquired, the descriptor stays open (and is
// not inherited by child processes) for the rest of the process.
std::expected<LockResult, std::string> acquire_instance_lock(
    const std::filesystem::path& lock_file);

enum class SendResult { not_connected, sent, write_failed };
// Connects (once) and writes the whole message, then closes. `not_connected` when nobody
// accepts connections there (no file, or a stale one); never raises SIGPIPE.
SendResult send_instance_message(const std::filesystem::path& socket_file,
                                 std::string_view message);

struct ListenerOptions {
  std::filesystem::path socket_file;
  uid_t allowed_uid = 0;                       // only this user's clients are read
  size_t max_message_bytes = 8u << 20;         // more is dropped unparsed
  std::chrono::milliseconds read_limit{3000};  // per client
  // One client's message (bytes up to its end, a read error or the time limit). `too_large`
  // when the client sent more than max_message_bytes; `message` then holds what was read.
  std::function<void(std::string message, bool too_large)> on_message;
  // A client of another user was turned away unread.
  std::function<void(uid_t uid)> on_refused;
  // Waiting for clients failed for good; the listener has ended.
  std::function<void(std::string error)> on_ended;
};

class InstanceListener {
 public:
  virtual ~InstanceListener() = default;
  // Closes the socket; no callback runs afterwards.
  virtual void stop() = 0;
};

// Binds the socket (a file left there by a dead instance is replaced; only the lock holder
// may call this) and serves one client at a time on `io`. The error text is the system's.
std::expected<std::shared_ptr<InstanceListener>, std::string> start_instance_listener(
    boost::asio::io_context& io, ListenerOptions options);

}  // namespace wendelark::platform
