// Recompressing a 2000 x 2000 render as the write stage does: JPEG at "high" and PNG at
// "very-high" (decode, encode, DPI, profile). The baselines, measured in the same run, are
// the renderer's own encodes of the same pixels (JPEG at 0.92, PNG at the export zlib level).
// Sizes are reported as counters.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>

#include "engine/output/compress.h"
#include "engine/output/encode.h"
#include "engine/runtime/metadata.h"

namespace {

using wendelark::engine::RgbaImage;

uint32_t hash(uint32_t x, uint32_t y) {
  uint32_t h = x * 374761393u + y * 668265263u;
  h = (h ^ (h >> 13)) * 1274126177u;
  return h ^ (h >> 16);
}

// A mockup-like render: a lit backdrop, a garment with soft folds and a flat-coloured print
// with hard edges, plus sensor noise of +-3 levels.
const RgbaImage& render_2000() {
  static const RgbaImage image = [] {
    const uint32_t w = 2000, h = 2000;
    RgbaImage img(w, h);
    for (uint32_t y = 0; y < h; ++y) {
      uint8_t* row = img.row(y);
      for (uint32_t x = 0; x < w; ++x) {
        const double dx = (x - 1000.0) / 1000.0, dy = (y - 1000.0) / 1000.0;
        double r = 215 - 40 * dy, g = 212 - 40 * dy, b = 205 - 35 * dy;
        if (dx * dx / 0.36 + dy * dy / 0.7 < 1) {
          const double fold = 0.8 + 0.2 * std::sin(x / 90.0 + std::sin(y / 140.0) * 2);
          r = 40 * fold;
          g = 70 * fold;
          b = 140 * fold;
          if (std::abs(dx) < 0.22 && dy > -0.45 && dy < 0.05) {
            const int stripe = int((x + 2 * y) / 50) % 3;
            r = (stripe == 0 ? 240 : stripe == 1 ? 250 : 30) * fold;
            g = (stripe == 0 ? 200 : stripe == 1 ? 250 : 30) * fold;
            b = (stripe == 0 ? 40 : stripe == 1 ? 245 : 35) * fold;
          }
        }
        const int noise = int(hash(x, y) % 7) - 3;
        uint8_t* p = row + 4 * x;
        p[0] = uint8_t(std::clamp(r + noise, 0.0, 255.0));
        p[1] = uint8_t(std::clamp(g + noise, 0.0, 255.0));
        p[2] = uint8_t(std::clamp(b + noise, 0.0, 255.0));
        p[3] = 255;
      }
    }
    return img;
  }();
  return image;
}

std::vector<uint8_t> profile() {
  std::vector<uint8_t> p(3144);
  for (size_t i = 0; i < p.size(); ++i) p[i] = uint8_t(i * 31 + 7);
  return p;
}

// The renderer's output for the extension: encoded, DPI, profile.
const std::vector<uint8_t>& rendered(std::string_view ext) {
  static const std::vector<uint8_t> jpeg = [] {
    auto bytes = wendelark::engine::encode_jpeg(render_2000(), 0.92);
    return wendelark::engine::write_icc_profile(wendelark::engine::write_dpi(*bytes, "jpg", 300),
                                                "jpg", profile());
  }();
  static const std::vector<uint8_t> png = [] {
    auto bytes = wendelark::engine::encode_png(render_2000());
    return wendelark::engine::write_icc_profile(wendelark::engine::write_dpi(*bytes, "png", 300),
                                                "png", profile());
  }();
  return ext == "png" ? png : jpeg;
}

void run_compress(benchmark::State& state, std::string_view ext, std::string_view level) {
  const auto& input = rendered(ext);
  size_t out = 0;
  for (auto _ : state) {
    auto r = wendelark::engine::compress_export_image(
        {input, std::string(ext), 300, std::string(level)});
    if (!r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    out = r->byte_length;
    benchmark::DoNotOptimize(r->bytes.data());
  }
  state.counters["in_bytes"] = double(input.size());
  state.counters["out_bytes"] = double(out);
}

void BM_CompressJpegHigh(benchmark::State& state) { run_compress(state, "jpg", "high"); }
void BM_CompressPngVeryHigh(benchmark::State& state) { run_compress(state, "png", "very-high"); }

void BM_BaselineEncodeJpeg(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(wendelark::engine::encode_jpeg(render_2000(), 0.92));
}
void BM_BaselineEncodePng(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(wendelark::engine::encode_png(render_2000()));
}

BENCHMARK(BM_BaselineEncodeJpeg)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_CompressJpegHigh)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_BaselineEncodePng)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_CompressPngVeryHigh)->Unit(benchmark::kMillisecond)->MinTime(1);

}  // namespace
