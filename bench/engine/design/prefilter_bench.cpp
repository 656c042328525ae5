// What sampling a print-size design through its prefiltered levels costs against plain
// bilinear taps: a 4500 x 5400 design into a perspective placement about 900 px wide, with
// the levels built in the call (one render), already built (a design kept prepared), and the
// levels' build alone.
#include <benchmark/benchmark.h>

#include "engine/design/design_pyramid.h"
#include "engine/placement/rasterize.h"

namespace wendelark::engine {
namespace {

const RgbaImage& print_design() {
  static const RgbaImage d = [] {
    RgbaImage r(4500, 5400);
    uint32_t seed = 12345;
    for (uint32_t y = 0; y < r.height; ++y) {
      uint8_t* row = r.row(y);
      for (uint32_t x = 0; x < r.width; ++x) {
        seed = seed * 1664525u + 1013904223u;
        row[4 * x] = uint8_t((x * 7 + y * 3) & 255);
        row[4 * x + 1] = uint8_t(seed >> 24);
        row[4 * x + 2] = uint8_t((x ^ y) & 255);
        row[4 * x + 3] = uint8_t(x < 200 || y < 200 ? 0 : 255);
      }
    }
    return r;
  }();
  return d;
}

PlacementRasterRequest request(const RgbaImage& design) {
  PlacementRasterRequest r;
  r.design = &design;
  r.quad = {Point{300, 200}, Point{1210, 260}, Point{1180, 1320}, Point{320, 1290}};
  r.doc_width = 1600;
  r.doc_height = 1600;
  r.placement_mode = {"fullBleed", "center"};
  return r;
}

void BM_PrintDesignBilinear(benchmark::State& state) {
  PlacementRasterRequest r = request(print_design());
  r.prefilter = false;
  for (auto _ : state) benchmark::DoNotOptimize(rasterize_placement(r));
}
BENCHMARK(BM_PrintDesignBilinear)->Unit(benchmark::kMillisecond);

void BM_PrintDesignPrefilterBuiltInTheCall(benchmark::State& state) {
  const PlacementRasterRequest r = request(print_design());
  for (auto _ : state) benchmark::DoNotOptimize(rasterize_placement(r));
}
BENCHMARK(BM_PrintDesignPrefilterBuiltInTheCall)->Unit(benchmark::kMillisecond);

void BM_PrintDesignPrefilterPrepared(benchmark::State& state) {
  const DesignPyramid pyramid(print_design());
  pyramid.levels();
  PlacementRasterRequest r = request(print_design());
  r.design_pyramid = &pyramid;
  for (auto _ : state) benchmark::DoNotOptimize(rasterize_placement(r));
}
BENCHMARK(BM_PrintDesignPrefilterPrepared)->Unit(benchmark::kMillisecond);

void BM_PrintDesignPyramidBuild(benchmark::State& state) {
  for (auto _ : state) {
    const DesignPyramid pyramid(print_design());
    benchmark::DoNotOptimize(pyramid.levels().size());
  }
}
BENCHMARK(BM_PrintDesignPyramidBuild)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace wendelark::engine
