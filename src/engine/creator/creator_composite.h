#pragma once
// The creator's composite: each placement's design drawn into its quad ("contentFit", its own
// alignment or "center", its warp) and blended into the backdrop in order with its blend mode
// and opacity. The same rendering the PSD writer puts into the placement layers, and the
// page's live preview (through the page module). Pure; also compiled into the page module.
#include <expected>
#include <string>
#include <vector>

#include "engine/creator/creator_geometry.h"
#include "engine/geometry.h"

namespace wendelark::engine::creator {

struct CompositeLayer {
  const CreatorPlacement* placement = nullptr;
  const DesignRaster* design = nullptr;
};

// The design rendered into the placement over the document (quad multiplied by `scale`; the
// container is the unscaled quad's whole-pixel bounds). Fails with the degenerate-quad sentence.
std::expected<PlacementLayerRaster, std::string> render_placement_artwork(
    const DesignRaster& design, const CreatorPlacement& placement, uint32_t doc_width,
    uint32_t doc_height, double scale = 1);

// Changes `backdrop` in place; the first failing layer ends the composite with its sentence.
std::expected<void, std::string> composite_placements(RgbaImage& backdrop,
                                                      const std::vector<CompositeLayer>& layers,
                                                      double scale = 1);

}  // namespace wendelark::engine::creator
