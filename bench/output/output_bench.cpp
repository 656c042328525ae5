// Rendered-file writes of a 40 MB image through the command table: the raw frame (what the
// page sends) against the same bytes as a JSON array (parse, argument read, write). And the
// one-shot server handing a 500 MB PSD to a client on loopback, against a bare loopback copy.
// clang-format off
#include <utility>  // before Boost: 1.74's headers use std::exchange without including it
// clang-format on
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <thread>

#include "app/app_handle.h"
#include "app/dispatcher.h"
#include "app/pending_automation.h"
#include "output/file_server.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using wendelark::app::Bytes;
using wendelark::app::CallBody;

// The least handle that dispatch accepts: events vanish and posted work is refused, never run.
// That is enough here because both write commands ignore their handle; a command that needs the
// event loop cannot be measured with it.
struct FakeApp : wendelark::app::AppHandle {
  wendelark::app::PendingAutomation pending;
  void emit(std::string_view, const nlohmann::json&) override {}
  bool emit_to(std::string_view, std::string_view, const nlohmann::json&) override { return true; }
  bool post_to_event_loop(std::function<void()>) override { return false; }
  wendelark::app::PendingAutomation& pending_automation() override { return pending; }
};

fs::path bench_dir() {
  // The static makes one directory per process, on the first call, and the benchmarks here share
  // it. mkdtemp overwrites the six X characters in place, so it needs the string's own writable
  // buffer.
  static const fs::path dir = [] {
    std::string templ = (fs::temp_directory_path() / "wendelark-bench-XXXXXX").string();
    return fs::path(::mkdtemp(templ.data()));
  }();
  return dir;
}

// A linear congruential generator with a fixed seed, so each run works on the same bytes. It takes
// the top byte of the 32-bit state because the low bits of such a generator repeat after short
// periods; the multiplication wraps modulo 2^32, which unsigned arithmetic allows.
Bytes image_bytes(size_t n) {
  Bytes b(n);
  uint32_t x = 12345;
  for (auto& v : b) v = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  return b;
}

constexpr size_t kImage = 40u << 20;

// Dispatches one call and removes the written file untimed.
void run_write(benchmark::State& state, std::string_view name,
               const std::function<CallBody()>& body) {
  FakeApp app;
  for (auto _ : state) {
    std::string written;
    // The code below reads the path as soon as dispatch returns, so it counts on the reply having
    // come by then. The last argument helps by running each task it is handed at once, on this
    // thread.
    wendelark::app::dispatch(
        name, body(), app,
        [&](wendelark::app::CommandResult r) {
          if (!r) {
            state.SkipWithError(r.error().c_str());
            return;
          }
          written = std::get<nlohmann::json>(r->value).get<std::string>();
        },
        [](std::function<void()> t) { t(); });
    state.PauseTiming();
    // With the file gone, the next iteration creates it afresh instead of replacing it. The path
    // stays empty when the reply was an error, and then there is nothing to remove.
    if (!written.empty()) fs::remove(written);
    state.ResumeTiming();
  }
  // Counts image bytes, not body bytes, so the raw and JSON rates compare directly although the
  // JSON text is several times longer.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImage));
}

void BM_WriteRenderedFileRaw40MB(benchmark::State& state) {
  const Bytes image = image_bytes(kImage);
  const std::string header = R"({"outputRoot":")" + (bench_dir() / "out").string() +
                             R"(","relativePath":"raw/front.png"})";
  // The frame opens with the header's length in four bytes, lowest first: a header of 300 bytes
  // gives 44, 1, 0, 0. The upper two bytes are fixed at zero, so the header must stay below 65,536
  // bytes.
  std::string prefix = {static_cast<char>(header.size()), static_cast<char>(header.size() >> 8),
                        '\0', '\0'};
  prefix += header;
  Bytes frame(prefix.begin(), prefix.end());
  frame.resize(prefix.size() + image.size());
  std::copy(image.begin(), image.end(), frame.begin() + static_cast<ptrdiff_t>(prefix.size()));
  // The body arrives as one copy of the request bytes, as from the transport.
  run_write(state, "write_rendered_file_raw", [&] {
    CallBody b;
    // A copy, not a move, since the next iteration needs the same frame again.
    b.value = frame;
    return b;
  });
}
BENCHMARK(BM_WriteRenderedFileRaw40MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriteRenderedFileJson40MB(benchmark::State& state) {
  const Bytes image = image_bytes(kImage);
  std::string text = R"({"outputRoot":")" + (bench_dir() / "out").string() +
                     R"(","relativePath":"json/front.png","bytes":[)";
  // A byte takes at most three digits and a comma, so four characters each plus a little for the
  // closing brackets is enough, and the text never regrows while it is built.
  text.reserve(text.size() + image.size() * 4 + 4);
  for (size_t i = 0; i < image.size(); ++i) {
    if (i) text += ',';
    text += std::to_string(image[i]);
  }
  text += "]}";
  run_write(state, "write_rendered_file", [&] {
    // Parsing sits inside the body callback, which run_write calls within the timed loop, so its
    // cost counts; building the text above does not.
    auto body = wendelark::app::parse_call_body("write_rendered_file", text);
    return std::move(*body);
  });
  state.counters["json_MB"] = static_cast<double>(text.size()) / (1 << 20);
}
BENCHMARK(BM_WriteRenderedFileJson40MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- Serving ---

constexpr size_t kPsd = 500u << 20;

// Written once, by the first caller, as 500 copies of one 1 MiB chunk. The stream closes when the
// lambda returns, so the data is flushed before a caller gets the path. The content is no real
// PSD, as only its size matters here.
const fs::path& big_psd() {
  static const fs::path path = [] {
    const fs::path p = bench_dir() / "big.psd";
    std::ofstream out(p, std::ios::binary);
    const Bytes chunk = image_bytes(1u << 20);
    for (size_t i = 0; i < kPsd / chunk.size(); ++i) {
      out.write(reinterpret_cast<const char*>(chunk.data()),
                static_cast<std::streamsize>(chunk.size()));
    }
    return p;
  }();
  return path;
}

struct Pool {
  asio::io_context io;
  // Keeps io.run() from returning while no work is queued. Without it both threads could end
  // before the first server is started. It is built from io, so io has to be declared first.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;
  Pool() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Pool() {
    // Releasing the guard and stopping the context lets both run() calls return. The joins must
    // follow, since destroying a thread that is still joinable ends the process.
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
};

// Reads to the end of the stream into a reused buffer; answers the byte count.
size_t drain(tcp::socket& s, std::vector<char>& buffer) {
  size_t total = 0;
  boost::system::error_code ec;
  for (;;) {
    const size_t n = s.read_some(asio::buffer(buffer), ec);
    // Bytes are added before the error is looked at, and every error ends the loop, the normal end
    // of the stream included. Callers therefore judge the result by the total.
    total += n;
    if (ec) return total;
  }
}

void BM_ServeFileOnce500MB(benchmark::State& state) {
  // Fetched ahead of the loop so that creating the 500 MB file on first use is not timed.
  const fs::path& psd = big_psd();
  Pool pool;
  asio::io_context client_io;
  std::vector<char> buffer(1u << 20);
  // Group 1 takes the port and group 2 the path, which is /f/ and 64 lowercase hex digits; the
  // connection and the request line below are built from these two.
  const std::regex form(R"(http://127\.0\.0\.1:(\d+)(/f/[0-9a-f]{64}))");
  for (auto _ : state) {
    // The callback holds its own share of the promise, so the promise outlives this iteration if
    // the call comes from a pool thread after the loop has been left.
    auto stopped = std::make_shared<std::promise<void>>();
    auto done = stopped->get_future();
    wendelark::output::ServeOptions options;
    options.on_stopped = [stopped] { stopped->set_value(); };
    auto served = wendelark::output::serve_file_once(pool.io, psd.string(), options);
    if (!served) {
      state.SkipWithError(served.error().c_str());
      break;
    }
    std::smatch m;
    std::regex_match(served->url, m, form);
    tcp::socket s(client_io);
    s.connect(
        tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<uint16_t>(std::stoi(m[1]))));
    const std::string request = "GET " + m[2].str() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    asio::write(s, asio::buffer(request));
    const size_t received = drain(s, buffer);
    // The total includes the response headers, so a full answer is longer than the file and only a
    // smaller count proves that bytes are missing.
    if (received < kPsd) state.SkipWithError("short answer");
    // Waits until the server reports that it has stopped, so its shutdown is part of the measured
    // time and servers of two iterations do not overlap.
    done.wait();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPsd));
}
// Wall-clock time, because the sending happens on the pool's threads and the CPU time of this
// thread would leave it out.
BENCHMARK(BM_ServeFileOnce500MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: the same 500 MB already in memory, written over a loopback connection.
void BM_LoopbackCopy500MB(benchmark::State& state) {
  const Bytes data = image_bytes(kPsd);
  asio::io_context io;
  // Port 0 lets the system pick a free port, which local_endpoint then reports to the client.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::vector<char> buffer(1u << 20);
  for (auto _ : state) {
    tcp::socket client(io);
    // Connecting before accepting works on one thread because the listening socket queues the
    // finished connection until accept takes it.
    client.connect(acceptor.local_endpoint());
    tcp::socket server = acceptor.accept();
    // Sending needs its own thread: the socket buffers hold far less than 500 MB, so a write on
    // this thread would block before drain had begun to read.
    std::thread writer([&] {
      asio::write(server, asio::buffer(data));
      // Marks the end of the stream that drain waits for. Without it drain would block forever, as
      // the server socket stays open until after the join.
      server.shutdown(tcp::socket::shutdown_send);
    });
    benchmark::DoNotOptimize(drain(client, buffer));
    writer.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPsd));
}
BENCHMARK(BM_LoopbackCopy500MB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
