#pragma once
// What the placement tests share: quads, designs, values that are not numbers.
#include <cstdint>
#include <limits>

#include "engine/design/design_raster.h"
#include "engine/placement/geometry.h"

namespace wendelark::engine {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

inline Quad rect_quad(double l, double t, double r, double b) {
  return Quad{Point{l, t}, Point{r, t}, Point{r, b}, Point{l, b}};
}

// A smooth design so that mesh and quad paths can be compared pixel by pixel.
inline DesignRaster gradient(uint32_t w, uint32_t h) {
  DesignRaster d(w, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = d.row(y) + x * 4;
      p[0] = uint8_t(x * 255 / (w - 1));
      p[1] = uint8_t(y * 255 / (h - 1));
      p[2] = 128;
      p[3] = 255;
    }
  return d;
}

}  // namespace wendelark::engine
