/*
 * Turns mode names into BlendMode values, computes blended colours and composites them onto 8-bit
 * pixels. A name is normalised first, then looked up in the engine's table. blend_colors works out
 * the modes that need the whole colour and passes the others to separable, one channel at a time.
 * The two pixel painters convert bytes to 0..1, blend, weight the result by alpha and round back
 * to bytes; the blend functions themselves know nothing of alpha.
 */
#include "engine/blend.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace wendelark::engine {
namespace {

// The position is the enum value: lookups cast the index to BlendMode and back, so this order must
// match the enum. Entry 6, "color-dodge", is BlendMode::color_dodge.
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

// Halves go up for negative values too: -2.5 gives -2, where std::round would give -3.
double round_half_up(double x) {
  double f = std::floor(x);
  return f + ((x - f) >= 0.5 ? 1.0 : 0.0);
}

// The clamp comes before the cast, so a value slightly outside the byte range cannot wrap.
uint8_t to_byte(double v) { return uint8_t(std::clamp(round_half_up(v), 0.0, 255.0)); }

// Snaps to the nearest byte step: 0.5 becomes 128/255.
double quantised(double v) { return round_half_up(v * 255) / 255; }

// The weights add up to 1, so adding d to all three components raises the result by exactly d;
// set_lum relies on this.
double lum(Rgb k) { return 0.3 * k.r + 0.59 * k.g + 0.11 * k.b; }
double sat(Rgb k) { return std::max({k.r, k.g, k.b}) - std::min({k.r, k.g, k.b}); }

// Pulls components that left 0..1 back towards the luminosity, which stays the same because all
// three scale about it. For (1.2, 0.5, 0.5) l is 0.71 and the factor 0.29 / 0.49, giving about (1,
// 0.586, 0.586).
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
  // The sort orders pointers into k, so writing by rank still changes the right channel. With s =
  // 0.8, (0.2, 0.6, 0.4) becomes (0, 0.8, 0.4).
  std::array<double*, 3> c = {&k.r, &k.g, &k.b};
  // Stable order: of equal components the earlier one counts as the smaller.
  std::stable_sort(c.begin(), c.end(), [](double* a, double* b) { return *a < *b; });
  double& cmin = *c[0];
  double& cmid = *c[1];
  double& cmax = *c[2];
  if (cmax > cmin) {
    // Needs the old minimum and maximum, so it runs before either is overwritten.
    cmid = (cmid - cmin) * s / (cmax - cmin);
    cmax = s;
  } else {
    // A grey has no hue to stretch, so it ends as black; set_lum then lifts it to a grey of the
    // wanted luminosity.
    cmid = 0;
    cmax = 0;
  }
  cmin = 0;
  return k;
}

double burn(double b, double s) {
  // Avoids dividing by zero: a black source burns everything but a white backdrop to black.
  // Otherwise b = 0.8 and s = 0.5 give 1 - 0.2 / 0.5 = 0.6.
  if (s <= 0) return b >= 1 ? 1 : 0;
  return 1 - std::min(1.0, (1 - b) / s);
}

double dodge(double b, double s) {
  // The mirror case of burn: a full source lifts all but a black backdrop to 1.
  if (s >= 1) return b <= 0 ? 0 : 1;
  return std::min(1.0, b / (1 - s));
}

double separable(BlendMode mode, double b, double s) {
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
      // Hard light with the roles swapped: here the backdrop picks the branch.
      return b <= 0.5 ? 2 * b * s : 1 - 2 * (1 - b) * (1 - s);
    case BlendMode::soft_light:
      // Both branches give b at s = 0.5, so the curve has no step there.
      return s <= 0.5 ? 2 * b * s + b * b * (1 - 2 * s)
                      : 2 * b * (1 - s) + std::sqrt(b) * (2 * s - 1);
    case BlendMode::hard_light:
      return s <= 0.5 ? 2 * b * s : 1 - 2 * (1 - b) * (1 - s);
    case BlendMode::vivid_light:
      // Burn with 2s in the lower half, dodge with 2s - 1 in the upper. For b = 0.8 and s = 0.25
      // this is 1 - 0.2 / 0.5 = 0.6.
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

Rgb blended(Rgb b, Rgb s, BlendMode mode, bool quantise) {
  // Normal returns before the rounding, so its source colour keeps full precision even when
  // quantise is set.
  if (mode == BlendMode::normal) return s;
  Rgb out = blend_colors(mode, b, s);
  if (quantise) out = {quantised(out.r), quantised(out.g), quantised(out.b)};
  return out;
}

}  // namespace

std::string normalize_blend_mode(std::string_view value) {
  if (value.empty()) return "normal";
  while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_blank(value.back())) value.remove_suffix(1);
  // The text is tried in its own case first, because lower-casing would lose keys such as "hLit";
  // the second try lets "Multiply" match.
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

// JSON that is not text counts as supported, since it normalises to "normal".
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
  // The message quotes the normalised name, so " Foo " is reported as "foo".
  return std::unexpected("Unsupported blend mode \"" + name + "\"");
}

Rgb blend_colors(BlendMode mode, Rgb b, Rgb s) {
  switch (mode) {
    case BlendMode::hue:
      // Saturation is set before luminosity because set_sat shifts the luminosity, which set_lum
      // then restores to the backdrop's.
      return set_lum(set_sat(s, sat(b)), lum(b));
    case BlendMode::saturation:
      return set_lum(set_sat(b, sat(s)), lum(b));
    case BlendMode::color:
      return set_lum(s, lum(b));
    case BlendMode::luminosity:
      return set_lum(b, lum(s));
    case BlendMode::darker_color:
      // Picks one whole colour, never a mix of channels; on equal luminosity the backdrop stays,
      // here and in lighter_color.
      return lum(s) < lum(b) ? s : b;
    case BlendMode::lighter_color:
      return lum(s) > lum(b) ? s : b;
    default:
      return {separable(mode, b.r, s.r), separable(mode, b.g, s.g), separable(mode, b.b, s.b)};
  }
}

std::expected<Rgb, std::string> blend_colors(std::string_view mode, Rgb b, Rgb s) {
  auto m = parse_blend_mode(mode);
  if (!m) return std::unexpected(m.error());
  return blend_colors(*m, b, s);
}

void blend_pixel(uint8_t* target, Rgb s, double a, BlendMode mode, bool quantise) {
  // Written as a negation so that NaN is turned away too. Past this point ao is above zero for
  // strengths up to 1, which the division in mix needs.
  if (!(a > 0)) return;
  const double ab = target[3] / 255.0;
  const Rgb b = {target[0] / 255.0, target[1] / 255.0, target[2] / 255.0};
  const double ao = a + ab * (1 - a);
  const Rgb B = blended(b, s, mode, quantise);
  auto mix = [&](double sc, double Bc, double bc) {
    // The weights stand for source alone, overlap and backdrop alone, and add up to ao; dividing
    // by it returns straight colour. With a = 0.5 on an opaque pixel they are 0, 0.5 and 0.5. On a
    // transparent pixel just the first remains, so the mode has no effect.
    return to_byte((a * (1 - ab) * sc + a * ab * Bc + (1 - a) * ab * bc) / ao * 255);
  };
  target[0] = mix(s.r, B.r, b.r);
  target[1] = mix(s.g, B.g, b.g);
  target[2] = mix(s.b, B.b, b.b);
  target[3] = to_byte(ao * 255);
}

void paint_clipped_pixel(uint8_t* base, Rgb s, double t, BlendMode mode, bool quantise) {
  if (base[3] == 0 || !(t > 0)) return;
  const Rgb b = {base[0] / 255.0, base[1] / 255.0, base[2] / 255.0};
  const Rgb B = blended(b, s, mode, quantise);
  // Moves from the base colour towards the blended one by t: from 0 to 1 at t = 0.5 gives 127.5,
  // stored as 128.
  base[0] = to_byte((b.r + (B.r - b.r) * t) * 255);
  base[1] = to_byte((b.g + (B.g - b.g) * t) * 255);
  base[2] = to_byte((b.b + (B.b - b.b) * t) * 255);
}

}  // namespace wendelark::engine
