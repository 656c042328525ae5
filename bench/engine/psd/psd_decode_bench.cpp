// PSD reader speed: structure-only scan against full layer-pixel decode of the same file
// (fixtures and a large layered PSB built here; scan_vs_decode/ times both in one run and
// prints their ratio), and decode throughput per compression kind.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "engine/pixels/scan.h"
#include "engine/psd/psd.h"
#include "engine/psd/writer.h"

namespace {

using namespace wendelark::engine;

std::vector<uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), {});
}

// Photo-like content: smooth gradients with mild noise, opaque with a soft edge.
RgbaImage photo(uint32_t w, uint32_t h, uint32_t seed) {
  RgbaImage img(w, h);
  uint32_t s = seed * 2654435761u + 1;
  for (uint32_t y = 0; y < h; ++y) {
    uint8_t* r = img.row(y);
    for (uint32_t x = 0; x < w; ++x) {
      s = s * 1664525u + 1013904223u;
      int noise = int(s >> 29) - 4;
      r[4 * x] = uint8_t(std::clamp(int(x * 255 / w) + noise, 0, 255));
      r[4 * x + 1] = uint8_t(std::clamp(int(y * 255 / h) + noise, 0, 255));
      r[4 * x + 2] = uint8_t(std::clamp(128 + noise * 3, 0, 255));
      r[4 * x + 3] = x < 8 ? uint8_t(x * 32) : 255;
    }
  }
  return img;
}

const std::vector<uint8_t>& large_psb() {
  static const std::vector<uint8_t> bytes = [] {
    psd::WriterDocument d;
    d.width = 6000;
    d.height = 4000;
    d.large = true;
    for (int i = 0; i < 12; ++i) {
      psd::WriterLayer l;
      l.name = "Layer " + std::to_string(i);
      l.left = i * 200;
      l.top = i * 100;
      l.pixels = photo(3000, 2000, uint32_t(i + 1));
      if (i % 3 == 2) {
        l.blocks.push_back(psd::placed_layer_block(
            {"id", std::array<double, 8>{0, 0, 3000, 0, 3000, 2000, 0, 2000}, std::nullopt, 3000,
             2000, std::nullopt}));
      }
      d.children.push_back(std::move(l));
    }
    return psd::write_psd(d);
  }();
  return bytes;
}

size_t decoded_pixels(const psd::Document& doc) {
  size_t n = 0;
  auto walk = [&](auto& self, const std::vector<psd::Layer>& list) -> void {
    for (const auto& l : list) {
      if (l.image_data) n += l.image_data->pixels.size();
      if (l.mask) n += l.mask->image_data.size();
      self(self, l.children);
    }
  };
  walk(walk, doc.children);
  return n;
}

void scan(benchmark::State& state, const std::vector<uint8_t>* bytes) {
  for (auto _ : state) benchmark::DoNotOptimize(scan_psd(*bytes));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes->size()));
}

void decode(benchmark::State& state, const std::vector<uint8_t>* bytes) {
  size_t out = 0;
  for (auto _ : state) {
    auto doc = psd::parse_psd(*bytes, psd::ParseOptions::with_layer_pixels());
    if (!doc) {
      state.SkipWithError(doc.error().c_str());
      return;
    }
    out = decoded_pixels(*doc);
    benchmark::DoNotOptimize(doc);
  }
  state.counters["decodedMB"] = double(out) / 1e6;
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out));  // MB/s of decoded pixels
}

// The scan against the full decode of the same file, both timed in every iteration, so the
// ratio holds whatever else the machine does: decode_us / scan_us is the scan's lead. Scans
// run in a row of eight, as a library scan meets files, so the decode before them does not
// leave every one of them cold.
void scan_vs_decode(benchmark::State& state, const std::vector<uint8_t>* bytes) {
  using clock = std::chrono::steady_clock;
  constexpr int kScans = 8;
  clock::duration scanning{}, decoding{};
  for (auto _ : state) {
    const auto t0 = clock::now();
    for (int i = 0; i < kScans; ++i) benchmark::DoNotOptimize(scan_psd(*bytes));
    const auto t1 = clock::now();
    auto doc = psd::parse_psd(*bytes, psd::ParseOptions::with_layer_pixels());
    benchmark::DoNotOptimize(doc);
    const auto t2 = clock::now();
    scanning += t1 - t0;
    decoding += t2 - t1;
  }
  const double n = double(state.iterations());
  const double scan_us = std::chrono::duration<double, std::micro>(scanning).count() / n / kScans;
  const double decode_us = std::chrono::duration<double, std::micro>(decoding).count() / n;
  state.counters["scan_us"] = scan_us;
  state.counters["decode_us"] = decode_us;
  state.counters["ratio"] = scan_us > 0 ? decode_us / scan_us : 0;
}

// One 2048 x 2048 layer per compression kind and depth.
const std::vector<uint8_t>& compressed_doc(psd::Compression comp, uint16_t depth) {
  static std::map<std::pair<int, int>, std::vector<uint8_t>> cache;
  auto key = std::make_pair(int(comp), int(depth));
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  psd::WriterDocument d;
  d.width = d.height = 2048;
  d.depth = depth;
  d.compression = comp;
  psd::WriterLayer l;
  l.name = "Photo";
  l.pixels = photo(2048, 2048, 7);
  d.children = {l};
  return cache[key] = psd::write_psd(d);
}

void decode_kind(benchmark::State& state) {
  auto comp = psd::Compression(state.range(0));
  auto depth = uint16_t(state.range(1));
  if (depth == 8 && comp == psd::Compression::Zip) {
    // Photoshop writes plain ZIP for neither depth; kept for completeness.
  }
  const auto& bytes = compressed_doc(comp, depth);
  decode(state, &bytes);
  static const char* names[] = {"raw", "rle", "zip", "zip-prediction"};
  state.SetLabel(std::string(names[int(comp)]) + " " + std::to_string(depth) + "-bit, file " +
                 std::to_string(bytes.size() / 1000000) + " MB");
}
BENCHMARK(decode_kind)
    ->ArgsProduct({{0, 1, 2, 3}, {8, 16}})
    ->Unit(benchmark::kMillisecond)
    ->ArgNames({"comp", "depth"});

int register_fixture_benchmarks() {
  static std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
  auto dir = std::filesystem::path(WENDELARK_FIXTURES_DIR) / "psd";
  if (std::filesystem::exists(dir))
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      auto ext = e.path().extension();
      if (ext == ".psd" || ext == ".psb")
        files.emplace_back(e.path().filename().string(), read_file(e.path()));
    }
  std::sort(files.begin(), files.end());
  files.reserve(files.size());
  for (auto& [name, bytes] : files) {
    benchmark::RegisterBenchmark(("scan/" + name).c_str(), scan, &bytes)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("decode/" + name).c_str(), decode, &bytes)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("scan_vs_decode/" + name).c_str(), scan_vs_decode, &bytes)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RegisterBenchmark("scan/large-layered.psb", [](benchmark::State& s) {
    scan(s, &large_psb());
  })->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("decode/large-layered.psb", [](benchmark::State& s) {
    decode(s, &large_psb());
  })->Unit(benchmark::kMillisecond);
  return 0;
}
const int registered = register_fixture_benchmarks();

}  // namespace
