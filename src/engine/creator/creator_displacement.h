#pragma once
// Automatic displacement: a band-pass of the mockup photo's luminance (fine blur minus coarse
// blur) that bends each placement's mesh so that the design follows the folds under it. The
// live preview, the saved PSD and the exported image all take their bent placements from
// here. Pure; also compiled into the page module.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "engine/creator/creator_geometry.h"

namespace wendelark::engine::creator {

// The map's pixel size for a document and the two blur radii of that size.
struct DisplacementSetup {
  uint32_t width = 1, height = 1;
  int fine_radius = 1, coarse_radius = 2;
};
DisplacementSetup displacement_setup(double doc_width, double doc_height);

struct DisplacementMap {
  uint32_t width = 0, height = 0;
  double doc_width = 0, doc_height = 0;
  std::vector<float> values;  // width x height in -1 ... 1, row-major
};

// Three passes of a horizontal then vertical running-sum average over 2r + 1 samples, edge
// samples repeated, in 32-bit floats.
std::vector<float> box_blur(const std::vector<float>& values, uint32_t width, uint32_t height,
                            int radius);

// `rgba`: the photo drawn at the map size (width x height straight RGBA).
DisplacementMap build_displacement_map(const uint8_t* rgba, uint32_t width, uint32_t height,
                                       double doc_width, double doc_height);

// Bilinear sample at a document point, clamped into the map.
double sample_displacement(const DisplacementMap& map, double x, double y);

// The 73 x 73 grid that bends the placement's surface by the map (the placement's own warp
// or the flat net, at its strength); none when displacement is off. Strength 0 gives the
// placement's own warp back unchanged (also none when it has none).
struct DisplacedWarp {
  bool displaced = false;  // false: displacement is off, nothing changes
  std::optional<WarpGrid> warp;
};
std::expected<DisplacedWarp, std::string> apply_displacement(const CreatorPlacement& placement,
                                                             const DisplacementMap& map);

inline constexpr const char* kCollapsedPlacementMessage = "Cannot displace a collapsed placement.";

}  // namespace wendelark::engine::creator
