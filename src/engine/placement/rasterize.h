#pragma once
// The rasterisation of a design into a placement: the quad path (the transform's inverse
// mapping per pixel centre) and the mesh path (the warped surface cut into triangles), each
// pixel's colour from the design sampler with the outline's coverage. Above both the
// placement's geometry and the pasting that picks the design pixel for each position.
#include <expected>
#include <optional>
#include <string>

#include "engine/design/design_pyramid.h"
#include "engine/placement/geometry.h"
#include "engine/placement/pasting.h"

namespace wendelark::engine {

// One rasterisation of a design into a placement. `design` must outlive the call.
struct PlacementRasterRequest {
  const DesignRaster* design = nullptr;
  Quad quad{};
  std::optional<WarpMesh> envelope;  // mesh path when present, else the quad path
  uint32_t doc_width = 0, doc_height = 0;
  // Design sampler inputs (see pasting.h). A container side that is not a finite number > 0
  // falls back to the design's side.
  double container_width = 0, container_height = 0;
  PlacementMode placement_mode;
  std::optional<Box> paste_box, cover_box;
  std::optional<ConformProfile> conform_profile, flat_conform_profile;
  std::optional<Quad> region_quad;  // normalised container coordinates
  std::optional<OrientationFrame> orientation_frame;
  // The design's content box when the caller already has it (one per design raster).
  std::optional<Box> source_box;
  // The design's prefiltered levels when the caller keeps them (one per design raster); else
  // the call builds them itself where the placement shrinks the design.
  const DesignPyramid* design_pyramid = nullptr;
  // False: bilinear taps everywhere, also where the design is shrunk (the prefilter's
  // baseline in the benchmarks).
  bool prefilter = true;
  // A preview's draft, which the exact raster replaces: the shrunk copy of the pyramid nearest
  // the placement's size, up to an octave off, is taken as it is (DesignPyramid::nearest_shrunk)
  // and read with its bilinear taps everywhere, also where the placement shrinks the design more;
  // a warp is drawn in cells of about 12 pixels without finer ones where facets stray.
  bool draft = false;
};

// The design drawn over the placement's bounds clipped to the document (alpha 0 where the
// placement does not cover). Fails with kDegenerateQuadMessage or a warp text.
std::expected<PlacementLayerRaster, std::string> rasterize_placement(
    const PlacementRasterRequest& request);

// How one side (a, b) of a mesh triangle bounds the columns of the raster rows it crosses:
// pixel c of a row passes the side's test when cross(a - q, b - q) >= threshold at its centre
// q = (left + c + 0.5, qy). The column where that weight reaches the threshold is linear in
// qy, so each row's bound costs a product and a sum; `margin` widens it by far more than the
// roundings of the weights and of the bound, so no pixel the test lets through is left out.
struct SideBound {
  enum Kind : uint8_t { none, from, to, per_row } kind = per_row;  // from: columns >= the bound
  double at = 0, step = 0, margin = 0;
};
// The bound of side (a, b) over the rows whose pixel centres lie in [qy0, qy1], for a raster
// `width` columns wide from document column `left`.
SideBound side_bound(double ax, double ay, double bx, double by, double threshold, int32_t left,
                     uint32_t width, double qy0, double qy1);
// Narrows the columns [l, h] of row qy to those side (a, b) may let through.
void bound_side_columns(const SideBound& s, double ax, double ay, double bx, double by,
                        double threshold, int32_t left, uint32_t width, double qy, double& l,
                        double& h);

}  // namespace wendelark::engine
