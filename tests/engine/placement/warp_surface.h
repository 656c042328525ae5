#pragma once
// The warped surface's own box, densely searched: what the tests hold the net's box and the
// rasterised surface against.
#include <algorithm>
#include <cmath>

#include "engine/placement/geometry.h"

namespace wendelark::engine {

// The bounding box of the warped surface (not of the control points: a patch's edges and
// inside reach less far than a control point pulled out), in the content's own space. The
// bounds record when the surface has no extent on an axis.
inline WarpMeshBounds warp_surface_bounds(const WarpMesh& mesh) {
  const int patches_u = (mesh.cols - 1) / 3, patches_v = (mesh.rows - 1) / 3;
  if (patches_u < 1 || patches_v < 1 || mesh.points.size() < size_t(mesh.rows) * size_t(mesh.cols))
    return mesh.bounds;
  // Each extreme (min x, max x, min y, max y): the best of a grid over every patch, then
  // refined around it on finer grids. Corners and edges are on the grid, so an extreme at a
  // node is exact; one inside a patch or along a curved edge is found to a tiny fraction of a
  // pixel.
  struct Best {
    double value;
    int iu = 0, iv = 0;
    double s = 0, t = 0;
  };
  Best best[4] = {{INFINITY}, {-INFINITY}, {INFINITY}, {-INFINITY}};
  bool wanted[4] = {true, true, true, true};
  auto offer = [&](int iu, int iv, double s, double t) {
    const Point p = warp_patch_point(mesh, iu, iv, s, t);
    const double values[4] = {p.x, p.x, p.y, p.y};
    for (int k = 0; k < 4; ++k) {
      if (!wanted[k]) continue;
      const bool better = (k % 2 == 0) ? values[k] < best[k].value : values[k] > best[k].value;
      if (better) best[k] = {values[k], iu, iv, s, t};
    }
  };
  // A patch lies inside the box of its control points, so a patch whose box stays short of
  // an extreme that a knot (a grid sample) already reaches cannot hold that extreme: its grid
  // is not searched for it. A dense net (the creator's displaced 24 x 24 patches) is bounded
  // by its border patches, so most of it is skipped; the result is the same.
  double reached[4] = {INFINITY, -INFINITY, INFINITY, -INFINITY};
  for (int r = 0; r < mesh.rows; r += 3)
    for (int c = 0; c < mesh.cols; c += 3) {
      const Point& p = mesh.points[size_t(r) * mesh.cols + c];
      reached[0] = std::min(reached[0], p.x), reached[1] = std::max(reached[1], p.x);
      reached[2] = std::min(reached[2], p.y), reached[3] = std::max(reached[3], p.y);
    }
  constexpr int kGrid = 16;
  for (int iv = 0; iv < patches_v; ++iv)
    for (int iu = 0; iu < patches_u; ++iu) {
      double box[4] = {INFINITY, -INFINITY, INFINITY, -INFINITY};
      for (int r = 0; r < 4; ++r)
        for (int k = 0; k < 4; ++k) {
          const Point& p = mesh.points[size_t(iv * 3 + r) * mesh.cols + iu * 3 + k];
          box[0] = std::min(box[0], p.x), box[1] = std::max(box[1], p.x);
          box[2] = std::min(box[2], p.y), box[3] = std::max(box[3], p.y);
        }
      bool any = false;
      for (int k = 0; k < 4; ++k) {
        // A margin for the rounding of the Bernstein sums.
        const double margin = 1e-9 * (1 + std::fabs(reached[k]));
        wanted[k] =
            (k % 2 == 0) ? !(box[k] > reached[k] + margin) : !(box[k] < reached[k] - margin);
        any = any || wanted[k];
      }
      if (!any) continue;
      for (int i = 0; i <= kGrid; ++i)
        for (int j = 0; j <= kGrid; ++j) offer(iu, iv, double(j) / kGrid, double(i) / kGrid);
    }
  for (int k = 0; k < 4; ++k) {
    double step = 1.0 / kGrid;
    for (int round = 0; round < 6; ++round) {
      step /= 2;
      const Best centre = best[k];
      for (int i = -2; i <= 2; ++i)
        for (int j = -2; j <= 2; ++j) {
          const double s = std::clamp(centre.s + j * step, 0.0, 1.0);
          const double t = std::clamp(centre.t + i * step, 0.0, 1.0);
          const Point p = warp_patch_point(mesh, centre.iu, centre.iv, s, t);
          const double value = k < 2 ? p.x : p.y;
          const bool better = (k % 2 == 0) ? value < best[k].value : value > best[k].value;
          if (better) best[k] = {value, centre.iu, centre.iv, s, t};
        }
    }
  }
  const double left = best[0].value, right = best[1].value;
  const double top = best[2].value, bottom = best[3].value;
  if (!(right - left > 0) || !(bottom - top > 0) || !std::isfinite(right - left) ||
      !std::isfinite(bottom - top))
    return mesh.bounds;
  return {left, top, right - left, bottom - top};
}

}  // namespace wendelark::engine
