/*
 * Builds a map of light and dark detail from a photo's pixels and uses it to bend placements.
 * build_displacement_map takes the luminance, blurs it with a small and a large radius and keeps
 * the clamped difference; apply_displacement samples that map under a placement's surface and
 * returns the shifted surface as a warp grid. displacement_setup gives the size at which the photo
 * is to be drawn first. The map carries both its pixel size and the document size, so sampling
 * takes document coordinates.
 */
#include "engine/creator/creator_displacement.h"

#include <algorithm>
#include <cmath>

#include "engine/placement/geometry.h"

namespace wendelark::engine::creator {

namespace {

constexpr double kMaxMapSide = 1200;
constexpr int kLattice = 24;           // steps each way of the sampled lattice
constexpr double kAmplitude = 0.0075;  // of the shorter document side at 100 %

// Halves round up, as the page's rounding does.
int round_half_up(double v) { return int(std::floor(v + 0.5)); }

// Keeps the sum of a window of 2r + 1 samples and slides it, so the cost per sample does not grow
// with r. With r = 1, the values 0, 3, 6, 9 give 1, 3, 6, 8, the end samples counting twice at the
// edges. A stride of 1 walks a row, a stride of the width a column. The two buffers must differ,
// because samples behind the current one are read again when they leave the window.
void running_average(const float* in, float* out, size_t n, size_t stride, int r) {
  if (n == 0) return;
  const auto at = [&](int64_t i) {
    return in[size_t(std::clamp<int64_t>(i, 0, int64_t(n) - 1)) * stride];
  };
  float sum = 0;
  for (int64_t i = -r; i <= r; ++i) sum += at(i);
  const float scale = 1.0f / float(2 * r + 1);
  for (size_t i = 0; i < n; ++i) {
    out[i * stride] = sum * scale;
    sum += at(int64_t(i) + r + 1) - at(int64_t(i) - r);
  }
}

// The unit point of a document point: the two linear equations of the mapping solved for u, v.
std::optional<Point> document_to_unit(const Homography& m, double x, double y) {
  // Multiplying x = (a u + b v + c) / (g u + h v + 1) out gives (a - x g) u + (b - x h) v = x - c,
  // and y likewise; Cramer's rule then solves the pair.
  const double a11 = m.a - x * m.g, a12 = m.b - x * m.h;
  const double a21 = m.d - y * m.g, a22 = m.e - y * m.h;
  const double r1 = x - m.c, r2 = y - m.f;
  const double det = a11 * a22 - a12 * a21;
  // The negated test also refuses a NaN determinant.
  if (!(std::fabs(det) >= 1e-12)) return std::nullopt;
  const Point p{(r1 * a22 - a12 * r2) / det, (a11 * r2 - r1 * a21) / det};
  if (!std::isfinite(p.x) || !std::isfinite(p.y)) return std::nullopt;
  return p;
}

}  // namespace

DisplacementSetup displacement_setup(double doc_width, double doc_height) {
  DisplacementSetup s;
  // A size that is zero, negative, infinite or NaN gives the default 1 x 1 setup with radii 1 and
  // 2.
  if (!(doc_width > 0) || !(doc_height > 0) || !std::isfinite(doc_width) ||
      !std::isfinite(doc_height))
    return s;
  // Large documents are scaled down to the side limit and small ones are never enlarged. A
  // document of 4000 x 3000 gets f = 0.3 and a map of 1200 x 900; then h is 1.125 and the radii
  // are 6 and 36.
  const double f = std::min(1.0, kMaxMapSide / std::max(doc_width, doc_height));
  s.width = uint32_t(std::max(1, round_half_up(doc_width * f)));
  s.height = uint32_t(std::max(1, round_half_up(doc_height * f)));
  const double h = double(std::min(s.width, s.height)) / 800;
  s.fine_radius = std::max(1, round_half_up(5 * h));
  s.coarse_radius = std::max(2, round_half_up(32 * h));
  return s;
}

std::vector<float> box_blur(const std::vector<float>& values, uint32_t width, uint32_t height,
                            int radius) {
  std::vector<float> a = values, b(values.size());
  // A size that doesn't match or a radius below 1 returns the values unblurred.
  if (values.size() != size_t(width) * height || radius < 1) return a;
  // Each pass goes from a to b along the rows and back to a along the columns, so the result
  // always ends in a. Three box passes come close to a Gaussian blur.
  for (int pass = 0; pass < 3; ++pass) {
    for (uint32_t y = 0; y < height; ++y)
      running_average(a.data() + size_t(y) * width, b.data() + size_t(y) * width, width, 1, radius);
    for (uint32_t x = 0; x < width; ++x)
      running_average(b.data() + x, a.data() + x, height, width, radius);
  }
  return a;
}

DisplacementMap build_displacement_map(const uint8_t* rgba, uint32_t width, uint32_t height,
                                       double doc_width, double doc_height) {
  DisplacementMap map;
  map.width = width;
  map.height = height;
  map.doc_width = doc_width;
  map.doc_height = doc_height;
  const size_t n = size_t(width) * height;
  std::vector<float> luminance(n);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = rgba + 4 * i;
    // Weighted by alpha, so a fully transparent pixel counts as black; the range is 0 to 255.
    luminance[i] = float((0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2]) * p[3] / 255);
  }
  // The radii are worked out again from the map size and must keep the formula of
  // displacement_setup, or the two would disagree.
  const double h = double(std::min(width, height)) / 800;
  const auto fine = box_blur(luminance, width, height, std::max(1, round_half_up(5 * h)));
  const auto coarse = box_blur(luminance, width, height, std::max(2, round_half_up(32 * h)));
  map.values.resize(n);
  // Even areas come out near 0, since both blurs agree there. A fine value of 120 over a coarse
  // one of 96 gives 0.5; differences beyond 48 are cut to 1 or -1.
  for (size_t i = 0; i < n; ++i)
    map.values[i] = std::clamp((fine[i] - coarse[i]) / 48.0f, -1.0f, 1.0f);
  return map;
}

double sample_displacement(const DisplacementMap& map, double x, double y) {
  if (map.values.empty() || !(map.doc_width > 0) || !(map.doc_height > 0)) return 0;
  const double mx = std::clamp(x / map.doc_width * map.width, 0.0, double(map.width) - 1);
  const double my = std::clamp(y / map.doc_height * map.height, 0.0, double(map.height) - 1);
  // Must stay before the casts below, as converting NaN to an integer is undefined.
  if (!std::isfinite(mx) || !std::isfinite(my)) return 0;
  const int64_t x0 = int64_t(std::floor(mx)), y0 = int64_t(std::floor(my));
  // On the last column or row the neighbour is the sample itself, so nothing past the map is read.
  const int64_t x1 = std::min<int64_t>(x0 + 1, map.width - 1);
  const int64_t y1 = std::min<int64_t>(y0 + 1, map.height - 1);
  const double fx = mx - double(x0), fy = my - double(y0);
  const auto v = [&](int64_t xx, int64_t yy) {
    return double(map.values[size_t(yy) * map.width + size_t(xx)]);
  };
  const double top = v(x0, y0) * (1 - fx) + v(x1, y0) * fx;
  const double bottom = v(x0, y1) * (1 - fx) + v(x1, y1) * fx;
  return top * (1 - fy) + bottom * fy;
}

std::expected<DisplacedWarp, std::string> apply_displacement(const CreatorPlacement& placement,
                                                             const DisplacementMap& map) {
  DisplacedWarp out;
  if (!placement.displacement) return out;
  out.displaced = true;
  const double strength = placement.displacement_strength.value_or(100);
  // Returns before the quad is looked at, so at strength 0 a collapsed placement is no error.
  if (strength == 0) {
    out.warp = placement.warp;
    return out;
  }
  auto mapping = homography_from_quad(placement.target_quad);
  if (!mapping) return std::unexpected(std::string(kCollapsedPlacementMessage));
  // The largest shift in document units: 22.5 for a 4000 x 3000 document at strength 100.
  const double amplitude = std::min(map.doc_width, map.doc_height) * kAmplitude * strength / 100;
  constexpr int side = kLattice + 1;
  std::vector<Point> lattice(size_t(side) * side);
  for (int r = 0; r < side; ++r) {
    for (int k = 0; k < side; ++k) {
      const double u = double(k) / kLattice, v = double(r) / kLattice;
      // The placement's own warp is applied first and the quad's mapping second, so the map is
      // sampled where the surface really lies in the document.
      const Point q = placement.warp ? evaluate_warp(*placement.warp, u, v) : Point{u, v};
      const Point p = apply_homography(*mapping, q.x, q.y);
      const double t = sample_displacement(map, p.x, p.y) * amplitude;
      // The shift is made in document space, by the same amount in x and y, and then taken back to
      // the unit square, where the warp's points are kept.
      auto back = document_to_unit(*mapping, p.x + t, p.y + t);
      if (!back) return std::unexpected(std::string(kCollapsedPlacementMessage));
      lattice[size_t(r) * side + k] = *back;
    }
  }
  WarpGrid grid;
  // Three grid steps per lattice cell: 3 x 24 + 1 = 73 points each way, every third one lying on a
  // lattice point.
  grid.rows = grid.cols = 3 * kLattice + 1;
  grid.points.resize(size_t(grid.rows) * grid.cols);
  for (int i = 0; i < grid.rows; ++i) {
    // The last row, i = 72, would start a cell of its own at 24. The cap keeps it in cell 23 with
    // a fraction of 1, so cy + 1 stays inside the lattice; columns work the same way.
    const int cy = std::min(kLattice - 1, i / 3);
    const double fy = double(i) / 3 - cy;
    for (int j = 0; j < grid.cols; ++j) {
      const int cx = std::min(kLattice - 1, j / 3);
      const double fx = double(j) / 3 - cx;
      const Point& a = lattice[size_t(cy) * side + cx];
      const Point& b = lattice[size_t(cy) * side + cx + 1];
      const Point& c = lattice[size_t(cy + 1) * side + cx];
      const Point& d = lattice[size_t(cy + 1) * side + cx + 1];
      grid.points[size_t(i) * grid.cols + j] = {
          (a.x * (1 - fx) + b.x * fx) * (1 - fy) + (c.x * (1 - fx) + d.x * fx) * fy,
          (a.y * (1 - fx) + b.y * fx) * (1 - fy) + (c.y * (1 - fx) + d.y * fx) * fy};
    }
  }
  out.warp = std::move(grid);
  return out;
}

}  // namespace wendelark::engine::creator
