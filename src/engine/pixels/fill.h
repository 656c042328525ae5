#pragma once
// Fill layers without stored pixels: the solid-colour fill and the linear and radial
// gradient fills, drawn per pixel over the document, and the radial fade that a
// centre-to-rim transparent radial gradient takes its alpha from.
#include <array>
#include <cstdint>
#include <expected>
#include <string>

#include "engine/psd/psd.h"
#include "engine/runtime/image.h"

namespace wendelark::engine {

// Radius thresholds, strictly decreasing: the alpha at radius o is how many are >= o.
extern const std::array<double, 255> RADIAL_FADE_TABLE;

// 255 at the centre, 0 beyond 0.99364708 (bisection of the table).
int radial_fade_alpha(double radius);

// The (r, g, b, 255) of a solid-colour fill: components truncated, clamped to 0..255,
// a non-finite component counting as 0.
std::array<uint8_t, 4> solid_fill_pixel(const psd::Rgb& color);

// Document-sized gradient pixels at (0, 0). Fails with `gradient style "<style>" is not
// supported` or "gradient has no color stops".
std::expected<RgbaImage, std::string> render_gradient_fill(const psd::VectorFill& fill,
                                                           uint32_t width, uint32_t height);

// The same gradient over the document pixels x0 .. x0 + width, y0 .. y0 + height only.
std::expected<RgbaImage, std::string> render_gradient_fill_area(const psd::VectorFill& fill,
                                                                uint32_t doc_width,
                                                                uint32_t doc_height, int64_t x0,
                                                                int64_t y0, uint32_t width,
                                                                uint32_t height);

}  // namespace wendelark::engine
