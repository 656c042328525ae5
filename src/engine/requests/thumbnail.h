#pragma once
// The template thumbnail: a PSD composited from its layers (no designs, no scan) and scaled to
// a small JPEG, and the TEMPLATE_THUMBNAIL request of the engine channel that serves it.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/runtime/frame.h"
#include "engine/runtime/image.h"

namespace wendelark::engine {

struct ThumbnailImage {
  std::vector<uint8_t> bytes;  // JPEG
  uint32_t width = 0, height = 0;
};

// Quality of THUMB_PSD's JPEG.
inline constexpr double kThumbnailJpegQuality = 0.82;
// maxSize used when a THUMB_PSD request has none that is usable.
inline constexpr double kDefaultThumbnailMaxSize = 320;

// Documents above this many pixels are composited at a reduced scale for their thumbnail.
inline constexpr uint64_t kFullSizeThumbnailPixels = uint64_t(12000) * 12000;

// The whole number the layers of a document above kFullSizeThumbnailPixels are divided by.
uint32_t reduced_thumbnail_factor(uint32_t width, uint32_t height, double max_size);

// The composite of the PSD's layers scaled to max_size on its longest side (never enlarged),
// in premultiplied alpha, as RGBA.
std::expected<RgbaImage, std::string> template_thumbnail_pixels(std::span<const uint8_t> psd,
                                                                double max_size);

// The same encoded as JPEG at the thumbnail quality.
std::expected<ThumbnailImage, std::string> make_template_thumbnail(std::span<const uint8_t> psd,
                                                                   double max_size);

// TEMPLATE_THUMBNAIL: exactly one reply, TEMPLATE_THUMBNAIL_RESULT (result bytes binary) or
// TEMPLATE_THUMBNAIL_ERROR with the failure's text.
nlohmann::json serve_template_thumbnail(const channel::Frame& request);

}  // namespace wendelark::engine
