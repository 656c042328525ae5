/*
 * Turns a levels or legacy brightness/contrast adjustment into one 256-entry byte table per colour
 * channel. build_adjustment_lut picks the path by type: levels values go through levels_curve
 * twice, channel record first and composite record second, while brightness/contrast scales around
 * mid-grey by legacy_contrast_factor. Values stay doubles until to_byte rounds them once at the
 * end.
 */
#include "engine/pixels/adjust.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace wendelark::engine {

const std::array<double, 101> LEGACY_CONTRAST_TABLE = {
    1,           1.01562542, 1.03125062, 1.04668055,  1.06248123,  1.07792925,  1.09356062,
    1.10936637,  1.12500268, 1.14084017, 1.15689078,  1.17259433,  1.18900019,  1.20513348,
    1.22130649,  1.23783215, 1.25414567, 1.27087313,  1.28751378,  1.30458033,  1.32142477,
    1.33871283,  1.35612702, 1.37382521, 1.39155861,  1.40967994,  1.42773601,  1.44634736,
    1.46515734,  1.48440641, 1.50370452, 1.52349417,  1.54308211,  1.56342738,  1.584287,
    1.60526886,  1.62689266, 1.64860331, 1.67105948,  1.69390567,  1.71699294,  1.7407326,
    1.76523582,  1.78997494, 1.81573828, 1.84205192,  1.86900567,  1.89650556,  1.92488097,
    1.95453958,  1.99212598, 2.008,      2.0476258,   2.08122037,  2.11544228,  2.15074052,
    2.18757559,  2.2258836,  2.26586345, 2.30678733,  2.35001501,  2.39471396,  2.4411182,
    2.49018098,  2.54177468, 2.59516964, 2.65215849,  2.71148776,  2.77485188,  2.84134249,
    2.91024166,  2.98529094, 3.06438243, 3.14981055,  3.24040797,  3.33789954,  3.44093023,
    3.55389718,  3.67504714, 3.80798771, 3.95235394,  4.11114923,  4.28320802,  4.47809524,
    4.69176636,  4.93475177, 5.20465116, 5.51862069,  5.87487781,  6.29100529,  6.79393939,
    7.3738657,   8.10025063, 9,          10.14358974, 11.68825911, 13.83216783, 17,
    22.42222222, 33,         65,
};

namespace {

// Tests the fraction instead of adding 0.5 before the floor, since that sum can itself round up.
// Negative halves also go upward: -2.5 gives -2.
double round_half_up(double x) {
  const double f = std::floor(x);
  return f + ((x - f) >= 0.5 ? 1.0 : 0.0);
}

uint8_t to_byte(double v) {
  // std::clamp passes NaN through, and converting NaN to an integer is undefined, so it is caught
  // first.
  if (std::isnan(v)) return 0;
  return uint8_t(std::clamp(round_half_up(v), 0.0, 255.0));
}

}  // namespace

double levels_curve(double v, const std::optional<psd::LevelsRecord>& record) {
  if (!record) return v;
  const psd::LevelsRecord& r = *record;
  const double span = r.highlight_input - r.shadow_input;
  double m;
  // Without an input range the curve is a step, 0 up to and including shadow_input and 1 above,
  // which also avoids dividing by zero.
  if (span <= 0)
    m = v <= r.shadow_input ? 0 : 1;
  else
    m = std::clamp((v - r.shadow_input) / span, 0.0, 1.0);
  // With inputs 50 and 200, gamma 2 and outputs 0 and 255, v = 87.5 gives m = 0.25, then 0.5, then
  // 127.5.
  const double gamma = r.midtone_input;
  // 0 and 1 are their own powers (1 / gamma > 0): the clamped ends need no pow.
  if (gamma > 0 && gamma != 1 && m != 0 && m != 1) m = std::pow(m, 1 / gamma);
  return r.shadow_output + m * (r.highlight_output - r.shadow_output);
}

double legacy_contrast_factor(double k) {
  if (!(k > 0)) return 1 + k / 100;
  const double lo = std::floor(k), hi = std::ceil(k);
  auto at = [](double i) { return LEGACY_CONTRAST_TABLE[size_t(std::min(i, 100.0))]; };
  // For k = 99.5 the entries 33 and 65 give 49; past 100 both reads hit the last entry, so the
  // slope stays 65.
  const double a = at(lo), b = at(hi);
  return a + (b - a) * (k - lo);
}

std::optional<AdjustmentLut> build_adjustment_lut(const psd::Adjustment& a) {
  AdjustmentLut lut;
  if (a.type == "levels") {
    // Each channel's curve, then the composite one on its result. A channel whose curve gives
    // the same values as an earlier one's (no record, equal records) shares its table, and an
    // input equal to the one before gives the same byte.
    std::array<std::array<double, 256>, 3> in;
    std::array<uint8_t, 256>* out[3] = {&lut.r, &lut.g, &lut.b};
    bool identity = true;
    for (int c = 0; c < 3; ++c) {
      // Record 0 is the composite one; 1 to 3 belong to r, g and b.
      for (int v = 0; v < 256; ++v) in[c][v] = levels_curve(v, a.levels[c + 1]);
      int same = -1;
      for (int e = 0; e < c && same < 0; ++e)
        if (std::memcmp(in[e].data(), in[c].data(), sizeof in[c]) == 0) same = e;
      if (same >= 0) {
        *out[c] = *out[same];
      } else {
        for (int v = 0; v < 256; ++v)
          (*out[c])[v] = v > 0 && in[c][v] == in[c][v - 1]
                             ? (*out[c])[v - 1]
                             : to_byte(levels_curve(in[c][v], a.levels[0]));
      }
      for (int v = 0; v < 256; ++v) identity = identity && (*out[c])[v] == v;
    }
    // Judged on the rounded bytes, so curves too slight to move a byte count as identity too.
    if (identity) return std::nullopt;
    return lut;
  }
  if (a.type == "brightness/contrast") {
    const double brightness = std::isfinite(a.brightness) ? a.brightness : 0;
    const double contrast = std::isfinite(a.contrast) ? a.contrast : 0;
    if (!a.use_legacy || (brightness == 0 && contrast == 0)) return std::nullopt;
    const double s = legacy_contrast_factor(contrast);
    // Brightness is added before the slope and so is scaled by it. At contrast 100 and brightness
    // 0, 127 becomes 95 and 128 becomes 160.
    for (int v = 0; v < 256; ++v) lut.r[v] = to_byte((v + brightness - 127.5) * s + 127.5);
    lut.g = lut.r;
    lut.b = lut.r;
    return lut;
  }
  return std::nullopt;
}

}  // namespace wendelark::engine
