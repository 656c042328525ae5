#include "engine/resample.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace wendelark::engine {
namespace {

struct Tap {
  uint32_t first = 0;
  std::vector<double> weights;  // sum 1
};

// For each destination index, the source indices its span [i, i + 1) x scale covers.
std::vector<Tap> area_taps(uint32_t source, uint32_t dest) {
  std::vector<Tap> taps(dest);
  const double scale = double(source) / dest;
  for (uint32_t i = 0; i < dest; ++i) {
    const double lo = i * scale, hi = (i + 1) * scale;
    uint32_t first = uint32_t(std::floor(lo));
    uint32_t last = std::min(source, uint32_t(std::ceil(hi)));
    Tap& tap = taps[i];
    tap.first = first;
    double total = 0;
    for (uint32_t s = first; s < last; ++s) {
      double w = std::min(hi, double(s + 1)) - std::max(lo, double(s));
      tap.weights.push_back(w);
      total += w;
    }
    for (double& w : tap.weights) w /= total;
  }
  return taps;
}

double round_half_up(double x) {
  double f = std::floor(x);
  return f + ((x - f) >= 0.5 ? 1.0 : 0.0);
}

uint8_t to_byte(double v) { return uint8_t(std::clamp(round_half_up(v), 0.0, 255.0)); }

}  // namespace

RgbaImage resize_rgba(const RgbaImage& src, uint32_t width, uint32_t height) {
  if (src.empty() || width == 0 || height == 0) return RgbaImage(width, height);
  const auto xtaps = area_taps(src.width, width);
  const auto ytaps = area_taps(src.height, height);

  // Horizontal pass of one source row into premultiplied doubles (colour x alpha / 255,
  // alpha). Rows are made as the vertical taps need them, so memory stays a few rows; a row
  // on the border of two destination rows is kept for the second.
  std::vector<double> line(size_t(width) * 4);
  int64_t line_y = -1;
  auto horizontal = [&](uint32_t y) -> const std::vector<double>& {
    if (line_y == int64_t(y)) return line;
    const uint8_t* row = src.row(y);
    for (uint32_t x = 0; x < width; ++x) {
      const Tap& tap = xtaps[x];
      double r = 0, g = 0, b = 0, a = 0;
      for (size_t k = 0; k < tap.weights.size(); ++k) {
        const uint8_t* p = row + size_t(tap.first + k) * 4;
        const double w = tap.weights[k];
        const double pa = p[3] / 255.0;
        r += w * p[0] * pa;
        g += w * p[1] * pa;
        b += w * p[2] * pa;
        a += w * p[3];
      }
      line[4 * x] = r;
      line[4 * x + 1] = g;
      line[4 * x + 2] = b;
      line[4 * x + 3] = a;
    }
    line_y = y;
    return line;
  };

  RgbaImage dst(width, height);
  std::vector<double> acc(size_t(width) * 4);
  for (uint32_t y = 0; y < height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0);
    const Tap& tap = ytaps[y];
    for (size_t k = 0; k < tap.weights.size(); ++k) {
      const std::vector<double>& row = horizontal(tap.first + uint32_t(k));
      const double w = tap.weights[k];
      for (size_t i = 0; i < acc.size(); ++i) acc[i] += w * row[i];
    }
    uint8_t* out = dst.row(y);
    for (uint32_t x = 0; x < width; ++x) {
      const double a = acc[4 * x + 3];
      const uint8_t alpha = to_byte(a);
      out[4 * x + 3] = alpha;
      if (alpha == 0) {
        out[4 * x] = out[4 * x + 1] = out[4 * x + 2] = 0;
        continue;
      }
      const double unpremultiply = 255.0 / a;
      for (int c = 0; c < 3; ++c) out[4 * x + c] = to_byte(acc[4 * x + c] * unpremultiply);
    }
  }
  return dst;
}

void thumbnail_size(uint32_t width, uint32_t height, double max_size, uint32_t& out_width,
                    uint32_t& out_height) {
  const double longest = std::max(width, height);
  double scale = longest > 0 ? std::min(1.0, max_size / longest) : 1.0;
  if (!(scale >= 0)) scale = 1.0;  // NaN
  out_width = uint32_t(std::max(1.0, round_half_up(width * scale)));
  out_height = uint32_t(std::max(1.0, round_half_up(height * scale)));
}

}  // namespace wendelark::engine
