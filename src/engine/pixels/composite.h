#pragma once
// Document compositing: the layer tree of a parsed PSD drawn into one document-sized straight
// RGBA raster the way its author sees it (isolated and pass-through groups, clipping, raster
// masks with feather, opacity x fill opacity, blend modes, fill layers, levels and
// brightness/contrast), with smart objects drawn by a caller-supplied replacement when it has a
// design for them. Bytes in, bytes out; single-threaded per call.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/pixels/adjust.h"
#include "engine/pixels/blend.h"
#include "engine/pixels/mask.h"
#include "engine/psd/psd.h"
#include "engine/runtime/image.h"

namespace wendelark::engine {

// Pixels outside `content` (raster pixel coordinates, right/bottom exclusive) are all fully
// transparent, so operators visit only the content. The full raster when in doubt.
struct PixelBox {
  int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x1 <= x0 || y1 <= y0; }
};

// Straight 8-bit RGBA with its top-left pixel at (left, top) in document pixels.
struct LayerRaster {
  RgbaImage image;
  int32_t left = 0, top = 0;
  PixelBox content;
  // Known: no pixel has alpha 0 (a decoded layer's pixels); false when unknown.
  bool no_clear_pixel = false;

  LayerRaster() = default;
  // Transparent raster of the given size.
  LayerRaster(uint32_t width, uint32_t height, int32_t left_ = 0, int32_t top_ = 0)
      : image(width, height), left(left_), top(top_) {}
  // Takes pixels whose every pixel may be visible.
  static LayerRaster from_image(RgbaImage image, int32_t left = 0, int32_t top = 0);
  uint32_t width() const { return image.width; }
  uint32_t height() const { return image.height; }
};

// Draws a smart-object layer that has a design: the raster of the replacement, or nothing when
// the placement has no design (the layer's stored pixels are drawn then). Failures end the
// composite with their text.
using SmartObjectReplacer = std::function<std::expected<std::optional<LayerRaster>, std::string>(
    const psd::Layer& layer, const std::string& placement_id, MaskCache& masks)>;

struct CompositeOptions {
  // Empty: a plain composite (every smart object shows its stored pixels).
  SmartObjectReplacer replace_smart_object;
  // Called after each step of the top-level walk with round((i + 1) / n x 100).
  std::function<void(int percent)> report_progress;
  // The document's mask cache when the caller shares it (placement stages read the same
  // masks); else the composite keeps one of its own.
  MaskCache* masks = nullptr;
  // The document rows [first, end) a replaced smart object can paint, where that is known
  // before it is drawn; nullopt: any row.
  std::function<std::optional<std::pair<uint32_t, uint32_t>>(const psd::Layer&)> placement_rows;
  // Told at the top level, before a layer is drawn, which rows of the document no layer still
  // to come can change (final_rows[y] != 0), with the document so far: a reader may take
  // those rows while the composite goes on, and nothing writes them again. Not told before
  // the document has pixels. Told once more with no rows before composite_psd returns (or
  // throws): the reader lets go of the document before that call returns. Never throws.
  std::function<void(const RgbaImage& document, const std::vector<uint8_t>& final_rows)> rows_final;
};

// The document composited from its layers: document-sized at (0, 0). The document may be parsed
// with layer pixels or structure only (pixels are then decoded layer by layer as they are
// drawn, so a composite never holds every layer's pixels at once). The first failure ends it.
std::expected<LayerRaster, std::string> composite_psd(const psd::Document& document,
                                                      const CompositeOptions& options = {});

// "placement-<n>" for each layer of find_placement_layers, numbered from 1.
std::unordered_map<const psd::Layer*, std::string> placement_ids(const psd::Document& document);

// Solid-colour fill layer with a usable raster mask, no vector mask and no feather.
bool quantise_flag(const psd::Layer& layer);

// The layer's paint mode: its blend mode normalised, pass-through counting as normal.
std::expected<BlendMode, std::string> paint_mode(const psd::Layer& layer);

// Source-over of every source pixel onto the target: source pixel (x, y) lands on target pixel
// (source.left + x + offset_x, source.top + y + offset_y); a = source alpha / 255 x opacity.
// Nothing happens for opacity <= 0.
void paint_layer_raster(LayerRaster& target, const LayerRaster& source, BlendMode mode,
                        double opacity, int64_t offset_x, int64_t offset_y, bool quantise);
std::expected<void, std::string> paint_layer_raster(LayerRaster& target, const LayerRaster& source,
                                                    std::string_view mode, double opacity,
                                                    int64_t offset_x, int64_t offset_y,
                                                    bool quantise);

// The clipped paint: changes only the colour of base pixels whose alpha is above 0, never the
// base's alpha; placement as for paint_layer_raster.
void paint_clipped_raster(LayerRaster& base, const LayerRaster& source, BlendMode mode,
                          double opacity, int64_t offset_x, int64_t offset_y, bool quantise);

// Alpha x mask value at each pixel's document position (raster.left + x, raster.top + y).
void apply_layer_mask(LayerRaster& raster, const MaskRaster& mask);

// Mixes the table into the colours of the target's non-transparent pixels with strength x the
// mask coverage at (offset_x + column, offset_y + row); `mode` blends the adjusted colour with
// the previous one. Alpha never changes.
void apply_adjustment_lut(LayerRaster& target, const AdjustmentLut& lut, BlendMode mode,
                          double strength, const MaskRaster* mask, int64_t offset_x,
                          int64_t offset_y);

// The adjustment layer applied to the target (check_adjustment text, table, strength
// layer_opacity, paint mode, its mask from the cache).
std::expected<void, std::string> apply_adjustment_layer(LayerRaster& target,
                                                        const psd::Layer& layer, MaskCache& masks,
                                                        int64_t offset_x, int64_t offset_y);

// The pass-through mix of a group's walked result with the snapshot taken before it, in
// premultiplied alpha: f = opacity x mask coverage; where f < 1 the pixel becomes the mix.
// Identical to a straight mix wherever snapshot and result are opaque.
void mix_pass_through(LayerRaster& target, const LayerRaster& snapshot, double opacity,
                      const MaskRaster* mask);

}  // namespace wendelark::engine
