#include "engine/pixels/fill.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <vector>

namespace wendelark::engine {

// The given rows (0-2, every 25th, 126-127, 250, 252-254) and, between them, a monotone
// cubic (Fritsch-Carlson) interpolation of index -> threshold, frozen here.
const std::array<double, 255> RADIAL_FADE_TABLE = {
    0.99364708, 0.98582694, 0.97898435, 0.97267570, 0.96642756, 0.96024091, 0.95411673, 0.94805601,
    0.94205971, 0.93612882, 0.93026433, 0.92446720, 0.91873841, 0.91307896, 0.90748981, 0.90197194,
    0.89652635, 0.89115399, 0.88585586, 0.88063294, 0.87548619, 0.87041661, 0.86542517, 0.86051285,
    0.85568063, 0.85092949, 0.84625756, 0.84166020, 0.83713428, 0.83267665, 0.82828416, 0.82395366,
    0.81968201, 0.81546606, 0.81130266, 0.80718867, 0.80312094, 0.79909633, 0.79511168, 0.79116386,
    0.78724971, 0.78336608, 0.77950984, 0.77567783, 0.77186690, 0.76807392, 0.76429573, 0.76052919,
    0.75677115, 0.75301847, 0.74926799, 0.74553330, 0.74182926, 0.73815463, 0.73450820, 0.73088872,
    0.72729498, 0.72372575, 0.72017978, 0.71665587, 0.71315277, 0.70966926, 0.70620410, 0.70275608,
    0.69932397, 0.69590652, 0.69250252, 0.68911074, 0.68572994, 0.68235891, 0.67899640, 0.67564119,
    0.67229206, 0.66894777, 0.66560709, 0.66226880, 0.65893919, 0.65562491, 0.65232533, 0.64903976,
    0.64576756, 0.64250806, 0.63926060, 0.63602452, 0.63279917, 0.62958387, 0.62637797, 0.62318081,
    0.61999174, 0.61681007, 0.61363517, 0.61046637, 0.60730300, 0.60414441, 0.60098993, 0.59783891,
    0.59469069, 0.59154460, 0.58839998, 0.58525618, 0.58211253, 0.57896961, 0.57582867, 0.57269005,
    0.56955412, 0.56642122, 0.56329172, 0.56016595, 0.55704427, 0.55392704, 0.55081461, 0.54770733,
    0.54460555, 0.54150963, 0.53841991, 0.53533676, 0.53226052, 0.52919155, 0.52613020, 0.52307682,
    0.52003176, 0.51699538, 0.51396803, 0.51095006, 0.50794182, 0.50494368, 0.50195597, 0.49902413,
    0.49604470, 0.49305678, 0.49006053, 0.48705613, 0.48404373, 0.48102351, 0.47799562, 0.47496024,
    0.47191752, 0.46886764, 0.46581076, 0.46274704, 0.45967665, 0.45659976, 0.45351653, 0.45042712,
    0.44733170, 0.44423044, 0.44112351, 0.43801106, 0.43489326, 0.43177028, 0.42864228, 0.42550953,
    0.42237205, 0.41922967, 0.41608220, 0.41292946, 0.40977126, 0.40660742, 0.40343777, 0.40026211,
    0.39708026, 0.39389204, 0.39069727, 0.38749577, 0.38428735, 0.38107182, 0.37784902, 0.37461874,
    0.37138082, 0.36813506, 0.36488129, 0.36161932, 0.35834897, 0.35507006, 0.35178240, 0.34848581,
    0.34518717, 0.34189240, 0.33859988, 0.33530798, 0.33201507, 0.32871953, 0.32541973, 0.32211405,
    0.31880086, 0.31547853, 0.31214544, 0.30879997, 0.30544048, 0.30206536, 0.29867297, 0.29526169,
    0.29182990, 0.28837596, 0.28489826, 0.28139517, 0.27786505, 0.27430630, 0.27071727, 0.26709635,
    0.26344191, 0.25976832, 0.25608923, 0.25240193, 0.24870374, 0.24499193, 0.24126381, 0.23751668,
    0.23374783, 0.22995455, 0.22613415, 0.22228392, 0.21840116, 0.21448317, 0.21052723, 0.20653065,
    0.20249073, 0.19840476, 0.19427003, 0.19008385, 0.18584351, 0.18154630, 0.17718953, 0.17277049,
    0.16828648, 0.16373479, 0.15911754, 0.15443838, 0.14969694, 0.14489282, 0.14002564, 0.13509502,
    0.13010055, 0.12504187, 0.11991858, 0.11473029, 0.10947662, 0.10415718, 0.09877159, 0.09331946,
    0.08780040, 0.08221402, 0.07655994, 0.07083778, 0.06504714, 0.05918765, 0.05325890, 0.04726052,
    0.04119212, 0.03505332, 0.02884372, 0.02227519, 0.01515124, 0.00732939, 0.00052361,
};

namespace {

double round_half_up(double x) {
  const double f = std::floor(x);
  return f + ((x - f) >= 0.5 ? 1.0 : 0.0);
}

uint8_t to_byte(double v) { return uint8_t(std::clamp(round_half_up(v), 0.0, 255.0)); }

struct Stop {
  double location;  // missing: 0 where a range starts, 1 where it ends
  bool has_location;
  double midpoint;
  std::array<double, 3> color;  // rounded components
  double opacity;
};

double start_loc(const Stop& s) { return s.has_location ? s.location : 0.0; }
double end_loc(const Stop& s) { return s.has_location ? s.location : 1.0; }

// Value of the stops at u; `n` components read by `value`.
// `segment` gets which branch gave the value: -1 before the first stop, the index of the
// interpolated range, or a large number past the last stop.
template <int n, typename Value>
inline std::array<double, n> stops_at(const std::vector<Stop>& stops, double u, Value value,
                                      bool round, int& segment) {
  segment = -1;
  if (u <= start_loc(stops.front())) return value(stops.front());
  segment = 1 << 14;
  if (u >= end_loc(stops.back())) return value(stops.back());
  for (size_t i = 0; i + 1 < stops.size(); ++i) {
    const double p = start_loc(stops[i]), q = end_loc(stops[i + 1]);
    if (!(p < q) || u < p || u > q) continue;
    segment = int(i);
    double t = (u - p) / (q - p);
    const double m = std::clamp(stops[i].midpoint, 0.001, 0.999);
    t = t <= m ? 0.5 * t / m : 0.5 + 0.5 * (t - m) / (1 - m);
    const auto lo = value(stops[i]), hi = value(stops[i + 1]);
    std::array<double, n> out{};
    for (int c = 0; c < n; ++c) {
      out[c] = lo[c] + (hi[c] - lo[c]) * t;
      if (round) out[c] = round_half_up(out[c]);
    }
    return out;
  }
  segment = (1 << 14) - 1;
  return value(stops.back());
}

inline std::array<double, 3> color_of(const Stop& s) { return s.color; }
inline std::array<double, 1> opacity_of(const Stop& s) { return {s.opacity}; }

double component(double v) {
  return std::isfinite(v) ? std::clamp(round_half_up(v), 0.0, 255.0) : 0.0;
}

}  // namespace

int radial_fade_alpha(double o) {
  // Count of thresholds >= o in the decreasing table.
  auto it = std::partition_point(RADIAL_FADE_TABLE.begin(), RADIAL_FADE_TABLE.end(),
                                 [o](double t) { return t >= o; });
  return int(it - RADIAL_FADE_TABLE.begin());
}

std::array<uint8_t, 4> solid_fill_pixel(const psd::Rgb& c) {
  auto comp = [](double v) {
    return std::isfinite(v) ? uint8_t(std::clamp(std::trunc(v), 0.0, 255.0)) : uint8_t(0);
  };
  return {comp(c.r), comp(c.g), comp(c.b), 255};
}

std::expected<RgbaImage, std::string> render_gradient_fill(const psd::VectorFill& fill, uint32_t W,
                                                           uint32_t H) {
  return render_gradient_fill_area(fill, W, H, 0, 0, W, H);
}

std::expected<RgbaImage, std::string> render_gradient_fill_area(const psd::VectorFill& fill,
                                                                uint32_t W, uint32_t H, int64_t x0,
                                                                int64_t y0, uint32_t width,
                                                                uint32_t height) {
  const std::string style = fill.style.value_or("linear");
  if (style != "linear" && style != "radial")
    return std::unexpected("gradient style \"" + style + "\" is not supported");
  std::vector<Stop> colors, opacities;
  for (const auto& s : fill.color_stops)
    colors.push_back({s.location.value_or(0),
                      s.location.has_value(),
                      s.midpoint.value_or(0.5),
                      {component(s.color.r), component(s.color.g), component(s.color.b)},
                      1});
  for (const auto& s : fill.opacity_stops)
    opacities.push_back({s.location.value_or(0),
                         s.location.has_value(),
                         s.midpoint.value_or(0.5),
                         {},
                         s.opacity.value_or(1)});
  auto by_location = [](const Stop& a, const Stop& b) {
    return a.location < b.location;  // missing counts as 0 for the order
  };
  std::stable_sort(colors.begin(), colors.end(), by_location);
  std::stable_sort(opacities.begin(), opacities.end(), by_location);
  if (colors.empty()) return std::unexpected(std::string("gradient has no color stops"));

  auto finite_or = [](const std::optional<double>& v, double d) {
    return v && std::isfinite(*v) ? *v : d;
  };
  const double angle = finite_or(fill.angle, 0);
  double scale = finite_or(fill.scale, 1);
  if (!(scale > 0)) scale = 1;
  const double theta = angle * std::numbers::pi / 180;
  const double cos_t = std::cos(theta), sin_t = std::sin(theta);
  const double cx = W * (0.5 + finite_or(fill.offset_x, 0));
  const double cy = H * (0.5 + finite_or(fill.offset_y, 0));
  const bool radial = style == "radial";
  double L;
  if (radial) {
    auto term = [](double num, double den) { return den < 1e-12 ? INFINITY : num / den; };
    L = std::min(term(W / 2.0, std::abs(cos_t)), term(H / 2.0, std::abs(sin_t))) * scale;
  } else {
    L = (std::abs(W * cos_t) + std::abs(H * sin_t)) / 2 * scale;
  }

  bool fade = false;
  if (radial && !fill.reverse && fill.opacity_stops.size() == 2) {
    const auto& a = fill.opacity_stops[0];
    const auto& b = fill.opacity_stops[1];
    fade = a.opacity.value_or(1) == 1 && a.location.value_or(0) == 0 &&
           a.midpoint.value_or(0.5) == 0.5 && b.opacity.value_or(1) == 0 &&
           b.location.value_or(1) == 1;
    for (const auto& s : colors) fade = fade && s.color == colors.front().color;
  }

  // The gradient position of document column x0 + col in document row j (reversed when asked,
  // before the finite check and the clamp).
  auto position = [&](uint32_t col, double j) -> double {
    const double i = double(x0 + col);
    double u;
    if (radial) {
      const double dx = i - cx, dy = j - cy;
      u = std::sqrt(dx * dx + dy * dy) / L;
    } else {
      const double dx = i + 0.5 - cx, dy = j + 0.5 - cy;
      u = 0.5 + (dx * cos_t - dy * sin_t) / (2 * L);
    }
    if (fill.reverse) u = 1 - u;
    return u;
  };
  // The pixel at a position, and the stop ranges it came from (colour, and opacity when that
  // is not the fade).
  struct Value {
    uint8_t px[4];
    uint32_t ranges;
    bool operator==(const Value& v) const {
      return ranges == v.ranges && std::memcmp(px, v.px, 4) == 0;
    }
  };
  auto value_at = [&](double u) -> Value {
    Value v;
    const double o = u;
    if (!std::isfinite(u)) u = 0;  // a zero-length gradient
    u = std::clamp(u, 0.0, 1.0);
    int colour_range = 0, opacity_range = 0;
    const auto c = stops_at<3>(
        colors, u, [](const Stop& st) { return color_of(st); }, true, colour_range);
    v.px[0] = to_byte(c[0]);
    v.px[1] = to_byte(c[1]);
    v.px[2] = to_byte(c[2]);
    if (fade) {
      v.px[3] = uint8_t(radial_fade_alpha(o));
    } else {
      const double op =
          opacities.empty()
              ? 1.0
              : stops_at<1>(
                    opacities, u, [](const Stop& st) { return opacity_of(st); }, false,
                    opacity_range)[0];
      v.px[3] = to_byte(op * 255);
    }
    v.ranges = uint32_t(colour_range + 1) << 16 | uint32_t(opacity_range + 1);
    return v;
  };

  RgbaImage out(width, height);
  if (width == 0 || height == 0) return out;

  // Every pixel is a function of its position alone. When every stop has its location (so the
  // stops are sorted) the stop range is monotone in the position and, within one range, every
  // byte is a monotone function of it; so two positions with the same value (bytes and
  // ranges) have that value at every double between them. The value is tabulated exactly over
  // the positions that occur: bisection over the ordered doubles down to neighbouring pairs
  // where it changes. Pixels then read the table.
  bool tabulate = std::isfinite(L) && L > 0 && std::isfinite(cx) && std::isfinite(cy);
  for (const auto& s : colors) tabulate = tabulate && s.has_location;
  for (const auto& s : opacities) tabulate = tabulate && s.has_location;

  // Doubles in order as integers (-0 just before +0).
  auto order = [](double d) {
    int64_t k;
    std::memcpy(&k, &d, 8);
    return k < 0 ? std::numeric_limits<int64_t>::min() - k - 1 : k;
  };
  auto from_order = [](int64_t k) {
    if (k < 0) k = std::numeric_limits<int64_t>::min() - k - 1;
    double d;
    std::memcpy(&d, &k, 8);
    return d;
  };
  // Radial: first column right of the centre. Along a row the position is monotone in the
  // column (radial: on each side of that column), so each row's positions lie between the
  // ones at the ends of those stretches.
  uint32_t split = 0;
  if (radial) {
    while (split < width && !(double(x0 + split) - cx > 0)) {
      const double ahead = std::floor(cx - double(x0 + split)) - 1;
      split += ahead >= 1 ? uint32_t(std::min<double>(ahead, width - split)) : 1;
    }
    while (split > 0 && double(x0 + split - 1) - cx > 0) --split;
  }
  std::vector<int64_t> starts;  // first position (ordered) of each run of one value
  std::vector<Value> values;
  int64_t last_key = 0;  // the highest position tabulated
  if (tabulate) {
    double lo = INFINITY, hi = -INFINITY;
    for (uint32_t r = 0; r < height; ++r) {
      const double j = double(y0 + r);
      for (uint32_t col : {0u, split > 0 ? split - 1 : 0u, split < width ? split : 0u, width - 1}) {
        const double u = position(col, j);
        lo = std::min(lo, u);
        hi = std::max(hi, u);
      }
    }
    tabulate = std::isfinite(lo) && std::isfinite(hi);
    if (tabulate) {
      const int64_t klo = order(lo), khi = order(hi);
      last_key = khi;
      // The table may cost a quarter of evaluating every pixel; past that (small areas, very
      // many stops) the pixels are evaluated directly.
      const size_t budget = size_t(width) * height / 4;
      size_t spent = 2;
      starts.push_back(klo);
      values.push_back(value_at(from_order(klo)));
      // Tabulates (a, b], the value at a known.
      auto refine = [&](auto& self, int64_t a, const Value& va, int64_t b, const Value& vb) {
        if (va == vb || spent > budget) return;
        const uint64_t gap = uint64_t(b) - uint64_t(a);  // b > a; may exceed int64
        if (gap == 1) {
          starts.push_back(b);
          values.push_back(vb);
          return;
        }
        const int64_t m = a + int64_t(gap / 2);
        const Value vm = value_at(from_order(m));
        ++spent;
        self(self, a, va, m, vm);
        self(self, m, vm, b, vb);
      };
      if (khi > klo) refine(refine, klo, values.front(), khi, value_at(from_order(khi)));
      tabulate = spent <= budget;
    }
  }

  for (uint32_t row_index = 0; row_index < height; ++row_index) {
    uint8_t* row = out.row(row_index);
    const double j = double(y0 + row_index);
    if (!tabulate) {
      for (uint32_t col = 0; col < width; ++col)
        std::memcpy(row + 4 * size_t(col), value_at(position(col, j)).px, 4);
      continue;
    }
    size_t k = 0;
    for (uint32_t col = 0; col < width; ++col) {
      const double u = position(col, j);
      const int64_t key = order(u);
      if (key < starts.front() || key > last_key || !(u <= INFINITY)) {
        std::memcpy(row + 4 * size_t(col), value_at(u).px, 4);  // not expected: outside
        continue;
      }
      while (k > 0 && key < starts[k]) --k;
      while (k + 1 < starts.size() && key >= starts[k + 1]) ++k;
      std::memcpy(row + 4 * size_t(col), values[k].px, 4);
    }
  }
  return out;
}

}  // namespace wendelark::engine
