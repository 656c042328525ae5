#include "engine/pixels/resample.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "engine/runtime/parallel_rows.h"
#include "engine/runtime/target_clones.h"

#if WENDELARK_TARGET_CLONES
#include <immintrin.h>
#endif

namespace wendelark::engine {
namespace {

// Each destination pixel's share of a source pixel along one axis, in 1/4096ths of the
// destination pixel's span (at least 1 where it covers any of it): the exact coverage to
// within a 4096th of the span, and whole numbers, so the sums below are exact in integers and
// the same on every machine, the page module included. 4096 x 65025 (colour x alpha) summed
// over any number of taps stays below 2^31.
constexpr uint32_t kAreaUnit = 4096;

struct Tap {
  uint32_t first = 0;
  std::vector<int32_t> weights;
  int64_t total = 0;
  // At least three weights, all but the first and last equal.
  bool uniform_inside = false;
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
    for (uint32_t s = first; s < last; ++s) {
      const double covered = std::min(hi, double(s + 1)) - std::max(lo, double(s));
      const auto w = int32_t(std::max(1.0, std::floor(covered / scale * kAreaUnit + 0.5)));
      tap.weights.push_back(w);
      tap.total += w;
    }
    const auto& w = tap.weights;
    tap.uniform_inside = w.size() >= 3 && std::all_of(w.begin() + 1, w.end() - 1,
                                                      [&](int32_t v) { return v == w[1]; });
  }
  return taps;
}

double round_half_up(double x) {
  double f = std::floor(x);
  return f + ((x - f) >= 0.5 ? 1.0 : 0.0);
}

uint8_t to_byte(double v) { return uint8_t(std::clamp(round_half_up(v), 0.0, 255.0)); }

using Ints4 = int32_t __attribute__((vector_size(16)));
using Ints8 = int32_t __attribute__((vector_size(32)));

// Per alpha byte, the factors of a pixel's four lanes: alpha for colour, 1 for alpha.
const std::array<Ints4, 256> kAlphaFactors = [] {
  std::array<Ints4, 256> t{};
  for (int a = 0; a < 256; ++a) t[size_t(a)] = Ints4{a, a, a, 1};
  return t;
}();

// One source row through the horizontal taps: per destination pixel the weighted sums of
// colour x alpha and of alpha, the four channels as the lanes of one integer vector. `wide`
// takes the row's bytes widened (4 x its width) in one vectorised pass.
WENDELARK_CLONES void horizontal_area_row(const uint8_t* row, uint32_t width,
                                          const std::vector<Tap>& taps, int32_t* wide,
                                          int32_t* line) {
  for (size_t i = 0; i < size_t(width) * 4; ++i) wide[i] = row[i];
  auto premultiplied = [&](size_t i) {
    Ints4 v;
    std::memcpy(&v, wide + 4 * i, sizeof v);
    return v * kAlphaFactors[row[4 * i + 3]];
  };
  for (size_t x = 0; x < taps.size(); ++x) {
    const Tap& tap = taps[x];
    const size_t first = tap.first, n = tap.weights.size();
    Ints4 sum = {0, 0, 0, 0};
    if (tap.uniform_inside) {
      // Pixels wholly inside the span share one weight: their sum is weighted once (whole
      // numbers, so the same value).
      // Opaque pixels (the usual case) are summed as they are and the sum premultiplied once:
      // an alpha sum of 255 each tells that every one of them was opaque.
      // Whole numbers add in any order: two pixels a vector, two vectors side by side.
      Ints8 pairs = {}, more = {};
      size_t i = 4 * (first + 1);
      const size_t end = 4 * (first + n - 1);
      for (; i + 16 <= end; i += 16) {
        Ints8 u, v;
        std::memcpy(&u, wide + i, sizeof u);
        std::memcpy(&v, wide + i + 8, sizeof v);
        pairs += u;
        more += v;
      }
      pairs += more;
      Ints4 inside = {pairs[0] + pairs[4], pairs[1] + pairs[5], pairs[2] + pairs[6],
                      pairs[3] + pairs[7]};
      for (; i < end; i += 4) {
        Ints4 v;
        std::memcpy(&v, wide + i, sizeof v);
        inside += v;
      }
      if (inside[3] == int32_t(255 * (n - 2))) {
        inside *= kAlphaFactors[255];
      } else {
        inside = Ints4{0, 0, 0, 0};
        for (size_t k = 1; k + 1 < n; ++k) inside += premultiplied(first + k);
      }
      sum = premultiplied(first) * tap.weights[0] + inside * tap.weights[1] +
            premultiplied(first + n - 1) * tap.weights[n - 1];
    } else {
      for (size_t k = 0; k < n; ++k) sum += premultiplied(first + k) * tap.weights[k];
    }
    std::memcpy(line + 4 * x, &sum, sizeof sum);
  }
}

// acc += w x row over n lanes; whole numbers below 2^53, so exact.
WENDELARK_CLONES void add_weighted(double* acc, const int32_t* row, double w, size_t n) {
  for (size_t i = 0; i < n; ++i) acc[i] += w * double(row[i]);
}

// The sums of a destination row back to straight bytes: alpha is the alpha sum over the two
// taps' totals, colour the colour x alpha sum over the alpha sum.
WENDELARK_CLONES void area_sums_to_bytes(const double* acc, const std::vector<Tap>& xtaps,
                                         double row_total, uint8_t* out) {
  for (size_t x = 0; x < xtaps.size(); ++x) {
    const double a = acc[4 * x + 3];
    const uint8_t alpha = to_byte(a / (double(xtaps[x].total) * row_total));
    out[4 * x + 3] = alpha;
    if (alpha == 0) {
      out[4 * x] = out[4 * x + 1] = out[4 * x + 2] = 0;
      continue;
    }
    for (int c = 0; c < 3; ++c) out[4 * x + c] = to_byte(acc[4 * x + c] / a);
  }
}

}  // namespace

RgbaImage resize_rgba(const RgbaImage& src, uint32_t width, uint32_t height) {
  if (src.empty() || width == 0 || height == 0) return RgbaImage(width, height);
  // A row's integer sums hold up to kAreaUnit taps of a source pixel each; a narrower
  // destination goes there in two steps.
  if (src.width / width >= kAreaUnit)
    return resize_rgba(resize_rgba(src, width * 64, src.height), width, height);
  const auto xtaps = area_taps(src.width, width);
  const auto ytaps = area_taps(src.height, height);

  // Horizontal pass of one source row into integer sums, made as the vertical taps need
  // them, so memory stays a few rows; a row on the border of two destination rows is kept for
  // the second. Bands of destination rows go to the spare cores, each thread with lines of its
  // own: a row's bytes do not depend on which thread made it.
  struct Scratch {
    std::vector<int32_t> line, wide;
    std::vector<double> acc;
    int64_t line_y = -1;
  };
  auto horizontal = [&](Scratch& sc, uint32_t y) -> const std::vector<int32_t>& {
    if (sc.line_y == int64_t(y)) return sc.line;
    horizontal_area_row(src.row(y), src.width, xtaps, sc.wide.data(), sc.line.data());
    sc.line_y = y;
    return sc.line;
  };

  // Every byte is written below.
  RgbaImage dst = RgbaImage::uninitialized(width, height);
  constexpr size_t kRows = 8;
  const unsigned slots = parallel_slots(height, kRows);
  std::vector<std::unique_ptr<Scratch>> scratch(slots);
  parallel_rows(height, kRows, slots, [&](unsigned slot, size_t y0, size_t y1) {
    if (!scratch[slot]) {
      scratch[slot] = std::make_unique<Scratch>();
      scratch[slot]->line.resize(size_t(width) * 4);
      scratch[slot]->acc.resize(size_t(width) * 4);
      scratch[slot]->wide.resize(size_t(src.width) * 4);
    }
    Scratch& sc = *scratch[slot];
    for (uint32_t y = uint32_t(y0); y < y1; ++y) {
      std::fill(sc.acc.begin(), sc.acc.end(), 0.0);
      const Tap& tap = ytaps[y];
      for (size_t k = 0; k < tap.weights.size(); ++k) {
        const std::vector<int32_t>& row = horizontal(sc, tap.first + uint32_t(k));
        add_weighted(sc.acc.data(), row.data(), tap.weights[k], sc.acc.size());
      }
      area_sums_to_bytes(sc.acc.data(), xtaps, double(tap.total), dst.row(y));
    }
  });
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

// Keys' cubic with a = -1.5: sharper than Catmull-Rom; what the editor's shrinking of placed
// content matches best (measured on its cached layer pixels).
double sharp_cubic(double t) {
  constexpr double a = -1.5;
  t = std::fabs(t);
  if (t < 1) return ((a + 2) * t - (a + 3)) * t * t + 1;
  if (t < 2) return ((a * t - 5 * a) * t + 8 * a) * t - 4 * a;
  return 0;
}

struct Filter {
  double (*kernel)(double);
  double lobes;
  bool straight;  // filter straight colour; else premultiplied
};
constexpr Filter kCanvasFilter{lanczos3, kLanczosLobes, false};
constexpr Filter kPlacedContentFilter{sharp_cubic, 2, true};

// The filtered draws sum in single precision: twice the lanes of doubles per vector, half the
// bytes per strip, and every tap still lands within a ten-thousandth of a level of the exact
// sum, so a byte differs only where the exact value lies that close to a rounding edge.
struct FilterTaps {
  uint32_t first = 0;          // first source index
  std::vector<float> weights;  // over source indices first, first + 1, ...
};

// Taps of every destination index along one axis; an index the rectangle does not reach has
// no weights. Each index's weights sum to its coverage by [start, start + length).
std::vector<FilterTaps> filter_taps(uint32_t source, uint32_t dest, double start, double length,
                                    const Filter& filter) {
  std::vector<FilterTaps> taps(dest);
  const double scale = source / length;  // source pixels per destination pixel
  const double widen = std::max(1.0, scale);
  const double support = filter.lobes * widen;
  // At a rational scale the kernel's arguments repeat from index to index (two patterns at
  // 2.5x): an index whose arguments and coverage are bitwise those of a pattern met before,
  // clamped at neither border, gets that pattern's weights, the same values its own kernel
  // calls and sums would give, without a few sines a tap.
  struct Pattern {
    std::vector<double> args;
    double coverage = 0;
    int64_t offset = 0;  // first weight's index from the first argument's
    std::vector<float> weights;
  };
  constexpr size_t kPatterns = 16;
  std::vector<Pattern> patterns;
  size_t next_pattern = 0;
  std::vector<double> args;
  for (uint32_t i = 0; i < dest; ++i) {
    const double coverage = std::min(double(i) + 1, start + length) - std::max(double(i), start);
    if (coverage <= 0) continue;
    // Centre of the covered part of the destination pixel, in source coordinates.
    const double lo = std::max(double(i), start), hi = std::min(double(i) + 1, start + length);
    const double centre = ((lo + hi) / 2 - start) * scale;
    const int64_t k0 = int64_t(std::floor(centre - support));
    const int64_t k1 = int64_t(std::ceil(centre + support));
    const int64_t first = std::clamp<int64_t>(k0, 0, int64_t(source) - 1);
    const int64_t last = std::clamp<int64_t>(k1, 0, int64_t(source) - 1);
    args.clear();
    for (int64_t k = k0; k <= k1; ++k) args.push_back((double(k) + 0.5 - centre) / widen);
    const bool inside = first == k0 && last == k1;
    FilterTaps& tap = taps[i];
    if (inside) {
      const auto same = [&](const Pattern& p) {
        return std::memcmp(&p.coverage, &coverage, sizeof coverage) == 0 &&
               p.args.size() == args.size() &&
               std::memcmp(p.args.data(), args.data(), args.size() * sizeof(double)) == 0;
      };
      if (const auto met = std::find_if(patterns.begin(), patterns.end(), same);
          met != patterns.end()) {
        if (met->weights.empty()) continue;
        tap.first = uint32_t(k0 + met->offset);
        tap.weights = met->weights;
        continue;
      }
    }
    std::vector<double> w(size_t(last - first + 1), 0.0);
    int64_t lo_index = last + 1, hi_index = first - 1;
    double total = 0;
    for (size_t j = 0; j < args.size(); ++j) {
      const double weight = filter.kernel(args[j]);
      if (weight == 0) continue;
      const int64_t s = std::clamp<int64_t>(k0 + int64_t(j), first, last);
      w[size_t(s - first)] += weight;
      lo_index = std::min(lo_index, s);
      hi_index = std::max(hi_index, s);
      total += weight;
    }
    if (hi_index >= lo_index && total != 0) {
      tap.first = uint32_t(lo_index);
      for (int64_t s = lo_index; s <= hi_index; ++s)
        tap.weights.push_back(float(w[size_t(s - first)] / total * coverage));
    }
    if (inside) {
      if (patterns.size() < kPatterns) patterns.emplace_back();
      Pattern& p = patterns[next_pattern];
      next_pattern = (next_pattern + 1) % kPatterns;
      p.args = args;
      p.coverage = coverage;
      p.offset = tap.weights.empty() ? 0 : int64_t(tap.first) - k0;
      p.weights = tap.weights;
    }
  }
  return taps;
}

// Four floats as one value: the compiler's portable vector type (SSE2 on x86-64, WebAssembly
// SIMD in the page module, scalar operations where there is no vector unit).
typedef float V4 __attribute__((vector_size(16)));

// column[i] = sum over taps j of taps[j] x rows[j][offset + i], for i < n, each sum from 0 in
// tap order. Sixty-four sums are held in registers over all taps and stored once; lane-wise
// vector arithmetic is the same IEEE product and sum per element as the scalar loop, so the
// wider clones where the processor has them give the same values. Vectors of 8 floats: the
// compiler keeps them in registers where it spills wider ones through the stack.
typedef float V8 __attribute__((vector_size(32)));

// Eight sums (two pixels) from float i of a row into a column whose pixels lie `stride`
// floats apart: 4 side by side, 8 where two rows' columns interleave pixel by pixel.
__attribute__((always_inline)) inline void put8(float* column, size_t i, size_t stride,
                                                const V8& c) {
  if (stride == 4) {
    std::memcpy(column + i, &c, sizeof c);
    return;
  }
  float* o = column + i / 4 * stride;
  std::memcpy(o, &c, 16);
  std::memcpy(o + stride, reinterpret_cast<const char*>(&c) + 16, 16);
}

WENDELARK_CLONES
void vertical_sums(const float* taps, size_t ntaps, const float* const* rows, size_t offset,
                   size_t n, float* column, size_t stride) {
  size_t i = 0;
  // The eight sums as variables of their own: as an array they were cleared through memory
  // (a string store) for every 64 columns.
  for (; i + 64 <= n; i += 64) {
    V8 c0 = {}, c1 = {}, c2 = {}, c3 = {}, c4 = {}, c5 = {}, c6 = {}, c7 = {};
    for (size_t j = 0; j < ntaps; ++j) {
      const float t = taps[j];
      const V8 w = {t, t, t, t, t, t, t, t};
      const float* row = rows[j] + offset + i;
      V8 r0, r1, r2, r3, r4, r5, r6, r7;
      std::memcpy(&r0, row, sizeof r0);
      std::memcpy(&r1, row + 8, sizeof r1);
      std::memcpy(&r2, row + 16, sizeof r2);
      std::memcpy(&r3, row + 24, sizeof r3);
      std::memcpy(&r4, row + 32, sizeof r4);
      std::memcpy(&r5, row + 40, sizeof r5);
      std::memcpy(&r6, row + 48, sizeof r6);
      std::memcpy(&r7, row + 56, sizeof r7);
      c0 += w * r0;
      c1 += w * r1;
      c2 += w * r2;
      c3 += w * r3;
      c4 += w * r4;
      c5 += w * r5;
      c6 += w * r6;
      c7 += w * r7;
    }
    put8(column, i, stride, c0);
    put8(column, i + 8, stride, c1);
    put8(column, i + 16, stride, c2);
    put8(column, i + 24, stride, c3);
    put8(column, i + 32, stride, c4);
    put8(column, i + 40, stride, c5);
    put8(column, i + 48, stride, c6);
    put8(column, i + 56, stride, c7);
  }
  for (; i + 8 <= n; i += 8) {
    V8 c = {};
    for (size_t j = 0; j < ntaps; ++j) {
      const float t = taps[j];
      const V8 w = {t, t, t, t, t, t, t, t};
      V8 r;
      std::memcpy(&r, rows[j] + offset + i, sizeof r);
      c += w * r;
    }
    put8(column, i, stride, c);
  }
  for (; i < n; ++i) {
    float c = 0;
    for (size_t j = 0; j < ntaps; ++j) c += taps[j] * rows[j][offset + i];
    column[i / 4 * stride + i % 4] = c;
  }
}

// vertical_sums of two destination rows a and b at once, b's taps starting d >= 0 source
// rows after a's and ending no sooner (rows_b = rows_a + d): each source row is read once for
// both, and each sum still adds its own taps from 0 in tap order, so the values are those of
// vertical_sums row by row.
WENDELARK_CLONES
void vertical_sums_pair(const float* ta, size_t na, const float* tb, size_t nb, size_t d,
                        const float* const* rows, size_t n, float* column_a, float* column_b,
                        size_t stride) {
  const size_t both_from = std::min(d, na), both_to = na, end = d + nb;
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    V8 a0 = {}, a1 = {}, a2 = {}, a3 = {}, b0 = {}, b1 = {}, b2 = {}, b3 = {};
    size_t j = 0;
    for (; j < both_from; ++j) {
      const float t = ta[j];
      const V8 w = {t, t, t, t, t, t, t, t};
      const float* row = rows[j] + i;
      V8 r0, r1, r2, r3;
      std::memcpy(&r0, row, sizeof r0);
      std::memcpy(&r1, row + 8, sizeof r1);
      std::memcpy(&r2, row + 16, sizeof r2);
      std::memcpy(&r3, row + 24, sizeof r3);
      a0 += w * r0;
      a1 += w * r1;
      a2 += w * r2;
      a3 += w * r3;
    }
    for (; j < both_to; ++j) {
      const float t = ta[j], u = tb[j - d];
      const V8 w = {t, t, t, t, t, t, t, t}, v = {u, u, u, u, u, u, u, u};
      const float* row = rows[j] + i;
      V8 r0, r1, r2, r3;
      std::memcpy(&r0, row, sizeof r0);
      std::memcpy(&r1, row + 8, sizeof r1);
      std::memcpy(&r2, row + 16, sizeof r2);
      std::memcpy(&r3, row + 24, sizeof r3);
      a0 += w * r0;
      a1 += w * r1;
      a2 += w * r2;
      a3 += w * r3;
      b0 += v * r0;
      b1 += v * r1;
      b2 += v * r2;
      b3 += v * r3;
    }
    for (j = std::max(j, d); j < end; ++j) {
      const float u = tb[j - d];
      const V8 v = {u, u, u, u, u, u, u, u};
      const float* row = rows[j] + i;
      V8 r0, r1, r2, r3;
      std::memcpy(&r0, row, sizeof r0);
      std::memcpy(&r1, row + 8, sizeof r1);
      std::memcpy(&r2, row + 16, sizeof r2);
      std::memcpy(&r3, row + 24, sizeof r3);
      b0 += v * r0;
      b1 += v * r1;
      b2 += v * r2;
      b3 += v * r3;
    }
    put8(column_a, i, stride, a0);
    put8(column_a, i + 8, stride, a1);
    put8(column_a, i + 16, stride, a2);
    put8(column_a, i + 24, stride, a3);
    put8(column_b, i, stride, b0);
    put8(column_b, i + 8, stride, b1);
    put8(column_b, i + 16, stride, b2);
    put8(column_b, i + 24, stride, b3);
  }
  if (i < n) {
    vertical_sums(ta, na, rows, i, n - i, column_a + i / 4 * stride, stride);
    vertical_sums(tb, nb, rows + d, i, n - i, column_b + i / 4 * stride, stride);
  }
}

// One destination row from its vertical sums: each pixel's taps over the column, the four
// channels side by side (the same per-channel products and sums in tap order), then
// unpremultiplied (unless the sums are of straight colour) and rounded.
WENDELARK_CLONES
void horizontal_sums(const float* column, const FilterTaps* xtaps, uint32_t x0, uint32_t x1,
                     uint32_t sx0, bool straight, uint8_t* out) {
  // By reference: a lambda left out of line is not cloned with its caller, and a 32-byte
  // vector passed by value between an AVX clone and plain code arrives as garbage.
  auto finish = [&](uint32_t dx, const V4& rgba) {
    const double r = rgba[0], gr = rgba[1], b = rgba[2], a = rgba[3];
    const uint8_t alpha = to_byte(a);
    uint8_t* o = out + size_t(dx) * 4;
    o[3] = alpha;
    if (straight) {
      o[0] = to_byte(r);
      o[1] = to_byte(gr);
      o[2] = to_byte(b);
      return;
    }
    if (alpha == 0) {
      o[0] = o[1] = o[2] = 0;
      return;
    }
    // The filter's negative lobes may leave colour above alpha; clamping keeps it a colour.
    const double unpremultiply = 255.0 / a;
    o[0] = to_byte(r * unpremultiply);
    o[1] = to_byte(gr * unpremultiply);
    o[2] = to_byte(b * unpremultiply);
  };
  auto one = [&](uint32_t dx) {
    const FilterTaps& xt = xtaps[dx];
    if (xt.weights.empty()) {
      std::memset(out + size_t(dx) * 4, 0, 4);
      return;
    }
    V4 rgba = {0, 0, 0, 0};
    const float* c = column + size_t(xt.first - sx0) * 4;
    const float* w = xt.weights.data();
    for (size_t j = 0, n = xt.weights.size(); j < n; ++j, c += 4) {
      V4 value;
      std::memcpy(&value, c, sizeof value);
      const V4 wj = {w[j], w[j], w[j], w[j]};
      rgba += wj * value;
    }
    finish(dx, rgba);
  };
  // Four pixels with as many taps at once: four independent chains of sums, each in its own
  // tap order as above.
  uint32_t dx = x0;
  for (; dx + 4 <= x1; dx += 4) {
    const FilterTaps* t = xtaps + dx;
    const size_t n = t[0].weights.size();
    if (n == 0 || t[1].weights.size() != n || t[2].weights.size() != n ||
        t[3].weights.size() != n) {
      for (uint32_t k = 0; k < 4; ++k) one(dx + k);
      continue;
    }
    V4 s0 = {0, 0, 0, 0}, s1 = s0, s2 = s0, s3 = s0;
    const float* c0 = column + size_t(t[0].first - sx0) * 4;
    const float* c1 = column + size_t(t[1].first - sx0) * 4;
    const float* c2 = column + size_t(t[2].first - sx0) * 4;
    const float* c3 = column + size_t(t[3].first - sx0) * 4;
    const float *w0 = t[0].weights.data(), *w1 = t[1].weights.data();
    const float *w2 = t[2].weights.data(), *w3 = t[3].weights.data();
    for (size_t j = 0; j < n; ++j) {
      V4 v0, v1, v2, v3;
      std::memcpy(&v0, c0 + 4 * j, sizeof v0);
      std::memcpy(&v1, c1 + 4 * j, sizeof v1);
      std::memcpy(&v2, c2 + 4 * j, sizeof v2);
      std::memcpy(&v3, c3 + 4 * j, sizeof v3);
      const V4 a0 = {w0[j], w0[j], w0[j], w0[j]}, a1 = {w1[j], w1[j], w1[j], w1[j]};
      const V4 a2 = {w2[j], w2[j], w2[j], w2[j]}, a3 = {w3[j], w3[j], w3[j], w3[j]};
      s0 += a0 * v0;
      s1 += a1 * v1;
      s2 += a2 * v2;
      s3 += a3 * v3;
    }
    finish(dx, s0);
    finish(dx + 1, s1);
    finish(dx + 2, s2);
    finish(dx + 3, s3);
  }
  for (; dx < x1; ++dx) one(dx);
}

#if WENDELARK_TARGET_CLONES
// to_byte four lanes at a time: the floor, a half or more up, clamped to 0..255; the same bytes.
__attribute__((target("avx2"), always_inline)) inline __m128i avx2_to_bytes(__m256d v) {
  const __m256d f = _mm256_floor_pd(v);
  const __m256d up = _mm256_and_pd(
      _mm256_cmp_pd(_mm256_sub_pd(v, f), _mm256_set1_pd(0.5), _CMP_GE_OQ), _mm256_set1_pd(1));
  const __m256d r =
      _mm256_min_pd(_mm256_max_pd(_mm256_add_pd(f, up), _mm256_setzero_pd()), _mm256_set1_pd(255));
  return _mm256_cvttpd_epi32(r);
}

// Four finished pixels to out (count of them): a pixel whose alpha rounds to 0 as transparent
// black where the sums were premultiplied.
__attribute__((target("avx2"), always_inline)) inline void avx2_store4(__m128i bytes,
                                                                       bool premultiplied,
                                                                       uint32_t count,
                                                                       uint8_t* out) {
  if (premultiplied) {
    const __m128i alpha = _mm_and_si128(bytes, _mm_set1_epi32(int32_t(0xff000000u)));
    bytes = _mm_andnot_si128(_mm_cmpeq_epi32(alpha, _mm_setzero_si128()), bytes);
  }
  if (count == 4) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
  } else {
    alignas(16) uint8_t lanes[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), bytes);
    std::memcpy(out, lanes, size_t(count) * 4);
  }
}

// to_byte of eight floats: the floor, a half or more up, clamped to 0..255 (NaN to 0). `unsure`:
// the lanes whose fraction lies within 2^-12 of a half.
__attribute__((target("avx2"), always_inline)) inline __m256i avx2_to_bytes_single(__m256 v,
                                                                                   __m256& unsure) {
  const __m256 f = _mm256_floor_ps(v), half = _mm256_set1_ps(0.5f);
  const __m256 part = _mm256_sub_ps(v, f);  // exact below 2^23; beyond, 0
  unsure = _mm256_cmp_ps(_mm256_andnot_ps(_mm256_set1_ps(-0.0f), _mm256_sub_ps(part, half)),
                         _mm256_set1_ps(1.0f / 4096), _CMP_LT_OQ);
  const __m256 up = _mm256_and_ps(_mm256_cmp_ps(part, half, _CMP_GE_OQ), _mm256_set1_ps(1));
  return _mm256_cvttps_epi32(
      _mm256_min_ps(_mm256_max_ps(_mm256_add_ps(f, up), _mm256_setzero_ps()), _mm256_set1_ps(255)));
}

// avx2_finish4 in single precision, two pixels a vector, where that gives its bytes: false
// (nothing stored) where it may not. Without the division the floats are the doubles' values
// exactly. With it, colour x (255 / alpha) meets two roundings of 2^-24 against the doubles'
// one of 2^-53: under 3.1e-5 for values up to 257 (beyond, both clamp to 255, and below -1 to
// 0), so a fraction farther than 2^-12 from a half rounds to the doubles' byte.
// `near_opaque`: every alpha lies within 2^-13 of 255 (the sums of opaque pixels, which seldom
// make 255 exactly). The factor 255 / alpha then moves a colour up to 257 by under 1.24e-4,
// less than that margin, so the colour rounds as it is wherever it is sure.
__attribute__((target("avx2"), always_inline)) inline bool avx2_finish4_single(
    __m128 s0, __m128 s1, __m128 s2, __m128 s3, bool divide, bool near_opaque, uint32_t count,
    uint8_t* out) {
  __m256 p01 = _mm256_set_m128(s1, s0), p23 = _mm256_set_m128(s3, s2);
  __m256 unsure01, unsure23;
  if (divide && !near_opaque) {
    const __m256 full = _mm256_set1_ps(255.0f);
    // Each pixel's alpha over its four lanes; alpha itself stays as it is.
    const __m256 u01 = _mm256_div_ps(full, _mm256_permute_ps(p01, 0xff));
    const __m256 u23 = _mm256_div_ps(full, _mm256_permute_ps(p23, 0xff));
    p01 = _mm256_blend_ps(_mm256_mul_ps(p01, u01), p01, 0x88);
    p23 = _mm256_blend_ps(_mm256_mul_ps(p23, u23), p23, 0x88);
  }
  const __m256i b01 = avx2_to_bytes_single(p01, unsure01);
  const __m256i b23 = avx2_to_bytes_single(p23, unsure23);
  if (divide && _mm256_movemask_ps(_mm256_or_ps(unsure01, unsure23)) != 0) return false;
  // Words of pixels (0, 2 | 1, 3), then bytes, then the pixels in order.
  const __m256i bytes16 = _mm256_packus_epi16(_mm256_packs_epi32(b01, b23), _mm256_setzero_si256());
  avx2_store4(
      _mm_unpacklo_epi32(_mm256_castsi256_si128(bytes16), _mm256_extracti128_si256(bytes16, 1)),
      true, count, out);
  return true;
}

// Four pixels' sums to bytes, each as finish in horizontal_sums does it: the same division,
// products and roundings per channel in double, the lanes of one vector per pixel (or what
// single precision surely gives the same).
__attribute__((target("avx2"), always_inline)) inline void avx2_finish4(
    __m128 s0, __m128 s1, __m128 s2, __m128 s3, bool straight, uint32_t count, uint8_t* out) {
  // The four alphas side by side: one division for the four pixels, none where all four
  // are 255 (the factor is 1 exactly).
  const __m128 hi01 = _mm_unpackhi_ps(s0, s1), hi23 = _mm_unpackhi_ps(s2, s3);
  const __m128 alphas = _mm_movehl_ps(hi23, hi01);
  const bool divide =
      !straight && _mm_movemask_ps(_mm_cmpeq_ps(alphas, _mm_set1_ps(255.0f))) != 0xf;
  const bool near_opaque =
      divide && _mm_movemask_ps(_mm_cmple_ps(
                    _mm_andnot_ps(_mm_set1_ps(-0.0f), _mm_sub_ps(alphas, _mm_set1_ps(255.0f))),
                    _mm_set1_ps(1.0f / 8192))) == 0xf;
  if (!straight && avx2_finish4_single(s0, s1, s2, s3, divide, near_opaque, count, out)) return;
  __m256d d0 = _mm256_cvtps_pd(s0), d1 = _mm256_cvtps_pd(s1);
  __m256d d2 = _mm256_cvtps_pd(s2), d3 = _mm256_cvtps_pd(s3);
  if (divide) {
    const __m256d a = _mm256_cvtps_pd(alphas);
    const __m256d u = _mm256_div_pd(_mm256_set1_pd(255.0), a);
    // Colour lanes times the pixel's factor; alpha as it is.
    d0 = _mm256_blend_pd(_mm256_mul_pd(d0, _mm256_permute4x64_pd(u, 0x00)), d0, 8);
    d1 = _mm256_blend_pd(_mm256_mul_pd(d1, _mm256_permute4x64_pd(u, 0x55)), d1, 8);
    d2 = _mm256_blend_pd(_mm256_mul_pd(d2, _mm256_permute4x64_pd(u, 0xaa)), d2, 8);
    d3 = _mm256_blend_pd(_mm256_mul_pd(d3, _mm256_permute4x64_pd(u, 0xff)), d3, 8);
  }
  const __m128i words = _mm_packs_epi32(avx2_to_bytes(d0), avx2_to_bytes(d1));
  const __m128i more = _mm_packs_epi32(avx2_to_bytes(d2), avx2_to_bytes(d3));
  avx2_store4(_mm_packus_epi16(words, more), !straight, count, out);
}

// The sums of one pixel over P pairs of rows, each pair's columns interleaved pixel by pixel
// (8 floats a source pixel, pairs `stride` floats apart) and summed as one vector of both
// rows' four channels, each its own chain in tap order: one weight read and one column read
// per two rows' products.
template <int P>
__attribute__((target("avx2"), always_inline)) inline void avx2_pixel_pairs(
    const float* c, size_t stride, const float* w, size_t n, float* sums, size_t sums_stride) {
  __m256 s[P];
#pragma GCC unroll 8
  for (int q = 0; q < P; ++q) s[q] = _mm256_setzero_ps();
  for (size_t j = 0; j < n; ++j, c += 8) {
    const __m256 wj = _mm256_broadcast_ss(w + j);
#pragma GCC unroll 8
    for (int q = 0; q < P; ++q)
      s[q] = _mm256_add_ps(s[q], _mm256_mul_ps(wj, _mm256_loadu_ps(c + size_t(q) * stride)));
  }
#pragma GCC unroll 8
  for (int q = 0; q < P; ++q) {
    _mm_store_ps(sums + size_t(2 * q) * sums_stride, _mm256_castps256_ps128(s[q]));
    _mm_store_ps(sums + size_t(2 * q + 1) * sums_stride, _mm256_extractf128_ps(s[q], 1));
  }
}

// horizontal_sums over `count` rows at once, their columns in pairs of rows interleaved (pair
// k / 2 at windows + k / 2 x stride, row k's four floats at 4 x (k % 2) within each pixel's
// eight) and row k's bytes at out[k]: each pixel's sums are the same float products and sums
// in tap order, then rounded four pixels at a time as avx2_finish4 does.
__attribute__((target("avx2"))) void horizontal_rows_avx2(const float* windows, size_t stride,
                                                          size_t count, const FilterTaps* xtaps,
                                                          uint32_t x0, uint32_t x1, uint32_t sx0,
                                                          bool straight, uint8_t* const* out) {
  constexpr uint32_t kChunk = 32;  // pixels
  constexpr size_t kPairs = 8;
  constexpr size_t kSums = kChunk * 4;
  alignas(16) float sums[2 * kPairs][kSums];
  for (size_t r0 = 0; r0 < count; r0 += 2 * kPairs) {
    const size_t rows = std::min(2 * kPairs, count - r0), pairs = (rows + 1) / 2;
    const float* base = windows + r0 / 2 * stride;
    for (uint32_t c0 = x0; c0 < x1; c0 += kChunk) {
      const uint32_t c1 = std::min(x1, c0 + kChunk);
      for (uint32_t dx = c0; dx < c1; ++dx) {
        const FilterTaps& t = xtaps[dx];
        float* s = sums[0] + size_t(dx - c0) * 4;
        const size_t n = t.weights.size();
        if (n == 0) {
          // No taps: zero sums, which finish as transparent black.
          for (size_t r = 0; r < rows; ++r) std::memset(s + r * kSums, 0, 16);
          continue;
        }
        const float* c = base + size_t(t.first - sx0) * 8;
        const float* w = t.weights.data();
        if (pairs == kPairs) {
          avx2_pixel_pairs<8>(c, stride, w, n, s, kSums);
          continue;
        }
        size_t q = 0;
        for (; q + 4 <= pairs; q += 4)
          avx2_pixel_pairs<4>(c + q * stride, stride, w, n, s + 2 * q * kSums, kSums);
        for (; q + 2 <= pairs; q += 2)
          avx2_pixel_pairs<2>(c + q * stride, stride, w, n, s + 2 * q * kSums, kSums);
        for (; q < pairs; ++q)
          avx2_pixel_pairs<1>(c + q * stride, stride, w, n, s + 2 * q * kSums, kSums);
      }
      for (size_t r = 0; r < rows; ++r) {
        const float* s = sums[r];
        for (uint32_t dx = c0; dx < c1; dx += 4) {
          // A last group of fewer than four repeats its first pixel in the lanes beyond the
          // end, which are not stored.
          const uint32_t n = std::min<uint32_t>(4, c1 - dx);
          const float* p = s + size_t(dx - c0) * 4;
          avx2_finish4(_mm_load_ps(p), _mm_load_ps(p + (n > 1 ? 4 : 0)),
                       _mm_load_ps(p + (n > 2 ? 8 : 0)), _mm_load_ps(p + (n > 3 ? 12 : 0)),
                       straight, n, out[r0 + r] + size_t(dx) * 4);
        }
      }
    }
  }
}
#endif

// Whether the rows' columns are kept in interleaved pairs (horizontal_rows_avx2) or one row
// after another (horizontal_sums).
bool paired_columns() {
#if WENDELARK_TARGET_CLONES
  return cpu_has_avx2();
#else
  return false;
#endif
}

// The bytes of pixels [x0, x1) of `count` rows from their columns, laid out as
// paired_columns() tells (pairs or rows `stride` floats apart), row k's bytes at out[k].
void horizontal_pass(const float* windows, size_t stride, size_t count, const FilterTaps* xtaps,
                     uint32_t x0, uint32_t x1, uint32_t sx0, bool straight, uint8_t* const* out) {
#if WENDELARK_TARGET_CLONES
  if (paired_columns())
    return horizontal_rows_avx2(windows, stride, count, xtaps, x0, x1, sx0, straight, out);
#endif
  for (size_t k = 0; k < count; ++k)
    horizontal_sums(windows + k * stride, xtaps, x0, x1, sx0, straight, out[k]);
}

#if WENDELARK_TARGET_CLONES
// out[i] = p[i] for n bytes of pixels, eight a step widened straight to floats (the compiler's
// own loop went through words and took half as many operations again), the alphas checked
// meanwhile: whether they were all opaque.
__attribute__((target("avx2"))) bool bytes_to_floats_opaque_avx2(const uint8_t* p, size_t n,
                                                                float* out) {
  __m256i all = _mm256_set1_epi8(-1);
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    all = _mm256_and_si256(all, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
    for (size_t k = 0; k < 32; k += 8)
      _mm256_storeu_ps(out + i + k, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(
                                        reinterpret_cast<const __m128i*>(p + i + k)))));
  }
  const __m256i alphas = _mm256_set1_epi32(int32_t(0xff000000u));
  bool opaque = _mm256_testc_si256(all, alphas);
  for (; i < n; ++i) {
    out[i] = float(p[i]);
    if (i % 4 == 3) opaque = opaque && p[i] == 255;
  }
  return opaque;
}
#endif

// Premultiplied floats of source pixels [sx0, sx1) of one row: colour x alpha / 255, alpha
// (straight: the bytes as they are). Opaque and transparent pixels need no division:
// c x 255 / 255 is c exactly.
WENDELARK_CLONES
void load_row(const uint8_t* p, uint32_t count, bool straight, float* out) {
  static constexpr struct ByteFloats {
    float v[256];
    constexpr ByteFloats() : v() {
      for (int i = 0; i < 256; ++i) v[i] = float(i);
    }
  } kBytes{};
  const float* d = kBytes.v;
  // A run of opaque pixels (or straight colour) is its bytes as they are.
  bool as_is;
#if WENDELARK_TARGET_CLONES
  if (cpu_has_avx2()) {
    // Converted while the alphas are checked, in one pass over the bytes: almost every strip
    // of a canvas is opaque, and a pass that only checked them waited for memory alone.
    if (bytes_to_floats_opaque_avx2(p, 4 * size_t(count), out) || straight) return;
    as_is = false;
  } else
#endif
  {
    uint32_t all = 0xffffffffu;  // the pixels' words and-ed: alpha 255 in every one when it is
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t word;
      std::memcpy(&word, p + 4 * size_t(i), 4);
      all &= word;
    }
    as_is = reinterpret_cast<const uint8_t*>(&all)[3] == 255 || straight;
  }
  if (as_is) {
    // One plain conversion loop that vectorises.
    for (uint32_t i = 0; i < 4 * count; ++i) out[i] = float(p[i]);
    return;
  }
  for (uint32_t i = 0; i < count; ++i, p += 4, out += 4) {
    const float a = d[p[3]];
    if (p[3] == 255 || straight) {
      out[0] = d[p[0]];
      out[1] = d[p[1]];
      out[2] = d[p[2]];
    } else if (p[3] == 0) {
      out[0] = out[1] = out[2] = 0;
    } else {
      out[0] = float(p[0] * p[3] / 255.0);
      out[1] = float(p[1] * p[3] / 255.0);
      out[2] = float(p[2] * p[3] / 255.0);
    }
    out[3] = a;
  }
}

// Every byte of dst is written: what the rectangle does not reach as transparent black.
}  // namespace

// What the parts of a drawing made so far: the bytes outside the groups written, and which
// groups are drawn.
struct ScaledDrawing::Parts {
  bool cleared = false;
  std::vector<uint8_t> groups;  // per group: drawn
  uint32_t rows_done = 0;       // destination rows from the top that are final
  // The taps, made by the first part for the source's size (the last part is drawn while the
  // encoder waits for it, and making them costs a few sines a tap).
  std::optional<std::pair<uint32_t, uint32_t>> taps_source;
  std::vector<FilterTaps> xtaps, ytaps;  // ytaps empty where they are xtaps
};

namespace {

using DrawnParts = ScaledDrawing::Parts;

// With `parts`, only the groups not drawn yet whose source rows all have ready[row] (every
// row when ready is null); without, the whole drawing.
void draw_filtered(RgbaImage& dst, const RgbaImage& src, double x, double y, double draw_width,
                   double draw_height, const Filter& filter, const RowsFinished& finished,
                   DrawnParts* parts = nullptr, const std::vector<uint8_t>* ready = nullptr) {
  const uint32_t width = dst.width, height = dst.height;
  auto transparent = [&] {
    if (parts && parts->cleared) return;
    std::memset(dst.pixels.data(), 0, dst.pixels.size());
    if (parts) parts->cleared = true, parts->rows_done = height;
    if (finished) finished(height);
  };
  if (width == 0 || height == 0) return;
  if (src.empty() || !std::isfinite(x) || !std::isfinite(y) || !std::isfinite(draw_width) ||
      !std::isfinite(draw_height) || !(draw_width > 0) || !(draw_height > 0))
    return transparent();
  // A square drawn as a square (the usual export of a square template) has the same taps
  // down as across: made once, as they cost a few sines each.
  const bool same_axes =
      src.width == src.height && width == height && x == y && draw_width == draw_height;
  std::vector<FilterTaps> own_xtaps, own_ytaps;
  std::vector<FilterTaps>& made_x = parts ? parts->xtaps : own_xtaps;
  std::vector<FilterTaps>& made_y = parts ? parts->ytaps : own_ytaps;
  const std::pair<uint32_t, uint32_t> source_size{src.width, src.height};
  if (!parts || parts->taps_source != source_size) {
    made_x = filter_taps(src.width, width, x, draw_width, filter);
    made_y = same_axes ? std::vector<FilterTaps>()
                       : filter_taps(src.height, height, y, draw_height, filter);
    if (parts) parts->taps_source = source_size;
  }
  const std::vector<FilterTaps>& xtaps = made_x;
  const std::vector<FilterTaps>& ytaps = same_axes ? made_x : made_y;

  // Columns the rectangle reaches (the others stay transparent) and the source columns their
  // taps read: the vertical pass runs over those only.
  uint32_t x0 = width, x1 = 0, sx0 = src.width, sx1 = 0;
  for (uint32_t i = 0; i < width; ++i) {
    const FilterTaps& t = xtaps[i];
    if (t.weights.empty()) continue;
    x0 = std::min(x0, i), x1 = i + 1;
    sx0 = std::min(sx0, t.first);
    sx1 = std::max(sx1, t.first + uint32_t(t.weights.size()));
  }
  if (x0 >= x1) return transparent();
  const size_t row_floats = size_t(sx1 - sx0) * 4;

  // Destination rows go in groups that share their source rows: each source row is read once
  // per group, and the vertical sums are made in column strips that stay in the first-level
  // cache while every tap adds into them. Each sum still adds its taps in source-row order,
  // from 0, so the values are those of one row at a time. Sixteen rows a group: at a 2.5x
  // shrink a source row is converted 1.3 times instead of 1.7 (eight rows).
  constexpr size_t kGroup = 16;
  constexpr size_t kStrip = 256;  // floats
  std::vector<uint32_t> rows;     // destination rows with taps
  for (uint32_t dy = 0; dy < height; ++dy)
    if (!ytaps[dy].weights.empty()) rows.push_back(dy);
  if (rows.empty()) return transparent();
  for (uint32_t dy = 0; dy < height && !(parts && parts->cleared); ++dy) {
    uint8_t* row = dst.row(dy);
    if (ytaps[dy].weights.empty()) {
      std::memset(row, 0, size_t(width) * 4);
      continue;
    }
    std::memset(row, 0, size_t(x0) * 4);
    std::memset(row + size_t(x1) * 4, 0, size_t(width - x1) * 4);
  }
  size_t span = 1;
  for (size_t g = 0; g < rows.size(); g += kGroup) {
    const size_t last = std::min(rows.size(), g + kGroup) - 1;
    uint32_t lo = UINT32_MAX, hi = 0;
    for (size_t k = g; k <= last; ++k) {
      const FilterTaps& t = ytaps[rows[k]];
      lo = std::min(lo, t.first);
      hi = std::max(hi, t.first + uint32_t(t.weights.size()));
    }
    span = std::max(span, size_t(hi - lo));
  }
  // A destination row reads its taps' rows, the last ones made: strips go round in a ring of
  // the most rows one row (or two drawn together) reads, which stays in the first-level cache.
  size_t ring = 1;
  for (size_t k = 0; k < rows.size(); ++k) {
    const FilterTaps& t = ytaps[rows[k]];
    ring = std::max(ring, t.weights.size());
    // Two rows drawn together need the rows of both.
    if (k + 1 < rows.size()) {
      const FilterTaps& u = ytaps[rows[k + 1]];
      if (u.first >= t.first) ring = std::max(ring, size_t(u.first - t.first) + u.weights.size());
    }
  }

  // The horizontal pass follows the strips: once a strip's vertical sums are made, every
  // destination pixel whose taps they complete is finished, and only the columns later pixels
  // still need are kept, moved to the front of a small window per row. The sums of a group
  // thus stay in the core's cache instead of a whole row of floats per destination row.
  // reach[i]: the columns pixels x0 .. x0 + i need end before it; keep[i]: pixels from
  // x0 + i on need no column before it.
  const size_t out_pixels = size_t(x1 - x0);
  std::vector<uint32_t> reach(out_pixels), keep(out_pixels + 1);
  {
    uint32_t most = 0;
    for (size_t i = 0; i < out_pixels; ++i) {
      const FilterTaps& t = xtaps[x0 + i];
      if (!t.weights.empty()) most = std::max(most, t.first + uint32_t(t.weights.size()));
      reach[i] = most;
    }
    keep[out_pixels] = sx1;
    for (size_t i = out_pixels; i-- > 0;) {
      const FilterTaps& t = xtaps[x0 + i];
      keep[i] = t.weights.empty() ? keep[i + 1] : std::min(keep[i + 1], t.first);
    }
  }
  size_t carry = 0;  // the most columns a window holds over from one strip, in pixels
  for (size_t i = 0; i < out_pixels; ++i)
    if (reach[i] > keep[i]) carry = std::max<size_t>(carry, reach[i] - keep[i]);
  const size_t window = std::min(row_floats, 4 * carry + kStrip);
  // Rows' windows one after another, or in pairs interleaved pixel by pixel (8 floats a
  // pixel, 2 x window floats a pair) for the vectorised horizontal pass.
  const bool paired = paired_columns();
  const size_t spread = paired ? 2 : 1;   // floats per float of one row's window
  const size_t stride = spread * window;  // floats from one window (or pair) to the next
  auto window_of = [&](float* windows, size_t k) {
    return paired ? windows + k / 2 * stride + k % 2 * 4 : windows + k * stride;
  };

  // A group's source rows are made premultiplied strip by strip, each strip of each row just
  // before the vertical sums of the strip: a strip's rows stay in the core's cache, where a
  // whole premultiplied row per source row (16 bytes a pixel) ran to megabytes a thread and
  // through memory. A row shared by two groups is converted for each; the floats are the
  // same, and so is every sum wherever it is kept. Each thread keeps its own strips and
  // windows; a group's bytes do not depend on which thread makes them.
  struct Scratch {
    std::vector<float> strips, windows;
    std::vector<const float*> source_rows;
  };
  const size_t groups = (rows.size() + kGroup - 1) / kGroup;
  // The groups this call draws, in order.
  std::vector<uint32_t> todo;
  todo.reserve(groups);
  if (parts && parts->groups.size() != groups) parts->groups.assign(groups, 0);
  for (size_t g = 0; g < groups; ++g) {
    if (parts && parts->groups[g]) continue;
    if (ready) {
      uint32_t lo = UINT32_MAX, hi = 0;
      for (size_t k = g * kGroup; k < std::min(rows.size(), (g + 1) * kGroup); ++k) {
        const FilterTaps& t = ytaps[rows[k]];
        lo = std::min(lo, t.first);
        hi = std::max(hi, t.first + uint32_t(t.weights.size()));
      }
      if (!std::all_of(ready->begin() + lo, ready->begin() + hi, [](uint8_t r) { return r; }))
        continue;
    }
    todo.push_back(uint32_t(g));
  }
  if (parts) parts->cleared = true;
  constexpr size_t kGroupsPerRange = 1;
  const unsigned slots = parallel_slots(todo.size(), kGroupsPerRange);
  std::vector<std::unique_ptr<Scratch>> scratch(slots);
  // Groups finish out of order; the rows above the first unfinished one are told. Rows
  // without taps were written above.
  std::vector<uint8_t> own_done;
  std::vector<uint8_t>& group_done = parts ? parts->groups : own_done;
  if (!parts) own_done.assign(groups, 0);
  size_t frontier = 0;  // groups before it are done
  while (frontier < groups && group_done[frontier]) ++frontier;
  auto row_after = [&](size_t group) {
    const size_t next_row = group * kGroup;
    return next_row < rows.size() ? rows[next_row] : height;
  };
  if (parts) parts->rows_done = row_after(frontier);
  std::mutex finished_mutex;
  auto range_finished = [&](size_t first, size_t end) {
    std::lock_guard lock(finished_mutex);
    for (size_t i = first; i < end; ++i) group_done[todo[i]] = 1;
    const size_t before = frontier;
    while (frontier < groups && group_done[frontier]) ++frontier;
    if (frontier == before) return;
    if (parts) parts->rows_done = row_after(frontier);
    if (finished) finished(row_after(frontier));
  };
  parallel_rows(todo.size(), kGroupsPerRange, slots, [&](unsigned slot, size_t first, size_t end) {
    if (!scratch[slot]) {
      scratch[slot] = std::make_unique<Scratch>();
      Scratch& sc = *scratch[slot];
      sc.strips.resize(ring * kStrip);
      sc.windows.resize(kGroup * window);
      sc.source_rows.resize(span);
    }
    Scratch& sc = *scratch[slot];
    for (size_t i = first; i < end; ++i) {
      const size_t g = size_t(todo[i]) * kGroup;
      const size_t count = std::min(rows.size() - g, kGroup);
      uint32_t lo = UINT32_MAX;  // the group's first source row
      for (size_t k = 0; k < count; ++k) lo = std::min(lo, ytaps[rows[g + k]].first);
      uint8_t* out_rows[kGroup];
      for (size_t k = 0; k < count; ++k) out_rows[k] = dst.row(rows[g + k]);
      uint32_t start = sx0;  // the source column at the front of the windows
      size_t filled = 0;     // floats in each window
      uint32_t done = x0;    // the next destination pixel to finish
      for (size_t s0 = 0; s0 < row_floats; s0 += kStrip) {
        const size_t n = std::min(kStrip, row_floats - s0);  // four per pixel
        const size_t pixel = sx0 + s0 / 4;
        // Each source row's strip is made just before the first destination row that needs
        // it: the rows a destination row reads are then the last few made, still in the
        // first-level cache. The next strip's bytes of each row are asked for meanwhile:
        // dozens of rows read a few cache lines each are more streams than the processor's
        // prefetcher follows, and each first read of a strip otherwise waits for memory.
        const size_t ahead = std::min(kStrip, row_floats - std::min(row_floats, s0 + kStrip));
        uint32_t made_rows = lo;  // source rows [lo, made_rows) are made
        size_t next_strip = 0;    // the ring's next strip
        auto make_rows = [&](uint32_t until) {
          for (; made_rows < until; ++made_rows) {
            float* strip = sc.strips.data() + next_strip * kStrip;
            next_strip = next_strip + 1 == ring ? 0 : next_strip + 1;
            const uint8_t* bytes = src.row(made_rows) + pixel * 4;
            load_row(bytes, uint32_t(n / 4), filter.straight, strip);
            for (size_t b = 0; b < ahead; b += 64) __builtin_prefetch(bytes + n + b);
            sc.source_rows[made_rows - lo] = strip;
          }
        };
        // Two destination rows at a time where the second's taps start and end no sooner.
        for (size_t k = 0; k < count;) {
          const FilterTaps& t = ytaps[rows[g + k]];
          const uint32_t t_end = t.first + uint32_t(t.weights.size());
          float* column = window_of(sc.windows.data(), k) + spread * filled;
          const float* const* tap_rows = sc.source_rows.data() + (t.first - lo);
          if (k + 1 < count) {
            const FilterTaps& u = ytaps[rows[g + k + 1]];
            const uint32_t u_end = u.first + uint32_t(u.weights.size());
            if (u.first >= t.first && u_end >= t_end) {
              make_rows(u_end);
              vertical_sums_pair(t.weights.data(), t.weights.size(), u.weights.data(),
                                 u.weights.size(), u.first - t.first, tap_rows, n, column,
                                 window_of(sc.windows.data(), k + 1) + spread * filled, 4 * spread);
              k += 2;
              continue;
            }
          }
          make_rows(t_end);
          vertical_sums(t.weights.data(), t.weights.size(), tap_rows, 0, n, column, 4 * spread);
          ++k;
        }
        filled += n;
        const uint32_t made = start + uint32_t(filled / 4);  // columns made end here
        uint32_t finish = done;
        while (finish < x1 && reach[finish - x0] <= made) ++finish;
        if (finish > done)
          horizontal_pass(sc.windows.data(), stride, count, xtaps.data(), done, finish, start,
                          filter.straight, out_rows);
        done = finish;
        const uint32_t from = std::min(keep[done - x0], made);
        if (from > start) {
          const size_t drop = size_t(from - start) * 4;
          for (size_t k = 0; k < (paired ? (count + 1) / 2 : count); ++k) {
            float* w = sc.windows.data() + k * stride;
            std::memmove(w, w + spread * drop, spread * (filled - drop) * sizeof(float));
          }
          filled -= drop;
          start = from;
        }
      }
    }
    range_finished(first, end);
  });
}

}  // namespace

RgbaImage draw_scaled(const RgbaImage& src, uint32_t width, uint32_t height, double x, double y,
                      double draw_width, double draw_height) {
  RgbaImage dst = RgbaImage::uninitialized(width, height);
  draw_filtered(dst, src, x, y, draw_width, draw_height, kCanvasFilter, {});
  return dst;
}

void draw_scaled_into(RgbaImage& canvas, const RgbaImage& src, double x, double y,
                      double draw_width, double draw_height, const RowsFinished& finished) {
  draw_filtered(canvas, src, x, y, draw_width, draw_height, kCanvasFilter, finished);
}

ScaledDrawing::ScaledDrawing(RgbaImage& canvas, double x, double y, double draw_width,
                             double draw_height)
    : canvas_(canvas),
      x_(x),
      y_(y),
      draw_width_(draw_width),
      draw_height_(draw_height),
      parts_(std::make_unique<Parts>()) {}

ScaledDrawing::~ScaledDrawing() = default;

void ScaledDrawing::draw(const RgbaImage& source, const std::vector<uint8_t>* final_rows,
                         const RowsFinished& finished) {
  if (final_rows && final_rows->size() != source.height) return;
  draw_filtered(canvas_, source, x_, y_, draw_width_, draw_height_, kCanvasFilter, finished,
                parts_.get(), final_rows);
}

uint32_t ScaledDrawing::rows_done() const { return parts_->rows_done; }

RgbaImage shrink_design(const RgbaImage& design, uint32_t width, uint32_t height,
                        double source_width, double source_height) {
  if (design.empty()) return {};
  width = std::max<uint32_t>(1, width);
  height = std::max<uint32_t>(1, height);
  const double sw = source_width > 0 ? source_width : design.width;
  const double sh = source_height > 0 ? source_height : design.height;
  RgbaImage dst = RgbaImage::uninitialized(width, height);
  draw_filtered(dst, design, 0, 0, width * (design.width / sw), height * (design.height / sh),
                kPlacedContentFilter, {});
  return dst;
}

}  // namespace wendelark::engine
