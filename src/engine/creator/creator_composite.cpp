/*
 * Draws designs into their placements' quads and blends the resulting patches into a backdrop.
 * composite_placements works in three stages: it parses all blend modes, renders the patches,
 * possibly on several threads, and then blends them one by one in layer order. The stages share
 * two arrays with one slot per layer, and a render job writes only its own slot, so no lock is
 * needed. render_placement_artwork and blend_placement_patch do the work for a single layer and
 * can be called on their own.
 */
#include "engine/creator/creator_composite.h"

#include <algorithm>
#include <cmath>

#include "engine/pixels/blend.h"

namespace wendelark::engine::creator {

std::expected<PlacementLayerRaster, std::string> render_placement_artwork(
    const DesignRaster& design, const CreatorPlacement& placement, uint32_t doc_width,
    uint32_t doc_height, double scale, const DesignPyramid* pyramid, const Box* content_box,
    bool draft) {
  // Measured on the unscaled quad, while the corners below are multiplied by scale. At scale 0.5 a
  // corner at (200, 100) goes to (100, 50), but the container keeps its full size.
  const ContentSize container = placement_content_size(placement.target_quad);
  PlacementRasterRequest request;
  request.design = &design;
  request.design_pyramid = pyramid;
  request.draft = draft;
  if (content_box) request.source_box = *content_box;
  for (size_t i = 0; i < 4; ++i)
    request.quad[i] = {placement.target_quad[i].x * scale, placement.target_quad[i].y * scale};
  request.envelope = warp_envelope(placement.warp);
  request.doc_width = doc_width;
  request.doc_height = doc_height;
  request.container_width = double(container.width);
  request.container_height = double(container.height);
  request.placement_mode = {"contentFit", placement.alignment.value_or("center")};
  // The rasteriser fits the box of the warp's control net to the quad (the editor's rule); the
  // creator maps the net straight through its quad, which is the same as fitting the box to the
  // quad widened through its own mapping: the transform the PSD writer stores.
  if (request.envelope) {
    // Has to follow the scaling of the corners, since it widens the quad already stored in the
    // request.
    auto fitted = warp_transform_quad(request.quad, *request.envelope);
    if (!fitted) return std::unexpected(fitted.error());
    request.quad = *fitted;
  }
  return rasterize_placement(request);
}

void blend_placement_patch(RgbaImage& backdrop, const PlacementLayerRaster& patch, BlendMode mode,
                           double opacity, const std::optional<BlendRect>& clip) {
  if (patch.empty()) return;
  // Coverage is alpha x opacity; above 1 it would push the alpha past 255.
  opacity = std::clamp(opacity, 0.0, 1.0);
  // Written as a negated comparison so that NaN is turned away along with 0.
  if (!(opacity > 0)) return;
  // The patch may hang over any edge of the backdrop, so the rectangle is cut to both. The sums
  // are made in 64 bits so that left + width can't overflow.
  int64_t left = std::max<int64_t>(0, patch.left);
  int64_t top = std::max<int64_t>(0, patch.top);
  int64_t right = std::min<int64_t>(backdrop.width, int64_t(patch.left) + patch.width);
  int64_t bottom = std::min<int64_t>(backdrop.height, int64_t(patch.top) + patch.height);
  if (right <= left || bottom <= top) return;
  // The painter is made for the whole patch, so a clipped blend takes the same way.
  const int64_t pixels = (right - left) * (bottom - top);
  if (clip) {
    // The clip can only narrow the rectangle found above, so one that reaches past the patch or
    // the backdrop reads and writes nothing outside them.
    left = std::max(left, clip->left), top = std::max(top, clip->top);
    right = std::min(right, clip->right), bottom = std::min(bottom, clip->bottom);
    if (right <= left || bottom <= top) return;
  }
  RowPainter painter(mode, opacity, false, pixels);
  for (int64_t y = top; y < bottom; ++y) {
    uint8_t* target = backdrop.row(uint32_t(y)) + left * 4;
    // Skips the part of the patch that was cut off: with patch.left = -20 and left = 0 the row
    // starts 20 pixels, or 80 bytes, in.
    const uint8_t* source = patch.row(uint32_t(y - patch.top)) + (left - patch.left) * 4;
    painter.source_over(target, source, size_t(right - left));
  }
}

std::expected<void, std::string> composite_placements(RgbaImage& backdrop,
                                                      const std::vector<CompositeLayer>& layers,
                                                      double scale, const ParallelFor& parallel) {
  // An empty slot is a skipped layer; a filled one holds either the patch or its error. The array
  // gets its full size before the jobs start, so no slot moves while threads write.
  std::vector<std::optional<std::expected<PlacementLayerRaster, std::string>>> patches(
      layers.size());
  std::vector<std::optional<BlendMode>> modes(layers.size());
  for (size_t i = 0; i < layers.size(); ++i) {
    // A layer without a placement or a design keeps an empty mode, which makes the render job pass
    // over it too.
    if (!layers[i].placement || !layers[i].design) continue;
    auto mode = parse_blend_mode(layers[i].placement->blend_mode);
    // Leaves before anything is rendered or blended, so an unknown mode leaves the backdrop
    // unchanged.
    if (!mode) return std::unexpected(mode.error());
    modes[i] = *mode;
  }
  // The patches are independent; only their blending keeps the layer order.
  auto render = [&](size_t i) {
    if (!modes[i]) return;
#if __cpp_exceptions
    // An exception that leaves a thread's function ends the process, so a failed allocation is
    // caught inside the job and kept as that layer's error. The guards let the code build with
    // exceptions turned off.
    try {
#endif
      patches[i] = render_placement_artwork(*layers[i].design, *layers[i].placement, backdrop.width,
                                            backdrop.height, scale, layers[i].pyramid);
#if __cpp_exceptions
    } catch (const std::bad_alloc&) {
      patches[i] = std::unexpected(std::string("Out of memory"));
    }
#endif
  };
  // The function passed in must not return before every job has ended: the jobs refer to locals of
  // this call, and the next loop reads their slots.
  if (parallel)
    parallel(layers.size(), render);
  else
    for (size_t i = 0; i < layers.size(); ++i) render(i);
  for (size_t i = 0; i < layers.size(); ++i) {
    if (!patches[i]) continue;
    // Errors are met in layer order, whichever job failed first. Layers below the failing one are
    // already blended by then and stay in the backdrop.
    if (!*patches[i]) return std::unexpected(patches[i]->error());
    blend_placement_patch(backdrop, **patches[i], *modes[i], layers[i].placement->opacity);
  }
  return {};
}

}  // namespace wendelark::engine::creator

#ifndef __EMSCRIPTEN__
#include <atomic>
#include <thread>

namespace wendelark::engine::creator {

void run_in_threads(size_t n, const std::function<void(size_t)>& body) {
  // hardware_concurrency may return 0, hence the lower bound of 1. On 8 hardware threads, 3 items
  // start 3 threads and 20 items start 8.
  const size_t threads = std::min<size_t>(n, std::max(1u, std::thread::hardware_concurrency()));
  if (threads <= 1) {
    for (size_t i = 0; i < n; ++i) body(i);
    return;
  }
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (size_t t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      // The shared counter hands each index to exactly one thread, and a thread that finishes
      // early takes the next one, so uneven items spread out by themselves.
      for (size_t i = next++; i < n; i = next++) body(i);
    });
  // The threads refer to locals of this call, and destroying a thread that has not been joined
  // ends the process.
  for (auto& th : pool) th.join();
}

}  // namespace wendelark::engine::creator
#endif
