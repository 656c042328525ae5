#include "engine/placement/pasting.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "engine/runtime/target_clones.h"

#if WENDELARK_TARGET_CLONES
#include <immintrin.h>
#endif

namespace wendelark::engine {
namespace {

using geometry_math::round_half_up;

// clamp that tolerates lo > hi (then hi), as the box arithmetic can meet for tiny containers.
double clamp_to(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

double resolve_container_side(double value, uint32_t design_side) {
  if (std::isfinite(value) && value > 0) return value;
  return std::max(1.0, double(design_side));
}

bool usable_box(const std::optional<Box>& b) {
  return b && std::isfinite(b->left) && std::isfinite(b->top) && std::isfinite(b->width) &&
         std::isfinite(b->height) && b->width > 0 && b->height > 0;
}

std::optional<double> box_position(double x, double start, double span, bool clamp_low,
                                   bool clamp_high) {
  if (x < start) {
    if (!clamp_low) return std::nullopt;
    x = start;
  }
  if (x > start + span) {
    if (!clamp_high) return std::nullopt;
    x = start + span;
  }
  return std::clamp((x - start) / span, 0.0, 1.0);
}

double distance(double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay;
  return std::sqrt(dx * dx + dy * dy);
}

constexpr Rgba8 kTransparent = {0, 0, 0, 0};

}  // namespace

PastingMode parse_pasting_mode(std::string_view m) {
  if (m == "preserve") return PastingMode::preserve;
  if (m == "stretch") return PastingMode::stretch;
  if (m == "widthLock") return PastingMode::width_lock;
  if (m == "heightLock") return PastingMode::height_lock;
  if (m == "contentFit") return PastingMode::content_fit;
  if (m == "contentFill") return PastingMode::content_fill;
  return PastingMode::full_bleed;
}

Alignment parse_alignment(std::string_view a) {
  if (a == "top") return Alignment::top;
  if (a == "bottom") return Alignment::bottom;
  if (a == "left") return Alignment::left;
  if (a == "right") return Alignment::right;
  return Alignment::center;
}

std::string_view pasting_mode_name(PastingMode m) {
  switch (m) {
    case PastingMode::preserve:
      return "preserve";
    case PastingMode::stretch:
      return "stretch";
    case PastingMode::width_lock:
      return "widthLock";
    case PastingMode::height_lock:
      return "heightLock";
    case PastingMode::content_fit:
      return "contentFit";
    case PastingMode::content_fill:
      return "contentFill";
    case PastingMode::full_bleed:
      break;
  }
  return "fullBleed";
}

std::string_view alignment_name(Alignment a) {
  switch (a) {
    case Alignment::top:
      return "top";
    case Alignment::bottom:
      return "bottom";
    case Alignment::left:
      return "left";
    case Alignment::right:
      return "right";
    case Alignment::center:
      break;
  }
  return "center";
}

PlacementMode normalize_placement_mode(const PlacementMode& mode) {
  return {std::string(pasting_mode_name(parse_pasting_mode(mode.pasting_mode))),
          std::string(alignment_name(parse_alignment(mode.alignment)))};
}

Box design_content_box(const DesignRaster& d) {
  int64_t min_x = d.width, min_y = d.height, max_x = -1, max_y = -1;
  for (uint32_t y = 0; y < d.height; ++y) {
    const uint8_t* row = d.row(y);
    // The first pixel with alpha from the left, then the last from the right: a row of
    // opaque content is decided at its two ends.
    int64_t first = -1, last = -1;
    for (uint32_t x = 0; x < d.width; ++x)
      if (row[size_t(x) * 4 + 3] > 0) {
        first = x;
        break;
      }
    if (first < 0) continue;
    for (int64_t x = int64_t(d.width) - 1; x >= first; --x)
      if (row[size_t(x) * 4 + 3] > 0) {
        last = x;
        break;
      }
    min_x = std::min(min_x, first);
    max_x = std::max(max_x, last);
    min_y = std::min<int64_t>(min_y, y);
    max_y = y;
  }
  if (max_x < 0) return {0, 0, double(d.width), double(d.height)};
  return {double(min_x), double(min_y), double(max_x - min_x + 1), double(max_y - min_y + 1)};
}

void DesignContentBoxCache::adopt(const DesignRaster& design, std::function<const Box&()> measure) {
  adopted_[&design] = std::move(measure);
}

const Box& DesignContentBoxCache::get(const DesignRaster& design) {
  if (auto adopted = adopted_.find(&design); adopted != adopted_.end()) return adopted->second();
  auto it = boxes_.find(&design);
  if (it == boxes_.end()) it = boxes_.emplace(&design, design_content_box(design)).first;
  return it->second;
}

FitSize fit_size(double dw, double dh, double bw, double bh, PastingMode mode) {
  if (!(dw > 0) || !(dh > 0) || !(bw > 0) || !(bh > 0)) return {bw, bh};
  const double r = dw / dh;
  switch (mode) {
    case PastingMode::preserve:
    case PastingMode::content_fit:
      if (r > bw / bh) return {bw, std::max(1.0, round_half_up(bw / r))};
      return {std::max(1.0, round_half_up(bh * r)), bh};
    case PastingMode::height_lock:
      return {std::min(std::max(1.0, round_half_up(bh * r)), bw), bh};
    case PastingMode::width_lock:
      return {bw, std::min(std::max(1.0, round_half_up(bw / r)), bh)};
    case PastingMode::stretch:
    case PastingMode::content_fill:
    case PastingMode::full_bleed:
      break;
  }
  return {bw, bh};
}

FitSize fit_size(double dw, double dh, double bw, double bh, std::string_view mode) {
  return fit_size(dw, dh, bw, bh, parse_pasting_mode(mode));
}

AlignOffset align_offset(double bw, double bh, double w, double h, PastingMode mode,
                         Alignment alignment) {
  AlignOffset o{round_half_up(bw / 2 - w / 2), round_half_up(bh / 2 - h / 2)};
  if (mode == PastingMode::height_lock) {
    if (alignment == Alignment::left) o.left = 0;
    if (alignment == Alignment::right) o.left = bw - w;
  } else if (mode == PastingMode::width_lock) {
    if (alignment == Alignment::top) o.top = 0;
    if (alignment == Alignment::bottom) o.top = bh - h;
  } else {
    switch (alignment) {
      case Alignment::top:
        o.top = 0;
        break;
      case Alignment::bottom:
        o.top = bh - h;
        break;
      case Alignment::left:
        o.left = 0;
        break;
      case Alignment::right:
        o.left = bw - w;
        break;
      case Alignment::center:
        break;
    }
  }
  return o;
}

AlignOffset align_offset(double bw, double bh, double w, double h, std::string_view mode,
                         std::string_view alignment) {
  return align_offset(bw, bh, w, h, parse_pasting_mode(mode), parse_alignment(alignment));
}

DesignSampler build_design_sampler(const DesignRaster& design, double container_width,
                                   double container_height, const PlacementMode& placement_mode,
                                   const std::optional<Box>& paste_box,
                                   const std::optional<Box>& cover_box,
                                   const ConformProfile* conform_profile,
                                   const ConformProfile* flat_conform_profile,
                                   const std::optional<Quad>& region_quad,
                                   const std::optional<OrientationFrame>& orientation_frame,
                                   const std::optional<Box>& source_box) {
  DesignSampler s;
  s.pasting_mode = parse_pasting_mode(placement_mode.pasting_mode);
  s.alignment = parse_alignment(placement_mode.alignment);
  const PastingMode mode = s.pasting_mode;
  const Alignment align = s.alignment;
  const double cw = resolve_container_side(container_width, design.width);
  const double ch = resolve_container_side(container_height, design.height);
  s.container_width = cw;
  s.container_height = ch;
  const Box whole_design{0, 0, double(design.width), double(design.height)};
  if (mode == PastingMode::full_bleed)
    s.source_box = whole_design;
  else
    s.source_box = source_box ? *source_box : design_content_box(design);
  const Box& sb = s.source_box;

  // The box the design is fitted into, clamped into the container.
  const Box whole{0, 0, cw, ch};
  s.paste_box = whole;
  if (mode != PastingMode::full_bleed) {
    const bool contain = mode == PastingMode::preserve || mode == PastingMode::content_fit;
    const std::optional<Box>& chosen = contain ? paste_box : (cover_box ? cover_box : paste_box);
    if (usable_box(chosen)) {
      const double left = clamp_to(chosen->left, 0, std::max(0.0, cw - 1));
      const double top = clamp_to(chosen->top, 0, std::max(0.0, ch - 1));
      const double right = clamp_to(chosen->left + chosen->width, left + 1, cw);
      const double bottom = clamp_to(chosen->top + chosen->height, top + 1, ch);
      s.paste_box = {left, top, right - left, bottom - top};
    }
  }
  s.box_fit = fit_size(sb.width, sb.height, s.paste_box.width, s.paste_box.height, mode);
  s.box_offset = align_offset(s.paste_box.width, s.paste_box.height, s.box_fit.width,
                              s.box_fit.height, mode, align);

  // Conform profile and its box.
  const ConformProfile* profile = nullptr;
  switch (mode) {
    case PastingMode::stretch:
    case PastingMode::preserve:
    case PastingMode::width_lock:
    case PastingMode::height_lock:
      profile = conform_profile;
      break;
    case PastingMode::content_fit:
    case PastingMode::content_fill:
      profile = flat_conform_profile;
      break;
    case PastingMode::full_bleed:
      break;
  }
  if (profile && profile->bins > 0 && profile->u_left.size() >= size_t(profile->bins) &&
      profile->u_right.size() >= size_t(profile->bins) &&
      profile->v_top.size() >= size_t(profile->bins) &&
      profile->v_bottom.size() >= size_t(profile->bins)) {
    const auto& fr = profile->frame;
    const double span_u = std::max(1e-6, profile->mean_span_u * (fr ? fr->u_span : cw));
    const double span_v = std::max(1e-6, profile->mean_span_v * (fr ? fr->v_span : ch));
    const FitSize fit = fit_size(sb.width, sb.height, span_u, span_v, mode);
    const AlignOffset off = align_offset(span_u, span_v, fit.width, fit.height, mode, align);
    DesignSampler::ConformBox cb;
    cb.s0 = off.left / span_u;
    cb.s_width = std::max(1e-6, fit.width / span_u);
    cb.t0 = off.top / span_v;
    cb.t_height = std::max(1e-6, fit.height / span_v);
    if (!profile->arc_bounded) {
      cb.clamp_s_low = cb.s0 <= 1e-6;
      cb.clamp_s_high = cb.s0 + cb.s_width >= 1 - 1e-6;
      cb.clamp_t_low = cb.t0 <= 1e-6;
      cb.clamp_t_high = cb.t0 + cb.t_height >= 1 - 1e-6;
    }
    s.conform_profile = *profile;
    s.conform_box = cb;
  }

  const bool flat_modes = mode == PastingMode::content_fit || mode == PastingMode::content_fill;
  if (flat_modes && region_quad) {
    const Quad& q = *region_quad;
    auto len = [&](const Point& a, const Point& b) {
      return distance(a.x * cw, a.y * ch, b.x * cw, b.y * ch);
    };
    const double w_region = (len(q[0], q[1]) + len(q[3], q[2])) / 2;
    const double h_region = (len(q[0], q[3]) + len(q[1], q[2])) / 2;
    if (w_region > 0 && h_region > 0) {
      if (auto hq = homography_from_quad(q)) {
        const FitSize fit = fit_size(sb.width, sb.height, w_region, h_region, mode);
        const AlignOffset off =
            align_offset(w_region, h_region, fit.width, fit.height, mode, align);
        DesignSampler::FlatQuad fq;
        fq.inverse = invert_homography(*hq);
        fq.s0 = off.left / w_region;
        fq.s_width = std::max(1e-6, fit.width / w_region);
        fq.t0 = off.top / h_region;
        fq.t_height = std::max(1e-6, fit.height / h_region);
        s.flat_quad = fq;
      }
    }
  }
  if (flat_modes && orientation_frame) {
    const OrientationFrame& f = *orientation_frame;
    const FitSize fit = fit_size(sb.width, sb.height, f.u_span, f.v_span, mode);
    const AlignOffset off = align_offset(f.u_span, f.v_span, fit.width, fit.height, mode, align);
    s.content_fit_frame =
        DesignSampler::ContentFitFrame{f, off.left, off.top, fit.width, fit.height};
  }
  return s;
}

std::array<double, 2> interpolate_profile(const std::vector<double>& low,
                                          const std::vector<double>& high, int bins, double p) {
  if (bins <= 0 || low.size() < size_t(bins) || high.size() < size_t(bins)) return {0, 0};
  // Beyond [0, 1] both indices saturate, so bounding p first changes nothing.
  p = std::isfinite(p) ? std::clamp(p, -1.0, 2.0) : 0.0;
  const double i = p * bins - 0.5;
  const double rf = std::clamp(geometry_math::floor(i), 0.0, double(bins - 1));
  const int r = int(rf);
  const int r2 = std::min(bins - 1, r + 1);
  const double f = std::clamp(i - rf, 0.0, 1.0);
  return {low[r] * (1 - f) + low[r2] * f, high[r] * (1 - f) + high[r2] * f};
}

namespace {

// Where sample_design reads the design for (u, v): raster coordinates for the bilinear
// sample, or false where the design does not reach (transparent black).
inline bool design_position(const DesignRaster& design, const DesignSampler& s, double u, double v,
                            double& x, double& y) {
  if (s.pasting_mode == PastingMode::full_bleed) {
    x = u * design.width - 0.5;
    y = v * design.height - 0.5;
    return true;
  }
  const Box& sb = s.source_box;
  // A normalised position (S, T) in the source box, as raster coordinates.
  auto source = [&](double S, double T) {
    x = sb.left + S * sb.width - 0.5;
    y = sb.top + T * sb.height - 0.5;
    return true;
  };
  if (s.flat_quad) {
    const auto& fq = *s.flat_quad;
    const auto uv = apply_inverse_homography(fq.inverse, u, v);
    if (!uv) return false;
    const double S = (uv->x - fq.s0) / fq.s_width, T = (uv->y - fq.t0) / fq.t_height;
    if (!(S >= 0 && S <= 1 && T >= 0 && T <= 1)) return false;
    return source(S, T);
  }
  if (s.content_fit_frame) {
    const auto& cf = *s.content_fit_frame;
    const OrientationFrame& f = cf.frame;
    const double px = u * f.pixel_width - f.center_x, py = v * f.pixel_height - f.center_y;
    const double a = px * f.cos + py * f.sin - f.u0;
    const double b = -px * f.sin + py * f.cos - f.v0;
    const double m = a - cf.x0, g = b - cf.y0;
    if (!(m >= 0 && m <= cf.w && g >= 0 && g <= cf.h)) return false;
    return source(m / cf.w, g / cf.h);
  }
  if (s.conform_profile && s.conform_box) {
    const ConformProfile& p = *s.conform_profile;
    const auto& cb = *s.conform_box;
    double a = u, b = v;
    if (p.frame) {
      const OrientationFrame& f = *p.frame;
      const double px = u * f.pixel_width - f.center_x, py = v * f.pixel_height - f.center_y;
      a = (px * f.cos + py * f.sin - f.u0) / f.u_span;
      b = (-px * f.sin + py * f.cos - f.v0) / f.v_span;
    }
    const auto row = interpolate_profile(p.u_left, p.u_right, p.bins, b);
    const double x1 = row[1] - row[0] > 1e-9 ? (a - row[0]) / (row[1] - row[0]) : 0.5;
    const auto col = interpolate_profile(p.v_top, p.v_bottom, p.bins, a);
    const double y1 = col[1] - col[0] > 1e-9 ? (b - col[0]) / (col[1] - col[0]) : 0.5;
    const auto S = box_position(x1, cb.s0, cb.s_width, cb.clamp_s_low, cb.clamp_s_high);
    const auto T = box_position(y1, cb.t0, cb.t_height, cb.clamp_t_low, cb.clamp_t_high);
    if (!S || !T) return false;
    return source(*S, *T);
  }
  const double px = u * s.container_width - s.paste_box.left - s.box_offset.left;
  const double py = v * s.container_height - s.paste_box.top - s.box_offset.top;
  if (!(px >= 0 && px <= s.box_fit.width && py >= 0 && py <= s.box_fit.height)) return false;
  return source(px / s.box_fit.width, py / s.box_fit.height);
}

}  // namespace

namespace {

// design_position's derivative where it is affine in (u, v): its largest stretch (design
// pixels per unit of u or v, in any direction) and the size of the numbers it works with, for
// a margin over its roundings. None for the region quad and the conform profile.
struct AffineGain {
  double gain = 0, magnitude = 0;
};

std::optional<AffineGain> affine_gain(const DesignRaster& design, const DesignSampler& s) {
  double j[4];  // dx/du, dx/dv, dy/du, dy/dv
  double magnitude = 0;
  const Box& sb = s.source_box;
  if (s.pasting_mode == PastingMode::full_bleed) {
    j[0] = design.width, j[1] = 0, j[2] = 0, j[3] = design.height;
    magnitude = double(design.width) + design.height;
  } else if (s.flat_quad) {
    return std::nullopt;
  } else if (s.content_fit_frame) {
    const auto& cf = *s.content_fit_frame;
    const OrientationFrame& f = cf.frame;
    const double kx = sb.width / cf.w, ky = sb.height / cf.h;
    j[0] = f.pixel_width * f.cos * kx, j[1] = f.pixel_height * f.sin * kx;
    j[2] = -f.pixel_width * f.sin * ky, j[3] = f.pixel_height * f.cos * ky;
    magnitude = std::fabs(f.pixel_width) + std::fabs(f.pixel_height) + std::fabs(f.center_x) +
                std::fabs(f.center_y) + std::fabs(f.u0) + std::fabs(f.v0) + std::fabs(cf.x0) +
                std::fabs(cf.y0) + std::fabs(cf.w) + std::fabs(cf.h);
  } else if (s.conform_profile && s.conform_box) {
    return std::nullopt;
  } else {
    j[0] = s.container_width * sb.width / s.box_fit.width, j[1] = 0;
    j[2] = 0, j[3] = s.container_height * sb.height / s.box_fit.height;
    magnitude = s.container_width + s.container_height + std::fabs(s.paste_box.left) +
                std::fabs(s.paste_box.top) + std::fabs(s.box_offset.left) +
                std::fabs(s.box_offset.top) + std::fabs(s.box_fit.width) +
                std::fabs(s.box_fit.height);
  }
  magnitude += std::fabs(sb.left) + std::fabs(sb.top) + std::fabs(sb.width) + std::fabs(sb.height);
  // The largest singular value of j.
  const double f2 = j[0] * j[0] + j[1] * j[1] + j[2] * j[2] + j[3] * j[3];
  const double det = j[0] * j[3] - j[1] * j[2];
  const double gain = std::sqrt((f2 + std::sqrt(std::max(0.0, f2 * f2 - 4 * det * det))) / 2);
  if (!(gain < 1e100) || !(magnitude < 1e100)) return std::nullopt;
  return AffineGain{gain, magnitude};
}

#if WENDELARK_TARGET_CLONES
// footprints_stay_small's largest step four positions at a time: a maximum is the same in any
// order, and any step that is not below 1e100 (a NaN too) makes the answer no whatever the
// maximum. Gives how many it did, a multiple of four.
__attribute__((target("avx2"))) size_t largest_steps_avx2(const UvSteps& steps, size_t count,
                                                          double& most, bool& finite) {
  const __m256d sign = _mm256_set1_pd(-0.0), huge = _mm256_set1_pd(1e100);
  __m256d best = _mm256_setzero_pd(), ok = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m256d right = _mm256_add_pd(_mm256_andnot_pd(sign, _mm256_loadu_pd(steps.ux + i)),
                                        _mm256_andnot_pd(sign, _mm256_loadu_pd(steps.vx + i)));
    const __m256d down = _mm256_add_pd(_mm256_andnot_pd(sign, _mm256_loadu_pd(steps.uy + i)),
                                       _mm256_andnot_pd(sign, _mm256_loadu_pd(steps.vy + i)));
    ok = _mm256_and_pd(ok, _mm256_and_pd(_mm256_cmp_pd(right, huge, _CMP_LT_OQ),
                                         _mm256_cmp_pd(down, huge, _CMP_LT_OQ)));
    best = _mm256_max_pd(best, _mm256_max_pd(right, down));
  }
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, best);
  most = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
  finite = _mm256_movemask_pd(ok) == 0xf;
  return i;
}
#endif

// Whether no position's footprint can pass the thresholds sample_design_batch measures it
// against (a level above the design; beyond the shrunk copy's pixel), bounded from the
// mapping's derivative and the steps with room for every rounding, so the taps it picks are
// known without measuring the moves.
WENDELARK_CLONES
bool footprints_stay_small(const DesignRaster& design, const DesignSampler& s, const UvSteps& steps,
                           size_t count) {
  const auto g = affine_gain(design, s);
  if (!g) return false;
  double most = 0;
  bool finite = true;
  size_t i = 0;
  if (steps.largest) {
    most = *steps.largest;
    finite = most < 1e100;
    i = count;
  }
#if WENDELARK_TARGET_CLONES
  if (i < count && cpu_has_avx2()) i = largest_steps_avx2(steps, count, most, finite);
#endif
  for (; i < count; ++i) {
    const double right = std::fabs(steps.ux[i]) + std::fabs(steps.vx[i]);
    const double down = std::fabs(steps.uy[i]) + std::fabs(steps.vy[i]);
    finite = finite && right < 1e100 && down < 1e100;
    most = std::max(most, std::max(right, down));
  }
  if (!finite) return false;
  const double scale = s.shrunk ? std::max(double(s.shrunk->width) / design.width,
                                           double(s.shrunk->height) / design.height)
                                : 1.0;
  const double move = g->gain * most * (1 + 1e-6) + 1e-9 * (1 + g->magnitude);
  return 0.6 * scale * move < 1;
}

}  // namespace

Rgba8 sample_design(const DesignRaster& design, const DesignSampler& s, double u, double v) {
  double x, y;
  if (!design_position(design, s, u, v, x, y)) return kTransparent;
  return geometry_math::sample_bilinear(design, x, y);
}

namespace {

// The pyramid's levels with their scale against the design: a level-0 raster coordinate x
// lies at (x + 0.5) * scale - 0.5 in the level.
struct Levels {
  const DesignRaster* design;
  const std::vector<RgbaImage>* levels;
  std::array<double, 2 * 41> scale;  // x, y for levels 0..40
  Levels(const DesignRaster& d, const std::vector<RgbaImage>& l) : design(&d), levels(&l) {
    scale[0] = scale[1] = 1;
    for (size_t k = 0; k < l.size() && k < 40; ++k) {
      scale[2 * (k + 1)] = double(l[k].width) / d.width;
      scale[2 * (k + 1) + 1] = double(l[k].height) / d.height;
    }
  }
  int top() const { return int(std::min<size_t>(levels->size(), 40)); }
};

// The unrounded premultiplied channels of one level at level-0 raster coordinates (x, y).
void level_values(const Levels& l, int k, double x, double y, double* out) {
  if (k == 0) {
    geometry_math::bilinear_values(*l.design, x, y, out);
  } else {
    const double lx = (x + 0.5) * l.scale[2 * size_t(k)] - 0.5;
    const double ly = (y + 0.5) * l.scale[2 * size_t(k) + 1] - 0.5;
    geometry_math::bilinear_values((*l.levels)[size_t(k) - 1], lx, ly, out);
  }
  const double a = out[3] * (1.0 / 255);
  for (int c = 0; c < 3; ++c) out[c] *= a;
}

// Premultiplied channels of one level averaged over the pixel's footprint: 2 x 2 taps at a
// quarter of the footprint's sides from its centre (jx, jy: the design's moves for one pixel
// right and down), so a footprint stretched one way (perspective) is filtered along it.
void footprint_values(const Levels& l, int k, double x, double y, const double* jx,
                      const double* jy, double* out) {
  out[0] = out[1] = out[2] = out[3] = 0;
  const double ax = 0.25 * jx[0], ay = 0.25 * jx[1], bx = 0.25 * jy[0], by = 0.25 * jy[1];
  const double tx[4] = {x - ax - bx, x + ax - bx, x - ax + bx, x + ax + bx};
  const double ty[4] = {y - ay - by, y + ay - by, y - ay + by, y + ay + by};
  for (int t = 0; t < 4; ++t) {
    double tap[4];
    level_values(l, k, tx[t], ty[t], tap);
    for (int c = 0; c < 4; ++c) out[c] += tap[c];
  }
  for (int c = 0; c < 4; ++c) out[c] *= 0.25;
}

// Straight channels for a footprint whose level scale `reach` is above 1: the levels 2^k <=
// reach < 2^(k + 1) blended linearly in reach. Plain arithmetic only (frexp and ldexp are
// exact), so every target gives the same bytes.
void prefiltered_values(const Levels& l, double x, double y, const double* jx, const double* jy,
                        double reach, double* out) {
  const int top = l.top();
  int k = top;
  double f = 0;
  if (reach < 1e300) {
    int e = 0;
    std::frexp(reach, &e);
    k = e - 1;
    f = std::ldexp(reach, -k) - 1;
    if (k >= top) k = top, f = 0;
  }
  double a[4], b[4];
  footprint_values(l, k, x, y, jx, jy, a);
  if (f > 0) {
    footprint_values(l, k + 1, x, y, jx, jy, b);
    for (int c = 0; c < 4; ++c) a[c] = a[c] * (1 - f) + b[c] * f;
  }
  if (!(a[3] > 0)) {
    out[0] = out[1] = out[2] = out[3] = 0;
    return;
  }
  const double unpremultiply = 255 / a[3];
  for (int c = 0; c < 3; ++c) out[c] = std::min(255.0, a[c] * unpremultiply);
  out[3] = std::min(255.0, a[3]);
}

}  // namespace

namespace {

#if WENDELARK_TARGET_CLONES
// design_positions' box mapping four positions at a time, the same operations in the same
// order per lane (the compiler leaves the loop scalar for its range test); gives how many it
// did, a multiple of four.
__attribute__((target("avx2"))) size_t box_positions_avx2(const DesignSampler& s,
                                                          const double* __restrict u,
                                                          const double* __restrict v, size_t count,
                                                          double* __restrict xs,
                                                          double* __restrict ys) {
  const Box& sb = s.source_box;
  const __m256d cw = _mm256_set1_pd(s.container_width), ch = _mm256_set1_pd(s.container_height);
  const __m256d pl = _mm256_set1_pd(s.paste_box.left), ol = _mm256_set1_pd(s.box_offset.left);
  const __m256d pt = _mm256_set1_pd(s.paste_box.top), ot = _mm256_set1_pd(s.box_offset.top);
  const __m256d fw = _mm256_set1_pd(s.box_fit.width), fh = _mm256_set1_pd(s.box_fit.height);
  const __m256d left = _mm256_set1_pd(sb.left), top = _mm256_set1_pd(sb.top);
  const __m256d width = _mm256_set1_pd(sb.width), height = _mm256_set1_pd(sb.height);
  const __m256d half = _mm256_set1_pd(0.5), zero = _mm256_setzero_pd();
  const __m256d nan = _mm256_set1_pd(NAN);
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m256d px =
        _mm256_sub_pd(_mm256_sub_pd(_mm256_mul_pd(_mm256_loadu_pd(u + i), cw), pl), ol);
    const __m256d py =
        _mm256_sub_pd(_mm256_sub_pd(_mm256_mul_pd(_mm256_loadu_pd(v + i), ch), pt), ot);
    const __m256d inside = _mm256_and_pd(
        _mm256_and_pd(_mm256_cmp_pd(px, zero, _CMP_GE_OQ), _mm256_cmp_pd(px, fw, _CMP_LE_OQ)),
        _mm256_and_pd(_mm256_cmp_pd(py, zero, _CMP_GE_OQ), _mm256_cmp_pd(py, fh, _CMP_LE_OQ)));
    const __m256d x =
        _mm256_sub_pd(_mm256_add_pd(left, _mm256_mul_pd(_mm256_div_pd(px, fw), width)), half);
    const __m256d y =
        _mm256_sub_pd(_mm256_add_pd(top, _mm256_mul_pd(_mm256_div_pd(py, fh), height)), half);
    _mm256_storeu_pd(xs + i, _mm256_blendv_pd(nan, x, inside));
    _mm256_storeu_pd(ys + i, y);
  }
  return i;
}
#endif

// design_position for a row of positions (NaN in x where the design does not reach). The two
// plain mappings are written out as loops of their own, the same arithmetic in the same order,
// so they vectorise (in AVX2 where the processor has it: the same operations per lane).
WENDELARK_CLONES
void design_positions(const DesignRaster& design, const DesignSampler& s,
                      const double* __restrict u, const double* __restrict v, size_t count,
                      double* __restrict xs, double* __restrict ys) {
  if (s.pasting_mode == PastingMode::full_bleed) {
    const double w = design.width, h = design.height;
    for (size_t i = 0; i < count; ++i) {
      xs[i] = u[i] * w - 0.5;
      ys[i] = v[i] * h - 0.5;
    }
    return;
  }
  if (s.flat_quad || s.content_fit_frame || (s.conform_profile && s.conform_box)) {
    for (size_t i = 0; i < count; ++i)
      if (!design_position(design, s, u[i], v[i], xs[i], ys[i])) xs[i] = NAN;
    return;
  }
  const Box& sb = s.source_box;
  const double cw = s.container_width, ch = s.container_height;
  const double pl = s.paste_box.left, ol = s.box_offset.left;
  const double pt = s.paste_box.top, ot = s.box_offset.top;
  const double fw = s.box_fit.width, fh = s.box_fit.height;
  size_t i = 0;
#if WENDELARK_TARGET_CLONES
  if (cpu_has_avx2()) i = box_positions_avx2(s, u, v, count, xs, ys);
#endif
  for (; i < count; ++i) {
    const double px = u[i] * cw - pl - ol;
    const double py = v[i] * ch - pt - ot;
    const bool inside = px >= 0 && px <= fw && py >= 0 && py <= fh;
    const double x = sb.left + px / fw * sb.width - 0.5;
    const double y = sb.top + py / fh * sb.height - 0.5;
    xs[i] = inside ? x : NAN;
    ys[i] = y;
  }
}

// geometry_math::bilinear_values for a row of positions into values (four per position).
void bilinear_row_plain(const RgbaImage& raster, const double* xs, const double* ys, size_t count,
                        double* values) {
  for (size_t i = 0; i < count; ++i)
    geometry_math::bilinear_values(raster, xs[i], ys[i], values + 4 * i);
}

void round_bytes_plain(const double* __restrict values, size_t n, uint8_t* __restrict bytes) {
  for (size_t i = 0; i < n; ++i) bytes[i] = geometry_math::round_byte(values[i]);
}

#if WENDELARK_TARGET_CLONES
// round_byte for the four channels of one position: truncation, a half or more up, at most
// 255; the same bytes. As 32-bit integers, each in [0, 255].
__attribute__((target("avx2"), always_inline)) inline __m128i avx2_round(const __m256d& v) {
  const __m256d half = _mm256_set1_pd(0.5), one = _mm256_set1_pd(1), most = _mm256_set1_pd(255);
  const __m256d whole = _mm256_cvtepi32_pd(_mm256_cvttpd_epi32(v));
  const __m256d up = _mm256_and_pd(_mm256_cmp_pd(_mm256_sub_pd(v, whole), half, _CMP_GE_OQ), one);
  return _mm256_cvttpd_epi32(_mm256_min_pd(_mm256_add_pd(whole, up), most));
}

__attribute__((target("avx2"), always_inline)) inline void avx2_store_bytes(const __m128i& r,
                                                                            uint8_t* bytes) {
  const int32_t word =
      _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packus_epi32(r, r), _mm_setzero_si128()));
  std::memcpy(bytes, &word, 4);
}

// round_bytes_plain four values at a time.
__attribute__((target("avx2"))) void round_bytes_avx2(const double* __restrict values, size_t n,
                                                      uint8_t* __restrict bytes) {
  size_t i = 0;
  for (; i + 4 <= n; i += 4) avx2_store_bytes(avx2_round(_mm256_loadu_pd(values + i)), bytes + i);
  round_bytes_plain(values + i, n - i, bytes + i);
}

// The same with the four channels side by side in one AVX vector: the same products and sums
// per channel (no fused multiply-adds), so the values are the plain loop's.
__attribute__((target("avx2"), always_inline)) inline __m256d avx2_texel(const uint8_t* p) {
  int32_t word;
  std::memcpy(&word, p, 4);
  return _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(word)));
}
// One position's taps: the four texels blended by the fractions (gx = 1 - fx, gy = 1 - fy),
// as bilinear_values does.
__attribute__((target("avx2"), always_inline)) inline __m256d avx2_blend(
    const uint8_t* p00, const uint8_t* p10, const uint8_t* p01, const uint8_t* p11,
    const __m256d& gx, const __m256d& fx, const __m256d& gy, const __m256d& fy) {
  const __m256d top =
      _mm256_add_pd(_mm256_mul_pd(avx2_texel(p00), gx), _mm256_mul_pd(avx2_texel(p10), fx));
  const __m256d bottom =
      _mm256_add_pd(_mm256_mul_pd(avx2_texel(p01), gx), _mm256_mul_pd(avx2_texel(p11), fx));
  return _mm256_add_pd(_mm256_mul_pd(top, gy), _mm256_mul_pd(bottom, fy));
}

// One position's rounded bilinear sample (transparent black where it is not finite).
__attribute__((target("avx2"))) void bilinear_bytes_avx2(const RgbaImage& raster, double x,
                                                         double y, uint8_t* out) {
  if (!std::isfinite(x) || !std::isfinite(y)) {
    std::memset(out, 0, 4);
    return;
  }
  const int64_t maxc = int64_t(raster.width) - 1, maxr = int64_t(raster.height) - 1;
  x = std::clamp(x, -1.0, double(raster.width));
  y = std::clamp(y, -1.0, double(raster.height));
  const double x0 = geometry_math::floor(x), y0 = geometry_math::floor(y);
  const int64_t ix = int64_t(x0), iy = int64_t(y0);
  const int64_t c0 = std::clamp<int64_t>(ix, 0, maxc), c1 = std::clamp<int64_t>(ix + 1, 0, maxc);
  const int64_t r0 = std::clamp<int64_t>(iy, 0, maxr), r1 = std::clamp<int64_t>(iy + 1, 0, maxr);
  const double fx = x - x0, fy = y - y0;
  avx2_store_bytes(
      avx2_round(avx2_blend(raster.row(uint32_t(r0)) + c0 * 4, raster.row(uint32_t(r0)) + c1 * 4,
                            raster.row(uint32_t(r1)) + c0 * 4, raster.row(uint32_t(r1)) + c1 * 4,
                            _mm256_set1_pd(1 - fx), _mm256_set1_pd(fx), _mm256_set1_pd(1 - fy),
                            _mm256_set1_pd(fy))),
      out);
}

// The rounded blends of four positions whose taps lie inside, in single precision. Each term
// meets at most six roundings of 2^-24 (the weights' conversions and product, the tap's
// product, two sums) and adding the half one of 2^-17: under 1e-4 for values up to 255, where
// the doubles' own error is 1e-13. So a value farther than 2^-10 from a half rounds to the
// doubles' byte. The bytes go to out; a position with a value nearer than that has its bit set
// in the result, for the caller to take again in doubles.
__attribute__((target("avx2"), always_inline)) inline int float_taps(
    const uint8_t* base, size_t stride, const int64_t* offsets, const __m256d& fx,
    const __m256d& gx, const __m256d& fy, const __m256d& gy, uint8_t* out) {
  const __m128 fxs = _mm256_cvtpd_ps(fx), gxs = _mm256_cvtpd_ps(gx);
  const __m128 fys = _mm256_cvtpd_ps(fy), gys = _mm256_cvtpd_ps(gy);
  // Per position: the left and right taps' weights in the top row, then in the bottom row.
  const __m256 across = _mm256_set_m128(fxs, gxs);
  const __m256 top = _mm256_mul_ps(across, _mm256_set_m128(gys, gys));
  const __m256 bottom = _mm256_mul_ps(across, _mm256_set_m128(fys, fys));
  __m256 blend[4];  // per position: the left taps' sum, then the right taps'
  for (int k = 0; k < 4; ++k) {
    const __m256i pick = _mm256_setr_epi32(k, k, k, k, k + 4, k + 4, k + 4, k + 4);
    const uint8_t* p = base + offsets[k];
    // Each row's two taps side by side: eight bytes, one lane each.
    const __m256 upper = _mm256_cvtepi32_ps(
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
    const __m256 lower = _mm256_cvtepi32_ps(
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + stride))));
    blend[k] = _mm256_add_ps(_mm256_mul_ps(upper, _mm256_permutevar8x32_ps(top, pick)),
                             _mm256_mul_ps(lower, _mm256_permutevar8x32_ps(bottom, pick)));
  }
  const __m256 half = _mm256_set1_ps(0.5f), near = _mm256_set1_ps(1.0f / 1024);
  const __m256 far = _mm256_set1_ps(1 - 1.0f / 1024);
  __m256i whole[2];
  __m256 unsure[2];
  for (int pair = 0; pair < 2; ++pair) {
    const __m256 a = blend[2 * pair], b = blend[2 * pair + 1];
    const __m256 value =
        _mm256_add_ps(_mm256_permute2f128_ps(a, b, 0x20), _mm256_permute2f128_ps(a, b, 0x31));
    const __m256 up = _mm256_add_ps(value, half);
    const __m256 part =
        _mm256_sub_ps(up, _mm256_round_ps(up, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC));
    unsure[pair] =
        _mm256_or_ps(_mm256_cmp_ps(part, near, _CMP_LT_OQ), _mm256_cmp_ps(part, far, _CMP_GT_OQ));
    whole[pair] = _mm256_cvttps_epi32(up);  // up > 0: truncation is floor
  }
  // Bytes in the order (0, 2, 0, 2 | 1, 3, 1, 3) of 32-bit words, then put in order.
  const __m256i words =
      _mm256_packus_epi16(_mm256_packus_epi32(whole[0], whole[1]), _mm256_setzero_si256());
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(
                       words, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7))));
  // Per position: whether any of its four channels is unsure.
  if (_mm256_testz_ps(_mm256_or_ps(unsure[0], unsure[1]), _mm256_or_ps(unsure[0], unsure[1])))
      [[likely]]
    return 0;
  const int first = _mm256_movemask_ps(unsure[0]), second = _mm256_movemask_ps(unsure[1]);
  return ((first & 0xf) != 0) | ((first >> 4) != 0) << 1 | ((second & 0xf) != 0) << 2 |
         ((second >> 4) != 0) << 3;
}

// bilinear_row_plain and round_bytes_plain in one pass: each position's four channels are
// blended and rounded in registers.
__attribute__((target("avx2"))) void bilinear_bytes_row_avx2(const RgbaImage& raster,
                                                             const double* xs, const double* ys,
                                                             size_t count, uint8_t* bytes) {
  if (raster.empty()) {
    std::memset(bytes, 0, 4 * count);
    return;
  }
  const int64_t maxc = int64_t(raster.width) - 1, maxr = int64_t(raster.height) - 1;
  const size_t stride = size_t(raster.width) * 4;
  const uint8_t* base = raster.pixels.data();
  auto one = [&](size_t i) { bilinear_bytes_avx2(raster, xs[i], ys[i], bytes + 4 * i); };

  // Four positions at a time where all their taps lie inside: floors, fractions and the taps'
  // offsets four wide (the same values as the scalar steps, which clamp nothing there), then
  // each one's taps. A position that is not finite fails the test (its floor is NaN or
  // infinite) and goes with the others of its four through the scalar steps.
  const __m256d zero = _mm256_setzero_pd(), unit = _mm256_set1_pd(1);
  const __m256d last_x = _mm256_set1_pd(double(maxc)), last_y = _mm256_set1_pd(double(maxr));
  const __m256i row_bytes = _mm256_set1_epi64x(int64_t(stride));
  size_t i = 0;
  // The taps of the position eight groups on are asked for ahead: a warped or slanted row
  // crosses the design's rows and pages, where the hardware's prefetch loses its stream and
  // every group waited for memory.
  constexpr size_t kAhead = 32;
  const double most_x = double(maxc), most_y = double(maxr);
  for (; i + 4 <= count; i += 4) {
    if (i + kAhead < count) {
      const double ax = std::clamp(xs[i + kAhead], 0.0, most_x);
      const double ay = std::clamp(ys[i + kAhead], 0.0, most_y);
      if (ax == ax && ay == ay) {
        const size_t row = size_t(ay), column = size_t(ax) * 4;
        __builtin_prefetch(base + row * stride + column);
        __builtin_prefetch(base + std::min(row + 1, size_t(maxr)) * stride + column);
      }
    }
    const __m256d x = _mm256_loadu_pd(xs + i), y = _mm256_loadu_pd(ys + i);
    const __m256d x0 = _mm256_round_pd(x, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    const __m256d y0 = _mm256_round_pd(y, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    const __m256d inside = _mm256_and_pd(
        _mm256_and_pd(_mm256_cmp_pd(x0, zero, _CMP_GE_OQ), _mm256_cmp_pd(x0, last_x, _CMP_LT_OQ)),
        _mm256_and_pd(_mm256_cmp_pd(y0, zero, _CMP_GE_OQ), _mm256_cmp_pd(y0, last_y, _CMP_LT_OQ)));
    if (_mm256_movemask_pd(inside) != 0xf) {
      for (size_t k = 0; k < 4; ++k) one(i + k);
      continue;
    }
    const __m256d fx = _mm256_sub_pd(x, x0), fy = _mm256_sub_pd(y, y0);
    // Whole numbers in [0, last): the offsets of the top-left taps, in bytes.
    alignas(32) int64_t offsets[4];
    const __m256i columns = _mm256_cvtepi32_epi64(_mm256_cvttpd_epi32(x0));
    const __m256i rows = _mm256_cvtepi32_epi64(_mm256_cvttpd_epi32(y0));
    _mm256_store_si256(
        reinterpret_cast<__m256i*>(offsets),
        _mm256_add_epi64(_mm256_mul_epu32(rows, row_bytes), _mm256_slli_epi64(columns, 2)));
    const int unsure = float_taps(base, stride, offsets, fx, _mm256_sub_pd(unit, fx), fy,
                                  _mm256_sub_pd(unit, fy), bytes + 4 * i);
    // A value too near a half for single precision to round it surely: that position again,
    // in doubles.
    if (unsure) [[unlikely]]
      for (size_t k = 0; k < 4; ++k)
        if (unsure >> k & 1) one(i + k);
  }
  for (; i < count; ++i) one(i);
}

#endif

// The rounded bilinear samples of a row of positions (transparent black where one is not
// finite), four bytes per position.
void bilinear_bytes_row(const RgbaImage& raster, const double* xs, const double* ys, size_t count,
                        double* values, uint8_t* bytes) {
#if WENDELARK_TARGET_CLONES
  if (cpu_has_avx2()) return bilinear_bytes_row_avx2(raster, xs, ys, count, bytes);
#endif
  bilinear_row_plain(raster, xs, ys, count, values);
  round_bytes_plain(values, 4 * count, bytes);
}

void round_bytes(const double* __restrict values, size_t n, uint8_t* __restrict bytes) {
#if WENDELARK_TARGET_CLONES
  if (cpu_has_avx2()) return round_bytes_avx2(values, n, bytes);
#endif
  round_bytes_plain(values, n, bytes);
}

}  // namespace

void sample_design_batch(const DesignRaster& design, const DesignSampler& s, const double* u,
                         const double* v, size_t count, Rgba8* out, double* scratch,
                         const UvSteps* steps) {
  // Positions, then the unrounded samples, then the rounding: loops of independent
  // iterations, so the long arithmetic chain of one pixel overlaps the next, and the last
  // one vectorises.
  double* xs = scratch;
  double* ys = scratch + count;
  double* values = scratch + 2 * count;
  double* reach = scratch + 6 * count;
  double* moves = scratch + 7 * count;  // per position: right move x, y, down move x, y
  design_positions(design, s, u, v, count, xs, ys);
  // How far one document pixel reaches in the design: the design positions' moves for a
  // step right and a step down (a neighbour the design does not reach moves nothing).
  bool shrinks = false, all_shrunk = false;
  if (steps && (s.pyramid || s.shrunk) && !design.empty() &&
      ((s.shrunk && s.shrunk_taps_only) || footprints_stay_small(design, s, *steps, count))) {
    all_shrunk = s.shrunk != nullptr;
  } else if (steps && (s.pyramid || s.shrunk) && !design.empty()) {
    if (steps->fill) steps->fill();
    for (size_t i = 0; i < count; ++i) {
      reach[i] = 0;
      double* m = moves + 4 * i;
      m[0] = m[1] = m[2] = m[3] = 0;
      if (std::isnan(xs[i])) continue;
      double x1, y1;
      if (design_position(design, s, u[i] + steps->ux[i], v[i] + steps->vx[i], x1, y1))
        m[0] = x1 - xs[i], m[1] = y1 - ys[i];
      if (design_position(design, s, u[i] + steps->uy[i], v[i] + steps->vy[i], x1, y1))
        m[2] = x1 - xs[i], m[3] = y1 - ys[i];
      const double r =
          std::max(std::sqrt(m[0] * m[0] + m[1] * m[1]), std::sqrt(m[2] * m[2] + m[3] * m[3]));
      // The footprint's taps sit half its size apart, so a level whose pixel is a little over
      // half the footprint keeps the filter about the footprint wide. Measured: a whole
      // footprint blurs against the editor's files (rubber duck layers 3.4 -> 6.0 MAD), half
      // of it leaves moire on fine stripes (9.8 -> 12.5). Below a shrink of 1 / 0.6 the
      // plain bilinear taps stay.
      reach[i] = r * 0.6;
      shrinks = shrinks || reach[i] > 1 || s.shrunk;
    }
  }
  // Where the shrunk copy's pixel is about the footprint: its bilinear taps; else the levels.
  const double sx = s.shrunk ? double(s.shrunk->width) / design.width : 1;
  const double sy = s.shrunk ? double(s.shrunk->height) / design.height : 1;
  auto from_shrunk = [&](size_t i) {
    if (!s.shrunk || std::isnan(xs[i])) return false;
    const double* m = moves + 4 * i;
    const double right = std::hypot(m[0] * sx, m[1] * sy), down = std::hypot(m[2] * sx, m[3] * sy);
    if (std::max(right, down) * 0.6 > 1) return false;
    geometry_math::bilinear_values(*s.shrunk, (xs[i] + 0.5) * sx - 0.5, (ys[i] + 0.5) * sy - 0.5,
                                   values + 4 * i);
    return true;
  };
  if (all_shrunk) {
    for (size_t i = 0; i < count; ++i) {
      xs[i] = (xs[i] + 0.5) * sx - 0.5;
      ys[i] = (ys[i] + 0.5) * sy - 0.5;
    }
    bilinear_bytes_row(*s.shrunk, xs, ys, count, values, out->data());
  } else if (!shrinks) {
    // A NaN position gives 0 in every channel, as transparent black.
    bilinear_bytes_row(design, xs, ys, count, values, out->data());
  } else {
    static const std::vector<RgbaImage> kNoLevels;
    const Levels levels(design, s.pyramid ? s.pyramid->levels() : kNoLevels);
    for (size_t i = 0; i < count; ++i) {
      const double* m = moves + 4 * i;
      if (from_shrunk(i)) continue;
      if (reach[i] > 1 && !std::isnan(xs[i]) && s.pyramid)
        prefiltered_values(levels, xs[i], ys[i], m, m + 2, reach[i], values + 4 * i);
      else
        geometry_math::bilinear_values(design, xs[i], ys[i], values + 4 * i);
    }
    round_bytes(values, 4 * count, out->data());
  }
}

std::optional<std::array<double, 2>> least_design_shrink(const DesignRaster& design,
                                                         const DesignSampler& s,
                                                         const Homography& h,
                                                         const WarpMesh* envelope) {
  if (design.empty()) return std::nullopt;
  const std::optional<WarpUnitMapping> warp =
      envelope ? std::optional<WarpUnitMapping>(*envelope) : std::nullopt;
  auto doc = [&](double u, double v) {
    return content_to_document(h, warp ? &*warp : nullptr, u, v);
  };
  constexpr int kPoints = 7;
  constexpr double kStep = 1e-3;
  double least[2] = {INFINITY, INFINITY};
  for (int i = 0; i < kPoints; ++i) {
    for (int j = 0; j < kPoints; ++j) {
      const double u = (j + 0.5) / kPoints, v = (i + 0.5) / kPoints;
      double x0, y0, xu, yu, xv, yv;
      if (!design_position(design, s, u, v, x0, y0) ||
          !design_position(design, s, u + kStep, v, xu, yu) ||
          !design_position(design, s, u, v + kStep, xv, yv))
        continue;
      const Point d0 = doc(u, v), du = doc(u + kStep, v), dv = doc(u, v + kStep);
      // Document per container (D) and design per container (E) steps; D E^-1 moves the
      // document for one design pixel along each design axis.
      const double D[4] = {du.x - d0.x, dv.x - d0.x, du.y - d0.y, dv.y - d0.y};
      const double E[4] = {xu - x0, xv - x0, yu - y0, yv - y0};
      const double det = E[0] * E[3] - E[1] * E[2];
      if (!std::isfinite(det) || std::fabs(det) < 1e-18) continue;
      const double Ei[4] = {E[3] / det, -E[1] / det, -E[2] / det, E[0] / det};
      const double K[4] = {D[0] * Ei[0] + D[1] * Ei[2], D[0] * Ei[1] + D[1] * Ei[3],
                           D[2] * Ei[0] + D[3] * Ei[2], D[2] * Ei[1] + D[3] * Ei[3]};
      const double along_x = std::hypot(K[0], K[2]), along_y = std::hypot(K[1], K[3]);
      if (!(along_x > 0) || !(along_y > 0) || !std::isfinite(along_x) || !std::isfinite(along_y))
        continue;
      least[0] = std::min(least[0], 1 / along_x);
      least[1] = std::min(least[1], 1 / along_y);
    }
  }
  if (!std::isfinite(least[0]) || !std::isfinite(least[1])) return std::nullopt;
  return std::array<double, 2>{least[0], least[1]};
}

std::optional<Box> largest_visible_rectangle(const VisibilityGrid& grid, double cw, double ch) {
  constexpr int N = kVisibilityGridSteps, S = kVisibilityGridSide;
  auto at = [&](int i, int j) { return grid[size_t(i) * S + j] != 0; };
  std::array<int, N> heights{};
  struct Entry {
    int height, start;
  };
  std::vector<Entry> stack;
  stack.reserve(N + 1);
  long best = 0;
  int c0 = 0, c1 = 0, r0 = 0, r1 = 0;
  for (int i = 0; i < N; ++i) {
    for (int j = 0; j < N; ++j) {
      const bool visible = at(i, j) && at(i, j + 1) && at(i + 1, j) && at(i + 1, j + 1);
      heights[j] = visible ? heights[j] + 1 : 0;
    }
    stack.clear();
    for (int col = 0; col <= N; ++col) {
      const int hcur = col < N ? heights[col] : 0;
      int start = col;
      while (!stack.empty() && stack.back().height >= hcur) {
        const Entry e = stack.back();
        stack.pop_back();
        const long area = long(e.height) * (col - e.start);
        if (area > best) {
          best = area;
          c0 = e.start;
          c1 = col;
          r0 = i - e.height + 1;
          r1 = i + 1;
        }
        start = e.start;
      }
      stack.push_back({hcur, start});
    }
  }
  if (best <= 0) return std::nullopt;
  return Box{double(c0) / N * cw, double(r0) / N * ch, double(c1 - c0) / N * cw,
             double(r1 - r0) / N * ch};
}

std::expected<std::optional<Box>, std::string> largest_visible_rectangle(
    const Quad& quad, const WarpMesh* envelope, double cw, double ch,
    const DocPointVisible& is_doc_point_visible) {
  auto grid = placement_visibility_grid(quad, envelope, is_doc_point_visible);
  if (!grid) return std::unexpected(grid.error());
  return largest_visible_rectangle(*grid, cw, ch);
}

std::optional<Box> visible_bounds_box(const VisibilityGrid& grid, double cw, double ch) {
  constexpr int N = kVisibilityGridSteps, S = kVisibilityGridSide;
  int c_min = S, c_max = -1, r_min = S, r_max = -1;
  for (int i = 0; i < S; ++i)
    for (int j = 0; j < S; ++j)
      if (grid[size_t(i) * S + j]) {
        c_min = std::min(c_min, j);
        c_max = std::max(c_max, j);
        r_min = std::min(r_min, i);
        r_max = std::max(r_max, i);
      }
  if (c_max < 0) return std::nullopt;
  const double u0 = std::max(0.0, double(c_min - 1) / N), u1 = std::min(1.0, double(c_max + 1) / N);
  const double v0 = std::max(0.0, double(r_min - 1) / N), v1 = std::min(1.0, double(r_max + 1) / N);
  return Box{u0 * cw, v0 * ch, (u1 - u0) * cw, (v1 - v0) * ch};
}

std::expected<std::optional<Box>, std::string> visible_bounds_box(
    const Quad& quad, const WarpMesh* envelope, double cw, double ch,
    const DocPointVisible& is_doc_point_visible) {
  auto grid = placement_visibility_grid(quad, envelope, is_doc_point_visible);
  if (!grid) return std::unexpected(grid.error());
  return visible_bounds_box(*grid, cw, ch);
}

std::expected<std::optional<Box>, std::string> container_box_of_document_rect(
    const Quad& quad, const DocumentRect& rect, double cw, double ch) {
  auto h = homography_from_quad(quad);
  if (!h) return std::unexpected(h.error());
  for (double v : {rect.left, rect.top, rect.right, rect.bottom})
    if (!std::isfinite(v)) return std::optional<Box>();
  if (!(rect.right > rect.left) || !(rect.bottom > rect.top)) return std::optional<Box>();
  const InverseHomography hi = invert_homography(*h);
  const Point corners[4] = {{rect.left, rect.top},
                            {rect.right, rect.top},
                            {rect.right, rect.bottom},
                            {rect.left, rect.bottom}};
  double u0 = INFINITY, v0 = INFINITY, u1 = -INFINITY, v1 = -INFINITY;
  for (const Point& c : corners) {
    auto uv = apply_inverse_homography(hi, c.x, c.y);
    if (!uv || !std::isfinite(uv->x) || !std::isfinite(uv->y)) return std::optional<Box>();
    u0 = std::min(u0, uv->x);
    u1 = std::max(u1, uv->x);
    v0 = std::min(v0, uv->y);
    v1 = std::max(v1, uv->y);
  }
  u0 = std::clamp(u0, 0.0, 1.0);
  u1 = std::clamp(u1, 0.0, 1.0);
  v0 = std::clamp(v0, 0.0, 1.0);
  v1 = std::clamp(v1, 0.0, 1.0);
  if (!(u1 > u0) || !(v1 > v0)) return std::optional<Box>();
  return std::optional<Box>(Box{u0 * cw, v0 * ch, (u1 - u0) * cw, (v1 - v0) * ch});
}

}  // namespace wendelark::engine
