/*
 * Parses request JSON into checked placement records and derives the geometry that drawing and
 * saving need from them: warp surfaces, scaled envelopes, content sizes and pixel bounds. A grid's
 * shape is enforced while parsing; evaluate_warp indexes the points unchecked, so it needs a grid
 * of the shape that warp_grid_from_json or identity_warp_grid produces. Grid points stay in unit
 * coordinates until warp_envelope scales them. Parse failures are sentence fragments, which
 * creator_placement_from_json completes with the caller's name for the placement.
 */
#include "engine/creator/creator_geometry.h"

#include <algorithm>
#include <cmath>

namespace wendelark::engine::creator {

using nlohmann::json;

namespace {

// Grids larger than this are nothing the creator makes (it makes at most 73 x 73).
constexpr int kMaxGridSide = 97;

// Sides of 4, 7, 10 and so on pass; 5 fails because (5 - 1) % 3 is 1. This leaves at least one
// whole patch in each direction, which evaluate_warp relies on when it picks a patch.
bool grid_side_ok(int side) { return side >= 4 && side <= kMaxGridSide && (side - 1) % 3 == 0; }

std::optional<double> finite_number(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  double v = it->get<double>();
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<int> whole_number(const json& object, const char* key) {
  auto v = finite_number(object, key);
  // The magnitude is limited before the cast because converting a double outside int's range is
  // undefined. 4.0 is accepted as 4, while 4.5 is refused.
  if (!v || *v != std::floor(*v) || std::fabs(*v) > 1e6) return std::nullopt;
  return int(*v);
}

std::optional<Point> point_from_json(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto x = finite_number(value, "x"), y = finite_number(value, "y");
  if (!x || !y) return std::nullopt;
  return Point{*x, *y};
}

std::array<double, 4> bernstein(double t) {
  const double s = 1 - t;
  return {s * s * s, 3 * s * s * t, 3 * s * t * t, t * t * t};
}

}  // namespace

WarpGrid identity_warp_grid(int across, int down) {
  WarpGrid g;
  // Neighbouring patches share a knot column, so two patches need 7 columns, not 8. Both arguments
  // must be at least 1, or the divisors below become zero.
  g.cols = 3 * across + 1;
  g.rows = 3 * down + 1;
  g.points.reserve(size_t(g.rows) * g.cols);
  for (int r = 0; r < g.rows; ++r)
    for (int c = 0; c < g.cols; ++c)
      g.points.push_back({double(c) / (g.cols - 1), double(r) / (g.rows - 1)});
  return g;
}

bool is_identity_warp(const WarpGrid& grid, double tolerance) {
  if (grid.rows < 2 || grid.cols < 2 || grid.points.size() != size_t(grid.rows) * grid.cols)
    return false;
  for (int r = 0; r < grid.rows; ++r) {
    for (int c = 0; c < grid.cols; ++c) {
      const Point& p = grid.points[size_t(r) * grid.cols + c];
      // Written as a negated <= so that a NaN coordinate counts as a difference from the identity.
      if (!(std::fabs(p.x - double(c) / (grid.cols - 1)) <= tolerance) ||
          !(std::fabs(p.y - double(r) / (grid.rows - 1)) <= tolerance))
        return false;
    }
  }
  return true;
}

Point evaluate_warp(const WarpGrid& grid, double u, double v) {
  const int n = (grid.cols - 1) / 3, m = (grid.rows - 1) / 3;
  u = std::clamp(u, 0.0, 1.0) * n;
  v = std::clamp(v, 0.0, 1.0) * m;
  // At u = 1 the floor would give one patch past the end; min keeps it in the last patch with
  // local parameter 1. With 7 columns n is 2, so u = 0.75 becomes 1.5: patch 1, local 0.5.
  const int pc = std::min(int(std::floor(u)), n - 1), pr = std::min(int(std::floor(v)), m - 1);
  const auto bs = bernstein(u - pc), bt = bernstein(v - pr);
  Point out;
  for (int r = 0; r < 4; ++r) {
    for (int k = 0; k < 4; ++k) {
      const Point& p = grid.points[size_t(3 * pr + r) * grid.cols + 3 * pc + k];
      const double w = bt[r] * bs[k];
      out.x += w * p.x;
      out.y += w * p.y;
    }
  }
  return out;
}

std::optional<WarpMesh> warp_envelope(const std::optional<WarpGrid>& grid, double width,
                                      double height) {
  if (!grid || is_identity_warp(*grid)) return std::nullopt;
  WarpMesh mesh;
  mesh.rows = grid->rows;
  mesh.cols = grid->cols;
  // The bounds are the unwarped rectangle, not the extent of the points, which may lie outside it.
  mesh.bounds = {0, 0, width, height};
  mesh.points.reserve(grid->points.size());
  for (const Point& p : grid->points) mesh.points.push_back({p.x * width, p.y * height});
  return mesh;
}

ContentSize placement_content_size(const Quad& quad) {
  auto side = [&](size_t a, size_t b) {
    return std::hypot(quad[b].x - quad[a].x, quad[b].y - quad[a].y);
  };
  auto whole = [](double v) {
    return std::isfinite(v) && v >= 1 ? int64_t(std::floor(v + 0.5)) : int64_t(1);
  };
  return {whole((side(0, 1) + side(3, 2)) / 2), whole((side(0, 3) + side(1, 2)) / 2)};
}

PixelBox quad_pixel_bounds(const Quad& quad) {
  double min_x = quad[0].x, max_x = quad[0].x, min_y = quad[0].y, max_y = quad[0].y;
  for (const Point& p : quad) {
    min_x = std::min(min_x, p.x);
    max_x = std::max(max_x, p.x);
    min_y = std::min(min_y, p.y);
    max_y = std::max(max_y, p.y);
  }
  PixelBox b;
  b.left = int64_t(std::floor(min_x));
  b.top = int64_t(std::floor(min_y));
  // The right edge is rounded up before the left is subtracted: x from 0.5 to 1.5 gives left 0 and
  // width 2. A quad flattened onto a whole coordinate gives 0, which build_creator_psd refuses.
  b.width = int64_t(std::ceil(max_x)) - b.left;
  b.height = int64_t(std::ceil(max_y)) - b.top;
  return b;
}

std::expected<WarpGrid, std::string> warp_grid_from_json(const json& value) {
  if (!value.is_object()) return std::unexpected(std::string("is not a warp grid"));
  auto rows = whole_number(value, "rows"), cols = whole_number(value, "cols");
  if (!rows || !cols || !grid_side_ok(*rows) || !grid_side_ok(*cols))
    return std::unexpected(
        std::string("has a warp grid whose rows and columns are not 3n + 1 (4 to ") +
        std::to_string(kMaxGridSide) + ")");
  auto points = value.find("points");
  const size_t count = size_t(*rows) * size_t(*cols);
  if (points == value.end() || !points->is_array() || points->size() != count)
    return std::unexpected("has a warp grid without its " + std::to_string(count) + " points");
  WarpGrid g;
  g.rows = *rows;
  g.cols = *cols;
  g.points.reserve(count);
  for (const json& p : *points) {
    auto point = point_from_json(p);
    if (!point)
      return std::unexpected(std::string("has a warp point that is not a finite x and y"));
    g.points.push_back(*point);
  }
  // Pins are optional, and a value that is not an array is ignored. Entries that are not objects
  // are skipped, but an object without a usable row and col fails the whole grid.
  if (auto pins = value.find("pinned"); pins != value.end() && pins->is_array()) {
    for (const json& pin : *pins) {
      if (!pin.is_object()) continue;
      auto r = whole_number(pin, "row"), c = whole_number(pin, "col");
      if (!r || !c || *r < 0 || *c < 0 || *r >= g.rows || *c >= g.cols)
        return std::unexpected(std::string("has a warp pin outside its grid"));
      g.pinned.push_back({*r, *c});
    }
  }
  return g;
}

std::expected<CreatorPlacement, std::string> creator_placement_from_json(const json& value,
                                                                         const std::string& where) {
  // Each fragment must read on from the name and carry no full stop: "Placement 2" gives
  // "Placement 2 has no quad of four corners."
  auto fail = [&](const std::string& what) { return std::unexpected(where + " " + what + "."); };
  if (!value.is_object()) return fail("is not a placement");
  CreatorPlacement p;
  if (auto it = value.find("id"); it != value.end() && it->is_string())
    p.id = it->get<std::string>();
  if (auto it = value.find("label"); it != value.end() && it->is_string())
    p.label = it->get<std::string>();
  auto quad = value.find("targetQuad");
  if (quad == value.end() || !quad->is_array() || quad->size() != 4)
    return fail("has no quad of four corners");
  for (size_t i = 0; i < 4; ++i) {
    auto point = point_from_json((*quad)[i]);
    if (!point) return fail("has a corner that is not a finite x and y");
    p.target_quad[i] = *point;
  }
  // finite_number cannot tell an absent value from a wrong one, so absence and null are tested
  // first and keep the default. The range is not checked here; build_creator_psd clamps it.
  if (auto it = value.find("opacity"); it != value.end() && !it->is_null()) {
    auto opacity = finite_number(value, "opacity");
    if (!opacity) return fail("has an opacity that is not a number");
    p.opacity = *opacity;
  }
  if (auto it = value.find("blendMode"); it != value.end() && it->is_string())
    p.blend_mode = it->get<std::string>();
  // An empty alignment stays unset, so the placement takes the document's alignment when the PSD's
  // metadata is written.
  if (auto it = value.find("alignment");
      it != value.end() && it->is_string() && !it->get<std::string>().empty())
    p.alignment = it->get<std::string>();
  for (auto [key, target] :
       {std::pair{"warp", &p.warp}, {"displacementBaseWarp", &p.displacement_base_warp}}) {
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) continue;
    auto grid = warp_grid_from_json(*it);
    if (!grid) return fail(grid.error());
    *target = std::move(*grid);
  }
  if (auto it = value.find("displacement"); it != value.end() && it->is_boolean())
    p.displacement = it->get<bool>();
  if (auto it = value.find("displacementStrength"); it != value.end() && !it->is_null()) {
    auto strength = finite_number(value, "displacementStrength");
    if (!strength) return fail("has a displacement strength that is not a number");
    p.displacement_strength = *strength;
  }
  return p;
}

}  // namespace wendelark::engine::creator
