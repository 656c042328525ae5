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

inline DesignRaster solid(uint32_t w, uint32_t h, Rgba8 c) {
  DesignRaster d(w, h);
  for (size_t i = 0; i < d.pixels.size(); i += 4)
    for (int k = 0; k < 4; ++k) d.pixels[i + k] = c[k];
  return d;
}

// Red channel = column index (0..w-1), opaque.
inline DesignRaster ramp(uint32_t w, uint32_t h) {
  DesignRaster d(w, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      d.row(y)[x * 4] = uint8_t(x);
      d.row(y)[x * 4 + 3] = 255;
    }
  return d;
}

// An undistorted rows x cols net over w x h.
inline WarpMesh regular_mesh(int rows, int cols, double w, double h) {
  WarpMesh m;
  m.rows = rows;
  m.cols = cols;
  m.bounds = {0, 0, w, h};
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) m.points.push_back({w * c / (cols - 1), h * r / (rows - 1)});
  return m;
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
