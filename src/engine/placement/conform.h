#pragma once
// Surface conform: measures the painted shape of a placement's mask in the placement's own
// coordinates, so the design sampler (pasting.h) can follow it: the conform profile (where the
// surface begins and ends along every row and column band), the region quad (a straight-edged
// quadrilateral region) and the orientation frame (the rotated rectangle around the surface).
// Every measurement reads the mask at threshold 128; finding nothing usable is "none", never
// an error. Only the placement's own mapping can fail (kDegenerateQuadMessage).
#include <expected>
#include <optional>
#include <string>

#include "engine/pixels/mask.h"
#include "engine/placement/geometry.h"

namespace wendelark::engine {

struct ConformInput {
  Quad quad{};
  const MaskRaster* mask = nullptr;  // must outlive the call; null reads as 0 everywhere
  uint32_t doc_width = 0, doc_height = 0;
  double container_width = 0, container_height = 0;
};

struct PlacementRegion {
  enum class Kind { quad, curved };
  Kind kind = Kind::curved;
  Quad quad{};  // for Kind::quad: normalised container coordinates, TL, TR, BR, BL
};

inline constexpr double kConformThreshold = 128;

// The mask seen through the placement at unit-square position (u, v): bilinear at the mapped
// document point, 0 outside the document and outside the mask's stored area.
double mask_at_unit(const ConformInput& input, const Homography& h, double u, double v);

std::expected<std::optional<ConformProfile>, std::string> detect_conform_profile(
    const ConformInput& input);

// Each edge of the surface becomes one parabola through three robust samples; arcBounded.
ConformProfile smooth_conform_profile(ConformProfile profile);

std::expected<std::optional<PlacementRegion>, std::string> detect_placement_region(
    const ConformInput& input);

// `margin` empty: the default, 2 x max(W, H) / 256 + 2 measuring pixels.
std::expected<std::optional<OrientationFrame>, std::string> detect_orientation_frame(
    const ConformInput& input, double threshold = kConformThreshold, double min_fill = 0.85,
    std::optional<double> margin = std::nullopt);

}  // namespace wendelark::engine
