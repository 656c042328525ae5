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

namespace wendelark::engine {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kLanczosLobes = 3;

double lanczos3(double t) {
  t = std::fabs(t);
  if (t < 1e-12) return 1;
  if (t >= kLanczosLobes) return 0;
  const double pt = kPi * t;
  return kLanczosLobes * std::sin(pt) * std::sin(pt / kLanczosLobes) / (pt * pt);
}

struct FilterTaps {
  uint32_t first = 0;            // first source index
  std::vector<double> weights;   // over source indices first, first + 1, ...
};

// Taps of every destination index along one axis; an index the rectangle does not reach has
// no weights. Each index's weights sum to its coverage by [start, start + length).
std::vector<FilterTaps> filter_taps(uint32_t source, uint32_t dest, double start, double length) {
  std::vector<FilterTaps> taps(dest);
  const double scale = source / length;  // source pixels per destination pixel
  const double widen = std::max(1.0, scale);
  const double support = kLanczosLobes * widen;
  for (uint32_t i = 0; i < dest; ++i) {
    const double coverage =
        std::min(double(i) + 1, start + length) - std::max(double(i), start);
    if (coverage <= 0) continue;
    // Centre of the covered part of the destination pixel, in source coordinates.
    const double lo = std::max(double(i), start), hi = std::min(double(i) + 1, start + length);
    const double centre = ((lo + hi) / 2 - start) * scale;
    const int64_t k0 = int64_t(std::floor(centre - support));
    const int64_t k1 = int64_t(std::ceil(centre + support));
    const int64_t first = std::clamp<int64_t>(k0, 0, int64_t(source) - 1);
    const int64_t last = std::clamp<int64_t>(k1, 0, int64_t(source) - 1);
    std::vector<double> w(size_t(last - first + 1), 0.0);
    int64_t lo_index = last + 1, hi_index = first - 1;
    double total = 0;
    for (int64_t k = k0; k <= k1; ++k) {
      const double weight = lanczos3((double(k) + 0.5 - centre) / widen);
      if (weight == 0) continue;
      const int64_t s = std::clamp<int64_t>(k, first, last);
      w[size_t(s - first)] += weight;
      lo_index = std::min(lo_index, s);
      hi_index = std::max(hi_index, s);
      total += weight;
    }
    if (hi_index < lo_index || total == 0) continue;
    FilterTaps& tap = taps[i];
    tap.first = uint32_t(lo_index);
    for (int64_t s = lo_index; s <= hi_index; ++s)
      tap.weights.push_back(w[size_t(s - first)] / total * coverage);
  }
  return taps;
}

}  // namespace

RgbaImage draw_scaled(const RgbaImage& src, uint32_t width, uint32_t height, double x, double y,
                      double draw_width, double draw_height) {
  RgbaImage dst(width, height);
  if (src.empty() || dst.empty() || !std::isfinite(x) || !std::isfinite(y) ||
      !std::isfinite(draw_width) || !std::isfinite(draw_height) || !(draw_width > 0) ||
      !(draw_height > 0))
    return dst;
  const auto xtaps = filter_taps(src.width, width, x, draw_width);
  const auto ytaps = filter_taps(src.height, height, y, draw_height);

  // Columns the rectangle reaches; the others stay transparent.
  uint32_t x0 = width, x1 = 0;
  for (uint32_t i = 0; i < width; ++i)
    if (!xtaps[i].weights.empty()) x0 = std::min(x0, i), x1 = i + 1;
  if (x0 >= x1) return dst;

  // Vertical pass first (it shrinks the row count before the wider horizontal pass), over
  // premultiplied source rows kept in a small cache: the taps of successive destination rows
  // move forward through the source.
  const size_t row_doubles = size_t(src.width) * 4;
  std::vector<std::vector<double>> cache;
  std::vector<int64_t> cache_row;
  auto premultiplied = [&](uint32_t sy) -> const std::vector<double>& {
    const size_t slot = sy % cache.size();
    if (cache_row[slot] != int64_t(sy)) {
      std::vector<double>& row = cache[slot];
      const uint8_t* p = src.row(sy);
      for (uint32_t sx = 0; sx < src.width; ++sx, p += 4) {
        const double a = p[3];
        row[4 * sx] = p[0] * a / 255.0;
        row[4 * sx + 1] = p[1] * a / 255.0;
        row[4 * sx + 2] = p[2] * a / 255.0;
        row[4 * sx + 3] = a;
      }
      cache_row[slot] = sy;
    }
    return cache[slot];
  };
  size_t most = 1;
  for (const auto& t : ytaps) most = std::max(most, t.weights.size());
  cache.assign(most + 1, std::vector<double>(row_doubles));
  cache_row.assign(most + 1, -1);

  std::vector<double> column(row_doubles);
  for (uint32_t dy = 0; dy < height; ++dy) {
    const FilterTaps& yt = ytaps[dy];
    if (yt.weights.empty()) continue;
    std::fill(column.begin(), column.end(), 0.0);
    for (size_t k = 0; k < yt.weights.size(); ++k) {
      const std::vector<double>& row = premultiplied(yt.first + uint32_t(k));
      const double w = yt.weights[k];
      for (size_t i = 0; i < row_doubles; ++i) column[i] += w * row[i];
    }
    uint8_t* out = dst.row(dy);
    for (uint32_t dx = x0; dx < x1; ++dx) {
      const FilterTaps& xt = xtaps[dx];
      if (xt.weights.empty()) continue;
      double r = 0, g = 0, b = 0, a = 0;
      const double* c = column.data() + size_t(xt.first) * 4;
      for (size_t k = 0; k < xt.weights.size(); ++k, c += 4) {
        const double w = xt.weights[k];
        r += w * c[0];
        g += w * c[1];
        b += w * c[2];
        a += w * c[3];
      }
      const uint8_t alpha = to_byte(a);
      uint8_t* o = out + size_t(dx) * 4;
      o[3] = alpha;
      if (alpha == 0) continue;
      // The filter's negative lobes may leave colour above alpha; clamping keeps it a colour.
      const double unpremultiply = 255.0 / a;
      o[0] = to_byte(r * unpremultiply);
      o[1] = to_byte(g * unpremultiply);
      o[2] = to_byte(b * unpremultiply);
    }
  }
  return dst;
}

}  // namespace wendelark::engine
