/*
 * Lets one process hold a file lock and receive messages from later processes over a Unix socket.
 * instance_names gives the lock and socket paths; acquire_instance_lock must succeed before
 * start_instance_listener, because opening the listener removes whatever file lies at the socket
 * path. A process that finds the lock held can call send_instance_message, and closing its
 * connection marks the end of the message. The listener serves one client at a time in a loop of
 * accept, peer check, reads and on_message, with its handlers on one strand.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace wendelark::platform {

namespace {

namespace asio = boost::asio;
using asio::local::stream_protocol;

std::string os_error(int e) {
  return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")";
}

// A folder we own alone: not a link, ours, no access for group or others.
bool private_folder(const std::filesystem::path& dir) {
  // lstat() looks at a link itself, so a link to a private folder fails the S_ISDIR check. The
  // mask 077 covers every group and other bit: 0700 passes, 0750 does not.
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == ::getuid() && (info.st_mode & 077) == 0;
}

bool fill_address(const std::filesystem::path& file, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string& text = file.native();
  // A path of exactly the field's size is refused too, because it must leave room for the closing
  // zero byte that the memset has already put there.
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.data(), text.size());
  return true;
}

void set_cloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Each pending handler holds a shared_ptr to the listener, so it lives until the last handler has
// run, even when the caller drops its own pointer.
class SocketListener final : public InstanceListener,
                             public std::enable_shared_from_this<SocketListener> {
 public:
  SocketListener(asio::io_context& io, ListenerOptions options)
      : strand_(asio::make_strand(io)), acceptor_(strand_), options_(std::move(options)) {}

  std::expected<void, std::string> open() {
    sockaddr_un address;
    if (!fill_address(options_.socket_file, address))
      return std::unexpected(os_error(ENAMETOOLONG));
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(os_error(errno));
    // Only the lock holder gets here, so a file at the path is a dead instance's leftover.
    ::unlink(options_.socket_file.c_str());
    // A socket file accepts connections only after listen(), so its mode is already 0600 by then.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(options_.socket_file.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
      int error = errno;
      ::close(fd);
      return std::unexpected(os_error(error));
    }
    boost::system::error_code ec;
    acceptor_.assign(stream_protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      return std::unexpected(ec.message());
    }
    return {};
  }

  void start() { accept_next(); }

  void stop() override {
    std::lock_guard lock(mutex_);
    // The flag stops new work at once, while the closing is posted to the strand because the
    // sockets and the timer must not be touched while a handler uses them. Handlers that the
    // closing aborts then see the flag and return without a callback.
    stopped_ = true;
    asio::post(strand_, [self = shared_from_this()] {
      boost::system::error_code ec;
      self->acceptor_.close(ec);
      if (self->client_) self->client_->close(ec);
      if (self->timer_) self->timer_->cancel();
    });
  }

 private:
  bool stopped() {
    std::lock_guard lock(mutex_);
    return stopped_;
  }

  void accept_next() {
    if (stopped()) return;
    client_ = std::make_shared<stream_protocol::socket>(strand_);
    acceptor_.async_accept(
        *client_,
        [self = shared_from_this()](const boost::system::error_code& ec) { self->accepted(ec); });
  }

  void accepted(const boost::system::error_code& ec) {
    if (stopped()) return;
    if (ec) {
      // A client that gave up before we took it is no reason to stop serving the others.
      int value = ec.value();
      if (value == ECONNABORTED || value == EINTR || value == EPROTO || value == EAGAIN) {
        accept_next();
        return;
      }
      if (options_.on_ended) options_.on_ended(os_error(value));
      return;
    }
    set_cloexec(client_->native_handle());
    ucred peer{};
    socklen_t size = sizeof peer;
    // The kernel reports who connected, so the peer's user is checked before a byte of its message
    // is read.
    if (::getsockopt(client_->native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
        peer.uid != options_.allowed_uid) {
      boost::system::error_code ignored;
      client_->close(ignored);
      if (options_.on_refused) options_.on_refused(peer.uid);
      accept_next();
      return;
    }
    message_.clear();
    too_large_ = false;
    timer_ = std::make_shared<asio::steady_timer>(strand_, options_.read_limit);
    // One timer covers the whole message, so a client cannot stretch the limit by sending slowly.
    // The handler holds its own client, so a late one cannot cancel the next connection.
    timer_->async_wait(
        [self = shared_from_this(), client = client_](const boost::system::error_code& e) {
          if (e) return;
          // The time limit: what came so far is the message.
          boost::system::error_code ignored;
          client->cancel(ignored);
        });
    read_more();
  }

  void read_more() {
    client_->async_read_some(asio::buffer(chunk_),
                             [self = shared_from_this()](const boost::system::error_code& ec,
                                                         size_t n) { self->got(ec, n); });
  }

  void got(const boost::system::error_code& ec, size_t n) {
    if (stopped()) return;
    message_.append(chunk_.data(), n);
    // A message of exactly max_message_bytes still passes; one byte more cuts it to that size and
    // sets too_large_.
    if (message_.size() > options_.max_message_bytes) {
      too_large_ = true;
      message_.resize(options_.max_message_bytes);
    } else if (!ec) {
      read_more();
      return;
    }
    // End of stream, a read error, the time limit or too much: this client is done.
    timer_->cancel();
    boost::system::error_code ignored;
    client_->close(ignored);
    // on_message also gets an empty message when a client closes without sending. It runs before
    // the next accept, so a slow callback delays later clients.
    if (options_.on_message) options_.on_message(std::move(message_), too_large_);
    message_.clear();
    accept_next();
  }

  // Every handler of this listener runs on one strand, whichever pool thread runs it.
  asio::strand<asio::io_context::executor_type> strand_;
  stream_protocol::acceptor acceptor_;
  ListenerOptions options_;
  std::shared_ptr<stream_protocol::socket> client_;
  std::shared_ptr<asio::steady_timer> timer_;
  std::array<char, 65536> chunk_{};
  std::string message_;
  bool too_large_ = false;
  // Guards stopped_, which stop() sets from the caller's thread while handlers read it on the
  // strand.
  std::mutex mutex_;
  bool stopped_ = false;
};

}  // namespace

std::expected<std::filesystem::path, std::string> user_runtime_dir() {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && xdg[0] == '/') {
    std::filesystem::path dir(xdg);
    if (private_folder(dir)) return dir;
  }
  std::filesystem::path dir = "/tmp/wendelark-" + std::to_string(::getuid());
  // EEXIST is accepted because an earlier run may have made the folder; in the shared /tmp it may
  // also be another user's, so the check below decides.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error(errno));
  if (!private_folder(dir)) {
    return std::unexpected("the folder '" + dir.string() + "' is not private to this user");
  }
  return dir;
}

std::expected<InstanceNames, std::string> instance_names(std::string_view base) {
  auto dir = user_runtime_dir();
  if (!dir) return std::unexpected(dir.error());
  std::string name(base);
  return InstanceNames{*dir / (name + ".lock"), *dir / (name + ".sock")};
}

std::expected<LockResult, std::string> acquire_instance_lock(
    const std::filesystem::path& lock_file) {
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(os_error(errno));
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK, which is an answer here and not an
  // error.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return LockResult::held_elsewhere;
    return std::unexpected(os_error(error));
  }
  // The descriptor stays open on purpose until the process ends: the kernel releases the lock
  // then, however the process ends.
  return LockResult::acquired;
}

SendResult send_instance_message(const std::filesystem::path& socket_file,
                                 std::string_view message) {
  sockaddr_un address;
  if (!fill_address(socket_file, address)) return SendResult::not_connected;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SendResult::not_connected;
  // A listener whose queue is full must not hold this process: the connect gives up after a
  // second (the caller retries), and a listener that stops reading after ten.
  timeval connect_limit{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &connect_limit, sizeof connect_limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return SendResult::not_connected;
  }
  timeval write_limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &write_limit, sizeof write_limit);
  while (!message.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end the
    // process. On write_failed part of the message may already have arrived, unlike on
    // not_connected.
    ssize_t n = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return SendResult::write_failed;
    }
    message.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
  return SendResult::sent;
}

std::expected<std::shared_ptr<InstanceListener>, std::string> start_instance_listener(
    boost::asio::io_context& io, ListenerOptions options) {
  auto listener = std::make_shared<SocketListener>(io, std::move(options));
  if (auto opened = listener->open(); !opened) return std::unexpected(opened.error());
  listener->start();
  return listener;
}

}  // namespace wendelark::platform
