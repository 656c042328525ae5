#pragma once
// Blend modes: the 26 engine mode names, the PSD keys and reader words that normalise to them,
// the blend function of each mode and the two per-pixel paint operators (source-over and
// clipped). Colours are straight RGB in 0..1; pixels are straight 8-bit RGBA.
#include <array>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace wendelark::engine {

enum class BlendMode {
  normal,
  multiply,
  screen,
  overlay,
  darken,
  lighten,
  color_dodge,
  color_burn,
  hard_light,
  soft_light,
  difference,
  exclusion,
  hue,
  saturation,
  color,
  luminosity,
  linear_burn,
  linear_dodge,
  vivid_light,
  linear_light,
  pin_light,
  hard_mix,
  darker_color,
  lighter_color,
  subtract,
  divide,
};

struct Rgb {
  double r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// The engine name of a mode key, reader word or engine name ("mul ", "Multiply", "hLit"),
// or the lower-cased trimmed text itself when it names no supported mode. Not text or empty
// gives "normal".
std::string normalize_blend_mode(std::string_view value);
std::string normalize_blend_mode(const nlohmann::json& value);
inline std::string normalize_blend_mode(const char* value) {
  return normalize_blend_mode(std::string_view(value));
}
inline std::string normalize_blend_mode(const std::string& value) {
  return normalize_blend_mode(std::string_view(value));
}

bool is_supported_blend_mode(std::string_view value);
bool is_supported_blend_mode(const nlohmann::json& value);
inline bool is_supported_blend_mode(const char* value) {
  return is_supported_blend_mode(std::string_view(value));
}

// The mode of a normalised engine name ("color-dodge"), if it is one of the 26.
std::optional<BlendMode> blend_mode_from_name(std::string_view engine_name);
std::string_view blend_mode_name(BlendMode mode);

// Normalises `value` and gives its mode, or `Unsupported blend mode "<normalised>"`.
std::expected<BlendMode, std::string> parse_blend_mode(std::string_view value);

Rgb blend_colors(BlendMode mode, Rgb backdrop, Rgb source);
std::expected<Rgb, std::string> blend_colors(std::string_view mode, Rgb backdrop, Rgb source);

// Source-over of a source colour with strength `a` (source alpha / 255 x layer opacity) onto
// the RGBA pixel at `target`. Nothing happens when a <= 0. `quantise` rounds the blended colour
// to multiples of 1/255 before mixing.
void blend_pixel(uint8_t* target, Rgb source, double a, BlendMode mode, bool quantise);

// The clipped paint of one source pixel onto a base pixel: t = source alpha / 255 x opacity.
// A transparent base pixel and t <= 0 leave the base alone; the base alpha never changes.
void paint_clipped_pixel(uint8_t* base, Rgb source, double t, BlendMode mode, bool quantise);

}  // namespace wendelark::engine
