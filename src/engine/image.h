#pragma once
// The engine's in-memory raster: 8-bit RGBA, straight (not premultiplied) alpha,
// rows top to bottom with no padding. Every engine stage passes images in this form.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace wendelark::engine {

struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;  // width * height * 4 bytes

  RgbaImage() = default;
  RgbaImage(uint32_t w, uint32_t h) : width(w), height(h), pixels(size_t(w) * h * 4, 0) {}
  bool empty() const { return width == 0 || height == 0; }
  uint8_t* row(uint32_t y) { return pixels.data() + size_t(y) * width * 4; }
  const uint8_t* row(uint32_t y) const { return pixels.data() + size_t(y) * width * 4; }
};

}  // namespace wendelark::engine
