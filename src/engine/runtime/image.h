#pragma once
// The engine's in-memory raster: 8-bit RGBA, straight (not premultiplied) alpha,
// rows top to bottom with no padding. Every engine stage passes images in this form.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/runtime/pixel_pool.h"

namespace wendelark::engine {

struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  PixelBuffer pixels;  // width * height * 4 bytes, from the pixel pool

  RgbaImage() = default;
  // Transparent black.
  RgbaImage(uint32_t w, uint32_t h) : width(w), height(h), pixels(size_t(w) * h * 4, 0) {}
  // Unset bytes, for a raster that is then written whole.
  static RgbaImage uninitialized(uint32_t w, uint32_t h) {
    RgbaImage image;
    image.width = w;
    image.height = h;
    image.pixels.resize(size_t(w) * h * 4);
    return image;
  }
  bool empty() const { return width == 0 || height == 0; }
  uint8_t* row(uint32_t y) { return pixels.data() + size_t(y) * width * 4; }
  const uint8_t* row(uint32_t y) const { return pixels.data() + size_t(y) * width * 4; }
};

}  // namespace wendelark::engine
