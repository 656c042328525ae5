#include "engine/design/design_pyramid.h"

#include <algorithm>
#include <cmath>

#include "engine/pixels/resample.h"
#include "engine/runtime/parallel_rows.h"
#include "engine/runtime/target_clones.h"

namespace wendelark::engine {

namespace {

// Output row y of a halving: each pixel the rounded mean of its four taps. The columns whose
// two taps both lie inside are one plain loop that vectorises; an odd last column is counted
// twice.
WENDELARK_CLONES
void halve_row(const uint8_t* __restrict r0, const uint8_t* __restrict r1, uint32_t source_width,
               uint32_t width, uint8_t* __restrict o) {
  const uint32_t inside = source_width / 2;
  for (size_t i = 0; i < size_t(inside) * 4; ++i) {
    const size_t a = i / 4 * 8 + i % 4;
    o[i] = uint8_t((uint32_t(r0[a]) + r0[a + 4] + r1[a] + r1[a + 4] + 2) / 4);
  }
  for (uint32_t x = inside; x < width; ++x) {
    const size_t c0 = size_t(std::min(2 * x, source_width - 1)) * 4;
    const size_t c1 = size_t(std::min(2 * x + 1, source_width - 1)) * 4;
    for (int k = 0; k < 4; ++k)
      o[4 * size_t(x) + k] =
          uint8_t((uint32_t(r0[c0 + k]) + r0[c1 + k] + r1[c0 + k] + r1[c1 + k] + 2) / 4);
  }
}

}  // namespace

RgbaImage halve_level(const RgbaImage& level) {
  const uint32_t w = std::max<uint32_t>(1, (level.width + 1) / 2);
  const uint32_t h = std::max<uint32_t>(1, (level.height + 1) / 2);
  if (level.empty()) return RgbaImage(w, h);
  RgbaImage out = RgbaImage::uninitialized(w, h);  // every pixel is written
  // Bands of rows over the spare cores: a print-size design's first level is 24 megapixels.
  constexpr size_t kRows = 32;
  parallel_rows(h, kRows, parallel_slots(h, kRows), [&](unsigned, size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; ++y) {
      // An odd last row is counted twice, so every output pixel averages four taps.
      const uint8_t* r0 = level.row(std::min(2 * uint32_t(y), level.height - 1));
      const uint8_t* r1 = level.row(std::min(2 * uint32_t(y) + 1, level.height - 1));
      halve_row(r0, r1, level.width, w, out.row(uint32_t(y)));
    }
  });
  return out;
}

const std::vector<RgbaImage>& DesignPyramid::levels() const {
  std::call_once(once_, [this] {
    levels_.reserve(40);  // 2^40 pixels a side is beyond any raster
    const RgbaImage* prev = design_;
    while (!prev->empty() && (prev->width > 1 || prev->height > 1)) {
      levels_.push_back(halve_level(*prev));
      prev = &levels_.back();
    }
    built_.store(true, std::memory_order_release);
  });
  return levels_;
}

void DesignPyramidCache::adopt(const RgbaImage& design, const DesignPyramid& pyramid) {
  adopted_[&design] = &pyramid;
}

const RgbaImage& DesignPyramid::shrunk(uint32_t width, uint32_t height) const {
  {
    std::lock_guard lock(shrunk_mutex_);
    for (auto it = shrunk_.begin(); it != shrunk_.end(); ++it)
      if ((*it)->width == width && (*it)->height == height) {
        // The owned image does not move, only its place in the list.
        std::rotate(it, it + 1, shrunk_.end());
        return *shrunk_.back();
      }
  }
  // Built outside the lock: another size for another placement need not wait; a twin built
  // at the same time is dropped.
  // From the smallest level still twice the size (its box average costs a fraction of the
  // cubic's taps at full size and changes the result little); the level's last row and column
  // may stand beyond the design, so only the design's own extent is drawn.
  // The levels are built only when one is used: how many there are follows from the sizes.
  size_t count = 0;
  for (uint32_t w = design_->width, h = design_->height; w > 0 && h > 0 && (w > 1 || h > 1);
       ++count) {
    w = std::max<uint32_t>(1, (w + 1) / 2);
    h = std::max<uint32_t>(1, (h + 1) / 2);
  }
  size_t used = 0;
  double scale = 1;
  for (; used < count; ++used) {
    const double next = 2 * scale;
    if (design_->width / next < 2.0 * width || design_->height / next < 2.0 * height) break;
    scale = next;
  }
  const RgbaImage* source = used == 0 ? design_ : &levels()[used - 1];
  auto made = std::make_unique<RgbaImage>(
      shrink_design(*source, width, height, design_->width / scale, design_->height / scale));
  std::lock_guard lock(shrunk_mutex_);
  for (const auto& image : shrunk_)
    if (image->width == made->width && image->height == made->height) return *image;
  shrunk_.push_back(std::move(made));
  return *shrunk_.back();
}

namespace {
// How far an image's size is from width x height: the larger of its sides' log ratios.
double size_off(const RgbaImage& image, uint32_t width, uint32_t height) {
  return std::max(std::fabs(std::log(double(image.width) / double(width))),
                  std::fabs(std::log(double(image.height) / double(height))));
}
}  // namespace

const RgbaImage* DesignPyramid::nearest_shrunk(uint32_t width, uint32_t height,
                                               double reach) const {
  const double most = std::log(reach);
  std::lock_guard lock(shrunk_mutex_);
  auto best = shrunk_.rend();
  double best_off = 0;
  for (auto it = shrunk_.rbegin(); it != shrunk_.rend(); ++it) {
    const double o = size_off(**it, width, height);
    if (o <= most && (best == shrunk_.rend() || o < best_off)) best = it, best_off = o;
  }
  if (best == shrunk_.rend()) return nullptr;
  std::rotate(best.base() - 1, best.base(), shrunk_.end());
  return shrunk_.back().get();
}

const RgbaImage* DesignPyramid::nearest_level(uint32_t width, uint32_t height, double reach) const {
  const double most = std::log(reach);
  const RgbaImage* best = nullptr;
  double best_off = 0;
  for (const RgbaImage& level : levels()) {
    const double o = size_off(level, width, height);
    if (o <= most && (!best || o < best_off)) best = &level, best_off = o;
  }
  return best;
}

size_t DesignPyramid::shrunk_bytes() const {
  std::lock_guard lock(shrunk_mutex_);
  size_t bytes = 0;
  for (const auto& image : shrunk_) bytes += image->pixels.size();
  return bytes;
}

void DesignPyramid::trim_shrunk(size_t keep) {
  std::lock_guard lock(shrunk_mutex_);
  if (shrunk_.size() > keep) shrunk_.erase(shrunk_.begin(), shrunk_.end() - ptrdiff_t(keep));
}

const DesignPyramid& DesignPyramidCache::get(const RgbaImage& design) {
  if (auto it = adopted_.find(&design); it != adopted_.end()) return *it->second;
  auto& slot = pyramids_[&design];
  if (!slot) slot = std::make_unique<DesignPyramid>(design);
  return *slot;
}

}  // namespace wendelark::engine
