#pragma once
// Designs the placement tests draw.
#include <cstdint>

#include "engine/design/design_raster.h"

namespace wendelark::engine {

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
