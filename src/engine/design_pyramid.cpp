/*
 * Builds a chain of half-size copies of a design and hands out one chain per raster address.
 * levels() runs the halving once, under call_once, and feeds each result into the next step until
 * both sides are 1. The cache prefers a pyramid registered through adopt() and otherwise creates
 * one, which stays unbuilt until levels() is called.
 */
#include "engine/design_pyramid.h"

#include <algorithm>

namespace wendelark::engine {

RgbaImage halve_premultiplied(const RgbaImage& level, bool straight) {
  const uint32_t w = std::max<uint32_t>(1, (level.width + 1) / 2);
  const uint32_t h = std::max<uint32_t>(1, (level.height + 1) / 2);
  RgbaImage out(w, h);
  if (level.empty()) return out;
  for (uint32_t y = 0; y < h; ++y) {
    // An odd last row or column is counted twice, so every output pixel averages four taps.
    const uint8_t* r0 = level.row(std::min(2 * y, level.height - 1));
    const uint8_t* r1 = level.row(std::min(2 * y + 1, level.height - 1));
    uint8_t* o = out.row(y);
    for (uint32_t x = 0; x < w; ++x) {
      const size_t c0 = size_t(std::min(2 * x, level.width - 1)) * 4;
      const size_t c1 = size_t(std::min(2 * x + 1, level.width - 1)) * 4;
      const uint8_t* p[4] = {r0 + c0, r0 + c1, r1 + c0, r1 + c1};
      const uint32_t a = uint32_t(p[0][3]) + p[1][3] + p[2][3] + p[3][3];
      for (int k = 0; k < 3; ++k) {
        if (straight) {
          // Premultiplied sum of the four, over 4 x 255, rounded.
          const uint32_t s = uint32_t(p[0][k]) * p[0][3] + uint32_t(p[1][k]) * p[1][3] +
                             uint32_t(p[2][k]) * p[2][3] + uint32_t(p[3][k]) * p[3][3];
          // One opaque tap of 200 beside three transparent ones gives s = 51000 and stores 50,
          // with alpha 64: the colour is weighted by coverage, so hidden pixels don't bleed in.
          o[k] = uint8_t((s + 510) / 1020);
        } else {
          o[k] = uint8_t((uint32_t(p[0][k]) + p[1][k] + p[2][k] + p[3][k] + 2) / 4);
        }
      }
      o[3] = uint8_t((a + 2) / 4);
      o += 4;
    }
  }
  return out;
}

const std::vector<RgbaImage>& DesignPyramid::levels() const {
  std::call_once(once_, [this] {
    levels_.reserve(40);  // 2^40 pixels a side is beyond any raster
    const RgbaImage* prev = design_;
    // Only the design has straight alpha; its first halving is already premultiplied, so later
    // passes must not weight by alpha again.
    bool straight = true;
    while (!prev->empty() && (prev->width > 1 || prev->height > 1)) {
      levels_.push_back(halve_premultiplied(*prev, straight));
      prev = &levels_.back();
      straight = false;
    }
    built_.store(true, std::memory_order_release);
  });
  return levels_;
}

void DesignPyramidCache::adopt(const RgbaImage& design, const DesignPyramid& pyramid) {
  adopted_[&design] = &pyramid;
}

const DesignPyramid& DesignPyramidCache::get(const RgbaImage& design) {
  if (auto it = adopted_.find(&design); it != adopted_.end()) return *it->second;
  // The map holds pointers, so references returned earlier stay valid when it rehashes.
  auto& slot = pyramids_[&design];
  if (!slot) slot = std::make_unique<DesignPyramid>(design);
  return *slot;
}

}  // namespace wendelark::engine
