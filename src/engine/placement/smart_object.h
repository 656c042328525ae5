#pragma once
// Smart-object replacement: the pixels of a placed layer that has a design, as a raster in
// document coordinates. Finds the placement's quad and warp, chooses its pasting mode, measures
// where the placement is visible (paste and cover boxes), runs the surface detection the mode
// asks for (only for unwarped placements whose mask defines their shape), rasterises the design
// and lays an optional solid underlay beneath it.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/design/design_decode.h"
#include "engine/pixels/composite.h"
#include "engine/pixels/mask.h"
#include "engine/placement/conform.h"
#include "engine/placement/geometry.h"
#include "engine/placement/pasting.h"

namespace wendelark::engine {

struct UnderlayColor {
  double r = 0, g = 0, b = 0;  // as the request gives them; stored as 8-bit when drawn
};

using PlacementModeTable = std::map<std::string, PlacementMode>;

// What a replacement reads of the compositing run.
struct SmartObjectContext {
  uint32_t doc_width = 0, doc_height = 0;
  std::optional<PlacementMode> placement_mode;  // the request's default; none: "fullBleed"
  const PlacementModeTable* placement_modes = nullptr;
  std::optional<UnderlayColor> placement_underlay;
  // One content box per design raster, shared by every placement showing it.
  DesignContentBoxCache* content_boxes = nullptr;
  // One set of prefiltered levels per design raster, likewise; without it each placement
  // that shrinks the design builds its own.
  DesignPyramidCache* pyramids = nullptr;
};

// The document rows [first, end) replace_smart_object's raster of `layer` can cover, known
// before it is drawn: the box of its transform's corners, or of its warp's control points
// through the transform (a warped surface stays inside them), with a row to spare each side.
// nullopt where no bound is known (a control point beyond the transform's horizon).
std::optional<std::pair<uint32_t, uint32_t>> placement_document_rows(const psd::Layer& layer,
                                                                     uint32_t doc_height);

// `mask` is the layer's MaskRaster from the document's cache, or null when it has no usable
// mask. Fails with the missing-transform text, a warp text or the degenerate-quad text.
std::expected<LayerRaster, std::string> replace_smart_object(const psd::Layer& layer,
                                                             const DesignRaster& design,
                                                             const std::string& placement_id,
                                                             const SmartObjectContext& context,
                                                             const MaskRaster* mask);

// Whether document point (x, y) is visible through the layer's mask at `threshold`.
std::function<bool(double, double)> doc_point_visible(const MaskRaster* mask, uint32_t doc_width,
                                                      uint32_t doc_height, int threshold = 128);

// The document rectangle the mask leaves visible (the whole document without a shaping mask).
DocumentRect mask_visible_bounds(const MaskRaster* mask, uint32_t doc_width, uint32_t doc_height);

// ---- Embedded content (the fidelity check: a smart object rendered with its own content) ----

struct EmbeddedContent {
  std::span<const uint8_t> bytes;  // into the document's bytes
  std::string mime_type;           // by signature; PSD/PSB is "image/vnd.adobe.photoshop"
  std::string name;
};

// The embedded file of a placed layer whose content is an image the engine can read (PNG,
// JPEG, WebP, or a PSD/PSB through its stored composite); nothing for linked-out content.
std::optional<EmbeddedContent> embedded_content(const psd::Document& document,
                                                const psd::Layer& layer);
std::expected<DesignRaster, std::string> decode_embedded_content(const EmbeddedContent& content);

struct FidelityRow {
  std::string placement_id, layer_name, warp_kind, content_type;
  uint32_t width = 0, height = 0;       // the compared area
  double mean_absolute_difference = 0;  // 0..255 over premultiplied RGBA
};

// For each placement with embedded image content: the layer replaced by its own content under
// "fullBleed", compared over the placement's raster with the pixels the editor stored for it.
// The document must be parsed with layer pixels.
std::expected<std::vector<FidelityRow>, std::string> measure_embedded_fidelity(
    const psd::Document& document);

// The 8-bit value of an underlay component: clamped, halves to even, not a number giving 0.
uint8_t underlay_component(double value);

}  // namespace wendelark::engine
