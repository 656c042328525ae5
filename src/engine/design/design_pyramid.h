#pragma once
// Prefiltered levels of a design for placements that shrink it. Level k + 1 is level k halved
// (rounded up) by a plain 2 x 2 average of straight colour and alpha, as the editor reduces
// placed content, down to one pixel; level 0 is the design itself. Built on first use, once,
// and shared: a design drawn into many placements, or kept prepared across renders, pays for
// it once. Sampling (pasting.cpp) reads the design shrunk whole for the placement (`shrunk`),
// or, where a footprint reaches further, picks the level from the mapping's local scale per
// pixel and blends the two nearest; where the design is not shrunk it keeps the plain
// bilinear taps of level 0.
#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "engine/runtime/image.h"

namespace wendelark::engine {

class DesignPyramid {
 public:
  // `design` must outlive the pyramid.
  explicit DesignPyramid(const RgbaImage& design) : design_(&design) {}
  DesignPyramid(const DesignPyramid&) = delete;
  DesignPyramid& operator=(const DesignPyramid&) = delete;

  const RgbaImage& design() const { return *design_; }
  // Levels 1, 2, ... (index 0 is level 1), straight RGBA. Thread-safe.
  const std::vector<RgbaImage>& levels() const;
  bool built() const { return built_.load(std::memory_order_acquire); }
  // The design shrunk to width x height (shrink_design), kept for the next placement of that
  // size. Thread-safe.
  const RgbaImage& shrunk(uint32_t width, uint32_t height) const;
  // The shrunk copy made earlier whose sides are nearest width x height (the larger of the two
  // sides' ratios; the most recently used of equals), if each side is within `reach` times its
  // own, else none; never makes one. A drag's draft reads it while the size wanders. Thread-safe.
  const RgbaImage* nearest_shrunk(uint32_t width, uint32_t height, double reach) const;
  // The level (1, 2, ...) nearest width x height as nearest_shrunk judges, if within `reach`,
  // else none; builds the levels (once) for it. An odd side's level reaches half its pixel
  // past the design, so a draft reading it as a copy is that far off at the far edge.
  const RgbaImage* nearest_level(uint32_t width, uint32_t height, double reach) const;
  // Pixel bytes of the shrunk copies made so far. Thread-safe.
  size_t shrunk_bytes() const;
  // Drops all but the `keep` most recently used shrunk copies. A design kept across many
  // composites (the creator's live preview) sees a new size at every step of a drag. Not while
  // anything samples the design.
  void trim_shrunk(size_t keep);

 private:
  const RgbaImage* design_;
  mutable std::atomic<bool> built_{false};
  mutable std::once_flag once_;
  mutable std::vector<RgbaImage> levels_;
  mutable std::mutex shrunk_mutex_;
  // Few sizes per design in practice (one per placement size), the most recently used last;
  // the list owns them for the pyramid's life or until trimmed.
  mutable std::vector<std::unique_ptr<RgbaImage>> shrunk_;
};

// Level k + 1 from level k.
RgbaImage halve_level(const RgbaImage& level);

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
