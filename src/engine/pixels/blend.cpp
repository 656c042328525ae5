#include "engine/pixels/blend.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace wendelark::engine {
namespace {

constexpr std::array<std::string_view, 26> kNames = {
    "normal",      "multiply",     "screen",     "overlay",    "darken",       "lighten",
    "color-dodge", "color-burn",   "hard-light", "soft-light", "difference",   "exclusion",
    "hue",         "saturation",   "color",      "luminosity", "linear-burn",  "linear-dodge",
    "vivid-light", "linear-light", "pin-light",  "hard-mix",   "darker-color", "lighter-color",
    "subtract",    "divide",
};

// Forms other than the engine names; matched exactly (the mixed-case keys only in their case).
constexpr std::pair<std::string_view, BlendMode> kAliases[] = {
    {"pass", BlendMode::normal},
    {"pass through", BlendMode::normal},
    {"norm", BlendMode::normal},
    {"mul", BlendMode::multiply},
    {"scrn", BlendMode::screen},
    {"over", BlendMode::overlay},
    {"dark", BlendMode::darken},
    {"lite", BlendMode::lighten},
    {"color dodge", BlendMode::color_dodge},
    {"div", BlendMode::color_dodge},
    {"color burn", BlendMode::color_burn},
    {"idiv", BlendMode::color_burn},
    {"hard light", BlendMode::hard_light},
    {"hLit", BlendMode::hard_light},
    {"soft light", BlendMode::soft_light},
    {"sLit", BlendMode::soft_light},
    {"diff", BlendMode::difference},
    {"smud", BlendMode::exclusion},
    {"sat", BlendMode::saturation},
    {"colr", BlendMode::color},
    {"lum", BlendMode::luminosity},
    {"linear burn", BlendMode::linear_burn},
    {"lbrn", BlendMode::linear_burn},
    {"linear dodge", BlendMode::linear_dodge},
    {"lddg", BlendMode::linear_dodge},
    {"vivid light", BlendMode::vivid_light},
    {"vLit", BlendMode::vivid_light},
    {"linear light", BlendMode::linear_light},
    {"lLit", BlendMode::linear_light},
    {"pin light", BlendMode::pin_light},
    {"pLit", BlendMode::pin_light},
    {"hard mix", BlendMode::hard_mix},
    {"hMix", BlendMode::hard_mix},
    {"darker color", BlendMode::darker_color},
    {"dkCl", BlendMode::darker_color},
    {"lighter color", BlendMode::lighter_color},
    {"lgCl", BlendMode::lighter_color},
    {"fsub", BlendMode::subtract},
    {"fdiv", BlendMode::divide},
};

std::optional<BlendMode> lookup_form(std::string_view form) {
  if (auto m = blend_mode_from_name(form)) return m;
  for (const auto& [alias, mode] : kAliases)
    if (alias == form) return mode;
  return std::nullopt;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

double round_half_up(double x) {
  double f = std::floor(x);
  return f + ((x - f) >= 0.5 ? 1.0 : 0.0);
}

// round_half_up and the clamp: in 0..255 the truncation is the floor, so no floor call.
[[gnu::always_inline]] inline uint8_t to_byte(double v) {
  if (v >= 0 && v < 255) {
    const int i = int(v);
    return uint8_t(i + ((v - double(i)) >= 0.5 ? 1 : 0));
  }
  return uint8_t(std::clamp(round_half_up(v), 0.0, 255.0));
}

// v / 255.0 for every byte, computed once (the same correctly rounded quotients).
constexpr std::array<double, 256> kUnit = [] {
  std::array<double, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = i / 255.0;
  return t;
}();

inline double quantised(double v) {
  const double r = round_half_up(v * 255);
  return r >= 0 && r <= 255 ? kUnit[int(r)] : r / 255;
}

double lum(Rgb k) { return 0.3 * k.r + 0.59 * k.g + 0.11 * k.b; }
double sat(Rgb k) { return std::max({k.r, k.g, k.b}) - std::min({k.r, k.g, k.b}); }

Rgb clip_color(Rgb k) {
  const double l = lum(k);
  const double n = std::min({k.r, k.g, k.b});
  const double x = std::max({k.r, k.g, k.b});
  // A zero denominator means every component equals L already; leave them to the byte clamp.
  if (n < 0 && l - n != 0) {
    for (double* c : {&k.r, &k.g, &k.b}) *c = l + (*c - l) * l / (l - n);
  }
  if (x > 1 && x - l != 0) {
    for (double* c : {&k.r, &k.g, &k.b}) *c = l + (*c - l) * (1 - l) / (x - l);
  }
  return k;
}

Rgb set_lum(Rgb k, double l) {
  const double d = l - lum(k);
  return clip_color({k.r + d, k.g + d, k.b + d});
}

Rgb set_sat(Rgb k, double s) {
  // Stable order: of equal components the earlier one counts as the smaller (an insertion
  // sort of three, the order a stable sort gives, without its buffer).
  double* c0 = &k.r;
  double* c1 = &k.g;
  double* c2 = &k.b;
  if (*c1 < *c0) std::swap(c0, c1);
  if (*c2 < *c0) {
    double* t = c2;
    c2 = c1;
    c1 = c0;
    c0 = t;
  } else if (*c2 < *c1) {
    std::swap(c1, c2);
  }
  double& cmin = *c0;
  double& cmid = *c1;
  double& cmax = *c2;
  if (cmax > cmin) {
    cmid = (cmid - cmin) * s / (cmax - cmin);
    cmax = s;
  } else {
    cmid = 0;
    cmax = 0;
  }
  cmin = 0;
  return k;
}

double burn(double b, double s) {
  if (s <= 0) return b >= 1 ? 1 : 0;
  return 1 - std::min(1.0, (1 - b) / s);
}

double dodge(double b, double s) {
  if (s >= 1) return b <= 0 ? 0 : 1;
  return std::min(1.0, b / (1 - s));
}

constexpr bool separable_mode(BlendMode m) {
  switch (m) {
    case BlendMode::hue:
    case BlendMode::saturation:
    case BlendMode::color:
    case BlendMode::luminosity:
    case BlendMode::darker_color:
    case BlendMode::lighter_color:
      return false;
    default:
      return true;
  }
}

// The per-channel function of a separable mode. Inlined with a constant mode the switch
// folds away; the row operators below rely on that.
[[gnu::always_inline]] inline double separable(BlendMode mode, double b, double s) {
  switch (mode) {
    case BlendMode::normal:
      return s;
    case BlendMode::darken:
      return std::min(b, s);
    case BlendMode::multiply:
      return b * s;
    case BlendMode::color_burn:
      return burn(b, s);
    case BlendMode::linear_burn:
      return std::max(0.0, b + s - 1);
    case BlendMode::lighten:
      return std::max(b, s);
    case BlendMode::screen:
      return b + s - b * s;
    case BlendMode::color_dodge:
      return dodge(b, s);
    case BlendMode::linear_dodge:
      return std::min(1.0, b + s);
    case BlendMode::overlay:
      return b <= 0.5 ? 2 * b * s : 1 - 2 * (1 - b) * (1 - s);
    case BlendMode::soft_light:
      return s <= 0.5 ? 2 * b * s + b * b * (1 - 2 * s)
                      : 2 * b * (1 - s) + std::sqrt(b) * (2 * s - 1);
    case BlendMode::hard_light:
      return s <= 0.5 ? 2 * b * s : 1 - 2 * (1 - b) * (1 - s);
    case BlendMode::vivid_light:
      if (s <= 0.5) return s <= 0 ? (b >= 1 ? 1 : 0) : 1 - std::min(1.0, (1 - b) / (2 * s));
      return s >= 1 ? (b <= 0 ? 0 : 1) : std::min(1.0, b / (2 * (1 - s)));
    case BlendMode::linear_light:
      return std::clamp(b + 2 * s - 1, 0.0, 1.0);
    case BlendMode::pin_light:
      return s <= 0.5 ? std::min(b, 2 * s) : std::max(b, 2 * s - 1);
    case BlendMode::hard_mix:
      return b + s >= 1 ? 1 : 0;
    case BlendMode::difference:
      return std::abs(b - s);
    case BlendMode::exclusion:
      return b + s - 2 * b * s;
    case BlendMode::subtract:
      return std::max(0.0, b - s);
    case BlendMode::divide:
      if (s <= 0) return b <= 0 ? 0 : 1;
      return std::min(1.0, b / s);
    default:
      return s;
  }
}

[[gnu::always_inline]] inline Rgb blend_colors_of(BlendMode mode, Rgb b, Rgb s) {
  switch (mode) {
    case BlendMode::hue:
      return set_lum(set_sat(s, sat(b)), lum(b));
    case BlendMode::saturation:
      return set_lum(set_sat(b, sat(s)), lum(b));
    case BlendMode::color:
      return set_lum(s, lum(b));
    case BlendMode::luminosity:
      return set_lum(b, lum(s));
    case BlendMode::darker_color:
      return lum(s) < lum(b) ? s : b;
    case BlendMode::lighter_color:
      return lum(s) > lum(b) ? s : b;
    default:
      return {separable(mode, b.r, s.r), separable(mode, b.g, s.g), separable(mode, b.b, s.b)};
  }
}

// One channel of a separable mode's blended colour, quantised when asked.
template <BlendMode M>
[[gnu::always_inline]] inline double blended_channel(double b, double s, bool quantise) {
  if constexpr (M == BlendMode::normal) {
    return s;
  } else {
    const double v = separable(M, b, s);
    return quantise ? quantised(v) : v;
  }
}

template <BlendMode M>
[[gnu::always_inline]] inline Rgb blended(Rgb b, Rgb s, bool quantise) {
  if constexpr (M == BlendMode::normal) {
    return s;
  } else {
    Rgb out = blend_colors_of(M, b, s);
    if (quantise) out = {quantised(out.r), quantised(out.g), quantised(out.b)};
    return out;
  }
}

// The weights of the source-over mix at strength a over backdrop alpha ab: the products in
// the order the mix writes them.
struct OverWeights {
  double ao, source, blend, backdrop;
};
[[gnu::always_inline]] inline OverWeights over_weights(double a, double ab) {
  return {a + ab * (1 - a), a * (1 - ab), a * ab, (1 - a) * ab};
}
[[gnu::always_inline]] inline uint8_t over_mix(const OverWeights& w, double sc, double Bc,
                                               double bc) {
  double v = w.source * sc + w.blend * Bc + w.backdrop * bc;
  // Over an opaque backdrop ao is 1, and x / 1 is x: the division is left out then.
  if (w.ao != 1) v = v / w.ao;
  return to_byte(v * 255);
}

// Source-over at strength a > 0 of colour s onto the pixel (blend_pixel after its a check).
template <BlendMode M>
[[gnu::always_inline]] inline void source_over(uint8_t* target, Rgb s, double a, bool quantise) {
  const Rgb b = {kUnit[target[0]], kUnit[target[1]], kUnit[target[2]]};
  const OverWeights w = over_weights(a, kUnit[target[3]]);
  if constexpr (separable_mode(M)) {
    target[0] = over_mix(w, s.r, blended_channel<M>(b.r, s.r, quantise), b.r);
    target[1] = over_mix(w, s.g, blended_channel<M>(b.g, s.g, quantise), b.g);
    target[2] = over_mix(w, s.b, blended_channel<M>(b.b, s.b, quantise), b.b);
  } else {
    const Rgb B = blended<M>(b, s, quantise);
    target[0] = over_mix(w, s.r, B.r, b.r);
    target[1] = over_mix(w, s.g, B.g, b.g);
    target[2] = over_mix(w, s.b, B.b, b.b);
  }
  target[3] = to_byte(w.ao * 255);
}

[[gnu::always_inline]] inline uint8_t clipped_mix(double bc, double Bc, double t) {
  return to_byte((bc + (Bc - bc) * t) * 255);
}

// The clipped paint at t > 0 onto a base pixel that is not transparent.
template <BlendMode M>
[[gnu::always_inline]] inline void clipped_paint(uint8_t* base, Rgb s, double t, bool quantise) {
  const Rgb b = {kUnit[base[0]], kUnit[base[1]], kUnit[base[2]]};
  auto mix = [&](double bc, double Bc) { return clipped_mix(bc, Bc, t); };
  if constexpr (separable_mode(M)) {
    base[0] = mix(b.r, blended_channel<M>(b.r, s.r, quantise));
    base[1] = mix(b.g, blended_channel<M>(b.g, s.g, quantise));
    base[2] = mix(b.b, blended_channel<M>(b.b, s.b, quantise));
  } else {
    const Rgb B = blended<M>(b, s, quantise);
    base[0] = mix(b.r, B.r);
    base[1] = mix(b.g, B.g);
    base[2] = mix(b.b, B.b);
  }
}

// Calls f.template operator()<M>() for the runtime mode.
template <typename F>
[[gnu::always_inline]] inline decltype(auto) with_mode(BlendMode mode, F&& f) {
  switch (mode) {
#define WENDELARK_MODE(m) \
  case BlendMode::m:      \
    return f.template operator()<BlendMode::m>();
    WENDELARK_MODE(normal)
    WENDELARK_MODE(multiply)
    WENDELARK_MODE(screen)
    WENDELARK_MODE(overlay)
    WENDELARK_MODE(darken)
    WENDELARK_MODE(lighten)
    WENDELARK_MODE(color_dodge)
    WENDELARK_MODE(color_burn)
    WENDELARK_MODE(hard_light)
    WENDELARK_MODE(soft_light)
    WENDELARK_MODE(difference)
    WENDELARK_MODE(exclusion)
    WENDELARK_MODE(hue)
    WENDELARK_MODE(saturation)
    WENDELARK_MODE(color)
    WENDELARK_MODE(luminosity)
    WENDELARK_MODE(linear_burn)
    WENDELARK_MODE(linear_dodge)
    WENDELARK_MODE(vivid_light)
    WENDELARK_MODE(linear_light)
    WENDELARK_MODE(pin_light)
    WENDELARK_MODE(hard_mix)
    WENDELARK_MODE(darker_color)
    WENDELARK_MODE(lighter_color)
    WENDELARK_MODE(subtract)
    WENDELARK_MODE(divide)
#undef WENDELARK_MODE
  }
  return f.template operator()<BlendMode::normal>();
}

// --- row painting ---------------------------------------------------------------------------

// A separable mode's channel result depends only on (source byte, backdrop byte) once the
// alpha pair is fixed, so an alpha pair that keeps coming back gets the exact operator
// evaluated once per byte pair into a 256 x 256 table. Built after this many pixels of the
// pair went the long way (a build costs about 22k pixels of work), at most kMaxTables each.
constexpr uint32_t kBuildAfter = 16384;
constexpr size_t kMaxTables = 64;
constexpr int64_t kTablePixels = int64_t(1) << 16;

// Keyed by (high, low) byte; the counters of a high byte are made on its first use: a
// paint touches few source alphas, and zeroing all 64k keys up front cost a page fault per
// 4 KiB on every painter of every paint.
struct LazyTables {
  struct Keys {
    uint16_t slot[256]{};  // 0: none; else 1 + index into data
    uint32_t misses[256]{};
  };
  Keys& keys(unsigned high) {
    std::unique_ptr<Keys>& k = by_high[high];
    if (!k) k = std::make_unique<Keys>();
    return *k;
  }
  std::unique_ptr<Keys> by_high[256];
  std::vector<std::unique_ptr<uint8_t[]>> data;
  std::vector<uint8_t> alpha;  // the source-over's result alpha per table
};

}  // namespace

struct RowPainter::State {
  BlendMode mode;
  double opacity;
  bool quantise;
  bool tables_allowed;
  double strength[256];
  uint8_t alpha_over_clear[256];
  std::unique_ptr<LazyTables> tables;
  void (*over)(State&, uint8_t*, const uint8_t*, size_t) = nullptr;
  void (*clip)(State&, uint8_t*, const uint8_t*, size_t) = nullptr;
};

namespace {

using PainterState = RowPainter::State;

template <BlendMode M>
const uint8_t* build_over_table(PainterState& st, uint8_t sa, uint8_t ta) {
  LazyTables& lt = *st.tables;
  auto table = std::make_unique<uint8_t[]>(65536);
  const OverWeights w = over_weights(st.strength[sa], kUnit[ta]);
  for (int sv = 0; sv < 256; ++sv) {
    const double sc = kUnit[sv];
    uint8_t* row = table.get() + sv * 256;
    for (int bv = 0; bv < 256; ++bv) {
      const double bc = kUnit[bv];
      row[bv] = over_mix(w, sc, blended_channel<M>(bc, sc, st.quantise), bc);
    }
  }
  lt.data.push_back(std::move(table));
  lt.alpha.push_back(to_byte(w.ao * 255));
  lt.keys(sa).slot[ta] = uint16_t(lt.data.size());
  return lt.data.back().get();
}

// How many of the n pixels from p on have alpha `a` in a row (p's own is known to), four
// pixels' alphas at a time, then one by one. With `copy`, each pixel found in the run is
// copied there as it is found: one pass over the source instead of a scan and then a copy.
inline size_t alpha_run(const uint8_t* p, size_t n, uint8_t a, uint8_t* copy = nullptr) {
  constexpr uint64_t kAlphas = 0xff000000ff000000u;  // two pixels' alpha bytes
  const uint64_t want = a == 0 ? 0 : kAlphas;
  if (copy) std::memcpy(copy, p, 4);
  size_t run = 1;
  for (uint64_t lo, hi; run + 4 <= n; run += 4) {
    std::memcpy(&lo, p + 4 * run, 8);
    std::memcpy(&hi, p + 4 * run + 8, 8);
    if ((lo & kAlphas) != want || (hi & kAlphas) != want) break;
    if (copy) std::memcpy(copy + 4 * run, p + 4 * run, 16);
  }
  for (; run < n && p[4 * run + 3] == a; ++run)
    if (copy) std::memcpy(copy + 4 * run, p + 4 * run, 4);
  return run;
}

template <BlendMode M>
void over_row(PainterState& st, uint8_t* tp, const uint8_t* sp, size_t n) {
  LazyTables* lt = separable_mode(M) ? st.tables.get() : nullptr;
  const bool quantise = st.quantise;
  // Normal mode at full strength: an opaque source pixel is copied whatever is below it
  // (over a transparent pixel too, as its alpha stays 255), so opaque runs go in one copy.
  const bool copy_opaque = M == BlendMode::normal && st.strength[255] == 1;
  bool have_last = false;
  uint32_t last_source = 0, last_target = 0, last_result = 0;
  for (size_t i = 0; i < n; ++i, sp += 4, tp += 4) {
    const uint8_t sa = sp[3];
    if (sa == 0) {
      // Transparent runs (around a layer's shape) are passed over whole.
      const size_t run = alpha_run(sp, n - i, 0);
      i += run - 1;
      sp += 4 * (run - 1);
      tp += 4 * (run - 1);
      continue;
    }
    if (copy_opaque && sa == 255) {
      const size_t run = alpha_run(sp, n - i, 255, tp);
      i += run - 1;
      sp += 4 * (run - 1);
      tp += 4 * (run - 1);
      continue;
    }
    const double a = st.strength[sa];
    if (!(a > 0)) continue;
    const uint8_t ta = tp[3];
    if (ta == 0) {
      // Over a transparent pixel the source-over leaves the source colour.
      tp[0] = sp[0];
      tp[1] = sp[1];
      tp[2] = sp[2];
      tp[3] = st.alpha_over_clear[sa];
      continue;
    }
    if (M == BlendMode::normal && a == 1) {
      std::memcpy(tp, sp, 4);
      continue;
    }
    if constexpr (separable_mode(M)) {
      if (lt) {
        LazyTables::Keys& keys = lt->keys(sa);
        const uint8_t* t8 = nullptr;
        uint8_t alpha = 0;
        if (const uint16_t slot = keys.slot[ta]) {
          t8 = lt->data[slot - 1].get();
          alpha = lt->alpha[slot - 1];
        } else if (++keys.misses[ta] >= kBuildAfter && lt->data.size() < kMaxTables) {
          t8 = build_over_table<M>(st, sa, ta);
          alpha = lt->alpha.back();
        }
        if (t8) {
          tp[0] = t8[sp[0] * 256 + tp[0]];
          tp[1] = t8[sp[1] * 256 + tp[1]];
          tp[2] = t8[sp[2] * 256 + tp[2]];
          tp[3] = alpha;
          continue;
        }
      }
    }
    if constexpr (M == BlendMode::normal) {
      // The result is a function of the two pixels alone (strength of the alpha and
      // quantising fixed): flat areas repeat the pair, and the last one's result is reused.
      uint32_t s32, t32;
      std::memcpy(&s32, sp, 4);
      std::memcpy(&t32, tp, 4);
      if (have_last && s32 == last_source && t32 == last_target) {
        std::memcpy(tp, &last_result, 4);
        continue;
      }
      source_over<M>(tp, {kUnit[sp[0]], kUnit[sp[1]], kUnit[sp[2]]}, a, quantise);
      have_last = true;
      last_source = s32;
      last_target = t32;
      std::memcpy(&last_result, tp, 4);
    } else {
      source_over<M>(tp, {kUnit[sp[0]], kUnit[sp[1]], kUnit[sp[2]]}, a, quantise);
    }
  }
}

template <BlendMode M>
const uint8_t* build_clipped_table(PainterState& st, uint8_t sa) {
  LazyTables& lt = *st.tables;
  auto table = std::make_unique<uint8_t[]>(65536);
  const double t = st.strength[sa];
  for (int sv = 0; sv < 256; ++sv) {
    const double sc = kUnit[sv];
    uint8_t* row = table.get() + sv * 256;
    for (int bv = 0; bv < 256; ++bv) {
      const double bc = kUnit[bv];
      row[bv] = clipped_mix(bc, blended_channel<M>(bc, sc, st.quantise), t);
    }
  }
  lt.data.push_back(std::move(table));
  lt.keys(0).slot[sa] = uint16_t(lt.data.size());
  return lt.data.back().get();
}

template <BlendMode M>
void clipped_row(PainterState& st, uint8_t* bp, const uint8_t* sp, size_t n) {
  LazyTables* lt = separable_mode(M) ? st.tables.get() : nullptr;
  const bool quantise = st.quantise;
  for (size_t i = 0; i < n; ++i, sp += 4, bp += 4) {
    const uint8_t sa = sp[3];
    if (bp[3] == 0 || sa == 0) continue;
    const double t = st.strength[sa];
    if (M == BlendMode::normal && t == 1) {
      bp[0] = sp[0];
      bp[1] = sp[1];
      bp[2] = sp[2];
      continue;
    }
    if (!(t > 0)) continue;
    if constexpr (separable_mode(M)) {
      if (lt) {
        const uint8_t* t8 = nullptr;
        LazyTables::Keys& keys = lt->keys(0);
        if (const uint16_t slot = keys.slot[sa])
          t8 = lt->data[slot - 1].get();
        else if (++keys.misses[sa] >= kBuildAfter && lt->data.size() < kMaxTables)
          t8 = build_clipped_table<M>(st, sa);
        if (t8) {
          bp[0] = t8[sp[0] * 256 + bp[0]];
          bp[1] = t8[sp[1] * 256 + bp[1]];
          bp[2] = t8[sp[2] * 256 + bp[2]];
          continue;
        }
      }
    }
    clipped_paint<M>(bp, {kUnit[sp[0]], kUnit[sp[1]], kUnit[sp[2]]}, t, quantise);
  }
}

}  // namespace

std::string normalize_blend_mode(std::string_view value) {
  if (value.empty()) return "normal";
  while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_blank(value.back())) value.remove_suffix(1);
  if (auto m = lookup_form(value)) return std::string(blend_mode_name(*m));
  std::string lower(value);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  if (auto m = lookup_form(lower)) return std::string(blend_mode_name(*m));
  return lower;
}

std::string normalize_blend_mode(const nlohmann::json& value) {
  if (!value.is_string()) return "normal";
  return normalize_blend_mode(value.get_ref<const std::string&>());
}

bool is_supported_blend_mode(std::string_view value) {
  return blend_mode_from_name(normalize_blend_mode(value)).has_value();
}

bool is_supported_blend_mode(const nlohmann::json& value) {
  return blend_mode_from_name(normalize_blend_mode(value)).has_value();
}

std::optional<BlendMode> blend_mode_from_name(std::string_view engine_name) {
  for (size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == engine_name) return BlendMode(i);
  return std::nullopt;
}

std::string_view blend_mode_name(BlendMode mode) { return kNames[size_t(mode)]; }

std::expected<BlendMode, std::string> parse_blend_mode(std::string_view value) {
  std::string name = normalize_blend_mode(value);
  if (auto m = blend_mode_from_name(name)) return *m;
  return std::unexpected("Unsupported blend mode \"" + name + "\"");
}

Rgb blend_colors(BlendMode mode, Rgb b, Rgb s) { return blend_colors_of(mode, b, s); }

std::expected<Rgb, std::string> blend_colors(std::string_view mode, Rgb b, Rgb s) {
  auto m = parse_blend_mode(mode);
  if (!m) return std::unexpected(m.error());
  return blend_colors(*m, b, s);
}

void blend_pixel(uint8_t* target, Rgb s, double a, BlendMode mode, bool quantise) {
  if (!(a > 0)) return;
  with_mode(mode, [&]<BlendMode M>() { source_over<M>(target, s, a, quantise); });
}

void paint_clipped_pixel(uint8_t* base, Rgb s, double t, BlendMode mode, bool quantise) {
  if (base[3] == 0 || !(t > 0)) return;
  with_mode(mode, [&]<BlendMode M>() { clipped_paint<M>(base, s, t, quantise); });
}

RowPainter::RowPainter(BlendMode mode, double opacity, bool quantise, int64_t pixels)
    : state_(std::make_unique<State>()) {
  State& st = *state_;
  st.mode = mode;
  st.opacity = opacity;
  st.quantise = quantise;
  st.tables_allowed = separable_mode(mode) && pixels >= kTablePixels;
  for (int sa = 0; sa < 256; ++sa) {
    st.strength[sa] = sa / 255.0 * opacity;
    st.alpha_over_clear[sa] = to_byte(st.strength[sa] * 255);
  }
  with_mode(mode, [&]<BlendMode M>() {
    st.over = &over_row<M>;
    st.clip = &clipped_row<M>;
  });
}

RowPainter::~RowPainter() = default;

void RowPainter::source_over(uint8_t* target, const uint8_t* source, size_t n) {
  State& st = *state_;
  if (st.tables_allowed && !st.tables) st.tables = std::make_unique<LazyTables>();
  st.over(st, target, source, n);
}

void RowPainter::clipped(uint8_t* base, const uint8_t* source, size_t n) {
  State& st = *state_;
  if (st.tables_allowed && !st.tables) st.tables = std::make_unique<LazyTables>();
  st.clip(st, base, source, n);
}
}  // namespace wendelark::engine
