// The engine channel's SCAN_PSD of a ~210 MB layered PSD: the request's buffer given as a file
// reference (the channel reads the file) against the same bytes carried inside the frame, with
// the scan called directly as the baseline (structure only: it seeks past the pixel data, so
// nearly all of a request's time is moving the bytes). The page-to-backend copy of an in-frame
// buffer through WebKit is not part of this process; notes/webkitgtk.md measures it (~96 MB/s).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>

#include "engine/channel/engine_channel.h"
#include "engine/pixels/scan.h"

namespace {

using nlohmann::json;
using wendelark::engine::channel::encode_frame;
using wendelark::engine::channel::EngineChannel;

void put_u16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void put_u32(std::vector<uint8_t>& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}

// 4000 x 3500, three full-canvas RGBA layers and the composite, all raw 8-bit.
std::vector<uint8_t> big_psd() {
  const uint32_t w = 4000, h = 3500, layers = 3;
  const size_t plane = size_t(w) * h;
  std::vector<uint8_t> psd = {'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0};
  put_u16(psd, 3);
  put_u32(psd, h);
  put_u32(psd, w);
  put_u16(psd, 8);
  put_u16(psd, 3);
  put_u32(psd, 0);  // colour mode data
  put_u32(psd, 0);  // image resources

  std::vector<uint8_t> records;
  put_u16(records, uint16_t(layers));
  for (uint32_t i = 0; i < layers; ++i) {
    put_u32(records, 0);
    put_u32(records, 0);
    put_u32(records, h);
    put_u32(records, w);
    put_u16(records, 4);
    for (int16_t id : {-1, 0, 1, 2}) {
      put_u16(records, uint16_t(id));
      put_u32(records, uint32_t(2 + plane));
    }
    records.insert(records.end(), {'8', 'B', 'I', 'M', 'n', 'o', 'r', 'm', 255, 0, 0, 0});
    const std::string name = "Layer " + std::to_string(i + 1);  // 7 chars: 8 with its length
    put_u32(records, 4 + 4 + 8);
    put_u32(records, 0);  // no mask
    put_u32(records, 0);  // no blending ranges
    records.push_back(uint8_t(name.size()));
    records.insert(records.end(), name.begin(), name.end());
  }
  const size_t pixel_bytes = size_t(layers) * 4 * (2 + plane);
  const size_t layer_info = records.size() + pixel_bytes;
  put_u32(psd, uint32_t(4 + layer_info + 4));
  put_u32(psd, uint32_t(layer_info));
  psd.insert(psd.end(), records.begin(), records.end());
  psd.reserve(psd.size() + pixel_bytes + 4 + 2 + 3 * plane);
  for (uint32_t i = 0; i < layers; ++i) {
    for (int c = 0; c < 4; ++c) {
      put_u16(psd, 0);
      const size_t at = psd.size();
      psd.resize(at + plane);
      for (size_t p = 0; p < plane; ++p) psd[at + p] = uint8_t((p * (c + 3) + i * 17) >> 4);
    }
  }
  put_u32(psd, 0);  // global layer mask info
  put_u16(psd, 0);  // raw composite
  psd.resize(psd.size() + 3 * plane, 0x80);
  return psd;
}

struct BigPsd {
  std::vector<uint8_t> bytes;
  std::filesystem::path path;
  json reference;

  BigPsd() : bytes(big_psd()) {
    path = std::filesystem::temp_directory_path() /
           ("wendelark-channel-bench-" + std::to_string(::getpid()) + ".psd");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    struct stat st {};
    ::stat(path.c_str(), &st);
    reference = {{"$file",
                  {{"path", path.string()},
                   {"size", st.st_size},
                   {"modifiedMs", double(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1e6}}}};
  }
  ~BigPsd() { std::filesystem::remove(path); }
};

BigPsd& big() {
  static BigPsd psd;
  return psd;
}

EngineChannel& channel() {
  static EngineChannel c;
  return c;
}

json scan_request(json buffer) {
  return {{"type", "SCAN_PSD"},
          {"requestId", "scan:1"},
          {"path", "/mockups/big.psd"},
          {"name", "big"},
          {"buffer", std::move(buffer)}};
}

// Submits and waits for the final reply; fails the benchmark on ERROR.
void run(benchmark::State& state, std::vector<uint8_t> frame) {
  std::promise<std::vector<uint8_t>> done;
  auto future = done.get_future();
  channel().submit(std::move(frame), [&](std::vector<uint8_t> reply, bool final) {
    if (final) done.set_value(std::move(reply));
  });
  auto reply = wendelark::engine::channel::decode_frame(future.get());
  if (!reply || reply->message["type"] != "SCAN_PSD_RESULT")
    state.SkipWithError(reply ? reply->message.dump().c_str() : "bad reply");
}

void report(benchmark::State& state) {
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(big().bytes.size()));
  state.counters["MB"] = double(big().bytes.size()) / 1e6;
}

void BM_ScanDirect(benchmark::State& state) {
  const auto& bytes = big().bytes;  // generated before timing
  for (auto _ : state) {
    auto result = wendelark::engine::scan_psd(bytes, "/mockups/big.psd", "big");
    benchmark::DoNotOptimize(result);
  }
  report(state);
}
BENCHMARK(BM_ScanDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScanFileReference(benchmark::State& state) {
  const json request = scan_request(big().reference);
  for (auto _ : state) run(state, encode_frame(request));
  report(state);
}
BENCHMARK(BM_ScanFileReference)->Unit(benchmark::kMillisecond)->UseRealTime();

// The frame as the transport hands it over (already in backend memory): decoding takes the
// bytes without copying them.
void BM_ScanBytesInFrame(benchmark::State& state) {
  const std::vector<uint8_t> prepared =
      encode_frame(scan_request(json::binary(std::vector<uint8_t>(big().bytes))));
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<uint8_t> frame = prepared;
    state.ResumeTiming();
    run(state, std::move(frame));
  }
  report(state);
}
BENCHMARK(BM_ScanBytesInFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

// Encoding a frame that carries the bytes inline: two copies (into the JSON value, into the
// frame), the cost a sender pays before anything crosses.
void BM_FrameCopy(benchmark::State& state) {
  const auto& bytes = big().bytes;
  for (auto _ : state) {
    auto frame = encode_frame(scan_request(json::binary(std::vector<uint8_t>(bytes))));
    benchmark::DoNotOptimize(frame);
  }
  report(state);
}
BENCHMARK(BM_FrameCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
