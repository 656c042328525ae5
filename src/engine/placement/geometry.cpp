/*
 * Carries content positions into the document and back. A quad becomes a projective mapping, and
 * an optional mesh of cubic Bezier patches bends the unit square before that mapping is applied,
 * in this order. Quad problems give one fixed message, and check_warp_mesh words the problems of a
 * mesh. The functions keep no state between calls. warp_patch_point reads the control net without
 * checking it, so the mesh and the patch indices must be valid by then.
 */
#include "engine/placement/geometry.h"

#include <algorithm>
#include <cmath>

#include "engine/runtime/parallel_rows.h"

namespace wendelark::engine {
namespace {

// A content position (0..1) as patch index + local coordinate: equal divisions, or the
// split grid's slices when they match the patch count.
double patch_coordinate(double u, const std::vector<double>& slices, int patches) {
  // Slices that do not match the patch count are ignored in favour of equal divisions.
  if (slices.size() != size_t(patches) + 1) return u * patches;
  // Stops at the last patch, so u = 1 gives exactly the patch count. With slices 0, 0.25, 1 a u of
  // 0.625 lies halfway through patch 1 and returns 1.5. The division relies on rising slices.
  int k = 0;
  while (k < patches - 1 && u >= slices[size_t(k) + 1]) ++k;
  const double lo = slices[size_t(k)], hi = slices[size_t(k) + 1];
  return k + (u - lo) / (hi - lo);
}

}  // namespace

// Finds the mapping that sends the unit corners (0,0), (1,0), (1,1), (0,1) to q[0] through q[3],
// with the ninth coefficient fixed at 1.
std::expected<Homography, std::string> homography_from_quad(const Quad& q) {
  for (const Point& p : q)
    if (!finite_point(p)) return std::unexpected(std::string(kDegenerateQuadMessage));
  Homography h;
  // Both sums are zero for a parallelogram, which needs no perspective terms. Corners (0,0),
  // (100,0), (120,50), (20,50) give 0 and 0 and take the affine branch.
  const double sx = q[0].x - q[1].x + q[2].x - q[3].x;
  const double sy = q[0].y - q[1].y + q[2].y - q[3].y;
  if (std::fabs(sx) < 1e-9 && std::fabs(sy) < 1e-9) {
    h.a = q[1].x - q[0].x;
    h.b = q[3].x - q[0].x;
    h.c = q[0].x;
    h.d = q[1].y - q[0].y;
    h.e = q[3].y - q[0].y;
    h.f = q[0].y;
    h.g = 0;
    h.h = 0;
  } else {
    const double dx1 = q[1].x - q[2].x, dx2 = q[3].x - q[2].x;
    const double dy1 = q[1].y - q[2].y, dy2 = q[3].y - q[2].y;
    const double den = dx1 * dy2 - dx2 * dy1;
    // Near zero when the two sides meeting at q[2] lie on one line, where g and h have no
    // solution. The negation catches NaN as well.
    if (!(std::fabs(den) >= 1e-12)) return std::unexpected(std::string(kDegenerateQuadMessage));
    h.g = (sx * dy2 - dx2 * sy) / den;
    h.h = (dx1 * sy - sx * dy1) / den;
    h.a = q[1].x - q[0].x + h.g * q[1].x;
    h.b = q[3].x - q[0].x + h.h * q[3].x;
    h.c = q[0].x;
    h.d = q[1].y - q[0].y + h.g * q[1].y;
    h.e = q[3].y - q[0].y + h.h * q[3].y;
    h.f = q[0].y;
  }
  // Finite corners can still overflow in the products above, so the coefficients are tested too.
  for (double v : {h.a, h.b, h.c, h.d, h.e, h.f, h.g, h.h})
    if (!std::isfinite(v)) return std::unexpected(std::string(kDegenerateQuadMessage));
  return h;
}

Point apply_homography(const Homography& h, double u, double v) {
  // The divisor can reach zero where the mapping runs to infinity. The result is then not finite,
  // so callers have to test the point before using it.
  const double w = h.g * u + h.h * v + 1;
  return {(h.a * u + h.b * v + h.c) / w, (h.d * u + h.e * v + h.f) / w};
}

// Builds the adjugate matrix without dividing by the determinant: apply_inverse_homography divides
// by its own w, so a common factor cancels out.
InverseHomography invert_homography(const Homography& h) {
  InverseHomography r;
  r.m[0] = h.e - h.f * h.h;
  r.m[1] = h.c * h.h - h.b;
  r.m[2] = h.b * h.f - h.c * h.e;
  r.m[3] = h.f * h.g - h.d;
  r.m[4] = h.a - h.c * h.g;
  r.m[5] = h.c * h.d - h.a * h.f;
  r.m[6] = h.d * h.h - h.e * h.g;
  r.m[7] = h.b * h.g - h.a * h.h;
  r.m[8] = h.a * h.e - h.b * h.d;
  return r;
}

std::optional<Point> apply_inverse_homography(const InverseHomography& hi, double x, double y) {
  const auto& m = hi.m;
  const double w = m[6] * x + m[7] * y + m[8];
  if (!(std::fabs(w) >= 1e-12)) return std::nullopt;  // also NaN
  return Point{(m[0] * x + m[1] * y + m[2]) / w, (m[3] * x + m[4] * y + m[5]) / w};
}

Point evaluate_warp_mesh(const WarpMesh& mesh, double u, double v) {
  // Neighbouring patches share a line of control points, so 4 columns make one patch and 7 make
  // two.
  const int patches_u = (mesh.cols - 1) / 3, patches_v = (mesh.rows - 1) / 3;
  if (patches_u < 1 || patches_v < 1 || mesh.points.size() < size_t(mesh.rows) * size_t(mesh.cols))
    return {};
  if (!std::isfinite(u)) u = 0;
  if (!std::isfinite(v)) v = 0;
  // Only the upper end is limited. A position below 0 keeps its value and extends the first patch
  // beyond its edge.
  const double U = patch_coordinate(std::min(u, 1.0), mesh.slices_u, patches_u);
  const double V = patch_coordinate(std::min(v, 1.0), mesh.slices_v, patches_v);
  // With two patches u = 1 gives U = 2. The clamp selects patch 1, and the local coordinate
  // becomes 1, its far edge.
  const double pu = std::clamp(geometry_math::floor(U), 0.0, double(patches_u - 1));
  const double pv = std::clamp(geometry_math::floor(V), 0.0, double(patches_v - 1));
  return warp_patch_point(mesh, int(pu), int(pv), U - pu, V - pv);
}

Point warp_patch_point(const WarpMesh& mesh, int iu, int iv, double s, double t) {
  const double ms = 1 - s, mt = 1 - t;
  // Cubic Bernstein weights. Each set sums to 1, so the result is a weighted mean of the patch's
  // 16 control points.
  const double bs[4] = {ms * ms * ms, 3 * ms * ms * s, 3 * ms * s * s, s * s * s};
  const double bt[4] = {mt * mt * mt, 3 * mt * mt * t, 3 * mt * t * t, t * t * t};
  double x = 0, y = 0;
  for (int r = 0; r < 4; ++r) {
    // Patch iv begins at control row 3 * iv, and patch iu at column 3 * iu.
    const Point* row = mesh.points.data() + size_t(iv * 3 + r) * mesh.cols + iu * 3;
    for (int k = 0; k < 4; ++k) {
      const double w = bt[r] * bs[k];
      x += w * row[k].x;
      y += w * row[k].y;
    }
  }
  return {x, y};
}

// Box around the control points, which encloses the surface for positions within 0..1. An empty
// net, or a box that is flat or not finite, falls back to the mesh's stated bounds.
WarpMeshBounds warp_net_bounds(const WarpMesh& mesh) {
  if (mesh.points.empty()) return mesh.bounds;
  double left = INFINITY, right = -INFINITY, top = INFINITY, bottom = -INFINITY;
  for (const Point& p : mesh.points) {
    left = std::min(left, p.x), right = std::max(right, p.x);
    top = std::min(top, p.y), bottom = std::max(bottom, p.y);
  }
  if (!(right - left > 0) || !(bottom - top > 0) || !std::isfinite(right - left) ||
      !std::isfinite(bottom - top))
    return mesh.bounds;
  return {left, top, right - left, bottom - top};
}

Point content_to_document(const Homography& h, const WarpUnitMapping* warp, double u, double v) {
  if (warp) {
    const Point p = (*warp)(u, v);
    u = p.x;
    v = p.y;
  }
  return apply_homography(h, u, v);
}

std::expected<Quad, std::string> warp_transform_quad(const Quad& content_quad,
                                                     const WarpMesh& mesh) {
  auto h = homography_from_quad(content_quad);
  if (!h) return std::unexpected(h.error());
  const WarpMeshBounds& b = mesh.bounds;
  const WarpMeshBounds s = warp_net_bounds(mesh);
  // The net's box as fractions of the stated bounds: a net from -10 to 110 over bounds of 0 to 100
  // gives -0.1 and 1.1, so the quad grows past the content.
  const double u0 = (s.left - b.left) / b.width, u1 = (s.left + s.width - b.left) / b.width;
  const double v0 = (s.top - b.top) / b.height, v1 = (s.top + s.height - b.top) / b.height;
  const Quad q{apply_homography(*h, u0, v0), apply_homography(*h, u1, v0),
               apply_homography(*h, u1, v1), apply_homography(*h, u0, v1)};
  // Bounds of zero size give corners that are not finite, and they end up here as well.
  for (const Point& p : q)
    if (!finite_point(p)) return std::unexpected(std::string(kDegenerateQuadMessage));
  return q;
}

std::optional<std::string> check_warp_mesh(const WarpMesh& mesh) {
  // Accepts sides of 4, 7, 10 and so on, with exactly rows x cols points; a 4 x 4 net needs 16.
  const bool grid_ok = mesh.rows >= 4 && mesh.cols >= 4 && (mesh.rows - 1) % 3 == 0 &&
                       (mesh.cols - 1) % 3 == 0 &&
                       size_t(mesh.rows) * size_t(mesh.cols) == mesh.points.size();
  if (!grid_ok)
    return "custom warp mesh has an unsupported grid (" + std::to_string(mesh.points.size()) +
           " points, " + std::to_string(mesh.rows) + "x" + std::to_string(mesh.cols) + ")";
  const WarpMeshBounds& b = mesh.bounds;
  if (!std::isfinite(b.left) || !std::isfinite(b.top) || !std::isfinite(b.width) ||
      !std::isfinite(b.height) || !(b.width > 0) || !(b.height > 0))
    return std::string("custom warp bounds are invalid");
  for (const Point& p : mesh.points)
    if (!finite_point(p)) return std::string("custom warp mesh has a point that is not a number");
  return std::nullopt;
}

Rgba8 sample_bilinear(const RgbaImage& raster, double x, double y) {
  return geometry_math::sample_bilinear(raster, x, y);
}

// Answers several tests in one pass, so each grid point is mapped once however many tests there
// are. The grids come back in the order of the tests.
std::expected<std::vector<VisibilityGrid>, std::string> placement_visibility_grids(
    const Quad& quad, const WarpMesh* envelope, const std::vector<DocPointVisible>& tests) {
  auto h = homography_from_quad(quad);
  if (!h) return std::unexpected(h.error());
  if (envelope)
    if (auto bad = check_warp_mesh(*envelope)) return std::unexpected(*bad);
  std::vector<VisibilityGrid> grids(tests.size(), VisibilityGrid{});
  const std::optional<WarpUnitMapping> warp =
      envelope ? std::optional<WarpUnitMapping>(*envelope) : std::nullopt;
  // Rows of the grid over the spare cores: a warped placement's 9409 points of its surface
  // cost about a millisecond on one.
  constexpr size_t kRows = 8;
  // Each call fills its own rows and the mapping is only read, so no lock is needed. The tests may
  // run on several threads at once and must allow that.
  parallel_rows(
      kVisibilityGridSide, kRows, parallel_slots(kVisibilityGridSide, kRows),
      [&](unsigned, size_t i0, size_t i1) {
        for (int i = int(i0); i < int(i1); ++i) {
          for (int j = 0; j < kVisibilityGridSide; ++j) {
            const Point d =
                content_to_document(*h, warp ? &*warp : nullptr, double(j) / kVisibilityGridSteps,
                                    double(i) / kVisibilityGridSteps);
            // A point without a finite position counts as not visible, as does an empty test.
            const bool finite = finite_point(d);
            for (size_t k = 0; k < tests.size(); ++k)
              grids[k][size_t(i) * kVisibilityGridSide + j] =
                  finite && tests[k] && tests[k](d.x, d.y) ? 1 : 0;
          }
        }
      });
  return grids;
}

std::expected<VisibilityGrid, std::string> placement_visibility_grid(
    const Quad& quad, const WarpMesh* envelope, const DocPointVisible& is_doc_point_visible) {
  auto grids = placement_visibility_grids(quad, envelope, {is_doc_point_visible});
  if (!grids) return std::unexpected(grids.error());
  // One test went in, so there is exactly one grid to take.
  return grids->front();
}

}  // namespace wendelark::engine
