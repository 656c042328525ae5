// clang-format off
#include <utility>  // before Boost: 1.74's headers use std::exchange without including it
// clang-format on
#include "output/file_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include "fs/paths.h"
#include "store_fixture.h"

namespace wo = wendelark::output;
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// The answers are compared byte for byte, so order, spelling and CRLFs matter here. The closing
// CRLF lets k204 and head_200() put the block between other header lines.
constexpr std::string_view kCors =
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: GET, OPTIONS\r\n"
    "Access-Control-Allow-Private-Network: true\r\n"
    "Access-Control-Max-Age: 60\r\n";
// k400 and k404 leave kCors out, so the exact comparisons also fail when a refusal begins to carry
// the cross-origin headers.
const std::string k400 =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string k404 = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string k204 = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n" + std::string(kCors) +
                         "Connection: close\r\n\r\n";

std::string head_200(size_t size) {
  return "HTTP/1.1 200 OK\r\nContent-Type: image/vnd.adobe.photoshop\r\nContent-Length: " +
         std::to_string(size) + "\r\n" + std::string(kCors) +
         "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
}

// A blocking client connection on loopback.
class Client {
 public:
  explicit Client(uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  }
  void send(std::string_view text) { asio::write(socket_, asio::buffer(text)); }
  // Everything the server sends until it closes.
  std::string receive_all() {
    std::string out;
    boost::system::error_code ec;
    // The read normally ends with an error in `ec`, once the server closes. Bytes received before
    // that stay in `out`, so a connection dropped without an answer gives an empty string instead
    // of an exception.
    asio::read(socket_, asio::dynamic_buffer(out), ec);
    return out;
  }
  tcp::socket& socket() { return socket_; }

 private:
  // Declared before socket_, which is built on it and must be destroyed first. Nothing runs this
  // context, since the client makes only blocking calls.
  asio::io_context io_;
  tcp::socket socket_;
};

// The whole 200 answer for `content`, compared without printing megabytes on a mismatch.
::testing::AssertionResult is_file_answer(const std::string& received, const std::string& content) {
  const std::string head = head_200(content.size());
  // compare() clamps the range to the text it has, so an answer shorter than the head is a
  // mismatch and not an exception.
  if (received.compare(0, head.size(), head) != 0) {
    return ::testing::AssertionFailure() << "head: " << received.substr(0, head.size() + 16);
  }
  if (received.size() != head.size() + content.size()) {
    return ::testing::AssertionFailure()
           << "answer of " << received.size() << " bytes, wanted " << head.size() + content.size();
  }
  if (received.compare(head.size(), std::string::npos, content) != 0) {
    return ::testing::AssertionFailure() << "body differs";
  }
  return ::testing::AssertionSuccess();
}

// Uses the error_code overload, so a refusal is a result and not an exception. To prove that a
// server ended, call it after await_stop(): a client may have its whole file before the listener
// is closed.
bool can_connect(uint16_t port) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  return !ec;
}

// Runs the server's io_context on threads of its own while the test thread acts as a blocking
// client; on one shared thread, receive_all() would wait for an answer that nobody could send.
// start() begins a server there and takes its URL apart.
class FileServer : public wendelark::testing::AppDataTest {
 protected:
  void SetUp() override {
    AppDataTest::SetUp();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    psd_ = base_ / "shirt.psd";
    content_ = "8BPS";
    // With the four bytes before them these make 200004 bytes. The term i / 256 shifts the pattern
    // from block to block: i = 0 gives 0, while i = 256 gives 1792 + 1, which is 1 in eight bits.
    // A lost or doubled 256-byte block therefore shows.
    for (int i = 0; i < 200000; ++i) content_ += static_cast<char>(i * 7 + i / 256);
    write(psd_, content_);
  }
  void TearDown() override {
    // Without the guard run() would still wait for servers that have work pending, and some tests
    // leave one running, so stop() ends it. The joins come before the base teardown so that no
    // handler runs beside it.
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    AppDataTest::TearDown();
  }

  struct Started {
    wo::ServedFile served;
    uint16_t port = 0;
    std::string token;
    std::shared_future<void> stopped;
    std::string target() const { return "/f/" + token; }
    std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }
  };

  Started start(wo::ServeOptions options = {}, const fs::path& file = {}) {
    // The callback shares ownership of the promise, which must outlive start(). set_value() throws
    // when called twice, so each server may report its stop only once.
    auto done = std::make_shared<std::promise<void>>();
    Started s;
    s.stopped = done->get_future().share();
    options.on_stopped = [done] { done->set_value(); };
    auto served = wo::serve_file_once(io_, (file.empty() ? psd_ : file).string(), options);
    EXPECT_TRUE(served) << served.error();
    if (!served) return s;
    s.served = *served;
    std::smatch m;
    const std::regex form(R"(http://127\.0\.0\.1:(\d+)/f/([0-9a-f]{64}))");
    EXPECT_TRUE(std::regex_match(served->url, m, form)) << served->url;
    // The match holds iterators into served->url, which must stay alive for these reads. If the
    // form did not match, m[1] is empty and std::stoi() throws, which ends the test.
    s.port = static_cast<uint16_t>(std::stoi(m[1]));
    s.token = m[2];
    return s;
  }

  // Waits for the server to report that it stopped; a hang fails instead of blocking CI.
  static void await_stop(const Started& s) {
    ASSERT_EQ(s.stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }

  std::string get_line(const Started& s) {
    return "GET " + s.target() + " HTTP/1.1\r\n" + s.host() + "\r\n";
  }

  // Must come before work_, whose initializer takes its executor. work_ keeps run() from returning
  // while nothing is pending, as between SetUp() and the first start().
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  fs::path psd_;
  std::string content_;
};

TEST_F(FileServer, PreflightThenOneGetWithAnHttpClientThenRefused) {
  const Started s = start();
  EXPECT_EQ(s.served.expires_in_seconds, 120u);
  EXPECT_EQ(wendelark::output::to_json(s.served).dump(),
            R"({"url":")" + s.served.url + R"(","expiresInSeconds":120})");

  {
    Client preflight(s.port);
    preflight.send("OPTIONS " + s.target() + " HTTP/1.1\r\n" + s.host() +
                   "Origin: https://editor.example\r\n\r\n");
    EXPECT_EQ(preflight.receive_all(), k204);
  }

  Client client(s.port);
  http::request<http::empty_body> request{http::verb::get, s.target(), 11};
  request.set(http::field::host, "127.0.0.1:" + std::to_string(s.port));
  request.set(http::field::origin, "https://editor.example");
  http::write(client.socket(), request);
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  http::read(client.socket(), buffer, parser);
  const auto& response = parser.get();
  EXPECT_EQ(response.result_int(), 200);
  EXPECT_EQ(response[http::field::content_type], "image/vnd.adobe.photoshop");
  EXPECT_EQ(response[http::field::content_length], std::to_string(content_.size()));
  EXPECT_EQ(response[http::field::access_control_allow_origin], "*");
  EXPECT_EQ(response[http::field::access_control_allow_methods], "GET, OPTIONS");
  EXPECT_EQ(response["Access-Control-Allow-Private-Network"], "true");
  EXPECT_EQ(response[http::field::access_control_max_age], "60");
  EXPECT_EQ(response[http::field::cache_control], "no-store");
  EXPECT_TRUE(response.body() == content_);

  await_stop(s);
  EXPECT_FALSE(can_connect(s.port));
}

TEST_F(FileServer, WrongRequestsGet404AndTheServerStaysForTheRightOne) {
  const Started s = start();
  std::string wrong_token = s.token;
  // Swaps one digit for another valid hex digit: '7' becomes '0', '0' becomes '1'. Length and
  // alphabet stay right, so only comparing the token itself can refuse it.
  wrong_token[10] = wrong_token[10] == '0' ? '1' : '0';
  const std::string wrong[] = {
      "get " + s.target() + " HTTP/1.1\r\n" + s.host() + "\r\n",
      "POST " + s.target() + " HTTP/1.1\r\n" + s.host() + "\r\n",
      "GET /f/" + wrong_token + " HTTP/1.1\r\n" + s.host() + "\r\n",
      "GET " + s.target() + "?x=1 HTTP/1.1\r\n" + s.host() + "\r\n",
      "GET /f/" + s.token.substr(1) + " HTTP/1.1\r\n" + s.host() + "\r\n",
      "GET / HTTP/1.1\r\n" + s.host() + "\r\n",
      "GET\r\n" + s.host() + "\r\n",
  };
  // Each request needs its own connection, since the server closes after an answer. All carry the
  // right Host, so it is the request line that is refused.
  for (const std::string& request : wrong) {
    Client c(s.port);
    c.send(request);
    EXPECT_EQ(c.receive_all(), k404) << request;
  }
  // Neither head has a Host line, and the second is not valid UTF-8 either: these get 400 where
  // the wrong request lines above get 404.
  const std::string bad[] = {"\r\n\r\n", "GET \xFF\xFE HTTP/1.1\r\n\r\n"};
  for (const std::string& request : bad) {
    Client c(s.port);
    c.send(request);
    EXPECT_EQ(c.receive_all(), k400);
  }
  {
    Client closes_at_once(s.port);
    closes_at_once.socket().shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(closes_at_once.receive_all(), k400);
  }

  // No HTTP version, white space runs: still the file, byte for byte.
  Client c(s.port);
  c.send("  GET \t " + s.target() + "\r\nhOsT:\t127.0.0.1:" + std::to_string(s.port) + " \r\n\r\n");
  EXPECT_TRUE(is_file_answer(c.receive_all(), content_));
  await_stop(s);
  EXPECT_FALSE(can_connect(s.port));
}

TEST_F(FileServer, HeadIsReadUpTo8192BytesWithoutAnEmptyLine) {
  for (const size_t extra : {size_t(0), size_t(5000)}) {
    const Started s = start();
    const std::string line = "GET " + s.target() + " HTTP/1.1\r\n" + s.host() + "X-Long: ";
    Client c(s.port);
    // Fills the head to 8192 bytes, then in the second round to 13192, without an empty line. With
    // a five-digit port `line` has 113 bytes, so the first round adds 8079 letters. Closing a
    // socket with unread input may reset the connection, yet the answer must arrive whole with
    // 5000 bytes over the limit.
    c.send(line + std::string(8192 - line.size() + extra, 'a'));  // the client keeps its side open
    EXPECT_TRUE(is_file_answer(c.receive_all(), content_)) << extra;
  }
}

TEST_F(FileServer, SlowClientIsCutOffAtItsDeadlineAndTheServerStays) {
  wo::ServeOptions options;
  // The deadline belongs to one connection and not to the server: the next client still gets its
  // file.
  options.head_deadline = std::chrono::milliseconds(300);
  const Started s = start(options);
  Client slow(s.port);
  slow.send("GET " + s.target());  // half a head, then nothing
  EXPECT_EQ(slow.receive_all(), k400);
  Client real(s.port);
  real.send(get_line(s));
  EXPECT_TRUE(is_file_answer(real.receive_all(), content_));
  await_stop(s);
}

// Connections are served side by side: idle ones (each may take 5 s for its head) do not hold
// up the request with the token, which is answered at once and ends the server.
TEST_F(FileServer, IdleConnectionsDoNotHoldUpTheRealRequest) {
  const Started s = start();
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 30; ++i) idle.push_back(std::make_unique<Client>(s.port));
  idle.back()->send("GET " + s.target());
  Client real(s.port);
  real.send(get_line(s));
  EXPECT_TRUE(is_file_answer(real.receive_all(), content_));
  await_stop(s);
  // The idle ones were dropped without an answer when the server stopped.
  EXPECT_EQ(idle.front()->receive_all(), "");
  EXPECT_FALSE(can_connect(s.port));
}

// Only a Host of the address and port the server listens on is answered: a page reached
// through another name that leads to the loopback address gets nothing.
TEST_F(FileServer, OnlyItsOwnHostIsAnswered) {
  const Started s = start();
  const std::string port = std::to_string(s.port);
  const std::string hosts[] = {
      "",
      "Host: localhost:" + port + "\r\n",
      "Host: 127.0.0.1\r\n",
      "Host: 127.0.0.1:" + std::to_string(s.port + 1) + "\r\n",
      "Host: evil.example\r\n",
      "Host: 127.0.0.1:" + port + "\r\nHost: evil.example\r\n",
      "X-Host: 127.0.0.1:" + port + "\r\n",
  };
  // Seven variants times two methods make 14 refused connections, and the server must outlast
  // them. A missing port, the next port and a right Host followed by a second one are refused like
  // a foreign name.
  for (const std::string& host : hosts) {
    for (const char* method : {"GET", "OPTIONS"}) {
      Client c(s.port);
      c.send(std::string(method) + " " + s.target() + " HTTP/1.1\r\n" + host + "\r\n");
      EXPECT_EQ(c.receive_all(), k400) << method << " " << host;
    }
  }
  Client c(s.port);
  c.send(get_line(s));
  EXPECT_TRUE(is_file_answer(c.receive_all(), content_));
  await_stop(s);
}

TEST_F(FileServer, EndsWhenItsTimeRunsOutWithoutARequest) {
  wo::ServeOptions options;
  options.lifetime = std::chrono::milliseconds(200);
  const Started s = start(options);
  await_stop(s);
  EXPECT_FALSE(can_connect(s.port));
}

TEST_F(FileServer, TimeRunningOutDropsAConnectionStillSendingItsHead) {
  wo::ServeOptions options;
  // Shorter than the 5 s a connection has for its head, so the end of the server cuts this client
  // off. The answer is then empty, where a missed head deadline gives 400.
  options.lifetime = std::chrono::milliseconds(200);
  const Started s = start(options);
  Client c(s.port);
  c.send("GET " + s.target());
  await_stop(s);
  EXPECT_EQ(c.receive_all(), "");
  EXPECT_FALSE(can_connect(s.port));
}

TEST_F(FileServer, PsdGoneAtTheGetAnswers404AndStops) {
  const Started s = start();
  // The file was there when start() checked it, so the loss shows only at the GET. The right token
  // ends the server even when there is no file to send, unlike the 404 for a wrong token.
  fs::remove(psd_);
  Client c(s.port);
  c.send(get_line(s));
  EXPECT_EQ(c.receive_all(), k404);
  await_stop(s);
  EXPECT_FALSE(can_connect(s.port));
}

TEST_F(FileServer, EveryCallHasItsOwnPortAndToken) {
  const Started a = start();
  const Started b = start();
  EXPECT_NE(a.port, b.port);
  EXPECT_NE(a.token, b.token);
  Client cb(b.port);
  cb.send(get_line(b));
  EXPECT_TRUE(is_file_answer(cb.receive_all(), content_));
  Client ca(a.port);
  // b's token goes out with a's own Host, so the token is the one wrong part. Server a then runs
  // on until TearDown().
  ca.send("GET " + b.target() + " HTTP/1.1\r\n" + a.host() + "\r\n");
  EXPECT_EQ(ca.receive_all(), k404);
}

TEST_F(FileServer, FileChecks) {
  write(base_ / "upper.PSD", "8BPS");
  write(base_ / "big.psb", "8BPS");
  fs::create_directories(base_ / "folder.psd");
  // Each path goes to the check and to serve_file_once(), which must refuse it with the same
  // sentence. Cut at its NUL, the third path would name the existing shirt.psd, so it has to fail
  // with EINVAL instead.
  const std::pair<std::string, std::string> refused[] = {
      {" \t", "A file path is required"},
      {(base_ / "none.psd").string(),
       "File is unavailable: " + wendelark::fsutil::io_error_to_string(ENOENT)},
      {psd_.string() + std::string("\0.x", 3),
       "File is unavailable: " + wendelark::fsutil::io_error_to_string(EINVAL)},
      {(base_ / "folder.psd").string(), "Only a file can be opened in an external editor"},
      {(base_ / "big.psb").string(), "Only a .psd file can be opened in an external editor"},
  };
  for (const auto& [path, sentence] : refused) {
    EXPECT_EQ(wo::check_external_editor_file(path).error(), sentence) << path;
    EXPECT_EQ(wo::serve_file_once(io_, path).error(), sentence) << path;
  }
  // The folder must exist, because the system resolves x/.. by going through x. The accepted
  // answer is the canonical path, and an upper-case extension passes.
  fs::create_directories(base_ / "x");
  auto accepted = wo::check_external_editor_file((base_ / "x/../upper.PSD").string());
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(accepted->string(), fs::canonical(base_ / "upper.PSD").string());
}

TEST(ServeRequestClass, MethodAndTargetOfTheRequestLine) {
  const std::string token(64, 'a');
  const std::string target = "/f/" + token;
  // The first two words of the line decide. Later words are ignored, method and token are compared
  // with case, and the target must match to its last character, as 63 times 'a' followed by 'b'
  // shows.
  const std::pair<std::string, wo::ServeRequest> cases[] = {
      {"GET " + target + " HTTP/1.1", wo::ServeRequest::file},
      {"GET " + target, wo::ServeRequest::file},
      {"\t GET  " + target + "  extra words", wo::ServeRequest::file},
      {"GET\xE2\x80\x83" + target, wo::ServeRequest::file},  // an em space separates too
      {"OPTIONS " + target + " HTTP/1.1", wo::ServeRequest::preflight},
      {"options " + target, wo::ServeRequest::not_found},
      {"HEAD " + target, wo::ServeRequest::not_found},
      {"GET /f/" + std::string(64, 'A'), wo::ServeRequest::not_found},
      {"GET /f/" + std::string(63, 'a') + "b", wo::ServeRequest::not_found},
      {"GET /g/" + token, wo::ServeRequest::not_found},
      {"GET " + target + "/", wo::ServeRequest::not_found},
      {"GET", wo::ServeRequest::not_found},
      {target, wo::ServeRequest::not_found},
  };
  for (const auto& [line, expected] : cases) {
    EXPECT_EQ(wo::classify_serve_request(line, token), expected) << line;
  }
}

TEST(ServeToken, SixtyFourLowerCaseHexDigitsNewEachTime) {
  auto a = wo::generate_serve_token();
  auto b = wo::generate_serve_token();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, std::regex("[0-9a-f]{64}")));
  EXPECT_NE(*a, *b);
}

}  // namespace
