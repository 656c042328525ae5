#include "engine/placement/rasterize.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>

#include "engine/runtime/parallel_rows.h"
#include "engine/runtime/target_clones.h"

#if WENDELARK_TARGET_CLONES
#include <immintrin.h>
#endif

namespace wendelark::engine {
namespace {

double cross(double ax, double ay, double bx, double by) { return ax * by - ay * bx; }

// Pixel bounds of a set of points, clipped to the document. Computed in doubles and clamped
// before any integer conversion, so far-away or huge coordinates cannot overflow.
struct PixelBounds {
  int32_t left = 0, top = 0;
  uint32_t width = 0, height = 0;
};

PixelBounds document_bounds(double min_x, double min_y, double max_x, double max_y,
                            uint32_t doc_width, uint32_t doc_height) {
  PixelBounds b;
  if (!(min_x <= max_x) || !(min_y <= max_y)) return b;  // no finite point
  // A sum that lands a hair beside a whole pixel (275.00000000000006) counts as on it, or the
  // raster would gain a row the placement does not reach.
  auto snap = [](double x) {
    const double r = geometry_math::round_half_up(x);
    return std::fabs(x - r) < 1e-7 ? r : x;
  };
  const double left = std::max(0.0, geometry_math::floor(snap(min_x)));
  const double top = std::max(0.0, geometry_math::floor(snap(min_y)));
  const double right = std::min(double(doc_width), std::ceil(snap(max_x)));
  const double bottom = std::min(double(doc_height), std::ceil(snap(max_y)));
  const double width = std::max(0.0, right - left), height = std::max(0.0, bottom - top);
  if (width <= 0 || height <= 0) return b;
  b.left = int32_t(left);
  b.top = int32_t(top);
  b.width = uint32_t(width);
  b.height = uint32_t(height);
  return b;
}

// document_bounds of points; a mesh vertex without a mapping (ok false) is left out.
template <class Points>
PixelBounds points_bounds(const Points& points, uint32_t doc_width, uint32_t doc_height) {
  double min_x = INFINITY, min_y = INFINITY, max_x = -INFINITY, max_y = -INFINITY;
  for (const auto& p : points) {
    if constexpr (requires { p.ok; })
      if (!p.ok) continue;
    min_x = std::min(min_x, p.x);
    min_y = std::min(min_y, p.y);
    max_x = std::max(max_x, p.x);
    max_y = std::max(max_y, p.y);
  }
  return document_bounds(min_x, min_y, max_x, max_y, doc_width, doc_height);
}

// The inverse mapping of one row of pixel centres, as separate arrays so the loop vectorises:
// u, v and whether the mapping has a result (|w| >= 1e-12; NaN has none).
struct InverseRow {
  std::vector<double> u, v;
  std::vector<uint8_t> ok;
};

#if WENDELARK_TARGET_CLONES
// Four flags as bytes (0 or 1), from their bits; little-endian, the first flag lowest.
constexpr auto kFlagBytes = [] {
  std::array<uint32_t, 16> t{};
  for (uint32_t m = 0; m < 16; ++m)
    for (uint32_t k = 0; k < 4; ++k) t[m] |= (m >> k & 1) << (8 * k);
  return t;
}();

// inverse_row four columns at a time: the same products, sums and divisions per lane (the
// columns' centres are whole numbers plus a half, exact either way). Gives how many it did.
__attribute__((target("avx2"))) uint32_t inverse_row_avx2(const double* m, int32_t left, double m1y,
                                                          double m4y, double m7y, uint32_t count,
                                                          double* __restrict u,
                                                          double* __restrict v,
                                                          uint8_t* __restrict ok) {
  const __m256d m0 = _mm256_set1_pd(m[0]), m3 = _mm256_set1_pd(m[3]), m6 = _mm256_set1_pd(m[6]);
  const __m256d m2 = _mm256_set1_pd(m[2]), m5 = _mm256_set1_pd(m[5]), m8 = _mm256_set1_pd(m[8]);
  const __m256d a = _mm256_set1_pd(m1y), b = _mm256_set1_pd(m4y), d = _mm256_set1_pd(m7y);
  const __m256d steps = _mm256_setr_pd(0, 1, 2, 3), half = _mm256_set1_pd(0.5);
  const __m256d sign = _mm256_set1_pd(-0.0), tiny = _mm256_set1_pd(1e-12);
  uint32_t c = 0;
  for (; c + 4 <= count; c += 4) {
    const __m256d x =
        _mm256_add_pd(_mm256_add_pd(_mm256_set1_pd(double(left + int64_t(c))), steps), half);
    const __m256d w = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(m6, x), d), m8);
    _mm256_storeu_pd(u + c,
                     _mm256_div_pd(_mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(m0, x), a), m2), w));
    _mm256_storeu_pd(v + c,
                     _mm256_div_pd(_mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(m3, x), b), m5), w));
    const int has = _mm256_movemask_pd(_mm256_cmp_pd(_mm256_andnot_pd(sign, w), tiny, _CMP_GE_OQ));
    std::memcpy(ok + c, &kFlagBytes[has], 4);
  }
  return c;
}
#endif

void inverse_row(const InverseHomography& hi, int32_t left, double y, uint32_t count,
                 InverseRow& out) {
  out.u.resize(count);
  out.v.resize(count);
  out.ok.resize(count);
  const auto& m = hi.m;
  // m1 y, m4 y and m7 y are the same products for the whole row; the sums keep their order.
  const double m1y = m[1] * y, m4y = m[4] * y, m7y = m[7] * y;
  double* u = out.u.data();
  double* v = out.v.data();
  uint8_t* ok = out.ok.data();
  uint32_t c = 0;
#if WENDELARK_TARGET_CLONES
  if (cpu_has_avx2()) c = inverse_row_avx2(m.data(), left, m1y, m4y, m7y, count, u, v, ok);
#endif
  for (; c < count; ++c) {
    const double x = double(left + int64_t(c)) + 0.5;
    const double w = m[6] * x + m7y + m[8];
    u[c] = (m[0] * x + m1y + m[2]) / w;
    v[c] = (m[3] * x + m4y + m[5]) / w;
    ok[c] = std::fabs(w) >= 1e-12 ? 1 : 0;
  }
}

// How many pixels one batch takes at most. A pixel's colour does not depend on the batch it is
// sampled in.
constexpr uint32_t kBatchRun = 256;

// Pixels waiting for their colours: a run of one quad row, or the rows of a few triangles of
// the mesh.
struct SampleBatch {
  std::vector<uint32_t> column, row;  // row: the mesh path's raster row of each entry
  std::vector<double> u, v, coverage, ux, vx, uy, vy, scratch;
  std::vector<Rgba8> color;
  // The mesh path's steps: its triangles' (the entries from `first` on are that triangle's)
  // and their largest, written per entry only if the sampler asks for them.
  struct TriangleSteps {
    size_t first;
    double ux, vx, uy, vy;
  };
  std::vector<TriangleSteps> triangles;
  double largest = 0;
  // Four entries of room beyond n: a group of four may write its lanes before counting them.
  explicit SampleBatch(size_t n)
      : column(n + 4),
        row(n + 4),
        u(n + 4),
        v(n + 4),
        coverage(n + 4),
        ux(n),
        vx(n),
        uy(n),
        vy(n),
        scratch(11 * n),
        color(n) {}
  UvSteps steps() const { return {ux.data(), vx.data(), uy.data(), vy.data(), std::nullopt, {}}; }
  // Entry n: pixel column c at (at_u, at_v) with its coverage.
  void put(size_t n, uint32_t c, double at_u, double at_v, double covered) {
    column[n] = c;
    u[n] = at_u;
    v[n] = at_v;
    coverage[n] = covered;
  }
};

// The colours of the batch's first n entries, from the design.
void sample_batch(const DesignRaster& design, const DesignSampler& sampler, SampleBatch& batch,
                  size_t n, const UvSteps& steps) {
  sample_design_batch(design, sampler, batch.u.data(), batch.v.data(), n, batch.color.data(),
                      batch.scratch.data(), &steps);
}
void sample_batch(const DesignRaster& design, const DesignSampler& sampler, SampleBatch& batch,
                  size_t n) {
  sample_batch(design, sampler, batch, n, batch.steps());
}

// A colour's alpha times its pixel's coverage, rounded half up.
inline uint8_t covered_alpha(uint8_t alpha, double coverage) {
  if (!(coverage < 1)) return alpha;
  return geometry_math::round_byte(alpha * coverage);  // in [0, 255]
}

// Whether column c of a quad row is covered, and then its position, coverage and steps as
// batch entry n.
inline bool quad_candidate(const double* cu, const double* cv, const uint8_t* cok, const double* nu,
                           const double* nv, const uint8_t* nok, uint32_t c, SampleBatch& batch,
                           size_t n) {
  if (!cok[c]) return false;
  const double u = cu[c], v = cv[c];
  if (!(u >= -0.5 && u <= 1.5 && v >= -0.5 && v <= 1.5)) return false;
  // Steps to the right and down neighbours (0 where a mapping has no result).
  const double rx = cok[c + 1] ? cu[c + 1] - u : 0, ry = cok[c + 1] ? cv[c + 1] - v : 0;
  const double dx = nok[c] ? nu[c] - u : 0, dy = nok[c] ? nv[c] - v : 0;
  // Coverage: the distance in pixels to the nearest side of the unit square, u's sides
  // through u's gradient and v's through v's, so a side on a pixel boundary keeps its
  // pixels whole. |a| + |b| bounds sqrt(a^2 + b^2) (with room for its roundings), so a
  // pixel at least half that bound inside every side has coverage 1 without the square
  // roots. Steps so large that the squares could overflow take the exact path.
  const double eu = std::min(u, 1 - u), ev = std::min(v, 1 - v);
  const double bound_u = std::max(std::fabs(rx) + std::fabs(dx), 1e-6) * (1 + 1e-9);
  const double bound_v = std::max(std::fabs(ry) + std::fabs(dy), 1e-6) * (1 + 1e-9);
  double coverage = 1;
  if (!(eu >= 0.5 * bound_u && ev >= 0.5 * bound_v && bound_u < 1e100 && bound_v < 1e100)) {
    const double gu = std::max(std::sqrt(rx * rx + dx * dx), 1e-6);
    const double gv = std::max(std::sqrt(ry * ry + dy * dy), 1e-6);
    coverage = std::clamp(std::min(eu / gu, ev / gv) + 0.5, 0.0, 1.0);
    if (!(coverage > 0)) return false;
  }
  batch.put(n, c, u, v, coverage);
  batch.ux[n] = rx;
  batch.vx[n] = ry;
  batch.uy[n] = dx;
  batch.vy[n] = dy;
  return true;
}

size_t quad_row_candidates_plain(const double* cu, const double* cv, const uint8_t* cok,
                                 const double* nu, const double* nv, const uint8_t* nok,
                                 uint32_t width, SampleBatch& batch) {
  size_t n = 0;
  for (uint32_t c = 0; c < width; ++c) n += quad_candidate(cu, cv, cok, nu, nv, nok, c, batch, n);
  return n;
}

#if WENDELARK_TARGET_CLONES
// Four whole pixels of a row (coverage 1) from column c on, as batch entries n to n + 3.
__attribute__((always_inline, target("avx2"))) inline void store_four_whole(SampleBatch& batch,
                                                                            size_t n, uint32_t c,
                                                                            const __m256d& u,
                                                                            const __m256d& v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(batch.column.data() + n),
                   _mm_add_epi32(_mm_set1_epi32(int32_t(c)), _mm_setr_epi32(0, 1, 2, 3)));
  _mm256_storeu_pd(batch.u.data() + n, u);
  _mm256_storeu_pd(batch.v.data() + n, v);
  _mm256_storeu_pd(batch.coverage.data() + n, _mm256_set1_pd(1));
}
// The same with their steps.
__attribute__((always_inline, target("avx2"))) inline void store_four_whole(
    SampleBatch& batch, size_t n, uint32_t c, const __m256d& u, const __m256d& v, const __m256d& ux,
    const __m256d& vx, const __m256d& uy, const __m256d& vy) {
  store_four_whole(batch, n, c, u, v);
  _mm256_storeu_pd(batch.ux.data() + n, ux);
  _mm256_storeu_pd(batch.vx.data() + n, vx);
  _mm256_storeu_pd(batch.uy.data() + n, uy);
  _mm256_storeu_pd(batch.vy.data() + n, vy);
}

// Four mapping flags (0 or 1 bytes) as all-ones or all-zero lanes. A function of its own: an
// AVX vector returned from a lambda is not covered by the caller's target.
__attribute__((target("avx2"), always_inline)) inline __m256d avx2_flags(const uint8_t* p) {
  int32_t word;
  std::memcpy(&word, p, 4);
  const __m256i wide = _mm256_cvtepu8_epi64(_mm_cvtsi32_si128(word));
  return _mm256_castsi256_pd(_mm256_cmpgt_epi64(wide, _mm256_setzero_si256()));
}

// Four columns at a time: the range test, the steps and the bound that gives coverage 1, the
// same values as quad_candidate (the same operations; min, max and blends chosen to keep its
// operand order); a column needing the exact coverage goes through quad_candidate.
__attribute__((target("avx2"))) size_t quad_row_candidates_avx2(const double* cu, const double* cv,
                                                                const uint8_t* cok,
                                                                const double* nu, const double* nv,
                                                                const uint8_t* nok, uint32_t width,
                                                                SampleBatch& batch) {
  size_t n = 0;
  uint32_t c = 0;
  uint32_t* column = batch.column.data();
  double *bu = batch.u.data(), *bv = batch.v.data(), *coverage = batch.coverage.data();
  double *bux = batch.ux.data(), *bvx = batch.vx.data(), *buy = batch.uy.data(),
         *bvy = batch.vy.data();
  const __m256d low = _mm256_set1_pd(-0.5), high = _mm256_set1_pd(1.5), one = _mm256_set1_pd(1);
  const __m256d tiny = _mm256_set1_pd(1e-6), room = _mm256_set1_pd(1 + 1e-9);
  const __m256d half = _mm256_set1_pd(0.5), huge = _mm256_set1_pd(1e100);
  const __m256d sign = _mm256_set1_pd(-0.0);
  for (; c + 4 <= width; c += 4) {
    const __m256d ok = avx2_flags(cok + c), right_ok = avx2_flags(cok + c + 1),
                  down_ok = avx2_flags(nok + c);
    const __m256d u = _mm256_loadu_pd(cu + c), v = _mm256_loadu_pd(cv + c);
    const __m256d in_range = _mm256_and_pd(
        _mm256_and_pd(_mm256_cmp_pd(u, low, _CMP_GE_OQ), _mm256_cmp_pd(u, high, _CMP_LE_OQ)),
        _mm256_and_pd(_mm256_cmp_pd(v, low, _CMP_GE_OQ), _mm256_cmp_pd(v, high, _CMP_LE_OQ)));
    const int valid = _mm256_movemask_pd(_mm256_and_pd(ok, in_range));
    if (valid == 0) continue;
    const __m256d rx = _mm256_and_pd(right_ok, _mm256_sub_pd(_mm256_loadu_pd(cu + c + 1), u));
    const __m256d ry = _mm256_and_pd(right_ok, _mm256_sub_pd(_mm256_loadu_pd(cv + c + 1), v));
    const __m256d dx = _mm256_and_pd(down_ok, _mm256_sub_pd(_mm256_loadu_pd(nu + c), u));
    const __m256d dy = _mm256_and_pd(down_ok, _mm256_sub_pd(_mm256_loadu_pd(nv + c), v));
    // std::min(u, 1 - u) is 1 - u only where that is less; std::max(x, 1e-6) is 1e-6 only
    // where x is less (a NaN stays).
    const __m256d eu = _mm256_min_pd(_mm256_sub_pd(one, u), u);
    const __m256d ev = _mm256_min_pd(_mm256_sub_pd(one, v), v);
    const __m256d bound_u = _mm256_mul_pd(
        _mm256_max_pd(tiny, _mm256_add_pd(_mm256_andnot_pd(sign, rx), _mm256_andnot_pd(sign, dx))),
        room);
    const __m256d bound_v = _mm256_mul_pd(
        _mm256_max_pd(tiny, _mm256_add_pd(_mm256_andnot_pd(sign, ry), _mm256_andnot_pd(sign, dy))),
        room);
    const __m256d whole =
        _mm256_and_pd(_mm256_and_pd(_mm256_cmp_pd(eu, _mm256_mul_pd(half, bound_u), _CMP_GE_OQ),
                                    _mm256_cmp_pd(ev, _mm256_mul_pd(half, bound_v), _CMP_GE_OQ)),
                      _mm256_and_pd(_mm256_cmp_pd(bound_u, huge, _CMP_LT_OQ),
                                    _mm256_cmp_pd(bound_v, huge, _CMP_LT_OQ)));
    const int fast = _mm256_movemask_pd(whole);
    // A pixel more than half its gradient bound outside a side (with room for the division's
    // rounding) has coverage 0 there, whatever the exact gradient: refused without it. Most of
    // the box beside a perspective quad's sides is such.
    const __m256d beyond = _mm256_set1_pd(-0.5000001);
    const int refused = _mm256_movemask_pd(
        _mm256_or_pd(_mm256_cmp_pd(eu, _mm256_mul_pd(beyond, bound_u), _CMP_LT_OQ),
                     _mm256_cmp_pd(ev, _mm256_mul_pd(beyond, bound_v), _CMP_LT_OQ)));
    if ((valid & ~refused) == 0) continue;
    if ((valid & fast) == 0xf) {
      // Four whole pixels (most of a placement): stored as they are, a vector per array.
      store_four_whole(batch, n, uint32_t(c), u, v, rx, ry, dx, dy);
      n += 4;
      continue;
    }
    alignas(32) double lanes[6][4];
    _mm256_store_pd(lanes[0], u);
    _mm256_store_pd(lanes[1], v);
    _mm256_store_pd(lanes[2], rx);
    _mm256_store_pd(lanes[3], ry);
    _mm256_store_pd(lanes[4], dx);
    _mm256_store_pd(lanes[5], dy);
    for (int k = 0; k < 4; ++k) {
      if (!(valid >> k & 1) || (refused >> k & 1)) continue;
      if (!(fast >> k & 1)) {
        n += quad_candidate(cu, cv, cok, nu, nv, nok, c + uint32_t(k), batch, n);
        continue;
      }
      column[n] = c + uint32_t(k);
      bu[n] = lanes[0][k];
      bv[n] = lanes[1][k];
      coverage[n] = 1;
      bux[n] = lanes[2][k];
      bvx[n] = lanes[3][k];
      buy[n] = lanes[4][k];
      bvy[n] = lanes[5][k];
      ++n;
    }
  }
  for (; c < width; ++c) n += quad_candidate(cu, cv, cok, nu, nv, nok, c, batch, n);
  return n;
}
#endif

size_t quad_row_candidates(const double* cu, const double* cv, const uint8_t* cok, const double* nu,
                           const double* nv, const uint8_t* nok, uint32_t width,
                           SampleBatch& batch) {
#if WENDELARK_TARGET_CLONES
  if (cpu_has_avx2()) return quad_row_candidates_avx2(cu, cv, cok, nu, nv, nok, width, batch);
#endif
  return quad_row_candidates_plain(cu, cv, cok, nu, nv, nok, width, batch);
}

void draw_quad_rows(PlacementLayerRaster& out, const InverseHomography& hi,
                    const DesignRaster& design, const DesignSampler& sampler, uint32_t r0,
                    uint32_t r1, InverseRow& cur, InverseRow& next, SampleBatch& batch);

PlacementLayerRaster rasterize_quad_path(const PlacementRasterRequest& req, const Homography& h,
                                         const DesignSampler& sampler) {
  const PixelBounds b = points_bounds(req.quad, req.doc_width, req.doc_height);
  // Each row is cleared as it is drawn.
  PlacementLayerRaster out = PlacementLayerRaster::uninitialized(b.width, b.height, b.left, b.top);
  if (out.empty()) return out;
  const InverseHomography hi = invert_homography(h);
  const DesignRaster& design = *req.design;

  // Row r needs the inverse mapping at its own centres, one step right and one step down:
  // the right neighbour is the next entry of the same row and the lower one the next row's,
  // the same doubles (centres are exact halves), so each point is mapped once per band.
  struct Scratch {
    InverseRow cur, next;
    SampleBatch batch;
    explicit Scratch(size_t n) : batch(n) {}
  };
  constexpr size_t kBand = 16;
  const unsigned slots = parallel_slots(b.height, kBand);
  std::vector<std::unique_ptr<Scratch>> scratch(slots);
  parallel_rows(b.height, kBand, slots, [&](unsigned slot, size_t r0, size_t r1) {
    if (!scratch[slot]) scratch[slot] = std::make_unique<Scratch>(std::min(b.width, kBatchRun));
    Scratch& sc = *scratch[slot];
    draw_quad_rows(out, hi, design, sampler, uint32_t(r0), uint32_t(r1), sc.cur, sc.next, sc.batch);
  });
  return out;
}

// Rows [r0, r1) of the quad path's raster.
void draw_quad_rows(PlacementLayerRaster& out, const InverseHomography& hi,
                    const DesignRaster& design, const DesignSampler& sampler, uint32_t r0,
                    uint32_t r1, InverseRow& cur, InverseRow& next, SampleBatch& batch) {
  const uint32_t width = out.width;
  const int32_t left = out.left, top = out.top;
  inverse_row(hi, left, double(top + int64_t(r0)) + 0.5, width + 1, cur);
  for (uint32_t r = r0; r < r1; ++r) {
    inverse_row(hi, left, double(top + int64_t(r) + 1) + 0.5, width + 1, next);
    uint8_t* row = out.row(r);
    std::memset(row, 0, size_t(width) * 4);
    const double* cu = cur.u.data();
    const double* cv = cur.v.data();
    const uint8_t* cok = cur.ok.data();
    const double* nu = next.u.data();
    const double* nv = next.v.data();
    const uint8_t* nok = next.ok.data();
    // A run of the row's covered pixels with their positions and coverage, then their colours
    // in one batch, then the writes; runs short enough that the batch stays in the first-level
    // cache beside the design's rows.
    for (uint32_t c0 = 0; c0 < width; c0 += kBatchRun) {
      const uint32_t run = std::min(kBatchRun, width - c0);
      const size_t n =
          quad_row_candidates(cu + c0, cv + c0, cok + c0, nu + c0, nv + c0, nok + c0, run, batch);
      sample_batch(design, sampler, batch, n);
      uint8_t* run_row = row + size_t(c0) * 4;
      const uint32_t* column = batch.column.data();
      const double* coverage = batch.coverage.data();
      for (size_t k = 0; k < n;) {
        // Four neighbours wholly covered (most of a placement): their colours as they are.
        if (k + 4 <= n && column[k + 3] == column[k] + 3 && coverage[k] == 1 &&
            coverage[k + 1] == 1 && coverage[k + 2] == 1 && coverage[k + 3] == 1) {
          std::memcpy(run_row + size_t(column[k]) * 4, batch.color[k].data(), 16);
          k += 4;
          continue;
        }
        const Rgba8& color = batch.color[k];
        uint8_t* px = run_row + size_t(batch.column[k]) * 4;
        std::memcpy(px, color.data(), 4);
        px[3] = covered_alpha(color[3], batch.coverage[k]);
        ++k;
      }
    }
    std::swap(cur, next);
  }
}

struct MeshVertex {
  double x = 0, y = 0, u = 0, v = 0;
  bool ok = false;
};

double edge_length(const Point& a, const Point& b) {
  const double dx = b.x - a.x, dy = b.y - a.y;
  return std::sqrt(dx * dx + dy * dy);
}

// Which sides of a triangle lie on the placement's outline (u or v at 0 or 1): pixels up to a
// pixel beyond those are candidates, for the edge coverage to fade them out.
struct OutlineEdges {
  bool e0 = false, e1 = false, e2 = false;  // edge P1P2, P2P0, P0P1
};

// A triangle's constants for its rows: its vertices counter-clockwise, the side thresholds,
// the steps of (u, v) and the raster box it may reach.
struct Triangle {
  MeshVertex p0, p1, p2;
  double t0, t1, t2, gu, gv, half_u, half_v, ux, vx, uy, vy;
  double c0, c1, r0, r1;  // columns and rows, inclusive
  SideBound s0, s1, s2;   // sides P1P2, P2P0, P0P1
  // Every pixel of the box lies more than half a pixel's gradient inside the outline: none
  // needs its coverage.
  bool interior = false;
};

// One row of a triangle: what its pixels are tested against (the triangle itself is not
// copied for each of its rows).
struct TriangleRow {
  const Triangle& tri;
  int32_t left;
  double qy;
  const uint8_t* row;
};

// How far row qy's bound `at` is widened, for side (a, b) whose ends lie dy_a and dy_b from the
// row and whose weight at qx = 0 is k. The weights' and the bound's roundings move the edge by
// a few units in the last place of their products (x up to the raster's far side, times the
// rows' distances), over the slope: the margin holds that hundreds of times over. A pixel
// either side would test four more pixels a row, a third of a fine mesh's. 1024 bounds
// 1 / |slope| here, which spares a division a side.
inline double row_margin(double ax, double bx, double dy_a, double dy_b, double threshold, double k,
                         double at, int32_t left, uint32_t width) {
  const double reach = std::fabs(ax) + std::fabs(bx) + std::fabs(double(left)) + double(width) + 1;
  const double products =
      reach * (std::fabs(dy_a) + std::fabs(dy_b)) + std::fabs(threshold) + std::fabs(k);
  return 0x1p-44 * (products * 1024 + std::fabs(at) + std::fabs(double(left)) + 1) + 1e-9;
}

// Where side (a, b) bounds row qy, solved row by row: the weight is linear in qx,
// k + slope x qx, and the column where it reaches the threshold is solved from it, widened by
// row_margin. A side nearly along the row bounds nothing.
__attribute__((noinline)) void clip_side(double ax, double ay, double bx, double by,
                                         double threshold, int32_t left, uint32_t width, double qy,
                                         double& l, double& h) {
  // cross(a.x - qx, a.y - qy, b.x - qx, b.y - qy) = k + slope * qx
  const double dy_a = ay - qy, dy_b = by - qy, slope = dy_a - dy_b;
  if (!(std::fabs(slope) >= 1e-3)) return;
  const double k = ax * dy_b - dy_a * bx;
  const double at = (threshold - k) / slope - double(left) - 0.5;
  const double margin = row_margin(ax, bx, dy_a, dy_b, threshold, k, at, left, width);
  const bool tight = std::isfinite(at) && std::isfinite(margin) && margin < 1;
  if (slope > 0)
    l = std::max(l, tight ? std::ceil(at - margin) : geometry_math::floor(at) - 1);
  else
    h = std::min(h, tight ? geometry_math::floor(at + margin) : std::ceil(at) + 1);
}

// bound_side_columns, inlined into the row loops: a call there would spill the vector
// registers they hold for the whole triangle.
inline void side_columns(const SideBound& s, double ax, double ay, double bx, double by,
                         double threshold, int32_t left, uint32_t width, double qy, double& l,
                         double& h) {
  switch (s.kind) {
    case SideBound::none:
      return;
    case SideBound::from:
      l = std::max(l, std::ceil(s.at + s.step * qy - s.margin));
      return;
    case SideBound::to:
      h = std::min(h, geometry_math::floor(s.at + s.step * qy + s.margin));
      return;
    case SideBound::per_row:
      clip_side(ax, ay, bx, by, threshold, left, width, qy, l, h);
      return;
  }
}

}  // namespace

// The bound is clip_side's solved once for all rows: at(qy) = (threshold - (a.x b.y - a.y b.x))
// / slope - left - 0.5 + qy (a.x - b.x) / slope. Its margin is row_margin's largest over the
// rows (each of its terms is greatest at the first or the last) plus as much again as the
// roundings of this form, so no row's bound is tighter than clip_side's reasoning allows.
SideBound side_bound(double ax, double ay, double bx, double by, double threshold, int32_t left,
                     uint32_t width, double qy0, double qy1) {
  SideBound s;
  const double slope = ay - by;
  if (!std::isfinite(slope) || !std::isfinite(qy0) || !std::isfinite(qy1)) return s;
  // Well within a rounding of clip_side's 1e-3 the rows would decide as it does; nearer, each
  // row decides itself.
  if (std::fabs(slope) < 0.99e-3) {
    s.kind = SideBound::none;
    return s;
  }
  if (std::fabs(slope) < 1.01e-3) return s;
  const double l = double(left);
  s.at = (threshold - (ax * by - ay * bx)) / slope - l - 0.5;
  s.step = (ax - bx) / slope;
  double most = 0;
  for (const double qy : {qy0, qy1}) {
    const double dy_a = ay - qy, dy_b = by - qy;
    most = std::max(most, row_margin(ax, bx, dy_a, dy_b, threshold, ax * dy_b - dy_a * bx,
                                     s.at + s.step * qy, left, width));
  }
  const double form =
      0x1p-48 *
      ((std::fabs(threshold) + std::fabs(ax * by) + std::fabs(ay * bx)) / std::fabs(slope) +
       std::fabs(s.step) * std::max(std::fabs(qy0), std::fabs(qy1)) + std::fabs(l) + 1);
  s.margin = most + form;
  if (std::isfinite(s.at) && std::isfinite(s.step) && s.margin < 0.25)
    s.kind = slope > 0 ? SideBound::from : SideBound::to;
  return s;
}

void bound_side_columns(const SideBound& s, double ax, double ay, double bx, double by,
                        double threshold, int32_t left, uint32_t width, double qy, double& l,
                        double& h) {
  side_columns(s, ax, ay, bx, by, threshold, left, width, qy, l, h);
}

namespace {

// The columns [lo, hi] of row r (pixel centres at qy) that may pass the triangle's three side
// tests; false where none can.
inline bool triangle_row_span(const PlacementLayerRaster& out, const Triangle& t, double qy,
                              int64_t& lo, int64_t& hi) {
  double l = t.c0, h = t.c1;
  auto bound = [&](const SideBound& s, const MeshVertex& a, const MeshVertex& b, double threshold) {
    side_columns(s, a.x, a.y, b.x, b.y, threshold, out.left, out.width, qy, l, h);
  };
  bound(t.s0, t.p1, t.p2, t.t0);
  bound(t.s1, t.p2, t.p0, t.t1);
  bound(t.s2, t.p0, t.p1, t.t2);
  if (!(l <= h)) return false;
  lo = int64_t(l), hi = int64_t(h);
  return true;
}

// Whether pixel c of the row is drawn by the triangle, and then its position, coverage and
// steps as batch entry n.
inline bool triangle_candidate(const TriangleRow& tr, int64_t c, SampleBatch& batch, size_t n) {
  const Triangle& t = tr.tri;
  // A pixel already opaque keeps its colour whatever this triangle has (the more opaque
  // wins, the first on ties); fine meshes overlap each pixel several times.
  if (tr.row[size_t(c) * 4 + 3] == 255) return false;
  const double qx = double(tr.left + c) + 0.5;
  const double w0 = cross(t.p1.x - qx, t.p1.y - tr.qy, t.p2.x - qx, t.p2.y - tr.qy);
  if (w0 < t.t0) return false;
  const double w1 = cross(t.p2.x - qx, t.p2.y - tr.qy, t.p0.x - qx, t.p0.y - tr.qy);
  if (w1 < t.t1) return false;
  const double w2 = cross(t.p0.x - qx, t.p0.y - tr.qy, t.p1.x - qx, t.p1.y - tr.qy);
  if (w2 < t.t2) return false;
  const double sum = w0 + w1 + w2;
  if (!(sum > 0)) return false;
  const double u = (w0 * t.p0.u + w1 * t.p1.u + w2 * t.p2.u) / sum;
  const double v = (w0 * t.p0.v + w1 * t.p1.v + w2 * t.p2.v) / sum;
  // The quad path's edge coverage: the outline is anti-aliased over about one pixel. A
  // pixel surely half a pixel inside both (with room for the divisions' rounding) has
  // coverage 1 without dividing.
  const double eu = std::min(u, 1 - u), ev = std::min(v, 1 - v);
  double coverage = 1;
  if (!(eu >= t.half_u && ev >= t.half_v)) {
    coverage = std::clamp(std::min(eu / t.gu, ev / t.gv) + 0.5, 0.0, 1.0);
    if (!(coverage > 0)) return false;
  }
  batch.put(n, uint32_t(c), u, v, coverage);
  return true;
}

size_t triangle_row_candidates_plain(const TriangleRow& t, int64_t lo, int64_t hi,
                                     SampleBatch& batch, size_t n) {
  for (int64_t c = lo; c <= hi; ++c) n += triangle_candidate(t, c, batch, n);
  return n;
}

#if WENDELARK_TARGET_CLONES
// Rows [r0, r1] of one triangle, four pixels at a time: the weights, the side tests, the
// position and the bound that gives coverage 1 with triangle_candidate's operations in its
// order (a NaN weight passes its test there too); a pixel at the outline goes through
// triangle_candidate. The triangle's constants are set once for all its rows.
__attribute__((target("avx2"))) size_t triangle_rows_candidates_avx2(
    const PlacementLayerRaster& out, const Triangle& t, int64_t r0, int64_t r1, SampleBatch& batch,
    size_t n) {
  const __m256d steps = _mm256_set_pd(3, 2, 1, 0), half = _mm256_set1_pd(0.5);
  const __m256d one = _mm256_set1_pd(1), zero = _mm256_setzero_pd();
  const __m256d x0 = _mm256_set1_pd(t.p0.x), x1 = _mm256_set1_pd(t.p1.x),
                x2 = _mm256_set1_pd(t.p2.x);
  const __m256d t0 = _mm256_set1_pd(t.t0), t1 = _mm256_set1_pd(t.t1), t2 = _mm256_set1_pd(t.t2);
  const __m256d u0 = _mm256_set1_pd(t.p0.u), u1 = _mm256_set1_pd(t.p1.u),
                u2 = _mm256_set1_pd(t.p2.u);
  const __m256d v0 = _mm256_set1_pd(t.p0.v), v1 = _mm256_set1_pd(t.p1.v),
                v2 = _mm256_set1_pd(t.p2.v);
  const __m256d half_u = _mm256_set1_pd(t.half_u), half_v = _mm256_set1_pd(t.half_v);
  for (int64_t r = r0; r <= r1; ++r) {
    const double qy = double(out.top + r) + 0.5;
    int64_t lo, hi;
    if (!triangle_row_span(out, t, qy, lo, hi)) continue;
    const TriangleRow tr{t, out.left, qy, out.row(uint32_t(r))};
    const size_t row_start = n;
    const __m256d y0 = _mm256_set1_pd(t.p0.y - qy), y1 = _mm256_set1_pd(t.p1.y - qy),
                  y2 = _mm256_set1_pd(t.p2.y - qy);
    // The last group of a row may reach past hi: its lanes there are left out (a triangle's
    // row is a few pixels, so its last group is often partial).
    for (int64_t c = lo; c <= hi; c += 4) {
      const int lanes = c + 3 <= hi ? 0xf : (1 << int(hi - c + 1)) - 1;
      const __m256d qx =
          _mm256_add_pd(_mm256_add_pd(_mm256_set1_pd(double(tr.left + c)), steps), half);
      const __m256d a0 = _mm256_sub_pd(x0, qx), a1 = _mm256_sub_pd(x1, qx),
                    a2 = _mm256_sub_pd(x2, qx);
      // cross(ax, ay, bx, by) = ax * by - ay * bx
      const __m256d w0 = _mm256_sub_pd(_mm256_mul_pd(a1, y2), _mm256_mul_pd(y1, a2));
      const __m256d w1 = _mm256_sub_pd(_mm256_mul_pd(a2, y0), _mm256_mul_pd(y2, a0));
      const __m256d w2 = _mm256_sub_pd(_mm256_mul_pd(a0, y1), _mm256_mul_pd(y0, a1));
      const __m256d sum = _mm256_add_pd(_mm256_add_pd(w0, w1), w2);
      const __m256d pass = _mm256_and_pd(
          _mm256_and_pd(_mm256_cmp_pd(w0, t0, _CMP_NLT_UQ), _mm256_cmp_pd(w1, t1, _CMP_NLT_UQ)),
          _mm256_and_pd(_mm256_cmp_pd(w2, t2, _CMP_NLT_UQ), _mm256_cmp_pd(sum, zero, _CMP_GT_OQ)));
      const int inside = _mm256_movemask_pd(pass) & lanes;
      if (inside == 0) continue;
      const __m256d u =
          _mm256_div_pd(_mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(w0, u0), _mm256_mul_pd(w1, u1)),
                                      _mm256_mul_pd(w2, u2)),
                        sum);
      const __m256d v =
          _mm256_div_pd(_mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(w0, v0), _mm256_mul_pd(w1, v1)),
                                      _mm256_mul_pd(w2, v2)),
                        sum);
      // Lanes whose coverage is 1: every lane of a triangle well inside the outline, else
      // those surely half a pixel inside it (std::min(u, 1 - u) is 1 - u only where that is
      // less).
      int whole = 0xf;
      if (!t.interior) {
        const __m256d eu = _mm256_min_pd(_mm256_sub_pd(one, u), u);
        const __m256d ev = _mm256_min_pd(_mm256_sub_pd(one, v), v);
        whole = _mm256_movemask_pd(_mm256_and_pd(_mm256_cmp_pd(eu, half_u, _CMP_GE_OQ),
                                                 _mm256_cmp_pd(ev, half_v, _CMP_GE_OQ)));
      }
      int opaque = 0;  // lanes already opaque, which never change
      if (uint64_t(c) + 3 < out.width) {
        const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tr.row + c * 4));
        opaque = _mm_movemask_ps(
            _mm_castsi128_ps(_mm_cmpeq_epi32(_mm_srli_epi32(px, 24), _mm_set1_epi32(255))));
      } else {
        for (int k = 0; k <= int(hi - c) && k < 4; ++k)
          opaque |= int(tr.row[size_t(c + k) * 4 + 3] == 255) << k;
      }
      const int take = inside & ~opaque;
      const bool all_whole = (inside & ~whole) == 0;
      if (all_whole && take == 0xf) {
        store_four_whole(batch, n, uint32_t(c), u, v);
        n += 4;
        continue;
      }
      alignas(32) double us[4], vs[4];
      _mm256_store_pd(us, u);
      _mm256_store_pd(vs, v);
      if (all_whole) {
        // Every lane inside whole: those taken written lane by lane and counted, without
        // branches (the batch has room for the lanes not taken).
        for (int k = 0; k < 4; ++k) {
          batch.put(n, uint32_t(c + k), us[k], vs[k], 1);
          n += size_t(take >> k & 1);
        }
        continue;
      }
      for (int k = 0; k < 4; ++k) {
        if (!(take >> k & 1)) continue;
        if (!(whole >> k & 1)) {
          n += triangle_candidate(tr, c + k, batch, n);
          continue;
        }
        batch.put(n, uint32_t(c + k), us[k], vs[k], 1);
        ++n;
      }
    }
    std::fill(batch.row.begin() + ptrdiff_t(row_start), batch.row.begin() + ptrdiff_t(n),
              uint32_t(r));
  }
  return n;
}
#endif

// Rows [r0, r1] of the triangle's pixels, appended to the batch from entry n on with their
// rows; gives the new count.
size_t triangle_rows_candidates(const PlacementLayerRaster& out, const Triangle& t, int64_t r0,
                                int64_t r1, SampleBatch& batch, size_t n) {
  const size_t first = n;
#if WENDELARK_TARGET_CLONES
  if (cpu_has_avx2()) {
    n = triangle_rows_candidates_avx2(out, t, r0, r1, batch, n);
  } else
#endif
    for (int64_t r = r0; r <= r1; ++r) {
      const double qy = double(out.top + r) + 0.5;
      int64_t lo, hi;
      if (!triangle_row_span(out, t, qy, lo, hi)) continue;
      const size_t row_start = n;
      n = triangle_row_candidates_plain(TriangleRow{t, out.left, qy, out.row(uint32_t(r))}, lo, hi,
                                        batch, n);
      std::fill(batch.row.begin() + ptrdiff_t(row_start), batch.row.begin() + ptrdiff_t(n),
                uint32_t(r));
    }
  if (n > first) {
    batch.triangles.push_back({first, t.ux, t.vx, t.uy, t.vy});
    const double right = std::fabs(t.ux) + std::fabs(t.vx),
                 down = std::fabs(t.uy) + std::fabs(t.vy);
    batch.largest = right < 1e100 && down < 1e100 ? std::max(batch.largest, std::max(right, down))
                                                  : std::numeric_limits<double>::infinity();
  }
  return n;
}

std::optional<Triangle> triangle_of(const PlacementLayerRaster& out, MeshVertex p0, MeshVertex p1,
                                    MeshVertex p2, OutlineEdges outline) {
  if (!p0.ok || !p1.ok || !p2.ok) return std::nullopt;
  double area2 = cross(p1.x - p0.x, p1.y - p0.y, p2.x - p0.x, p2.y - p0.y);
  if (std::fabs(area2) < 1e-9) return std::nullopt;
  if (area2 < 0) {
    std::swap(p1, p2);
    std::swap(outline.e1, outline.e2);  // P2P0 and P0P1 trade places
    area2 = -area2;
  }
  Triangle t;
  t.p0 = p0, t.p1 = p1, t.p2 = p2;
  // (u, v) is linear inside the triangle: its steps per document pixel right and down.
  const double e1x = p1.x - p0.x, e1y = p1.y - p0.y, e2x = p2.x - p0.x, e2y = p2.y - p0.y;
  const double du1 = p1.u - p0.u, du2 = p2.u - p0.u, dv1 = p1.v - p0.v, dv2 = p2.v - p0.v;
  t.ux = (du1 * e2y - du2 * e1y) / area2, t.uy = (du2 * e1x - du1 * e2x) / area2;
  t.vx = (dv1 * e2y - dv2 * e1y) / area2, t.vy = (dv2 * e1x - dv1 * e2x) / area2;
  t.gu = std::max(std::sqrt(t.ux * t.ux + t.uy * t.uy), 1e-6);
  t.gv = std::max(std::sqrt(t.vx * t.vx + t.vy * t.vy), 1e-6);
  t.half_u = 0.5 * t.gu * (1 + 1e-9), t.half_v = 0.5 * t.gv * (1 + 1e-9);

  // Inner sides keep half a pixel of overlap with their neighbours; outline sides reach a
  // whole pixel out (a weight is the distance to its side times the side's length).
  const double inner = -0.5 * std::sqrt(area2);
  t.t0 = outline.e0 ? -edge_length({p1.x, p1.y}, {p2.x, p2.y}) : inner;
  t.t1 = outline.e1 ? -edge_length({p2.x, p2.y}, {p0.x, p0.y}) : inner;
  t.t2 = outline.e2 ? -edge_length({p0.x, p0.y}, {p1.x, p1.y}) : inner;
  const double reach = outline.e0 || outline.e1 || outline.e2 ? 1.0 : 0.0;
  const double min_x = std::min(std::min(p0.x, p1.x), p2.x) - reach;
  const double max_x = std::max(std::max(p0.x, p1.x), p2.x) + reach;
  const double min_y = std::min(std::min(p0.y, p1.y), p2.y) - reach;
  const double max_y = std::max(std::max(p0.y, p1.y), p2.y) + reach;
  t.c0 = std::max(0.0, geometry_math::floor(min_x - out.left));
  t.c1 = std::min(double(out.width) - 1, std::ceil(max_x - out.left));
  t.r0 = geometry_math::floor(min_y - out.top);
  t.r1 = std::min(double(out.height) - 1, std::ceil(max_y - out.top));
  if (!(t.c0 <= t.c1) || !(t.r0 <= t.r1)) return std::nullopt;
  const double qy0 = double(out.top) + t.r0 + 0.5, qy1 = double(out.top) + t.r1 + 0.5;
  auto side = [&](const MeshVertex& a, const MeshVertex& b, double threshold) {
    return side_bound(a.x, a.y, b.x, b.y, threshold, out.left, out.width, qy0, qy1);
  };
  t.s0 = side(t.p1, t.p2, t.t0);
  t.s1 = side(t.p2, t.p0, t.t1);
  t.s2 = side(t.p0, t.p1, t.t2);
  // u and v are affine over the plane, so over the box's pixel centres they are extreme at
  // its corners; the pixels' own (u, v), from rounded weights, stray from that by far less
  // than the slack on a triangle of a pixel or more.
  if (area2 >= 1) {
    const double xs[2] = {double(out.left) + t.c0 + 0.5 - p0.x,
                          double(out.left) + t.c1 + 0.5 - p0.x};
    const double ys[2] = {double(out.top) + t.r0 + 0.5 - p0.y, double(out.top) + t.r1 + 0.5 - p0.y};
    double u_lo = INFINITY, u_hi = -INFINITY, v_lo = INFINITY, v_hi = -INFINITY;
    for (double dx : xs)
      for (double dy : ys) {
        const double u = p0.u + t.ux * dx + t.uy * dy, v = p0.v + t.vx * dx + t.vy * dy;
        u_lo = std::min(u_lo, u), u_hi = std::max(u_hi, u);
        v_lo = std::min(v_lo, v), v_hi = std::max(v_hi, v);
      }
    constexpr double kSlack = 1e-6;
    t.interior = u_lo - kSlack >= t.half_u && 1 - u_hi - kSlack >= t.half_u &&
                 v_lo - kSlack >= t.half_v && 1 - v_hi - kSlack >= t.half_v;
  }
  return t;
}

// The batch's colours, written to their pixels in the order the triangles gave them.
void write_triangle_batch(const DesignRaster& design, const DesignSampler& sampler,
                          SampleBatch& batch, size_t n, PlacementLayerRaster& out) {
  if (n == 0) return;
  UvSteps steps = batch.steps();
  steps.largest = batch.largest;
  steps.fill = [&] {
    for (size_t k = 0; k < batch.triangles.size(); ++k) {
      const SampleBatch::TriangleSteps& t = batch.triangles[k];
      const size_t end = k + 1 < batch.triangles.size() ? batch.triangles[k + 1].first : n;
      std::fill(batch.ux.begin() + ptrdiff_t(t.first), batch.ux.begin() + ptrdiff_t(end), t.ux);
      std::fill(batch.vx.begin() + ptrdiff_t(t.first), batch.vx.begin() + ptrdiff_t(end), t.vx);
      std::fill(batch.uy.begin() + ptrdiff_t(t.first), batch.uy.begin() + ptrdiff_t(end), t.uy);
      std::fill(batch.vy.begin() + ptrdiff_t(t.first), batch.vy.begin() + ptrdiff_t(end), t.vy);
    }
  };
  sample_batch(design, sampler, batch, n, steps);
  batch.triangles.clear();
  batch.largest = 0;
  const uint32_t* column = batch.column.data();
  const uint32_t* rows = batch.row.data();
  const double* coverage = batch.coverage.data();
  for (size_t k = 0; k < n; ++k) {
#if WENDELARK_TARGET_CLONES
    // Four neighbours of one row wholly covered: each pixel takes its colour where that is
    // more opaque, four at a time (distinct pixels, so the order among them is moot).
    if (k + 4 <= n && column[k + 1] == column[k] + 1 && column[k + 2] == column[k] + 2 &&
        column[k + 3] == column[k] + 3 && rows[k + 3] == rows[k] && rows[k + 1] == rows[k] &&
        rows[k + 2] == rows[k] && coverage[k] == 1 && coverage[k + 1] == 1 &&
        coverage[k + 2] == 1 && coverage[k + 3] == 1) {
      uint8_t* px = out.row(rows[k]) + size_t(column[k]) * 4;
      const __m128i old = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px));
      const __m128i drawn =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(batch.color[k].data()));
      const __m128i more = _mm_cmpgt_epi32(_mm_srli_epi32(drawn, 24), _mm_srli_epi32(old, 24));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(px),
                       _mm_or_si128(_mm_and_si128(more, drawn), _mm_andnot_si128(more, old)));
      k += 3;
      continue;
    }
#endif
    const Rgba8& color = batch.color[k];
    const uint8_t alpha = covered_alpha(color[3], batch.coverage[k]);
    if (alpha == 0) continue;
    uint8_t* px = out.row(rows[k]) + size_t(batch.column[k]) * 4;
    // Where the warp folds over itself the most opaque colour wins, the first on ties.
    if (px[3] < alpha) {
      Rgba8 drawn = color;
      drawn[3] = alpha;
      std::memcpy(px, drawn.data(), 4);
    }
  }
}

// The mesh's vertices on an n x n grid of cells: content positions (u, v) carried through the
// warp into the transform's unit square, then through the quad.
void mesh_vertices(const WarpUnitMapping& warp, const Homography& h, int n,
                   std::vector<MeshVertex>& verts) {
  verts.assign(size_t(n + 1) * (n + 1), MeshVertex{});
  // Rows of vertices over the spare cores (a fine net has a million).
  constexpr size_t kRows = 8;
  parallel_rows(size_t(n) + 1, kRows, parallel_slots(size_t(n) + 1, kRows),
                [&](unsigned, size_t i0, size_t i1) {
                  for (int i = int(i0); i < int(i1); ++i) {
                    for (int j = 0; j <= n; ++j) {
                      MeshVertex& vx = verts[size_t(i) * (n + 1) + j];
                      vx.u = double(j) / n;
                      vx.v = double(i) / n;
                      const Point d = content_to_document(h, &warp, vx.u, vx.v);
                      vx.x = d.x;
                      vx.y = d.y;
                      // A vertex at the horizon of the perspective has no position; its triangles
                      // are left out.
                      vx.ok = finite_point(d);
                    }
                  }
                });
}

// How far, in document pixels, the drawn triangles stray from the surface: at each cell's
// centre, the true point against the middle of the cell's diagonal.
double facet_deviation(const WarpUnitMapping& warp, const Homography& h, int n,
                       const std::vector<MeshVertex>& verts) {
  // Each row of cells' worst over the spare cores, then the worst of those (the same in any
  // order).
  std::vector<double> row_worst(size_t(n), 0.0);
  constexpr size_t kRows = 8;
  parallel_rows(size_t(n), kRows, parallel_slots(size_t(n), kRows),
                [&](unsigned, size_t i0, size_t i1) {
                  for (int i = int(i0); i < int(i1); ++i) {
                    double& worst = row_worst[size_t(i)];
                    for (int j = 0; j < n; ++j) {
                      const MeshVertex& a = verts[size_t(i) * (n + 1) + j];
                      const MeshVertex& d = verts[size_t(i + 1) * (n + 1) + j + 1];
                      if (!a.ok || !d.ok) continue;
                      const Point q = content_to_document(h, &warp, (j + 0.5) / n, (i + 0.5) / n);
                      if (!finite_point(q)) continue;
                      worst = std::max(worst, edge_length(q, {(a.x + d.x) / 2, (a.y + d.y) / 2}));
                    }
                  }
                });
  double worst = 0;
  for (double w : row_worst) worst = std::max(worst, w);
  return worst;
}

PlacementLayerRaster rasterize_mesh_path(const PlacementRasterRequest& req, const Homography& h,
                                         const WarpMesh& mesh, const DesignSampler& sampler) {
  const Quad& q = req.quad;
  const double longest = std::max(std::max(edge_length(q[0], q[1]), edge_length(q[0], q[3])),
                                  std::max(edge_length(q[1], q[2]), edge_length(q[3], q[2])));
  const WarpUnitMapping warp(mesh);
  // Cells of about 12 pixels, finer until no facet strays more than a tenth of a pixel from the
  // surface (the error falls with the square of the cell size), never below a pixel.
  constexpr double kFacetTolerance = 0.1;
  const double most = std::clamp(std::ceil(longest), 96.0, 1024.0);
  // Cells that end on the patch borders follow the creases between patches (a dense net such
  // as the creator's displaced one bends at every border), so the count rounds up to them.
  const int step = std::lcm((mesh.cols - 1) / 3, (mesh.rows - 1) / 3);
  const auto on_borders = [&](int cells) {
    const int up = (cells + step - 1) / step * step;
    return up <= most ? up : cells;
  };
  int n = on_borders(int(std::clamp(std::ceil(longest / 12), 16.0, 96.0)));
  std::vector<MeshVertex> verts;
  mesh_vertices(warp, h, n, verts);
  // A draft keeps the first cells (one per patch of a dense net): its facets may stray.
  for (int round = 0; round < 3 && n < most && !req.draft; ++round) {
    const double deviation = facet_deviation(warp, h, n, verts);
    if (!(deviation > kFacetTolerance)) break;
    n = on_borders(
        int(std::min(most, std::ceil(n * std::sqrt(deviation / kFacetTolerance) * 1.1))));
    mesh_vertices(warp, h, n, verts);
  }

  const PixelBounds b = points_bounds(verts, req.doc_width, req.doc_height);
  // Each band of rows is cleared before its triangles are drawn.
  PlacementLayerRaster out = PlacementLayerRaster::uninitialized(b.width, b.height, b.left, b.top);
  if (out.empty()) return out;
  const DesignRaster& design = *req.design;
  // The document rows each row of cells can reach (a pixel beyond, for the outline's edge),
  // so a band of raster rows visits only the cells that may touch it, in the same order.
  std::vector<std::array<double, 2>> cell_rows(size_t(n), {INFINITY, -INFINITY});
  for (int i = 0; i < n; ++i)
    for (int k = i; k <= i + 1; ++k)
      for (int j = 0; j <= n; ++j) {
        const MeshVertex& vx = verts[size_t(k) * (n + 1) + j];
        if (!vx.ok) continue;
        cell_rows[size_t(i)][0] = std::min(cell_rows[size_t(i)][0], vx.y - 1 - out.top);
        cell_rows[size_t(i)][1] = std::max(cell_rows[size_t(i)][1], vx.y + 1 - out.top);
      }
  // Each row of cells' triangles is made once, by the first band that meets them, and let go
  // once the last such band is drawn: remade for each band they cost as much as a tenth of the
  // drawing, and kept for the whole net a fine one's run to hundreds of megabytes.
  constexpr size_t kBand = 16;
  const size_t band_count = (size_t(out.height) + kBand - 1) / kBand;
  const auto meets = [&](int i, size_t band0, size_t band1) {
    return cell_rows[size_t(i)][1] >= double(band0) - 1 &&
           cell_rows[size_t(i)][0] <= double(band1) + 1;
  };
  struct CellRow {
    std::once_flag made;
    std::atomic<size_t> bands_left{0};
    std::vector<Triangle> cells;
    double r0 = INFINITY, r1 = -INFINITY;  // the rows their boxes span
  };
  const std::unique_ptr<CellRow[]> cell_triangles(new CellRow[size_t(n)]);
  // Each row's bands counted by the test the drawing makes, over those that may meet it.
  for (int i = 0; i < n; ++i) {
    const auto [lo, hi] = cell_rows[size_t(i)];
    if (!(lo <= hi)) continue;
    const double first = std::max(0.0, std::floor((lo - 1) / double(kBand)) - 1);
    const double last = std::min(double(band_count) - 1, std::floor((hi + 1) / double(kBand)) + 1);
    size_t bands = 0;
    for (double k = first; k <= last; ++k)
      bands += meets(i, size_t(k) * kBand, std::min(size_t(out.height), size_t(k + 1) * kBand));
    cell_triangles[size_t(i)].bands_left.store(bands, std::memory_order_relaxed);
  }
  const auto make_cells = [&](int i) {
    CellRow& row = cell_triangles[size_t(i)];
    row.cells.reserve(2 * size_t(n));
    auto add = [&](std::optional<Triangle> t) {
      if (!t) return;
      row.r0 = std::min(row.r0, t->r0);
      row.r1 = std::max(row.r1, t->r1);
      row.cells.push_back(*t);
    };
    for (int j = 0; j < n; ++j) {
      const MeshVertex& a = verts[size_t(i) * (n + 1) + j];
      const MeshVertex& bb = verts[size_t(i) * (n + 1) + j + 1];
      const MeshVertex& c = verts[size_t(i + 1) * (n + 1) + j];
      const MeshVertex& d = verts[size_t(i + 1) * (n + 1) + j + 1];
      const bool top = i == 0, bottom = i == n - 1, left = j == 0, right = j == n - 1;
      // (A, B, D): sides BD (right), DA (diagonal), AB (top).
      add(triangle_of(out, a, bb, d, {right, false, top}));
      // (A, D, C): sides DC (bottom), CA (left), AD (diagonal).
      add(triangle_of(out, a, d, c, {bottom, left, false}));
    }
  };
  const unsigned slots = parallel_slots(out.height, kBand);
  std::vector<std::unique_ptr<SampleBatch>> batches(slots);
  parallel_rows(out.height, kBand, slots, [&](unsigned slot, size_t band0, size_t band1) {
    if (!batches[slot]) batches[slot] = std::make_unique<SampleBatch>(out.width);
    SampleBatch& batch = *batches[slot];
    std::memset(out.row(uint32_t(band0)), 0, (band1 - band0) * size_t(out.width) * 4);
    for (int i = 0; i < n; ++i) {
      if (!meets(i, band0, band1)) continue;
      CellRow& row = cell_triangles[size_t(i)];
      std::call_once(row.made, make_cells, i);
      struct Drawn {
        CellRow& row;
        ~Drawn() {
          if (row.bands_left.fetch_sub(1, std::memory_order_acq_rel) == 1)
            std::vector<Triangle>().swap(row.cells);
        }
      } drawn{row};
      const std::vector<Triangle>& cells = row.cells;
      const double r0 = row.r0, r1 = row.r1;
      // Each triangle is drawn whole (within the band) before the next, in their order, so
      // every pixel ends as the triangles' order gives it (one already opaque never
      // changes). A batch takes the rows of several triangles, sampled at once: one
      // triangle's row is a few pixels, too few for a batch of its own. Clipped to the band
      // before any integer conversion: a cell row without triangles keeps its infinite
      // bounds.
      const double from = std::max(double(band0), r0), to = std::min(double(band1) - 1, r1);
      if (!(from <= to)) continue;
      const size_t room = std::min(out.width, kBatchRun);
      size_t count = 0;
      for (const Triangle& t : cells) {
        const double first = std::max(from, t.r0), last = std::min(to, t.r1);
        if (!(first <= last)) continue;
        // A row takes at most the triangle's columns: as many rows as fit go in one call.
        const size_t per_row = size_t(t.c1 - t.c0 + 1);
        for (int64_t r = int64_t(first); r <= int64_t(last);) {
          if (count + per_row > room) {
            write_triangle_batch(design, sampler, batch, count, out);
            count = 0;
          }
          const int64_t rows = std::clamp<int64_t>(
              int64_t((room - std::min(room, count)) / per_row), 1, int64_t(last) - r + 1);
          count = triangle_rows_candidates(out, t, r, r + rows - 1, batch, count);
          r += rows;
        }
      }
      write_triangle_batch(design, sampler, batch, count, out);
    }
  });
  return out;
}

// The request's sampler inputs; its design is set.
DesignSampler request_sampler(const PlacementRasterRequest& r) {
  return build_design_sampler(*r.design, r.container_width, r.container_height, r.placement_mode,
                              r.paste_box, r.cover_box,
                              r.conform_profile ? &*r.conform_profile : nullptr,
                              r.flat_conform_profile ? &*r.flat_conform_profile : nullptr,
                              r.region_quad, r.orientation_frame, r.source_box);
}

}  // namespace

// Below this shrink the bilinear taps of the design itself stay.
constexpr double kShrinkAhead = 1.1;
// How far off its size a draft's shrunk copy may be: a drag that changes the placement's size
// at each step does not shrink the design again until it has moved an octave from every copy.
constexpr double kDraftShrunkReach = 2;

std::expected<PlacementLayerRaster, std::string> rasterize_placement(
    const PlacementRasterRequest& req) {
  auto h = homography_from_quad(req.quad);
  if (!h) return std::unexpected(h.error());
  if (req.envelope)
    if (auto bad = check_warp_mesh(*req.envelope)) return std::unexpected(*bad);
  static const DesignRaster kEmpty;
  PlacementRasterRequest local;
  const PlacementRasterRequest* r = &req;
  if (!req.design) {
    local = req;
    local.design = &kEmpty;
    r = &local;
  }
  DesignSampler sampler = request_sampler(*r);
  // Built only if some pixel shrinks the design.
  std::optional<DesignPyramid> own;
  if (r->prefilter)
    sampler.pyramid = r->design_pyramid && &r->design_pyramid->design() == r->design
                          ? r->design_pyramid
                          : &own.emplace(*r->design);
  // A design shrunk everywhere is first shrunk whole, as the editor does, to where the
  // placement shrinks it least; the mapping then reads it at about one pixel per pixel.
  if (sampler.pyramid && !r->design->empty())
    if (auto least =
            least_design_shrink(*r->design, sampler, *h, r->envelope ? &*r->envelope : nullptr);
        least && ((*least)[0] > kShrinkAhead || (*least)[1] > kShrinkAhead)) {
      const auto side = [](uint32_t n, double shrink) {
        return uint32_t(std::max(1.0, std::round(n / std::max(1.0, shrink))));
      };
      const uint32_t width = side(r->design->width, (*least)[0]);
      const uint32_t height = side(r->design->height, (*least)[1]);
      // A draft reads the nearest copy made so far, else the nearest level (its box halvings
      // cost a fraction of a copy's cubic), up to an octave off: a warp node's drag moves the
      // size a quarter octave every few steps, and a copy for each (10-20 ms in the page) would
      // stall its frame.
      const RgbaImage* near =
          r->draft ? sampler.pyramid->nearest_shrunk(width, height, kDraftShrunkReach) : nullptr;
      if (r->draft && !near)
        near = sampler.pyramid->nearest_level(width, height, kDraftShrunkReach);
      sampler.shrunk = near ? near : &sampler.pyramid->shrunk(width, height);
    }
  sampler.shrunk_taps_only = r->draft && sampler.shrunk;
  if (r->envelope) return rasterize_mesh_path(*r, *h, *r->envelope, sampler);
  return rasterize_quad_path(*r, *h, sampler);
}

}  // namespace wendelark::engine
