#pragma once
// Prefiltered levels of a design for placements that shrink it. Level k + 1 is level k halved
// (rounded up) by a 2 x 2 box in premultiplied alpha, down to one pixel; level 0 is the design
// itself. Built on first use, once, and shared: a design drawn into many placements, or kept
// prepared across renders, pays for it once. Sampling (pasting.cpp) picks the level from the
// mapping's local scale per pixel and blends the two nearest; where the design is not shrunk
// it keeps the plain bilinear taps of level 0.
#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "engine/image.h"

namespace wendelark::engine {

class DesignPyramid {
 public:
  // `design` must outlive the pyramid.
  explicit DesignPyramid(const RgbaImage& design) : design_(&design) {}
  DesignPyramid(const DesignPyramid&) = delete;
  DesignPyramid& operator=(const DesignPyramid&) = delete;

  const RgbaImage& design() const { return *design_; }
  // Levels 1, 2, ... (index 0 is level 1), premultiplied RGBA. Thread-safe.
  const std::vector<RgbaImage>& levels() const;
  bool built() const { return built_.load(std::memory_order_acquire); }

 private:
  const RgbaImage* design_;
  mutable std::atomic<bool> built_{false};
  mutable std::once_flag once_;
  mutable std::vector<RgbaImage> levels_;
};

// Level k + 1 from level k (premultiplied unless `straight`).
RgbaImage halve_premultiplied(const RgbaImage& level, bool straight);

// One pyramid per design raster for one render; keyed by the raster's address, which must
// outlive the cache. Not thread-safe.
class DesignPyramidCache {
 public:
  const DesignPyramid& get(const RgbaImage& design);
  // A pyramid kept elsewhere (by a design prepared across renders); it must outlive the cache.
  void adopt(const RgbaImage& design, const DesignPyramid& pyramid);

 private:
  std::unordered_map<const RgbaImage*, std::unique_ptr<DesignPyramid>> pyramids_;
  std::unordered_map<const RgbaImage*, const DesignPyramid*> adopted_;
};

}  // namespace wendelark::engine
