#pragma once
// The creator's composite: each placement's design drawn into its quad ("contentFit", its own
// alignment or "center", its warp) and blended into the backdrop in order with its blend mode
// and opacity. The same rendering the PSD writer puts into the placement layers, and the
// page's live preview (through the page module). Pure; also compiled into the page module.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/creator/creator_geometry.h"
#include "engine/design/design_pyramid.h"
#include "engine/pixels/blend.h"
#include "engine/placement/geometry.h"
#include "engine/placement/rasterize.h"

namespace wendelark::engine::creator {

struct CompositeLayer {
  const CreatorPlacement* placement = nullptr;
  const DesignRaster* design = nullptr;
  // The design's prefiltered levels when the caller keeps them across composites.
  const DesignPyramid* pyramid = nullptr;
};

// The design rendered into the placement over the document (quad multiplied by `scale`; the
// container is the unscaled quad's content size, placement_content_size). Fails with the
// degenerate-quad sentence. `content_box`: the design's content box (design_content_box) when the
// caller keeps it; `draft`: as PlacementRasterRequest's.
std::expected<PlacementLayerRaster, std::string> render_placement_artwork(
    const DesignRaster& design, const CreatorPlacement& placement, uint32_t doc_width,
    uint32_t doc_height, double scale = 1, const DesignPyramid* pyramid = nullptr,
    const Box* content_box = nullptr, bool draft = false);

// Blends a rendered patch into the backdrop (the part inside it) with a mode and an opacity
// (clamped to 0 ... 1), as the composite blends each layer.
// `clip`: only the backdrop pixels in [left, right) x [top, bottom) are blended (the bytes are
// those of the whole blend there).
struct BlendRect {
  int64_t left = 0, top = 0, right = 0, bottom = 0;
};
void blend_placement_patch(RgbaImage& backdrop, const PlacementLayerRaster& patch, BlendMode mode,
                           double opacity, const std::optional<BlendRect>& clip = std::nullopt);

// Runs body(0) ... body(n - 1), in any order and possibly at once; empty: one after another.
using ParallelFor = std::function<void(size_t n, const std::function<void(size_t)>& body)>;

// Changes `backdrop` in place; the first failing layer ends the composite with its sentence.
// The layers' designs are rendered through `parallel`, then blended in order.
std::expected<void, std::string> composite_placements(RgbaImage& backdrop,
                                                      const std::vector<CompositeLayer>& layers,
                                                      double scale = 1,
                                                      const ParallelFor& parallel = {});

// One thread per item, at most the hardware's thread count at once (native builds).
void run_in_threads(size_t n, const std::function<void(size_t)>& body);

}  // namespace wendelark::engine::creator
