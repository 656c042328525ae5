// Placement geometry and the export resize: rasterize_placement of a 4000 x 4000 perspective
// placement on the quad path and on the mesh path (against an affine placement and a plain
// raster copy of the same size as floors), detect_conform_profile on a curved 4000 x 4000 mask,
// and the export fit's resize 6000 -> 2000 (against the thumbnail's area average).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>

#include "engine/pixels/resample.h"
#include "engine/placement/conform.h"
#include "engine/placement/geometry.h"
#include "engine/placement/pasting.h"
#include "engine/placement/rasterize.h"
#include "engine/runtime/parallel_rows.h"

namespace {

using namespace wendelark::engine;

// Two gradients, a checkerboard of 64-pixel tiles and varying alpha give the resamplers no flat
// image to work on. The widest source here is 6000, so x * 255 stays far inside 32 bits.
RgbaImage pattern(uint32_t w, uint32_t h) {
  RgbaImage img(w, h);
  for (uint32_t y = 0; y < h; ++y) {
    uint8_t* row = img.row(y);
    for (uint32_t x = 0; x < w; ++x) {
      row[4 * x] = uint8_t(x * 255 / w);
      row[4 * x + 1] = uint8_t(y * 255 / h);
      row[4 * x + 2] = uint8_t(((x / 64) ^ (y / 64)) & 1 ? 220 : 30);
      // Alpha is opaque except in the first 40 columns and rows, where the cast keeps the sum
      // modulo 256: x = 10, y = 300 gives 310, stored as 54.
      row[4 * x + 3] = uint8_t(x < 40 || y < 40 ? (x + y) : 255);
    }
  }
  return img;
}

// Built on the first call and kept for the whole process, since requests hold only a pointer to
// it. The benchmark library may call a function several times to settle its iteration count, and
// the static spares a rebuild each time.
const DesignRaster& design() {
  static const DesignRaster d = pattern(3000, 3000);
  return d;
}

// About 4000 x 4000 document pixels in a 5000 x 5000 document.
const Quad kPerspective{Point{500, 400}, Point{4500, 700}, Point{4300, 4500}, Point{700, 4300}};
// Corners run clockwise from the top left, the same order as kPerspective, so the two differ only
// in shape.
const Quad kAffine{Point{500, 500}, Point{4500, 500}, Point{4500, 4500}, Point{500, 4500}};

PlacementRasterRequest request(const Quad& q) {
  PlacementRasterRequest r;
  r.design = &design();
  r.quad = q;
  r.doc_width = r.doc_height = 5000;
  r.container_width = r.container_height = 3000;
  r.placement_mode = {"contentFit", "center"};
  return r;
}

// Control points go in row by row, 1000 apart over the 3000 x 3000 bounds. The twelve outer ones
// stay on the grid, so the outline stays straight and only the inside bulges.
WarpMesh bulge_mesh() {
  WarpMesh m;
  m.rows = m.cols = 4;
  m.bounds = {0, 0, 3000, 3000};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      const bool inner = (r == 1 || r == 2) && (c == 1 || c == 2);
      const double push = inner ? 250 : 0;
      // The sign moves each inner point away from the centre: (1000, 1000) becomes (750, 750) and
      // (2000, 2000) becomes (2250, 2250).
      m.points.push_back(
          {1000.0 * c + (c < 2 ? -push : push), 1000.0 * r + (r < 2 ? -push : push)});
    }
  return m;
}

void run_rasterize(benchmark::State& state, const PlacementRasterRequest& req) {
  uint64_t pixels = 0;
  for (auto _ : state) {
    auto r = rasterize_placement(req);
    if (!r) state.SkipWithError(r.error().c_str());
    pixels = uint64_t(r->width) * r->height;
    benchmark::DoNotOptimize(r->pixels.data());
  }
  state.counters["Mpx"] = double(pixels) / 1e6;
  // The total over all iterations is divided by the measured time: 16 Mpx in 10 iterations taking
  // 0.5 s reads as 320 Mpx/s.
  state.counters["Mpx/s"] =
      benchmark::Counter(double(pixels) / 1e6 * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_RasterCopyFloor(benchmark::State& state) {
  const RgbaImage src = pattern(4000, 4000);
  for (auto _ : state) {
    // Allocated inside the loop, so the floor covers obtaining a new image as well as copying its
    // 64 MB.
    RgbaImage dst(4000, 4000);
    std::memcpy(dst.pixels.data(), src.pixels.data(), src.pixels.size());
    benchmark::DoNotOptimize(dst.pixels.data());
  }
}
BENCHMARK(BM_RasterCopyFloor)->Unit(benchmark::kMillisecond);

void BM_RasterizeAffineQuadPath(benchmark::State& state) { run_rasterize(state, request(kAffine)); }
BENCHMARK(BM_RasterizeAffineQuadPath)->Unit(benchmark::kMillisecond);

void BM_RasterizePerspectiveQuadPath(benchmark::State& state) {
  run_rasterize(state, request(kPerspective));
}
BENCHMARK(BM_RasterizePerspectiveQuadPath)->Unit(benchmark::kMillisecond);

void BM_RasterizePerspectiveMeshPath(benchmark::State& state) {
  PlacementRasterRequest req = request(kPerspective);
  // The envelope is the sole difference from the quad path benchmark, so the gap between the two
  // times is the cost of the mesh.
  req.envelope = bulge_mesh();
  run_rasterize(state, req);
}
BENCHMARK(BM_RasterizePerspectiveMeshPath)->Unit(benchmark::kMillisecond);

// A curved label: an elliptic band with a bowed top and bottom over the whole placement.
const MaskRaster& curved_mask() {
  static const MaskRaster m = [] {
    MaskRaster mask;
    mask.width = mask.height = 4000;
    mask.values.assign(size_t(4000) * 4000, 0);
    for (uint32_t y = 0; y < 4000; ++y)
      for (uint32_t x = 0; x < 4000; ++x) {
        // Distance of the pixel centre from the middle column in half-widths of 1700; columns 300
        // to 3699 pass the test below.
        const double t = (x + 0.5 - 2000) / 1700;
        if (std::fabs(t) > 1) continue;
        // The lift is 300 in the middle and falls to 0 at the ends, so the band covers rows 600 to
        // 2999 at the centre and 900 to 3299 at its sides, 2400 rows high throughout.
        const double lift = 300 * (1 - t * t);
        const double yy = y + 0.5 + lift;
        if (yy >= 900 && yy <= 3300) mask.values[size_t(y) * 4000 + x] = 255;
      }
    return mask;
  }();
  return m;
}

void BM_DetectConformProfileCurved4000(benchmark::State& state) {
  const ConformInput in{kAffine, &curved_mask(), 5000, 5000, 4000, 4000};
  ConformInput local = in;
  // Quad and document now match the mask pixel for pixel, replacing the 5000 x 5000 frame above.
  local.quad = Quad{Point{0, 0}, Point{4000, 0}, Point{4000, 4000}, Point{0, 4000}};
  local.doc_width = local.doc_height = 4000;
  for (auto _ : state) {
    auto p = detect_conform_profile(local);
    // An error and an empty result both stop the run, so the time of a detection that found
    // nothing is not reported as a valid figure.
    if (!p || !*p) state.SkipWithError("no profile");
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_DetectConformProfileCurved4000)->Unit(benchmark::kMillisecond);

void BM_DetectPlacementRegionCurved4000(benchmark::State& state) {
  ConformInput in{Quad{Point{0, 0}, Point{4000, 0}, Point{4000, 4000}, Point{0, 4000}},
                  &curved_mask(),
                  4000,
                  4000,
                  4000,
                  4000};
  for (auto _ : state) {
    auto r = detect_placement_region(in);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DetectPlacementRegionCurved4000)->Unit(benchmark::kMillisecond);

// Shared by the 6000-pixel resize benchmarks so that they read identical pixels; it holds 144 MB
// until the process ends.
const RgbaImage& export_source() {
  static const RgbaImage img = pattern(6000, 6000);
  return img;
}

void BM_ExportResize6000To2000(benchmark::State& state) {
  for (auto _ : state) {
    RgbaImage out = draw_scaled(export_source(), 2000, 2000, 0, 0, 2000, 2000);
    benchmark::DoNotOptimize(out.pixels.data());
  }
}
BENCHMARK(BM_ExportResize6000To2000)->Unit(benchmark::kMillisecond);

// "contain" into a 2000 x 1500 canvas: fractional rectangle with partly covered edges.
void BM_ExportResize6000To2000ContainFractional(benchmark::State& state) {
  for (auto _ : state) {
    // The rectangle ends at x = 1749.75 and y = 1499.25, so column 250 is half covered, column
    // 1749 three quarters and row 1499 one quarter.
    RgbaImage out = draw_scaled(export_source(), 2000, 1500, 250.5, 0, 1499.25, 1499.25);
    benchmark::DoNotOptimize(out.pixels.data());
  }
}
BENCHMARK(BM_ExportResize6000To2000ContainFractional)->Unit(benchmark::kMillisecond);

void BM_AreaAverageResize6000To2000Peer(benchmark::State& state) {
  for (auto _ : state) {
    RgbaImage out = resize_rgba(export_source(), 2000, 2000);
    benchmark::DoNotOptimize(out.pixels.data());
  }
}
BENCHMARK(BM_AreaAverageResize6000To2000Peer)->Unit(benchmark::kMillisecond);

// A render's small preview (a 4000 px export into 384 px) on one thread, as in a batch where
// every core renders.
void BM_RenderPreviewResize4000To384OneThread(benchmark::State& state) {
  static const RgbaImage source = pattern(4000, 4000);
  set_row_helpers(false);
  for (auto _ : state) {
    RgbaImage out = resize_rgba(source, 384, 384);
    benchmark::DoNotOptimize(out.pixels.data());
  }
  // The setting outlasts this function, so the helpers must come back on before another benchmark
  // runs.
  set_row_helpers(true);
}
BENCHMARK(BM_RenderPreviewResize4000To384OneThread)->Unit(benchmark::kMillisecond);

}  // namespace
