#pragma once
// The mockup creator's placement values as the engine takes them: the warp grid of a placement
// (bicubic Bezier patches over the placement's unit square), its envelope for the rasteriser,
// the placement record itself and the whole-pixel bounds of a quad. Pure; also compiled into
// the page module.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine/pixels/scan.h"

namespace wendelark::engine::creator {

struct WarpPin {
  int row = 0, col = 0;
};

// rows = 3m + 1, cols = 3n + 1 unit points, row-major; every third row and column a knot line.
struct WarpGrid {
  int rows = 4, cols = 4;
  std::vector<Point> points;
  std::vector<WarpPin> pinned;
};

WarpGrid identity_warp_grid(int across = 1, int down = 1);
// Every point within `tolerance` of the identity grid of the same size.
bool is_identity_warp(const WarpGrid& grid, double tolerance = 1e-9);
// The surface point at (u, v), clamped into [0, 1]^2.
Point evaluate_warp(const WarpGrid& grid, double u, double v);
// The grid scaled to width x height with bounds {0, 0, width, height}; none for a missing or
// identity grid.
std::optional<WarpMesh> warp_envelope(const std::optional<WarpGrid>& grid, double width = 1,
                                      double height = 1);

struct CreatorPlacement {
  std::string id;
  std::string label;
  Quad target_quad{};
  double opacity = 1;
  std::string blend_mode = "normal";
  std::optional<std::string> alignment;
  std::optional<WarpGrid> warp;
  bool displacement = false;
  std::optional<double> displacement_strength;
  std::optional<WarpGrid> displacement_base_warp;
};

// Whole-pixel bounds: floor of the smallest x and y, ceiling of the largest minus those.
struct PixelBox {
  int64_t left = 0, top = 0, width = 0, height = 0;
};
PixelBox quad_pixel_bounds(const Quad& quad);

// The placed content's size: the quad's own sides (the mean of each pair of opposite sides,
// whole pixels, at least 1), so that a design fitted into the content keeps its aspect on the
// page. The pixel bounds of a turned or foreshortened quad have another aspect and stretched it.
struct ContentSize {
  int64_t width = 1, height = 1;
};
ContentSize placement_content_size(const Quad& quad);

// The grid of a request (rows, cols, points [{x, y}], optional pinned [{row, col}]), checked:
// sizes of the form 3k + 1 up to 73, as many finite points, pins inside the grid.
std::expected<WarpGrid, std::string> warp_grid_from_json(const nlohmann::json& value);
// A placement of a request; `where` names it in failures ("Placement 2").
std::expected<CreatorPlacement, std::string> creator_placement_from_json(
    const nlohmann::json& value, const std::string& where);

}  // namespace wendelark::engine::creator
