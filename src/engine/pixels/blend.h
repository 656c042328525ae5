#pragma once
// Blend modes: the 26 engine mode names, the PSD keys and reader words that normalise to them,
// the blend function of each mode and the two paint operators (source-over and clipped), per
// pixel and over rows. Colours are straight RGB in 0..1; pixels are straight 8-bit RGBA.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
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

// The two operators over rows of straight RGBA source pixels for one paint (one mode, opacity
// and quantise flag), the mode resolved once per paint instead of per pixel. Every pixel gets
// the bytes of the per-pixel rule documented at each method. `pixels`: about how many pixels
// the paint covers; large paints of separable modes keep exact per-alpha-pair tables.
// Not thread-safe; one painter per paint.
class RowPainter {
 public:
  RowPainter(BlendMode mode, double opacity, bool quantise, int64_t pixels = 0);
  ~RowPainter();
  RowPainter(const RowPainter&) = delete;
  RowPainter& operator=(const RowPainter&) = delete;

  // The layer paint, a = source alpha / 255 x opacity: a transparent source pixel or a <= 0
  // leaves the target; over a transparent target pixel the source colour is taken as it is
  // with alpha round(a x 255); in normal mode a = 1 copies the source pixel; else blend_pixel.
  void source_over(uint8_t* target, const uint8_t* source, size_t n);
  // The clipped paint, t = source alpha / 255 x opacity: transparent base or source pixels
  // are left; in normal mode t = 1 copies the source colour; else paint_clipped_pixel.
  void clipped(uint8_t* base, const uint8_t* source, size_t n);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace wendelark::engine
