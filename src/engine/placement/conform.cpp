/*
 * Measures the outline a mask paints inside a placement quad by sending unit-square positions
 * through the quad's homography and reading the mask bilinearly there. The three detect functions
 * open alike: build the homography, settle a measuring size, then collect the mask points of a
 * regular sample grid. From those points comes either a rotated rectangle, in whose axes the
 * profile detection walks its bands, or a convex hull, to which the region detection fits four
 * lines. A failed homography is returned as an error, while an outline that can't be measured
 * gives an empty optional. Smoothing runs on a finished profile, after its gaps have been filled.
 */
#include "engine/placement/conform.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace wendelark::engine {
namespace {

// Sample cells per side. One pass reads the mask 65536 times, and each point found stands for an
// area of (w / 256) x (h / 256) measuring pixels in the fill and coverage tests.
constexpr int kGrid = 256;
constexpr int kBins = ConformProfile::kBins;

// A point in measuring pixels, while Point holds unit-square or document positions here.
struct P2 {
  double x = 0, y = 0;
};

// Twice the signed area of triangle o, a, b: positive when the path turns from +x towards +y, zero
// when the three lie on one line.
double cross3(const P2& o, const P2& a, const P2& b) {
  return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}
double cross2(double ax, double ay, double bx, double by) { return ax * by - ay * bx; }

double edge_length(const Point& a, const Point& b) {
  const double dx = b.x - a.x, dy = b.y - a.y;
  return std::sqrt(dx * dx + dy * dy);
}

// Measuring size: the container when given, else the quad's mean edge lengths.
bool measuring_size(const ConformInput& in, double& w, double& h) {
  // Width and height fall back separately. Without a container width, a quad whose top edge is 100
  // long and bottom edge 140 measures 120 wide.
  const Quad& q = in.quad;
  w = in.container_width > 0 && std::isfinite(in.container_width)
          ? in.container_width
          : (edge_length(q[0], q[1]) + edge_length(q[3], q[2])) / 2;
  h = in.container_height > 0 && std::isfinite(in.container_height)
          ? in.container_height
          : (edge_length(q[0], q[3]) + edge_length(q[1], q[2])) / 2;
  // Later steps divide by both sizes, so a zero or non-finite one ends the measurement here.
  return w > 0 && h > 0 && std::isfinite(w) && std::isfinite(h);
}

// The surface points of the 256 x 256 sample grid, in measuring pixels.
std::vector<P2> surface_points(const ConformInput& in, const Homography& h, double w, double hh,
                               double threshold) {
  std::vector<P2> points;
  for (int r = 0; r < kGrid; ++r) {
    // The half-cell offset samples cell centres, from 0.5 / 256 to 255.5 / 256, so no sample lies
    // on the quad's own border.
    const double v = (r + 0.5) / kGrid;
    for (int c = 0; c < kGrid; ++c) {
      const double u = (c + 0.5) / kGrid;
      if (mask_at_unit(in, h, u, v) >= threshold) points.push_back({u * w, v * hh});
    }
  }
  return points;
}

// Monotone chain; points on a straight hull edge are dropped.
std::vector<P2> convex_hull(std::vector<P2> pts) {
  std::sort(pts.begin(), pts.end(),
            [](const P2& a, const P2& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
  // The callers check the hull's size, so one or two points may pass through as they are.
  if (pts.size() < 3) return pts;
  // Each of the two passes below adds a point at most once, so twice the input is enough room.
  std::vector<P2> hull(2 * pts.size());
  size_t k = 0;
  for (size_t i = 0; i < pts.size(); ++i) {
    while (k >= 2 && cross3(hull[k - 2], hull[k - 1], pts[i]) <= 0) --k;
    hull[k++] = pts[i];
  }
  // The way back builds the other side of the hull. Starting t at k + 1 keeps this pass from
  // popping points of the finished first side.
  for (size_t i = pts.size() - 1, t = k + 1; i > 0; --i) {
    while (k >= t && cross3(hull[k - 2], hull[k - 1], pts[i - 1]) <= 0) --k;
    hull[k++] = pts[i - 1];
  }
  // The second pass ends on the starting point again, so the last entry is dropped. Input lying on
  // one line leaves two points, which callers refuse as too few.
  hull.resize(k - 1);
  return hull;
}

// Brings an angle into the range above -45 up to 45 degrees by quarter turns, which leave a
// rectangle's axes in place. 100 degrees becomes 10, and -45 becomes 45.
double quarter_turn_angle(double angle) {
  constexpr double q = std::numbers::pi / 4, half = std::numbers::pi / 2;
  while (angle > q) angle -= half;
  while (angle <= -q) angle += half;
  return angle;
}

// Tries each hull edge as a side of the enclosing rectangle and keeps the smallest area, then
// measures all points in that direction. Nothing is returned for a surface that is hardly turned
// or fills its rectangle poorly, and the profile detection then uses the quad's own axes.
std::optional<OrientationFrame> orientation_frame_of(const std::vector<P2>& points, double w,
                                                     double h, double min_fill,
                                                     std::optional<double> margin) {
  if (points.size() < 16) return std::nullopt;
  const std::vector<P2> hull = convex_hull(points);
  if (hull.size() < 3) return std::nullopt;
  // A smallest enclosing rectangle has a side along a hull edge, so trying the edge directions
  // alone is enough.
  double best_area = INFINITY, angle = 0;
  bool found = false;
  for (size_t i = 0; i < hull.size(); ++i) {
    const P2& a = hull[i];
    const P2& b = hull[(i + 1) % hull.size()];
    const double ex = b.x - a.x, ey = b.y - a.y;
    const double len = std::sqrt(ex * ex + ey * ey);
    // Written as a negation so that a NaN length is skipped too.
    if (!(len >= 1e-9)) continue;
    const double dx = ex / len, dy = ey / len;
    double min1 = INFINITY, max1 = -INFINITY, min2 = INFINITY, max2 = -INFINITY;
    for (const P2& p : hull) {
      const double s = p.x * dx + p.y * dy, t = -p.x * dy + p.y * dx;
      min1 = std::min(min1, s);
      max1 = std::max(max1, s);
      min2 = std::min(min2, t);
      max2 = std::max(max2, t);
    }
    const double area = (max1 - min1) * (max2 - min2);
    if (area < best_area) {
      best_area = area;
      angle = std::atan2(dy, dx);
      found = true;
    }
  }
  if (!found) return std::nullopt;
  angle = quarter_turn_angle(angle);
  // Under 2 degrees the rotation is not worth a frame, and the plain unit-square bands serve.
  if (std::fabs(angle) < 2 * std::numbers::pi / 180) return std::nullopt;
  const double cs = std::cos(angle), sn = std::sin(angle);
  // The centre is the mean of all surface points, not the middle of the rectangle, so the minimum
  // and maximum offsets below need not be symmetric.
  double cx = 0, cy = 0;
  for (const P2& p : points) {
    cx += p.x;
    cy += p.y;
  }
  cx /= double(points.size());
  cy /= double(points.size());
  double a_min = INFINITY, a_max = -INFINITY, b_min = INFINITY, b_max = -INFINITY;
  for (const P2& p : points) {
    const double ox = p.x - cx, oy = p.y - cy;
    const double a = ox * cs + oy * sn, b = -ox * sn + oy * cs;
    a_min = std::min(a_min, a);
    a_max = std::max(a_max, a);
    b_min = std::min(b_min, b);
    b_max = std::max(b_max, b);
  }
  const double cell_area = (w / kGrid) * (h / kGrid);
  // Share of the rectangle that the points cover. A large solid ellipse gives about 0.785 and
  // fails a minimum of 0.85. The floor of 1e-6 prevents a division by zero when an extent is zero.
  const double fill =
      double(points.size()) * cell_area / std::max(1e-6, (a_max - a_min) * (b_max - b_min));
  if (fill < min_fill) return std::nullopt;
  // The margin moves the frame's border off the surface, so a band normally starts and ends
  // outside it and its threshold crossing can be interpolated. A measuring size of 1024 x 512
  // gives 2 * 4 + 2 = 10.
  const double m = margin ? *margin : 2 * std::max(w / kGrid, h / kGrid) + 2;
  OrientationFrame f;
  f.cos = cs;
  f.sin = sn;
  f.center_x = cx;
  f.center_y = cy;
  f.u0 = a_min - m;
  f.v0 = b_min - m;
  f.u_span = a_max - a_min + 2 * m;
  f.v_span = b_max - b_min + 2 * m;
  f.pixel_width = w;
  f.pixel_height = h;
  for (double v : {f.cos, f.sin, f.center_x, f.center_y, f.u0, f.v0, f.u_span, f.v_span})
    if (!std::isfinite(v)) return std::nullopt;
  return f;
}

// A band position p and a running position q as a unit-square position.
struct BandMapping {
  // Null means the unit square itself is the band space. Otherwise p and q are fractions of the
  // frame's padded spans.
  const OrientationFrame* frame = nullptr;
  // True for column bands, where p goes across and q runs down; false swaps the two.
  bool column = true;

  Point unit(double p, double q) const {
    const double a = column ? p : q, b = column ? q : p;
    if (!frame) return {a, b};
    const OrientationFrame& f = *frame;
    // Fractions become offsets from the frame's centre in measuring pixels, then are rotated back
    // and divided by the measuring size. The result may lie outside 0..1 because of the margin.
    const double s = f.u0 + a * f.u_span, t = f.v0 + b * f.v_span;
    const double x = f.center_x + s * f.cos - t * f.sin;
    const double y = f.center_y + s * f.sin + t * f.cos;
    return {x / f.pixel_width, y / f.pixel_height};
  }
};

// Where the surface starts and ends along one band, as fractions 0 to 1 of the band's length.
struct Run {
  double low = 0, high = 0;
};

// The interpolated threshold crossings of one band, each moved half a document pixel inward.
template <class F, class Step>
std::optional<Run> find_surface_run(F&& f, Step&& step, std::vector<double>& cache) {
  constexpr int n = kBins;
  constexpr double t = kConformThreshold;
  // The cache is shared between bands, so NaN marks each position as unread again. It needs kBins
  // + 1 entries, and it lets the backward walk reuse readings of the forward one.
  std::fill(cache.begin(), cache.end(), NAN);
  auto value = [&](int k) {
    double& v = cache[size_t(k)];
    if (std::isnan(v)) v = f(double(k) / n);
    return v;
  };
  int first = -1;
  double prev = 0;
  Run run;
  for (int k = 0; k <= n; ++k) {
    const double v = value(k);
    if (v >= t) {
      first = k;
      if (k > 0) {
        // The sample before was below the threshold and this one is not, so the divisor is
        // positive. With prev 64 and v 192 the crossing lies halfway between them.
        const double x = double(k - 1) / n + (t - prev) / (v - prev) * (1.0 / n);
        // step(x) is the length of one bin in document pixels, so 0.5 / step is half a pixel in
        // bins: a quarter of a bin when a bin is 2 pixels long. The cap holds when the step is
        // tiny.
        run.low = std::min(1.0, x + (0.5 / step(x)) * (1.0 / n));
      } else {
        // The surface already covers the band's start, so there is no crossing to interpolate or
        // move.
        run.low = 0;
      }
      break;
    }
    prev = v;
  }
  if (first < 0) return std::nullopt;
  prev = 0;
  // Walking in from the far end finds the outermost crossing, so holes inside the surface do not
  // split the run. The loop must succeed, since position first is at or above the threshold.
  for (int k = n; k >= first; --k) {
    const double v = value(k);
    if (v >= t) {
      if (k < n) {
        const double x = double(k + 1) / n - (t - prev) / (v - prev) * (1.0 / n);
        run.high = std::max(0.0, x - (0.5 / step(x)) * (1.0 / n));
      } else {
        run.high = 1;
      }
      break;
    }
    prev = v;
  }
  // On a surface thinner than a pixel the two inward moves can pass each other. Both ends then
  // meet in the middle, which keeps low from exceeding high.
  if (run.low > run.high) run.low = run.high = (run.low + run.high) / 2;
  return run;
}

// Bands without surface take the nearest measured value at either end and a linear blend between
// measured neighbours. The occupied flags stay as they are, so smoothing and averaging can still
// tell measured bands from filled ones. With no occupied band, nothing changes.
void fill_profile_gaps(std::vector<double>& low, std::vector<double>& high,
                       const std::vector<uint8_t>& occupied) {
  const int n = int(occupied.size());
  int prev = -1;
  for (int k = 0; k < n; ++k) {
    if (!occupied[k]) continue;
    if (prev < 0) {
      for (int j = 0; j < k; ++j) {
        low[j] = low[k];
        high[j] = high[k];
      }
    } else {
      for (int j = prev + 1; j < k; ++j) {
        // Between occupied bands 10 and 14, band 11 takes three quarters of band 10 and one
        // quarter of band 14.
        const double w = double(j - prev) / (k - prev);
        low[j] = low[prev] * (1 - w) + low[k] * w;
        high[j] = high[prev] * (1 - w) + high[k] * w;
      }
    }
    prev = k;
  }
  if (prev >= 0)
    for (int j = prev + 1; j < n; ++j) {
      low[j] = low[prev];
      high[j] = high[prev];
    }
}

// Samples the edge at a quarter, half and three quarters of its occupied stretch and overwrites
// the whole stretch, gaps included, with the parabola through them. Bands outside the stretch
// repeat its end values.
void smooth_edge(std::vector<double>& values, const std::vector<uint8_t>& occupied) {
  const int n = int(std::min(values.size(), occupied.size()));
  int first = -1, last = -1;
  for (int k = 0; k < n; ++k)
    if (occupied[k]) {
      if (first < 0) first = k;
      last = k;
    }
  // A stretch this short is too little for three separate samples, so its measured values stay.
  if (first < 0 || last - first < 16) return;
  const int span = last - first;
  auto round_half_up = [](double x) {
    const double f = geometry_math::floor(x);
    return f + ((x - f) >= 0.5 ? 1.0 : 0.0);
  };
  auto anchor = [&](double f) {
    const int k = first + int(round_half_up(span * f));
    // Two percent of the stretch on either side, at least one band: a stretch of 200 looks 4 bands
    // each way.
    int w = std::max(1, int(round_half_up(span * 0.02)));
    std::vector<double> window;
    // A gap of the surface right at the anchor holds no occupied band: widen the window until
    // it does (first and last are occupied, so this ends), rather than leave no number.
    for (;;) {
      window.clear();
      for (int j = std::max(first, k - w); j <= std::min(last, k + w); ++j)
        if (occupied[j]) window.push_back(values[j]);
      if (!window.empty()) break;
      w *= 2;
    }
    std::sort(window.begin(), window.end());
    // The median keeps a single stray band from pulling the curve; an even count takes the upper
    // of the two middle values.
    return window[window.size() / 2];
  };
  const double a = anchor(0.25), b = anchor(0.5), c = anchor(0.75);
  // Solves M + O * t + U * t * t through the samples at t = 0.25, 0.5 and 0.75. Samples 0.10,
  // 0.05, 0.10 give U = 0.8, O = -0.8 and M = 0.25, which is 0.05 again at t = 0.5.
  const double U = (a - 2 * b + c) / 0.125;
  const double O = (b - a) / 0.25 - 0.75 * U;
  const double M = a - 0.25 * O - 0.0625 * U;
  for (int k = first; k <= last; ++k) {
    const double t = double(k - first) / span;
    values[k] = M + O * t + U * (t * t);
  }
  for (int k = 0; k < first; ++k) values[k] = values[first];
  for (int k = last + 1; k < n; ++k) values[k] = values[last];
}

}  // namespace

double mask_at_unit(const ConformInput& in, const Homography& h, double u, double v) {
  const Point p = apply_homography(h, u, v);
  // The negated range test also refuses NaN and infinite points, and it keeps the integer casts
  // below within range.
  if (!(p.x >= 0 && p.x <= in.doc_width && p.y >= 0 && p.y <= in.doc_height)) return 0;
  const MaskRaster* m = in.mask;
  if (!m || m->width == 0 || m->height == 0) return 0;
  // Pixel values sit at pixel centres, so a point 0.5 right of the mask's left edge reads column 0
  // with no blending.
  const double sx = p.x - m->left - 0.5, sy = p.y - m->top - 0.5;
  const double x0 = geometry_math::floor(sx), y0 = geometry_math::floor(sy);
  const double fx = sx - x0, fy = sy - y0;
  const int64_t ix = int64_t(x0), iy = int64_t(y0);
  auto at = [&](int64_t x, int64_t y) -> double {
    // Neighbours beyond the stored area count as 0, so the value fades out across the mask's
    // border instead of stopping hard.
    if (x < 0 || y < 0 || x >= int64_t(m->width) || y >= int64_t(m->height)) return 0;
    return m->values[size_t(y) * m->width + size_t(x)];
  };
  const double top = at(ix, iy) * (1 - fx) + at(ix + 1, iy) * fx;
  const double bottom = at(ix, iy + 1) * (1 - fx) + at(ix + 1, iy + 1) * fx;
  return top * (1 - fy) + bottom * fy;
}

std::expected<std::optional<OrientationFrame>, std::string> detect_orientation_frame(
    const ConformInput& in, double threshold, double min_fill, std::optional<double> margin) {
  auto h = homography_from_quad(in.quad);
  if (!h) return std::unexpected(h.error());
  double w = 0, hh = 0;
  // A quad without a usable size is nothing to measure rather than an error.
  if (!measuring_size(in, w, hh)) return std::optional<OrientationFrame>();
  return orientation_frame_of(surface_points(in, *h, w, hh, threshold), w, hh, min_fill, margin);
}

std::expected<std::optional<ConformProfile>, std::string> detect_conform_profile(
    const ConformInput& in) {
  auto hr = homography_from_quad(in.quad);
  if (!hr) return std::unexpected(hr.error());
  const Homography& h = *hr;
  double w = 0, hh = 0;
  if (!measuring_size(in, w, hh)) return std::optional<ConformProfile>();
  ConformProfile prof;
  // The frame has to be settled before the scans, because every band position is expressed in it
  // when it exists.
  prof.frame =
      orientation_frame_of(surface_points(in, h, w, hh, kConformThreshold), w, hh, 0.85, {});
  const OrientationFrame* frame = prof.frame ? &*prof.frame : nullptr;
  prof.bins = kBins;
  prof.v_top.assign(kBins, 0);
  prof.v_bottom.assign(kBins, 0);
  prof.u_left.assign(kBins, 0);
  prof.u_right.assign(kBins, 0);
  prof.v_occupied.assign(kBins, 0);
  prof.u_occupied.assign(kBins, 0);

  std::vector<double> cache(kBins + 1);
  // Measures all bands of one direction and returns their mean length, counting only bands that
  // met the surface. No such band gives an empty result, and the caller then drops the whole
  // profile.
  auto scan = [&](bool column, std::vector<double>& low, std::vector<double>& high,
                  std::vector<uint8_t>& occupied) {
    const BandMapping map{frame, column};
    double span_sum = 0;
    int found = 0;
    for (int k = 0; k < kBins; ++k) {
      const double p = (k + 0.5) / kBins;
      auto f = [&](double q) {
        const Point uv = map.unit(p, q);
        return mask_at_unit(in, h, uv.x, uv.y);
      };
      auto step = [&](double q) {
        // Steps towards the band's middle so that both points stay within 0..1: 0.3 measures
        // forwards, 0.9 backwards.
        const double q2 = q <= 0.5 ? q + 1.0 / kBins : q - 1.0 / kBins;
        const Point a = map.unit(p, q), b = map.unit(p, q2);
        const Point da = apply_homography(h, a.x, a.y), db = apply_homography(h, b.x, b.y);
        const double dx = db.x - da.x, dy = db.y - da.y;
        const double d = std::sqrt(dx * dx + dy * dy);
        // The lower limit avoids a division by zero in the inward move, whose result is limited to
        // the band anyway.
        return std::isfinite(d) ? std::max(d, 1e-9) : 1e-9;
      };
      if (auto run = find_surface_run(f, step, cache)) {
        low[k] = run->low;
        high[k] = run->high;
        occupied[k] = 1;
        span_sum += run->high - run->low;
        ++found;
      }
    }
    return found ? std::optional<double>(span_sum / found) : std::nullopt;
  };
  // Column bands give top and bottom, row bands left and right. With a frame these are fractions
  // of the frame's spans, not of the quad.
  const auto mean_v = scan(true, prof.v_top, prof.v_bottom, prof.v_occupied);
  if (!mean_v) return std::optional<ConformProfile>();
  const auto mean_u = scan(false, prof.u_left, prof.u_right, prof.u_occupied);
  if (!mean_u) return std::optional<ConformProfile>();
  prof.mean_span_v = *mean_v;
  prof.mean_span_u = *mean_u;
  // Filling comes after both scans, so the mean spans rest on measured bands alone.
  fill_profile_gaps(prof.v_top, prof.v_bottom, prof.v_occupied);
  fill_profile_gaps(prof.u_left, prof.u_right, prof.u_occupied);
  return std::optional<ConformProfile>(std::move(prof));
}

// Fits each of the four edges on its own, then takes the mean spans again because the edges have
// moved.
ConformProfile smooth_conform_profile(ConformProfile p) {
  smooth_edge(p.v_top, p.v_occupied);
  smooth_edge(p.v_bottom, p.v_occupied);
  smooth_edge(p.u_left, p.u_occupied);
  smooth_edge(p.u_right, p.u_occupied);
  auto mean_span = [](const std::vector<double>& lo, const std::vector<double>& hi,
                      const std::vector<uint8_t>& occ, double fallback) {
    double sum = 0;
    int count = 0;
    for (size_t k = 0; k < occ.size() && k < lo.size() && k < hi.size(); ++k)
      if (occ[k]) {
        // Edges fitted separately can cross, and a crossed band counts as zero length instead of
        // lowering the sum.
        sum += std::max(0.0, hi[k] - lo[k]);
        ++count;
      }
    // Without an occupied band the earlier mean is kept.
    return count ? sum / count : fallback;
  };
  p.mean_span_u = mean_span(p.u_left, p.u_right, p.u_occupied, p.mean_span_u);
  p.mean_span_v = mean_span(p.v_top, p.v_bottom, p.v_occupied, p.mean_span_v);
  p.arc_bounded = true;
  return p;
}

// Takes rough corners from the hull, refits each side to the mask with a least-squares line, and
// intersects neighbouring lines for the final corners. Then it checks how well the surface fills
// that shape and sorts the corners into their roles.
std::expected<std::optional<PlacementRegion>, std::string> detect_placement_region(
    const ConformInput& in) {
  using Result = std::optional<PlacementRegion>;
  auto hr = homography_from_quad(in.quad);
  if (!hr) return std::unexpected(hr.error());
  const Homography& h = *hr;
  double W = 0, H = 0;
  if (!measuring_size(in, W, H)) return Result();
  auto mask_at = [&](double x, double y) { return mask_at_unit(in, h, x / W, y / H); };
  const std::vector<P2> points = surface_points(in, h, W, H, kConformThreshold);
  if (points.size() < 64) return Result();
  const std::vector<P2> hull = convex_hull(points);
  const int n = int(hull.size());
  if (n < 4) return Result();

  // Largest quadrilateral with corners on the hull: a chord and the farthest apex each side.
  auto tri = [&](int i, int j, int k) {
    // The second apex walk counts past the end of the hull, so k wraps around here.
    return std::fabs(cross3(hull[i], hull[j], hull[k % n])) * 0.5;
  };
  double best = -1;
  int corner_idx[4] = {0, 0, 0, 0};
  for (int i = 0; i < n; ++i) {
    for (int j = i + 2; j < n; ++j) {
      int apex1 = -1, apex2 = -1;
      double area1 = -1, area2 = -1;
      // For a fixed chord the triangles on its two sides do not affect each other, so each side's
      // best apex can be picked alone.
      for (int k = i + 1; k <= j - 1; ++k) {
        const double a = tri(i, j, k);
        if (a > area1) {
          area1 = a;
          apex1 = k;
        }
      }
      // Continues round the hull from j back to i. With n = 6, i = 1 and j = 3 it visits 4, 5 and
      // 0.
      for (int k = j + 1; k <= n + i - 1; ++k) {
        const double a = tri(i, j, k);
        if (a > area2) {
          area2 = a;
          apex2 = k % n;
        }
      }
      if (apex1 < 0 || apex2 < 0) continue;
      if (area1 + area2 > best) {
        best = area1 + area2;
        // Stored in hull order, so corners that follow each other are joined by a side.
        corner_idx[0] = i;
        corner_idx[1] = apex1;
        corner_idx[2] = j;
        corner_idx[3] = apex2;
      }
    }
  }
  if (best < 0) return Result();
  P2 corners[4];
  for (int e = 0; e < 4; ++e) corners[e] = hull[corner_idx[e]];

  const double cell = std::max(W, H) / kGrid;
  // How far to look on either side of a rough edge. A longer side of 1024 gives a cell of 4 and a
  // reach of 16, so 129 offsets in quarter-pixel steps.
  const double reach = 3 * cell + 4;
  bool straight = true;
  P2 mean{0, 0};
  for (const P2& c : corners) {
    mean.x += c.x;
    mean.y += c.y;
  }
  mean.x /= 4;
  mean.y /= 4;
  P2 line_p[4], line_d[4];
  const int samples = int(geometry_math::floor(2 * reach / 0.25)) + 1;
  for (int e = 0; e < 4; ++e) {
    const P2& c0 = corners[e];
    const P2& c1 = corners[(e + 1) % 4];
    const double dx = c1.x - c0.x, dy = c1.y - c0.y;
    const double len = std::sqrt(dx * dx + dy * dy);
    if (!(len >= 1e-6)) return Result();
    double nx = -dy / len, ny = dx / len;
    const double mx = (c0.x + c1.x) / 2, my = (c0.y + c1.y) / 2;
    // Turns the normal away from the corners' mean, so that positive offsets always mean outwards.
    if (nx * (mean.x - mx) + ny * (mean.y - my) > 0) {
      nx = -nx;
      ny = -ny;
    }
    double sf = 0, so = 0, sff = 0, sfo = 0;
    int count = 0;
    for (int s = 0; s < 48; ++s) {
      // The probes stay between 15 and 85 percent of the side, away from the corners, where the
      // neighbouring side affects the outline.
      const double f = 0.15 + 0.7 * (s + 0.5) / 48;
      const double px = c0.x + f * dx, py = c0.y + f * dy;
      std::optional<double> last;
      for (int k = 0; k < samples; ++k) {
        const double o = -reach + 0.25 * k;
        // There is no early exit: the last hit is the outermost one, so a hole near the edge does
        // not matter.
        if (mask_at(px + o * nx, py + o * ny) >= kConformThreshold) last = o;
      }
      if (!last) continue;
      sf += f;
      so += *last;
      sff += f * f;
      sfo += f * *last;
      ++count;
    }
    double slope = 0, intercept = 0;
    // Least-squares line of offset against position f. With fewer than 8 hits slope and intercept
    // stay 0, which leaves the rough side as it was.
    const double den = count * sff - sf * sf;
    if (count >= 8 && std::fabs(den) >= 1e-12) {
      slope = (count * sfo - sf * so) / den;
      intercept = (so - slope * sf) / count;
    }
    // When fewer than half of the 48 probes meet the surface, the side does not count as straight.
    if (count < 24) straight = false;
    // The fitted line as a point and a direction: at f = 0 it is offset by the intercept, and the
    // slope tilts it along the normal.
    line_p[e] = {c0.x + intercept * nx, c0.y + intercept * ny};
    line_d[e] = {dx + slope * nx, dy + slope * ny};
  }
  P2 fitted[4];
  for (int e = 0; e < 4; ++e) {
    // Corner e is where side e - 1 meets side e, so corner 0 uses sides 3 and 0. Nearly parallel
    // sides have no usable meeting point.
    const int prev = (e + 3) % 4;
    const P2 &p1 = line_p[prev], &d1 = line_d[prev], &p2 = line_p[e], &d2 = line_d[e];
    const double denom = cross2(d1.x, d1.y, d2.x, d2.y);
    if (!(std::fabs(denom) >= 1e-9)) return Result();
    const double t = cross2(p2.x - p1.x, p2.y - p1.y, d2.x, d2.y) / denom;
    fitted[e] = {p1.x + t * d1.x, p1.y + t * d1.y};
  }
  double area = 0;
  for (int e = 0; e < 4; ++e) {
    const P2& a = fitted[e];
    const P2& b = fitted[(e + 1) % 4];
    area += a.x * b.y - b.x * a.y;
  }
  area = std::fabs(area) / 2;
  if (!(area > 0)) return Result();
  // Sampled surface area over fitted area. With a 1024 x 1024 size, 20000 points cover 320000,
  // which on a fitted area of 330000 is about 0.97 and passes.
  const double coverage = double(points.size()) * (W / kGrid) * (H / kGrid) / area;
  if (coverage < 0.93) return Result();
  // Checked after coverage, so a curved region also has to fill its fitted shape; its quad stays
  // at the default.
  if (!straight) return Result(PlacementRegion{PlacementRegion::Kind::curved, {}});

  // Corner roles along the axes of the longest edge.
  int longest = 0;
  double longest_len = -1;
  for (int e = 0; e < 4; ++e) {
    const double dx = fitted[(e + 1) % 4].x - fitted[e].x, dy = fitted[(e + 1) % 4].y - fitted[e].y;
    const double l = std::sqrt(dx * dx + dy * dy);
    if (l > longest_len) {
      longest_len = l;
      longest = e;
    }
  }
  // Folding the angle to at most 45 degrees picks the axes closest to the container's, so top-left
  // keeps its meaning on a turned surface.
  const double angle =
      quarter_turn_angle(std::atan2(fitted[(longest + 1) % 4].y - fitted[longest].y,
                                    fitted[(longest + 1) % 4].x - fitted[longest].x));
  const double cs = std::cos(angle), sn = std::sin(angle);
  P2 fm{0, 0};
  for (const P2& c : fitted) {
    fm.x += c.x;
    fm.y += c.y;
  }
  fm.x /= 4;
  fm.y /= 4;
  double along[4], across[4];
  for (int e = 0; e < 4; ++e) {
    const double ox = fitted[e].x - fm.x, oy = fitted[e].y - fm.y;
    along[e] = ox * cs + oy * sn;
    across[e] = -ox * sn + oy * cs;
  }
  auto argmin = [&](double sa, double sc) {
    int best_i = 0;
    for (int e = 1; e < 4; ++e)
      if (sa * along[e] + sc * across[e] < sa * along[best_i] + sc * across[best_i]) best_i = e;
    return best_i;
  };
  // With y growing downwards, the smallest along + across is the top-left corner; flipping the
  // signs gives top-right, bottom-right and bottom-left. Ties go to the lower index.
  const int role[4] = {argmin(1, 1), argmin(-1, 1), argmin(-1, -1), argmin(1, -1)};
  // In a strongly skewed shape one corner can win two roles, which leaves no clear order and so no
  // region.
  for (int a = 0; a < 4; ++a)
    for (int b = a + 1; b < 4; ++b)
      if (role[a] == role[b]) return Result();
  PlacementRegion region{PlacementRegion::Kind::quad, {}};
  for (int k = 0; k < 4; ++k) {
    const P2& c = fitted[role[k]];
    if (!std::isfinite(c.x) || !std::isfinite(c.y)) return Result();
    // Fractions of the measuring size, not clamped, since fitted corners may lie a little outside
    // the container.
    region.quad[k] = {c.x / W, c.y / H};
  }
  return Result(region);
}

}  // namespace wendelark::engine
