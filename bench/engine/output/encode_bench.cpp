// Encoding a 6000 x 4000 render: PNG at every zlib level (to choose the default), JPEG and
// WebP at the export quality. Output sizes are reported as counters.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <map>

#include "engine/output/encode.h"

namespace {

using wendelark::engine::RgbaImage;

uint32_t hash(uint32_t x, uint32_t y, uint32_t seed) {
  // The seed shifts the input, so the fold, weave and sensor noise patterns differ even at the
  // same coordinates.
  uint32_t h = x * 374761393u + y * 668265263u + seed * 2246822519u;
  h = (h ^ (h >> 13)) * 1274126177u;
  return h ^ (h >> 16);
}

// Smooth value noise in 0..1 at cell size `cell`.
double value_noise(double x, double y, double cell, uint32_t seed) {
  double fx = x / cell, fy = y / cell;
  // Truncation equals rounding down only for coordinates of zero or more, which is what the pixel
  // loops pass.
  uint32_t ix = uint32_t(fx), iy = uint32_t(fy);
  double tx = fx - ix, ty = fy - iy;
  // Smoothstep easing flattens the slope at cell borders so that the lattice does not show as
  // creases; 0.25 becomes 0.0625 * 2.5 = 0.15625.
  tx = tx * tx * (3 - 2 * tx);
  ty = ty * ty * (3 - 2 * ty);
  // The low 16 bits divided by 65535 give a lattice value in 0..1 with both ends reachable.
  auto v = [&](uint32_t a, uint32_t b) { return (hash(a, b, seed) & 0xFFFF) / 65535.0; };
  double top = v(ix, iy) + (v(ix + 1, iy) - v(ix, iy)) * tx;
  double bottom = v(ix, iy + 1) + (v(ix + 1, iy + 1) - v(ix, iy + 1)) * tx;
  return top + (bottom - top) * ty;
}

// A mockup-like render: a lit studio backdrop, a fabric-textured garment with soft folds, a
// flat-coloured printed design with hard edges on it, and sensor noise of +-`noise` levels
// (6: a noisy photograph, 3: a photographic mockup, 1: a cleaner studio render).
RgbaImage make_mockup_image(int noise_amplitude) {
  const uint32_t w = 6000, h = 4000;
  RgbaImage img(w, h);
  for (uint32_t y = 0; y < h; ++y) {
    uint8_t* row = img.row(y);
    for (uint32_t x = 0; x < w; ++x) {
      const double dx = (x - 3000.0) / 3000.0, dy = (y - 2000.0) / 2000.0;
      double r, g, b;
      // Below 1 is inside an ellipse with half-axes 0.6 and about 0.84 in normalised units,
      // roughly 1800 pixels across and 1673 down from the centre.
      const double body = dx * dx / 0.36 + dy * dy / 0.7;
      if (body < 1) {
        const double fold =
            0.75 + 0.25 * value_noise(x, y, 420, 1) + 0.05 * value_noise(x, y, 60, 2);
        // Weave ranges from 0 to 0.04, so it adds at most about 10 levels to a channel.
        const double weave = ((x + y) % 3 == 0 ? 0.02 : 0) + 0.02 * value_noise(x, y, 3, 3);
        r = 40 * fold + 255 * weave;
        g = 70 * fold + 255 * weave;
        b = 140 * fold + 255 * weave;
        // In pixels, the print spans just under 660 to either side of x = 3000 and lies between
        // rows 1100 and 2100.
        const bool in_design = std::abs(dx) < 0.22 && dy > -0.45 && dy < 0.05;
        if (in_design) {
          // The stripes run diagonally because y counts double: each is 140 pixels wide along a
          // row but 70 high along a column.
          const int stripe = int((x + 2 * y) / 140) % 3;
          const double shade = fold * 1.1;
          r = (stripe == 0 ? 240 : stripe == 1 ? 250 : 30) * shade;
          g = (stripe == 0 ? 200 : stripe == 1 ? 250 : 30) * shade;
          b = (stripe == 0 ? 40 : stripe == 1 ? 245 : 35) * shade;
        }
      } else {
        // Light falls off with the squared distance from the centre, reaching half strength in the
        // corners, where dx and dy are both close to 1 in size.
        const double light = 1 - 0.25 * (dx * dx + dy * dy);
        r = 232 * light;
        g = 228 * light;
        b = 220 * light;
      }
      // For amplitude 3 the remainder is 0..6 and the result -3..3. Converting to double before
      // subtracting matters, since an unsigned subtraction would wrap below zero.
      const double noise =
          double(hash(x, y, 9) % uint32_t(2 * noise_amplitude + 1)) - noise_amplitude;
      // The clamp is needed here: a print channel of 250 at shade 1.155 reaches about 289, which
      // does not fit a byte.
      row[4 * x] = uint8_t(std::clamp(r + noise, 0.0, 255.0));
      row[4 * x + 1] = uint8_t(std::clamp(g + noise, 0.0, 255.0));
      row[4 * x + 2] = uint8_t(std::clamp(b + noise, 0.0, 255.0));
      row[4 * x + 3] = 255;
    }
  }
  return img;
}

// Images are made on first request and kept per amplitude. Map references survive later
// insertions, so a returned image stays valid while others are added.
const RgbaImage& mockup_image(int noise_amplitude = 3) {
  static std::map<int, RgbaImage> images;
  auto it = images.find(noise_amplitude);
  if (it == images.end())
    it = images.emplace(noise_amplitude, make_mockup_image(noise_amplitude)).first;
  return it->second;
}
void report(benchmark::State& state, size_t bytes) {
  state.counters["bytes"] = double(bytes);
  // The constant is 24 megapixels per iteration; the flag multiplies it by the iteration count and
  // divides by time, so 2 s per encode reads as 12 MPix/s.
  state.counters["MPix/s"] =
      benchmark::Counter(6000.0 * 4000 / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_EncodePng(benchmark::State& state) {
  // Fetched before the loop, so generating the image is not timed, and all nine levels at one
  // noise amplitude encode identical pixels.
  const RgbaImage& img = mockup_image(int(state.range(1)));
  size_t size = 0;
  for (auto _ : state) {
    auto bytes = wendelark::engine::encode_png(img, int(state.range(0)));
    size = bytes->size();
    benchmark::DoNotOptimize(bytes);
  }
  report(state, size);
}
// Arguments: zlib level, noise amplitude.
BENCHMARK(BM_EncodePng)
    ->ArgsProduct({benchmark::CreateDenseRange(1, 9, 1), {6, 3, 1}})
    ->ArgNames({"level", "noise"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_EncodeJpeg(benchmark::State& state) {
  // The default amplitude of 3 selects the same cached image as the PNG runs at noise 3, so their
  // sizes can be compared.
  const RgbaImage& img = mockup_image();
  size_t size = 0;
  for (auto _ : state) {
    auto bytes = wendelark::engine::encode_jpeg(img, wendelark::engine::kDefaultImageQuality);
    size = bytes->size();
    benchmark::DoNotOptimize(bytes);
  }
  report(state, size);
}
BENCHMARK(BM_EncodeJpeg)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_EncodeWebp(benchmark::State& state) {
  const RgbaImage& img = mockup_image();
  size_t size = 0;
  for (auto _ : state) {
    auto bytes = wendelark::engine::encode_webp(img, wendelark::engine::kDefaultImageQuality);
    size = bytes->size();
    benchmark::DoNotOptimize(bytes);
  }
  report(state, size);
}
BENCHMARK(BM_EncodeWebp)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
