#pragma once
// Placement geometry: the projective mapping between a design's unit square and a placement's
// quad, custom warp meshes, bilinear sampling of design pixels and the coarse visibility grid
// over a placement. Also the raster and placement value types that pasting, the rasteriser
// (rasterize.h), surface conform and smart-object replacement share. Plain double arithmetic
// on pixel arrays, deterministic on every target.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/design/design_raster.h"
#include "engine/pixels/scan.h"
#include "engine/runtime/image.h"

namespace wendelark::engine {

// A placement's raster in the document: pixel (0, 0) lies at document pixel (left, top). The
// compositor's LayerRaster (composite.h) takes it with LayerRaster::from_image; geometry keeps
// its own plain type so the page module builds without the compositor.
struct PlacementLayerRaster : RgbaImage {
  int32_t left = 0, top = 0;
  PlacementLayerRaster() = default;
  PlacementLayerRaster(uint32_t w, uint32_t h, int32_t l, int32_t t)
      : RgbaImage(w, h), left(l), top(t) {}
  // Unset bytes, for a raster whose every row is then written whole.
  static PlacementLayerRaster uninitialized(uint32_t w, uint32_t h, int32_t l, int32_t t) {
    PlacementLayerRaster r;
    static_cast<RgbaImage&>(r) = RgbaImage::uninitialized(w, h);
    r.left = l;
    r.top = t;
    return r;
  }
};

using Rgba8 = std::array<uint8_t, 4>;
static_assert(sizeof(Rgba8) == 4, "colours are stored as packed bytes");

namespace geometry_math {
// floor() without a library call (baseline x86-64 has no rounding instruction and the per-pixel
// paths call it several times per pixel). Exact: the same value as std::floor for every finite
// input; beyond 2^52 every double is already whole.
inline double floor(double x) {
  if (!(std::fabs(x) < 4503599627370496.0)) return x;  // whole already, or NaN / infinity
  const double t = double(int64_t(x));
  return t > x ? t - 1 : t;
}
// Nearest integer with halves toward +infinity (Math.round), not std::round.
inline double round_half_up(double x) {
  const double f = geometry_math::floor(x);
  return f + ((x - f) >= 0.5 ? 1.0 : 0.0);
}
}  // namespace geometry_math

// Both coordinates finite numbers.
inline bool finite_point(const Point& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

inline constexpr std::string_view kDegenerateQuadMessage =
    "Degenerate quad: cannot build perspective mapping";

// Unit square -> document: x = (a u + b v + c) / (g u + h v + 1), y = (d u + e v + f) / (...).
struct Homography {
  double a = 1, b = 0, c = 0, d = 0, e = 1, f = 0, g = 0, h = 0;
};

// Adjugate of the homography's matrix (not divided by the determinant).
struct InverseHomography {
  std::array<double, 9> m{};
};

// Fails with kDegenerateQuadMessage for a perspective quad whose mapping has no inverse, and
// for a quad with a coordinate that is not finite (or whose mapping overflows).
std::expected<Homography, std::string> homography_from_quad(const Quad& quad);
Point apply_homography(const Homography& h, double u, double v);
InverseHomography invert_homography(const Homography& h);
// None when |w| < 1e-12.
std::optional<Point> apply_inverse_homography(const InverseHomography& hi, double x, double y);

// How a placed layer's transform relates to its warp. The warp's control net describes
// bicubic Bezier patches in the content's own space; the content position (u, v) in [0, 1]^2
// lies on patch (pu, pv) at the local coordinates given by the split grid's slices (equal
// divisions without them). The layer's transform (and non-affine transform) is the quad that
// the bounding box of the net's control points, nodes and handles alike, is fitted to: the
// box's left edge goes to the quad's q0-q3 side, its top to q0-q1 and so on, through the
// quad's homography. This holds for a single patch and a split grid alike. The warp's bounds
// record only names the content's own extent; where the net reaches outside it (or stays
// inside it) the net's box, not the record, meets the transform, and a surface whose handles
// were pulled out stays inside the quad (the handles reach further than the edges they bend).
// A writer that places a warped design writes the quad that box should cover
// (warp_transform_quad); a net that fills its bounds exactly gives the bounds' quad.

// The warp's point at (u, v) in [0, 1]^2, in the content's own space.
Point evaluate_warp_mesh(const WarpMesh& mesh, double u, double v);
// The point of the net's patch (iu, iv) (bicubic Bezier) at its own coordinates s, t in 0..1.
Point warp_patch_point(const WarpMesh& mesh, int iu, int iv, double s, double t);

// The box of the net's control points in the content's own space: the box the transform is
// fitted to. The bounds record when the net has no extent on an axis.
WarpMeshBounds warp_net_bounds(const WarpMesh& mesh);

// The one mapping of a warp into its transform: the content position (u, v) carried through
// the net, then by the net's box into the transform's unit square. The rasteriser, the
// visibility grid, the sampler's shrink estimate and a placement's document rows use it; the
// writer's transform (warp_transform_quad) goes by the same box.
struct WarpUnitMapping {
  const WarpMesh* mesh = nullptr;
  WarpMeshBounds box;
  explicit WarpUnitMapping(const WarpMesh& m) : mesh(&m), box(warp_net_bounds(m)) {}
  // A point of the content's own space in the transform's unit square.
  Point unit(const Point& p) const {
    return {(p.x - box.left) / box.width, (p.y - box.top) / box.height};
  }
  Point operator()(double u, double v) const { return unit(evaluate_warp_mesh(*mesh, u, v)); }
};

// The content position (u, v) in the document: through the warp's mapping when the placement
// has a warp (null: none), then through the transform's homography.
Point content_to_document(const Homography& h, const WarpUnitMapping* warp, double u, double v);

// The transform a writer stores for a warp whose bounds record should cover `content_quad`:
// the content quad widened (or narrowed) through its own homography to the net's box, so that
// a net dragged outside its bounds reaches outside the content quad. Fails as
// homography_from_quad does.
std::expected<Quad, std::string> warp_transform_quad(const Quad& content_quad,
                                                     const WarpMesh& mesh);

// The warp text of a mesh the rasteriser cannot use (a grid that does not match its points, a
// point or bound that is not finite), or nothing. Non-finite numbers are never converted.
std::optional<std::string> check_warp_mesh(const WarpMesh& mesh);

// Bilinear sample with edge clamp at raster coordinates (x, y); straight RGBA, rounded.
// A position that is not finite gives transparent black.
Rgba8 sample_bilinear(const RgbaImage& raster, double x, double y);

namespace geometry_math {
// The same value as (int)round_half_up(v) for v in [0, 255].
inline uint8_t round_byte(double v) {
  const int i = int(v);  // v >= 0: truncation is floor
  return uint8_t(std::min(255, i + (v - i >= 0.5 ? 1 : 0)));
}

// Bytes as doubles, a load instead of a conversion on the per-pixel paths.
struct ByteDoubles {
  double v[256];
  constexpr ByteDoubles() : v() {
    for (int i = 0; i < 256; ++i) v[i] = i;
  }
};
inline constexpr ByteDoubles kByteDoubles{};

// The four unrounded channel values of sample_bilinear (0 where it gives transparent black).
inline void bilinear_values(const RgbaImage& raster, double x, double y, double* out) {
  if (raster.empty() || !std::isfinite(x) || !std::isfinite(y)) {
    out[0] = out[1] = out[2] = out[3] = 0;
    return;
  }
  // Beyond one pixel outside, every tap clamps to the edge: clamping the position there first
  // changes nothing and keeps the integer conversion in range.
  x = std::clamp(x, -1.0, double(raster.width));
  y = std::clamp(y, -1.0, double(raster.height));
  const double x0 = geometry_math::floor(x), y0 = geometry_math::floor(y);
  const double fx = x - x0, fy = y - y0;
  const int64_t ix = int64_t(x0), iy = int64_t(y0);
  const int64_t maxc = int64_t(raster.width) - 1, maxr = int64_t(raster.height) - 1;
  const uint8_t *p00, *p10, *p01, *p11;
  if (ix >= 0 && iy >= 0 && ix < maxc && iy < maxr) {
    p00 = raster.row(uint32_t(iy)) + ix * 4;
    p10 = p00 + 4;
    p01 = p00 + size_t(raster.width) * 4;
    p11 = p01 + 4;
  } else {
    const int64_t c0 = std::clamp<int64_t>(ix, 0, maxc), c1 = std::clamp<int64_t>(ix + 1, 0, maxc);
    const int64_t r0 = std::clamp<int64_t>(iy, 0, maxr), r1 = std::clamp<int64_t>(iy + 1, 0, maxr);
    p00 = raster.row(uint32_t(r0)) + c0 * 4;
    p10 = raster.row(uint32_t(r0)) + c1 * 4;
    p01 = raster.row(uint32_t(r1)) + c0 * 4;
    p11 = raster.row(uint32_t(r1)) + c1 * 4;
  }
  const double gx = 1 - fx, gy = 1 - fy;
  const double* d = kByteDoubles.v;
  for (int k = 0; k < 4; ++k) {
    const double top = d[p00[k]] * gx + d[p10[k]] * fx;
    const double bottom = d[p01[k]] * gx + d[p11[k]] * fx;
    out[k] = top * gy + bottom * fy;  // a blend of bytes lies in [0, 255]
  }
}

// sample_bilinear's body, inline for the per-pixel callers (the design sampler).
inline Rgba8 sample_bilinear(const RgbaImage& raster, double x, double y) {
  double values[4];
  bilinear_values(raster, x, y, values);
  return {round_byte(values[0]), round_byte(values[1]), round_byte(values[2]),
          round_byte(values[3])};
}
}  // namespace geometry_math

// ---- Placement inputs shared with pasting (sampler), the rasteriser and surface conform ----

// {pastingMode, alignment}; normalised by the sampler (anything unknown: "fullBleed", "center").
struct PlacementMode {
  std::string pasting_mode;
  std::string alignment;
};

// A rectangle in container pixels (doubles).
struct Box {
  double left = 0, top = 0, width = 0, height = 0;
  bool operator==(const Box&) const = default;
};

// A rotated rectangle over the placement in container pixels.
struct OrientationFrame {
  double cos = 1, sin = 0;
  double center_x = 0, center_y = 0;
  double u0 = 0, v0 = 0, u_span = 0, v_span = 0;
  double pixel_width = 0, pixel_height = 0;
};

// How far the visible surface reaches along each row and column band of the placement.
struct ConformProfile {
  static constexpr int kBins = 2048;
  int bins = kBins;
  std::vector<double> v_top, v_bottom, u_left, u_right;  // bins each, fractions 0..1
  std::vector<uint8_t> v_occupied, u_occupied;           // 1: the band met the surface
  double mean_span_u = 0, mean_span_v = 0;
  std::optional<OrientationFrame> frame;  // bands along the frame's axes when present
  bool arc_bounded = false;               // smoothed for "contentFit"
};

// 97 x 97 flags, row-major, sampled at (j / 96, i / 96) of the unit square.
inline constexpr int kVisibilityGridSteps = 96;
inline constexpr int kVisibilityGridSide = kVisibilityGridSteps + 1;
using VisibilityGrid = std::array<uint8_t, kVisibilityGridSide * kVisibilityGridSide>;
// Called from several threads at once: it must not change shared state.
using DocPointVisible = std::function<bool(double x, double y)>;

std::expected<VisibilityGrid, std::string> placement_visibility_grid(
    const Quad& quad, const WarpMesh* envelope, const DocPointVisible& is_doc_point_visible);
// One grid per test, each point of the surface mapped once for all of them (a warp's points
// cost the most).
std::expected<std::vector<VisibilityGrid>, std::string> placement_visibility_grids(
    const Quad& quad, const WarpMesh* envelope, const std::vector<DocPointVisible>& tests);

}  // namespace wendelark::engine
