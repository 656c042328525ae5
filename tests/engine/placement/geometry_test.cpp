#include "engine/placement/geometry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/design/design_pyramid.h"
#include "engine/pixels/resample.h"
#include "engine/runtime/parallel_rows.h"
#include "placement/placement_test_util.h"
#include "placement/warp_surface.h"

namespace wendelark::engine {
namespace {

TEST(Homography, ParallelogramIsAffineAndMapsCorners) {
  const Quad q{Point{10, 20}, Point{110, 30}, Point{100, 80}, Point{0, 70}};
  auto h = homography_from_quad(q);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->g, 0);
  EXPECT_EQ(h->h, 0);
  const double uv[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  for (int i = 0; i < 4; ++i) {
    const Point p = apply_homography(*h, uv[i][0], uv[i][1]);
    EXPECT_NEAR(p.x, q[i].x, 1e-9);
    EXPECT_NEAR(p.y, q[i].y, 1e-9);
  }
}

TEST(Homography, PerspectiveMapsCornersAndInvertsBack) {
  const Quad q{Point{100, 50}, Point{400, 80}, Point{450, 380}, Point{60, 300}};
  auto h = homography_from_quad(q);
  ASSERT_TRUE(h);
  EXPECT_NE(h->g, 0);
  const double uv[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  for (int i = 0; i < 4; ++i) {
    const Point p = apply_homography(*h, uv[i][0], uv[i][1]);
    EXPECT_NEAR(p.x, q[i].x, 1e-9);
    EXPECT_NEAR(p.y, q[i].y, 1e-9);
  }
  const InverseHomography hi = invert_homography(*h);
  for (double u : {0.0, 0.3, 0.77, 1.0})
    for (double v : {0.0, 0.5, 1.0}) {
      const Point p = apply_homography(*h, u, v);
      auto back = apply_inverse_homography(hi, p.x, p.y);
      ASSERT_TRUE(back);
      EXPECT_NEAR(back->x, u, 1e-9);
      EXPECT_NEAR(back->y, v, 1e-9);
    }
}

TEST(Homography, FailuresAndNonFiniteCorners) {
  const std::string degenerate = "Degenerate quad: cannot build perspective mapping";
  // Three corners on a line with a fourth off it: perspective branch, den = 0.
  struct Case {
    const char* what;
    Quad quad;
    bool ok;
  };
  const Case cases[] = {
      {"collinear perspective", Quad{Point{0, 5}, Point{0, 0}, Point{10, 0}, Point{20, 0}}, false},
      {"zero-area parallelogram", Quad{Point{0, 0}, Point{0, 0}, Point{0, 0}, Point{0, 0}}, true},
      {"NaN corner", Quad{Point{0, 0}, Point{kNaN, 0}, Point{10, 10}, Point{0, 10}}, false},
      {"infinite corner", Quad{Point{0, 0}, Point{10, 0}, Point{kInf, 10}, Point{0, 10}}, false},
      {"overflowing corners",
       Quad{Point{0, 0}, Point{1e308, 0}, Point{1e308, 1e308}, Point{-1e308, 1e308}}, false},
  };
  for (const Case& c : cases) {
    auto h = homography_from_quad(c.quad);
    EXPECT_EQ(bool(h), c.ok) << c.what;
    if (!c.ok && !h) {
      EXPECT_EQ(h.error(), degenerate) << c.what;
    }
  }
  // Where w vanishes there is no inverse result.
  InverseHomography hi;
  hi.m = {1, 0, 0, 0, 1, 0, 0, 0, 1e-13};
  EXPECT_FALSE(apply_inverse_homography(hi, 3, 4));
  hi.m[8] = kNaN;
  EXPECT_FALSE(apply_inverse_homography(hi, 3, 4));
}

TEST(WarpMesh, EvaluatesPatchesAndChecksGrids) {
  const WarpMesh one = regular_mesh(4, 4, 90, 30);
  for (double u : {0.0, 0.25, 1.0})
    for (double v : {0.0, 0.6, 1.0}) {
      const Point p = evaluate_warp_mesh(one, u, v);
      EXPECT_NEAR(p.x, 90 * u, 1e-9);
      EXPECT_NEAR(p.y, 30 * v, 1e-9);
    }
  // Two patches stacked vertically; v = 1 falls into the last patch at its far edge.
  WarpMesh two = regular_mesh(7, 4, 90, 60);
  two.points[3 * 4 + 1].y += 6;  // the shared border's inner control point
  const Point mid = evaluate_warp_mesh(two, 1.0 / 3, 0.5);
  // v = 0.5 is the start of the second patch (t = 0): only the border row counts.
  EXPECT_NEAR(mid.y, 30 + 6.0 * 12 / 27, 1e-9);
  EXPECT_NEAR(evaluate_warp_mesh(two, 1, 1).y, 60, 1e-9);

  struct Case {
    const char* what;
    WarpMesh mesh;
    std::optional<std::string> error;
  };
  WarpMesh five = regular_mesh(5, 4, 10, 10);
  WarpMesh nan_point = regular_mesh(4, 4, 10, 10);
  nan_point.points[5].x = kNaN;
  WarpMesh inf_bounds = regular_mesh(4, 4, 10, 10);
  inf_bounds.bounds.width = kInf;
  WarpMesh zero_bounds = regular_mesh(4, 4, 10, 10);
  zero_bounds.bounds.height = 0;
  const Case cases[] = {
      {"4x4", regular_mesh(4, 4, 10, 10), std::nullopt},
      {"7x4", regular_mesh(7, 4, 10, 10), std::nullopt},
      {"5x4", five, "custom warp mesh has an unsupported grid (20 points, 5x4)"},
      {"NaN point", nan_point, "custom warp mesh has a point that is not a number"},
      {"infinite bounds", inf_bounds, "custom warp bounds are invalid"},
      {"zero bounds", zero_bounds, "custom warp bounds are invalid"},
  };
  for (const Case& c : cases) EXPECT_EQ(check_warp_mesh(c.mesh), c.error) << c.what;
}

TEST(SampleBilinear, EdgesClampAndHalfPixelsAverage) {
  DesignRaster d(2, 2);
  const Rgba8 px[4] = {
      {10, 20, 30, 40}, {50, 60, 70, 80}, {90, 100, 110, 120}, {130, 140, 150, 161}};
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k) d.pixels[size_t(i) * 4 + k] = px[i][k];
  EXPECT_EQ(sample_bilinear(d, -0.5, -0.5), px[0]);
  EXPECT_EQ(sample_bilinear(d, 1.5, 1.5), px[3]);
  EXPECT_EQ(sample_bilinear(d, -1e9, 1e9), px[2]);
  // Centre of the four: (40+80+120+161)/4 = 100.25 -> 100; colour means exact.
  EXPECT_EQ(sample_bilinear(d, 0.5, 0.5), (Rgba8{70, 80, 90, 100}));
  // Halves round up: (40 + 81) / 2 = 60.5 -> 61 with a tweaked pixel.
  DesignRaster e = d;
  e.pixels[7] = 81;
  EXPECT_EQ(sample_bilinear(e, 0.5, 0)[3], 61);
  EXPECT_EQ(sample_bilinear(d, kNaN, 0), (Rgba8{0, 0, 0, 0}));
}

TEST(VisibilityGrid, SamplesThroughQuadAndMesh) {
  auto left_half = [](double x, double) { return x < 47.5; };
  auto plain = placement_visibility_grid(rect_quad(0, 0, 96, 96), nullptr, left_half);
  ASSERT_TRUE(plain);
  // Columns 0..47 of every row.
  EXPECT_EQ(std::count(plain->begin(), plain->end(), 1), 48 * 97);
  EXPECT_EQ((*plain)[47], 1);
  EXPECT_EQ((*plain)[48], 0);
  // The net's box is what meets the quad: a net squeezed into the left part of its
  // bounds still spans the whole quad, and the samples follow the warp inside it.
  WarpMesh squeeze = regular_mesh(4, 4, 96, 96);
  for (Point& p : squeeze.points) p.x /= 2.5;
  auto warped = placement_visibility_grid(rect_quad(0, 0, 96, 96), &squeeze, left_half);
  ASSERT_TRUE(warped);
  EXPECT_EQ(*warped, *plain);
  WarpMesh bent = regular_mesh(4, 4, 96, 96);
  bent.points[1].x = bent.points[2].x = 0;  // the top edge's inner points pulled left
  auto curved = placement_visibility_grid(rect_quad(0, 0, 96, 96), &bent, left_half);
  ASSERT_TRUE(curved);
  EXPECT_GT(std::count(curved->begin(), curved->end(), 1), 48 * 97);
  // Several tests over one mapping give each test's own grid, in their order.
  auto top_half = [](double, double y) { return y < 47.5; };
  auto both = placement_visibility_grids(rect_quad(0, 0, 96, 96), &bent, {top_half, left_half});
  ASSERT_TRUE(both);
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[0], *placement_visibility_grid(rect_quad(0, 0, 96, 96), &bent, top_half));
  EXPECT_EQ((*both)[1], *curved);
}

TEST(WarpSurface, BoxIsTheSurfacesNotTheControlNets) {
  // Dense evaluation as the reference.
  auto dense_box = [](const WarpMesh& m) {
    double l = INFINITY, t = INFINITY, r = -INFINITY, b = -INFINITY;
    for (int i = 0; i <= 600; ++i)
      for (int j = 0; j <= 600; ++j) {
        const Point p = evaluate_warp_mesh(m, j / 600.0, i / 600.0);
        l = std::min(l, p.x), t = std::min(t, p.y), r = std::max(r, p.x), b = std::max(b, p.y);
      }
    return std::array<double, 4>{l, t, r - l, b - t};
  };
  struct Case {
    const char* what;
    WarpMesh mesh;
    std::array<double, 4> want;  // left, top, width, height; NaN: the dense reference
  };
  WarpMesh corner = regular_mesh(4, 4, 90, 30);
  corner.points[3] = {120, -20};  // the top-right node dragged out: a node is on the surface
  WarpMesh arched = regular_mesh(4, 4, 90, 30);
  arched.points[1].y = arched.points[2].y = -30;  // the top edge's handles: it bulges 3/4 as far
  WarpMesh bulge = regular_mesh(7, 7, 100, 100);
  for (int r : {2, 3, 4})
    for (int c : {2, 3, 4}) bulge.points[size_t(r) * 7 + c].x += 250;  // inside, past the edge
  WarpMesh quilt = regular_mesh(7, 10, 90, 60);
  quilt.points[6 * 10 + 9] = {110, 75};  // the bottom-right node of a split grid
  const Case cases[] = {
      {"regular", regular_mesh(4, 4, 90, 30), {0, 0, 90, 30}},
      {"corner", corner, {0, -20, 120, 50}},
      {"arched edge", arched, {0, -22.5, 90, 52.5}},
      {"bulge", bulge, {kNaN, kNaN, kNaN, kNaN}},
      {"quilt corner", quilt, {0, 0, 110, 75}},
  };
  for (const Case& c : cases) {
    const WarpMeshBounds b = warp_surface_bounds(c.mesh);
    const auto want = std::isnan(c.want[0]) ? dense_box(c.mesh) : c.want;
    const double got[4] = {b.left, b.top, b.width, b.height};
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(got[k], want[k], 1e-3) << c.what << " " << k;
  }
  // The bulge reaches past the right edge, but less far than its control points.
  const WarpMeshBounds b = warp_surface_bounds(bulge);
  EXPECT_GT(b.left + b.width, 110);
  EXPECT_LT(b.left + b.width, 316);  // its control points reach 316.7
}

TEST(WarpSurface, WriterTransformKeepsTheContentQuad) {
  // A writer that wants the bounds record over a quad stores the widened transform: drawn by
  // the surface rule, the net's nodes land where the content quad puts them.
  WarpMesh mesh = regular_mesh(4, 4, 100, 100);
  mesh.points[3] = {150, -50};
  mesh.points[12] = {-20, 100};
  const Quad content{Point{10, 20}, Point{110, 30}, Point{120, 130}, Point{5, 115}};
  auto t = warp_transform_quad(content, mesh);
  ASSERT_TRUE(t);
  auto hc = homography_from_quad(content);
  auto ht = homography_from_quad(*t);
  ASSERT_TRUE(hc && ht);
  const WarpUnitMapping warp(mesh);
  for (const Point& p : mesh.points) {
    const Point want = apply_homography(*hc, p.x / 100, p.y / 100);
    const Point unit = warp.unit(p);
    const Point got = apply_homography(*ht, unit.x, unit.y);
    EXPECT_NEAR(got.x, want.x, 1e-9);
    EXPECT_NEAR(got.y, want.y, 1e-9);
  }
  // A net that fills its bounds keeps the content quad.
  auto same = warp_transform_quad(content, regular_mesh(4, 4, 100, 100));
  ASSERT_TRUE(same);
  for (int k = 0; k < 4; ++k) EXPECT_NEAR((*same)[k].x, content[k].x, 1e-9);
}

// A copy shrunk to more than half the design is drawn from the design itself and builds no
// levels; a smaller one is drawn from the level twice its size.
TEST(DesignPyramid, ShrunkCopyBuildsTheLevelsOnlyWhenItUsesOne) {
  const DesignRaster d = gradient(90, 70);
  DesignPyramid pyramid(d);
  const RgbaImage& near = pyramid.shrunk(60, 47);
  EXPECT_FALSE(pyramid.built());
  EXPECT_EQ(near.pixels, shrink_design(d, 60, 47, 90, 70).pixels);
  const RgbaImage& far = pyramid.shrunk(20, 15);
  ASSERT_TRUE(pyramid.built());
  EXPECT_EQ(far.pixels, shrink_design(pyramid.levels()[0], 20, 15, 45, 35).pixels);
}

TEST(ParallelRows, RowHelpersOffKeepEveryCallOnItsCaller) {
  set_row_helpers(false);
  EXPECT_EQ(parallel_slots(1000, 1), 1u);
  const auto caller = std::this_thread::get_id();
  bool ran_here = false;
  BesideTask beside([&] { ran_here = std::this_thread::get_id() == caller; });
  EXPECT_TRUE(ran_here);  // at once, before wait
  beside.wait();
  set_row_helpers(true);
}

// A range that throws, on the caller or on a helper, reaches the caller, and only once no
// range of the call runs any more: the work's captures live on the caller's frame.
TEST(ParallelRows, AThrowingRangeReachesTheCallerOnceNoRangeRuns) {
  set_row_helpers(true);
  for (bool on_caller : {true, false}) {
    std::atomic<bool> returned = false;
    std::atomic<int> late = 0;
    EXPECT_THROW(parallel_rows(4000, 1, 4,
                               [&](unsigned slot, size_t begin, size_t) {
                                 if (on_caller ? slot == 0 && begin > 40 : begin == 2000)
                                   throw std::bad_alloc();
                                 std::this_thread::sleep_for(std::chrono::microseconds(50));
                                 if (returned) ++late;
                               }),
                 std::bad_alloc)
        << "on the caller " << on_caller;
    returned = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(late, 0) << "on the caller " << on_caller;
  }
}

TEST(ParallelRows, BesideTaskRunsOnceAndHandsItsFailureToTheWaiter) {
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> runs = 0;
    {
      BesideTask beside([&] { ++runs; });
      beside.wait();
      EXPECT_EQ(runs, 1);
    }
    EXPECT_EQ(runs, 1);
  }
  BesideTask failing([] { throw std::runtime_error("out of memory"); });
  EXPECT_THROW(failing.wait(), std::runtime_error);
  // Left without a wait, the destructor still waits for the work.
  std::atomic<bool> done = false;
  {
    BesideTask unwaited([&] { done = true; });
  }
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace wendelark::engine
