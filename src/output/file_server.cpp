/*
 * Hands one file to the first loopback HTTP client that presents the right token, then shuts down.
 * serve_file_once checks the path, opens the port, makes the token and fills in a Server before it
 * starts serve_file_task on the server's strand. The accept loop starts one serve_beside per
 * connection, which reads the head, checks Host and request line, and answers. A file request or
 * the lifetime timer leads to stop(), which closes the acceptor and so ends the loop. Coroutines
 * and handlers share ownership of the Server, which lives until the last of them is done.
 */
#include "output/file_server.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

// clang-format off
// Before Boost's headers: 1.74's awaitable.hpp uses std::exchange without including it.
#include <utility>
// clang-format on
#include <algorithm>
#include <array>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "fs/paths.h"

namespace wendelark::output {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

nlohmann::ordered_json to_json(const ServedFile& served) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["url"] = served.url;
  j["expiresInSeconds"] = served.expires_in_seconds;
  return j;
}

namespace {

constexpr size_t kReadChunk = 1024;
// Tested after a chunk is appended, so a head can reach 8191 + 1024 = 9215 bytes before reading
// stops.
constexpr size_t kMaxHead = 8192;

// Without these headers a browser keeps the answer from a page of another origin. They go out with
// the preflight answer and with the file itself.
constexpr std::string_view kCors =
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: GET, OPTIONS\r\n"
    "Access-Control-Allow-Private-Network: true\r\n"
    "Access-Control-Max-Age: 60\r\n";

std::string error_text(const error_code& ec) {
  // Values of these two categories are errno numbers; other categories number their errors
  // differently and bring their own text.
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return fsutil::io_error_to_string(ec.value());
  }
  return ec.message();
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes one character of valid UTF-8 at `i`; returns its length.
size_t decode(std::string_view s, size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The lead byte alone decides the length, which is why the text has to be valid UTF-8 already.
  // The clamp below keeps a cut character from reading past the end.
  size_t n = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  if (i + n > s.size()) n = s.size() - i;
  // The mask drops the length bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four. C2 A0 gives 2, then 2 * 64 + 0x20 = 0xA0.
  cp = n == 1 ? b0 : b0 & (0xFF >> (n + 1));
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return n;
}

// The first two words of a line split at runs of white space.
std::pair<std::string_view, std::string_view> first_two_words(std::string_view line) {
  // Both are views into `line`, and a word that is missing stays empty. "GET /f/ab HTTP/1.1" gives
  // "GET" and "/f/ab"; the rest is not looked at.
  std::string_view words[2];
  size_t found = 0, i = 0;
  while (i < line.size() && found < 2) {
    char32_t cp = 0;
    size_t n = decode(line, i, cp);
    if (is_white_space(cp)) {
      i += n;
      continue;
    }
    const size_t start = i;
    while (i < line.size()) {
      n = decode(line, i, cp);
      if (is_white_space(cp)) break;
      i += n;
    }
    words[found++] = line.substr(start, i - start);
  }
  return {words[0], words[1]};
}

// Connections served side by side at most; a new one beyond them closes the oldest that is
// still sending its head, so idle connections cannot crowd out the request with the token.
constexpr size_t kMaxConnections = 32;

struct Connection {
  explicit Connection(tcp::socket s, uint64_t n) : socket(std::move(s)), number(n) {}
  tcp::socket socket;
  uint64_t number;  // in the order of accepting
  // Set once reading has ended. From then on the head deadline has no effect and the accept loop
  // no longer picks this connection to make room.
  bool head_done = false;
  bool timed_out = false;
};

// One server: everything runs on its strand, so nothing here needs a lock.
struct Server {
  explicit Server(asio::io_context& io)
      : strand(asio::make_strand(io)), acceptor(strand), lifetime(strand) {}

  // Members are built in the order of declaration, and the acceptor and the timer are built on
  // this strand, so it has to come first.
  asio::strand<asio::io_context::executor_type> strand;
  tcp::acceptor acceptor;
  asio::steady_timer lifetime;
  std::string token;
  std::string host;  // 127.0.0.1:<port>, the only Host answered
  fs::path file;
  ServeOptions options;
  std::set<std::shared_ptr<Connection>> connections;
  uint64_t accepted = 0;
  bool stopped = false;

  // Reached from the timer, from a served connection and from the end of the task, so a repeated
  // call does nothing. Closing the acceptor makes the waiting accept return an error. Closing a
  // socket does the same to its pending read or write, whose coroutine resumes later and not
  // inside this loop.
  void stop() {
    if (stopped) return;
    stopped = true;
    error_code ignored;
    acceptor.close(ignored);
    lifetime.cancel();
    // Connections still being served are dropped without an answer.
    for (const auto& c : connections) c->socket.close(ignored);
    connections.clear();
  }
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Exactly one Host header, and it names the address and port the server listens on: a page
// of another site reached through a name that leads to the loopback address gets nothing.
bool host_is(std::string_view head, std::string_view expected) {
  int hosts = 0;
  bool matches = false;
  // The search starts at the end of the request line, so that line is never taken for a header.
  size_t at = head.find("\r\n");
  while (at != std::string_view::npos) {
    const size_t start = at + 2;
    // npos is the largest size_t, so a last line without a line end runs to the end of the head.
    const size_t end = std::min(head.find("\r\n", start), head.size());
    const std::string_view line = head.substr(start, end - start);
    // The blank line ends the headers; a Host line in a body does not count.
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos &&
        fsutil::equals_ignore_ascii_case(line.substr(0, colon), "host")) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
      while (!value.empty() && is_blank(value.back())) value.remove_suffix(1);
      ++hosts;
      matches = value == expected;
    }
    at = end < head.size() ? end : std::string_view::npos;
  }
  return hosts == 1 && matches;
}

void finish(Connection& c) {
  error_code ec;
  // Tells the peer that nothing more follows, while the answer already queued is still delivered.
  c.socket.shutdown(tcp::socket::shutdown_send, ec);
  // Input left unread (a head cut at the size limit, a body) makes close() send a reset,
  // which throws away the answer still on its way. What has arrived is read off first.
  std::array<char, 4096> sink{};
  size_t drained = 0;
  // The cap keeps a peer that goes on sending from holding the strand. Only bytes reported as
  // waiting are asked for, so read_some() does not wait for more.
  while (drained < (1u << 20)) {
    const size_t waiting = c.socket.available(ec);
    if (ec || waiting == 0) break;
    drained += c.socket.read_some(asio::buffer(sink.data(), std::min(waiting, sink.size())), ec);
    if (ec) break;
  }
  c.socket.close(ec);
}

// `text` is taken by value because the write refers to its bytes across the suspension. A write
// error is not reported: the connection is closed either way.
asio::awaitable<void> write_then_close(Connection& c, std::string text) {
  error_code ec;
  co_await asio::async_write(c.socket, asio::buffer(text),
                             asio::redirect_error(asio::use_awaitable, ec));
  finish(c);
}

asio::awaitable<void> write_status_response(Connection& c, int code, std::string_view reason) {
  // These answers carry no CORS headers, so script on a page of another origin cannot read them.
  std::string text = "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason) +
                     "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  co_await write_then_close(c, std::move(text));
}

struct FileBytes {
  std::unique_ptr<char[]> data;
  size_t size = 0;
};

// The whole file, or nullopt when it cannot be opened, sized or read (or memory runs out).
std::optional<FileBytes> read_whole_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<FileBytes> out;
  struct stat st {};
  // The open descriptor is examined, not the path, so the file that was checked is also the one
  // that is read.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    try {
      FileBytes file;
      file.size = static_cast<size_t>(st.st_size);
      // Not zero-filled first: every byte is overwritten by the read.
      file.data = std::make_unique_for_overwrite<char[]>(file.size);
      size_t done = 0;
      while (done < file.size) {
        // read() may deliver less than was asked for, so the loop goes on from where it stopped.
        const ssize_t n = ::read(fd, file.data.get() + done, file.size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // an error, or the file shrank meanwhile
        done += static_cast<size_t>(n);
      }
      // Only a complete read counts, because the size is announced as Content-Length. An empty
      // file skips the loop and is served with length 0.
      if (done == file.size) out = std::move(file);
    } catch (const std::bad_alloc&) {
    }
  }
  ::close(fd);
  return out;
}

// Serves one connection; true when it was the file request, which ends the server.
asio::awaitable<bool> serve_connection(std::shared_ptr<Server> s, std::shared_ptr<Connection> c) {
  // The timer runs on the server's strand, so its handler never runs at the same time as this
  // coroutine.
  asio::steady_timer deadline(s->strand);
  deadline.expires_after(s->options.head_deadline);
  deadline.async_wait([c](const error_code& ec) {
    // A cancelled wait arrives with an error. The flag covers a timer that had already run out
    // when it was cancelled, with its handler still queued.
    if (ec || c->head_done) return;
    c->timed_out = true;
    error_code ignored;
    // cancel() ends the pending read but leaves the socket open, so the 400 can still be sent.
    c->socket.cancel(ignored);
  });

  std::string head;
  head.reserve(kReadChunk);
  std::array<char, kReadChunk> buffer{};
  for (;;) {
    error_code ec;
    const size_t n = co_await c->socket.async_read_some(
        asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (c->timed_out || s->stopped) break;
    head.append(buffer.data(), n);
    // A peer that closes its sending side early is judged by what has arrived, even without the
    // closing blank line.
    if (ec || n == 0) break;
    if (head.find("\r\n\r\n") != std::string::npos || head.size() >= kMaxHead) break;
  }
  c->head_done = true;
  deadline.cancel();
  if (s->stopped) co_return true;
  // Splitting the request line decodes UTF-8 without checking it, so a malformed head has to be
  // turned away here.
  if (c->timed_out || !fsutil::is_valid_utf8(head)) {
    co_await write_status_response(*c, 400, "Bad Request");
    co_return false;
  }
  // Without a line end the whole head is the line; host_is then finds no header and the answer is
  // 400.
  const std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
  if (line.empty() || !host_is(head, s->host)) {
    co_await write_status_response(*c, 400, "Bad Request");
    co_return false;
  }

  switch (classify_serve_request(line, s->token)) {
    case ServeRequest::preflight: {
      std::string text = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n";
      text += kCors;
      text += "Connection: close\r\n\r\n";
      co_await write_then_close(*c, std::move(text));
      // A preflight comes before the real request, so it must leave the server running. A wrong
      // token does the same and does not use up the one serving.
      co_return false;
    }
    case ServeRequest::not_found:
      co_await write_status_response(*c, 404, "Not Found");
      co_return false;
    case ServeRequest::file:
      break;
  }

  std::optional<FileBytes> data = read_whole_file(s->file);
  if (!data) {
    co_await write_status_response(*c, 404, "Not Found");
    // An unreadable file ends the server as well, just like a file that was sent.
    co_return true;
  }
  std::string response_head =
      "HTTP/1.1 200 OK\r\nContent-Type: image/vnd.adobe.photoshop\r\nContent-Length: ";
  response_head += std::to_string(data->size);
  response_head += "\r\n";
  response_head += kCors;
  response_head += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
  // Head and content go out in one write without being copied together. Both live in this
  // coroutine until the write is over.
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(response_head),
                                                  asio::buffer(data->data.get(), data->size)};
  error_code ec;
  co_await asio::async_write(c->socket, buffers, asio::redirect_error(asio::use_awaitable, ec));
  finish(*c);
  // A transfer that broke off also counts as served; the URL does not work a second time.
  co_return true;
}

// One connection beside the others; the file request, once answered, ends the server.
asio::awaitable<void> serve_beside(std::shared_ptr<Server> s, std::shared_ptr<Connection> c) {
  const bool served = co_await serve_connection(s, c);
  // Does nothing when the accept loop or stop() has already taken the connection out.
  s->connections.erase(c);
  // Stopping waits until the answer is finished, then closes the connections still open beside it.
  if (served) s->stop();
}

asio::awaitable<void> run_file_serve_loop(std::shared_ptr<Server> s) {
  for (;;) {
    error_code ec;
    tcp::socket socket =
        co_await s->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    // A closed acceptor shows up here as an error. Any other accept error ends the loop too, and
    // with it the server.
    if (ec || s->stopped) co_return;
    auto c = std::make_shared<Connection>(std::move(socket), ++s->accepted);
    if (s->connections.size() >= kMaxConnections) {
      std::shared_ptr<Connection> oldest;
      // The set is ordered by pointer, which says nothing about age, so the accept numbers are
      // compared. With 3, 7 and 9 open and the head of 3 complete, 7 is closed.
      for (const auto& other : s->connections)
        if (!other->head_done && (!oldest || other->number < oldest->number)) oldest = other;
      if (oldest) {
        error_code ignored;
        // The closed connection's read fails and its coroutine runs out by itself, holding its own
        // share of the Connection.
        oldest->socket.close(ignored);
        s->connections.erase(oldest);
      }
    }
    s->connections.insert(c);
    asio::co_spawn(s->strand, serve_beside(s, std::move(c)), asio::detached);
  }
}

asio::awaitable<void> serve_file_task(std::shared_ptr<Server> s) {
  s->lifetime.expires_after(s->options.lifetime);
  s->lifetime.async_wait([s](const error_code& ec) {
    // stop() cancels this wait, which arrives with an error and must not count as the lifetime
    // running out.
    if (!ec) s->stop();
  });
  co_await run_file_serve_loop(s);
  s->stop();
}

}  // namespace

std::expected<fs::path, std::string> check_external_editor_file(std::string_view path) {
  // Trimming only serves the test for blank; the path is used below exactly as given.
  if (fsutil::trim_unicode_whitespace(path).empty()) {
    return std::unexpected(std::string("A file path is required"));
  }
  const std::string unavailable = "File is unavailable: ";
  // A C string ends at the first NUL, so realpath() would look at a shorter path than the one
  // given.
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(unavailable + fsutil::io_error_to_string(EINVAL));
  }
  // With a null buffer realpath() allocates the result with malloc(), hence free() as the deleter.
  // Links are resolved before the ending is tested, so a link "a.psd" to "notes.txt" is refused.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(std::string(path).c_str(), nullptr),
                                                    &::free);
  if (!resolved) return std::unexpected(unavailable + fsutil::io_error_to_string(errno));
  const fs::path canonical(resolved.get());
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(std::string("Only a file can be opened in an external editor"));
  }
  const std::string name = canonical.filename().native();
  const size_t dot = name.rfind('.');
  // Only the last dot counts: "art.PSD" passes and "art.psd.bak" does not.
  if (dot == std::string::npos || !fsutil::equals_ignore_ascii_case(name.substr(dot + 1), "psd")) {
    return std::unexpected(std::string("Only a .psd file can be opened in an external editor"));
  }
  return canonical;
}

std::expected<std::string, std::string> generate_serve_token() {
  std::array<uint8_t, 32> bytes{};
  size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom() may fill less than was asked for or be interrupted by a signal; the loop goes on
    // until all 32 bytes are there.
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("Could not generate a secure token: " +
                             fsutil::io_error_to_string(errno));
    }
    filled += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(64);
  for (const uint8_t b : bytes) {
    // The high half comes first: 0xA7 becomes "a7".
    token += kHex[b >> 4];
    token += kHex[b & 0xF];
  }
  return token;
}

ServeRequest classify_serve_request(std::string_view request_line, std::string_view token) {
  const auto [method, target] = first_two_words(request_line);
  constexpr std::string_view kPrefix = "/f/";
  // Equal lengths are needed before the loop may index `target`. A 64-digit token allows exactly
  // 67 characters, so a query added to the path is not found.
  if (target.size() != kPrefix.size() + token.size() || target.substr(0, 3) != kPrefix) {
    return ServeRequest::not_found;
  }
  // Every character is compared, so the time taken says nothing about where they differ.
  unsigned char difference = 0;
  for (size_t i = 0; i < token.size(); ++i) {
    difference |= static_cast<unsigned char>(target[kPrefix.size() + i] ^ token[i]);
  }
  if (difference != 0) return ServeRequest::not_found;
  // The method matters only after the token matched. Without the token each method gets the same
  // answer, and with it other methods still get not_found.
  if (method == "OPTIONS") return ServeRequest::preflight;
  if (method == "GET") return ServeRequest::file;
  return ServeRequest::not_found;
}

std::expected<ServedFile, std::string> serve_file_once(asio::io_context& io, std::string_view path,
                                                       ServeOptions options) {
  auto file = check_external_editor_file(path);
  if (!file) return std::unexpected(file.error());

  auto server = std::make_shared<Server>(io);
  // Port 0 lets the system choose; the real port is read back from the bound socket below.
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  error_code ec;
  server->acceptor.open(loopback.protocol(), ec);
  if (!ec) server->acceptor.bind(loopback, ec);
  // Listening begins before the URL is returned, so a client that connects early waits in the
  // queue until the loop accepts it.
  if (!ec) server->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("Could not open a local port: " + error_text(ec));
  const tcp::endpoint local = server->acceptor.local_endpoint(ec);
  if (ec) return std::unexpected("Could not read the local port: " + error_text(ec));
  auto token = generate_serve_token();
  if (!token) return std::unexpected(token.error());

  ServedFile served;
  served.url = "http://127.0.0.1:" + std::to_string(local.port()) + "/f/" + *token;
  // Whole seconds, rounded down: 1500 ms is reported as 1. `options` is still intact here, as it
  // is moved only further down.
  served.expires_in_seconds = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(options.lifetime).count());
  server->token = std::move(*token);
  server->host = "127.0.0.1:" + std::to_string(local.port());
  server->file = std::move(*file);
  server->options = std::move(options);

  // All fields must be set by now, since `io` may already be running on another thread. The
  // completion handler is bound to the strand too, so it cannot overlap with a handler of this
  // server.
  asio::co_spawn(server->strand, serve_file_task(server),
                 asio::bind_executor(server->strand, [server](std::exception_ptr) {
                   // Also after a failure inside the task (no memory for the file, say).
                   server->stop();
                   if (server->options.on_stopped) server->options.on_stopped();
                 }));
  return served;
}

}  // namespace wendelark::output
