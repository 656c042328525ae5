#pragma once
// Layer masks as the compositor and the placement stages read them: the 8-bit MaskRaster of a
// layer's usable raster mask (feathered when the mask asks for it), the per-document cache that
// prepares each mask once, the O(pixels) feather blur, and the mask operators on rasters.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/psd/psd.h"

namespace wendelark::engine {

// 8-bit mask values (0 hides, 255 shows), row-major over width x height at (left, top) in
// document pixels; `default_value` everywhere outside that rectangle.
struct MaskRaster {
  uint32_t width = 0, height = 0;
  int32_t left = 0, top = 0;
  uint8_t default_value = 0;
  std::vector<uint8_t> values;

  uint8_t at(int64_t x, int64_t y) const {
    const int64_t mx = x - left, my = y - top;
    if (mx < 0 || my < 0 || mx >= int64_t(width) || my >= int64_t(height)) return default_value;
    return values[size_t(my) * width + size_t(mx)];
  }
};

struct MaskBounds {
  int64_t left = 0, top = 0, right = 0, bottom = 0;
};

// Bounds of every point of every knot: floor of the minima, floor of the maxima + 1.
// Nothing when there is no path or no finite point.
std::optional<MaskBounds> vector_mask_bounds(const psd::Layer& layer);

// Three running-sum box blurs (horizontal then vertical each) approximating a Gaussian of
// standard deviation sigma, edges replicated, every pass truncated. In place; the cost does
// not depend on sigma.
void feather_mask(std::vector<uint8_t>& values, uint32_t width, uint32_t height, double sigma);

// The box widths feather_mask uses for sigma (three passes).
std::array<int, 3> feather_box_widths(double sigma);

// The masks of one parsed document, each prepared once (decoded when the document was parsed
// without pixels, then feathered) and shared by compositing and placement. Not thread-safe:
// it belongs to the one request that owns the document, which must outlive it.
class MaskCache {
 public:
  explicit MaskCache(const psd::Document& document) : document_(&document) {}

  // The layer's MaskRaster, or null when it has no usable mask (no record, disabled, or no
  // pixel data). Fails only when the mask's stored pixels cannot be decoded.
  std::expected<const MaskRaster*, std::string> get(const psd::Layer& layer);

  // Number of masks prepared so far (for tests that check the once-only rule).
  size_t prepared() const { return prepared_; }

 private:
  const psd::Document* document_;
  std::unordered_map<const psd::Layer*, std::unique_ptr<MaskRaster>> masks_;
  size_t prepared_ = 0;
};

// A layer has a usable mask: a record that is not disabled and carries pixel data.
bool has_usable_mask(const psd::Layer& layer);

// The layer's MaskRaster built from scratch (what MaskCache::get keeps).
std::expected<std::optional<MaskRaster>, std::string> layer_mask_raster(
    const psd::Document& document, const psd::Layer& layer);

// Mask value at a document pixel as 0..1 (1 without a mask).
inline double mask_coverage_at(const MaskRaster* mask, int64_t x, int64_t y) {
  return mask ? mask->at(x, y) / 255.0 : 1.0;
}

}  // namespace wendelark::engine
