#include "engine/creator/creator_composite.h"

#include <algorithm>
#include <cmath>

#include "engine/blend.h"

namespace wendelark::engine::creator {

std::expected<PlacementLayerRaster, std::string> render_placement_artwork(
    const DesignRaster& design, const CreatorPlacement& placement, uint32_t doc_width,
    uint32_t doc_height, double scale) {
  const PixelBox container = quad_pixel_bounds(placement.target_quad);
  PlacementRasterRequest request;
  request.design = &design;
  for (size_t i = 0; i < 4; ++i)
    request.quad[i] = {placement.target_quad[i].x * scale, placement.target_quad[i].y * scale};
  request.envelope = warp_envelope(placement.warp);
  request.doc_width = doc_width;
  request.doc_height = doc_height;
  request.container_width = double(container.width);
  request.container_height = double(container.height);
  request.placement_mode = {"contentFit", placement.alignment.value_or("center")};
  return rasterize_placement(request);
}

std::expected<void, std::string> composite_placements(RgbaImage& backdrop,
                                                      const std::vector<CompositeLayer>& layers,
                                                      double scale) {
  for (const CompositeLayer& layer : layers) {
    if (!layer.placement || !layer.design) continue;
    auto mode = parse_blend_mode(layer.placement->blend_mode);
    if (!mode) return std::unexpected(mode.error());
    auto patch = render_placement_artwork(*layer.design, *layer.placement, backdrop.width,
                                          backdrop.height, scale);
    if (!patch) return std::unexpected(patch.error());
    if (patch->empty()) continue;
    // Coverage is alpha x opacity; above 1 it would push the alpha past 255.
    const double opacity = std::clamp(layer.placement->opacity, 0.0, 1.0);
    if (!(opacity > 0)) continue;
    const int64_t left = std::max<int64_t>(0, patch->left);
    const int64_t top = std::max<int64_t>(0, patch->top);
    const int64_t right = std::min<int64_t>(backdrop.width, int64_t(patch->left) + patch->width);
    const int64_t bottom = std::min<int64_t>(backdrop.height, int64_t(patch->top) + patch->height);
    if (right <= left || bottom <= top) continue;
    RowPainter painter(*mode, opacity, false, (right - left) * (bottom - top));
    for (int64_t y = top; y < bottom; ++y) {
      uint8_t* target = backdrop.row(uint32_t(y)) + left * 4;
      const uint8_t* source = patch->row(uint32_t(y - patch->top)) + (left - patch->left) * 4;
      painter.source_over(target, source, size_t(right - left));
    }
  }
  return {};
}

}  // namespace wendelark::engine::creator
