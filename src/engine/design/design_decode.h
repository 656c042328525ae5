#pragma once
// Design decoding: the bytes of a design file and its MIME label ("image/png", "image/jpeg",
// "image/webp", "image/svg+xml") into straight 8-bit RGBA, as the platform's image decoder
// delivers it by default: EXIF orientation applied, an embedded ICC profile converted to sRGB,
// an SVG drawn at its intrinsic size (else its viewBox's). The label decides the decoder; bytes
// that do not match it fail with that decoder's message.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/design/design_raster.h"

namespace wendelark::engine {

// Largest design raster accepted (pixels), so a hostile header cannot ask for an allocation
// the machine does not have: 16384 x 16384.
inline constexpr uint64_t kMaxDesignPixels = uint64_t(16384) * 16384;

std::expected<DesignRaster, std::string> decode_design(std::span<const uint8_t> bytes,
                                                       std::string_view mime_type,
                                                       std::string_view name);

// The pixels as the file stores them ("image/png", "image/jpeg", "image/webp"): no colour
// profile applied (it travels separately), EXIF orientation applied; a decoder failure gives
// "Image could not be decoded as <type>: <reason>".
std::expected<DesignRaster, std::string> decode_stored_pixels(std::span<const uint8_t> bytes,
                                                              std::string_view mime_type);

// A PNG as decode_design reads it before colour conversion and orientation, on the fast path
// where the file allows it (`fast` tells) or, with `libpng_only`, through libpng alone: tests
// hold the two to the same result.
struct PngDecodeCheck {
  DesignRaster image;
  std::vector<uint8_t> icc;
  int orientation = 1;
  bool fast = false;
};
std::expected<PngDecodeCheck, std::string> decode_png_for_check(std::span<const uint8_t> bytes,
                                                                bool libpng_only);

}  // namespace wendelark::engine
