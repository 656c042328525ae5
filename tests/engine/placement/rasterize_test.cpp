#include "engine/placement/rasterize.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "engine/design/design_pyramid.h"
#include "engine/runtime/parallel_rows.h"
#include "placement/placement_test_util.h"
#include "placement/warp_surface.h"

namespace wendelark::engine {
namespace {

// Red in the left half, blue in the right half, opaque.
DesignRaster halves(uint32_t w, uint32_t h, uint8_t left_alpha = 255, uint8_t right_alpha = 255) {
  DesignRaster d(w, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = d.row(y) + x * 4;
      const bool left = x < w / 2;
      p[0] = left ? 255 : 0;
      p[2] = left ? 0 : 255;
      p[3] = left ? left_alpha : right_alpha;
    }
  return d;
}

Rgba8 pixel_at(const PlacementLayerRaster& r, int x, int y) {
  const uint8_t* p = r.row(uint32_t(y - r.top)) + size_t(x - r.left) * 4;
  return {p[0], p[1], p[2], p[3]};
}

PlacementRasterRequest full_bleed_request(const DesignRaster& d, Quad q, uint32_t dw, uint32_t dh) {
  PlacementRasterRequest r;
  r.design = &d;
  r.quad = q;
  r.doc_width = dw;
  r.doc_height = dh;
  r.placement_mode = {"fullBleed", "center"};
  return r;
}

TEST(RasterizeQuadPath, AxisAlignedRectangleCoverage) {
  const DesignRaster d = solid(100, 50, {200, 100, 50, 255});
  auto r = rasterize_placement(full_bleed_request(d, rect_quad(0, 0, 100, 50), 300, 300));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->left, 0);
  EXPECT_EQ(r->top, 0);
  EXPECT_EQ(r->width, 100u);
  EXPECT_EQ(r->height, 50u);
  // Each side is measured in its own axis' steps: sides on pixel boundaries keep their
  // pixels whole (the larger step alone gave the left and right columns 0.75).
  EXPECT_EQ(pixel_at(*r, 50, 0), (Rgba8{200, 100, 50, 255}));
  for (auto [x, y] : {std::pair{50, 49}, {0, 25}, {99, 25}, {0, 0}, {50, 25}})
    EXPECT_EQ(pixel_at(*r, x, y)[3], 255) << x << "," << y;
  // A quarter pixel to the right: the first column is covered 0.75, the one past the old
  // right edge 0.25.
  auto shifted =
      rasterize_placement(full_bleed_request(d, rect_quad(0.25, 0, 100.25, 50), 300, 300));
  ASSERT_TRUE(shifted);
  EXPECT_EQ(shifted->width, 101u);
  EXPECT_EQ(pixel_at(*shifted, 0, 25)[3], 191);
  EXPECT_EQ(pixel_at(*shifted, 100, 25)[3], 64);
  EXPECT_EQ(pixel_at(*shifted, 50, 0)[3], 255);
}

TEST(RasterizeQuadPath, WindingClippingAndEmptyResults) {
  const DesignRaster d = halves(100, 50);
  // Reverse winding: (0,0) of the design lands on the quad's first corner, mirrored.
  const Quad mirrored{Point{100, 0}, Point{0, 0}, Point{0, 50}, Point{100, 50}};
  auto m = rasterize_placement(full_bleed_request(d, mirrored, 100, 50));
  ASSERT_TRUE(m);
  EXPECT_EQ(pixel_at(*m, 10, 25)[2], 255);  // blue on the left
  EXPECT_EQ(pixel_at(*m, 90, 25)[0], 255);  // red on the right

  auto clipped = rasterize_placement(full_bleed_request(d, rect_quad(-30.5, -10, 70, 40), 60, 30));
  ASSERT_TRUE(clipped);
  EXPECT_EQ(clipped->left, 0);
  EXPECT_EQ(clipped->top, 0);
  EXPECT_EQ(clipped->width, 60u);
  EXPECT_EQ(clipped->height, 30u);

  auto outside =
      rasterize_placement(full_bleed_request(d, rect_quad(500, 500, 600, 550), 100, 100));
  ASSERT_TRUE(outside);
  EXPECT_TRUE(outside->empty());

  // A zero-area parallelogram does not fail and paints nothing.
  auto flat = rasterize_placement(full_bleed_request(d, rect_quad(10, 10, 60, 10), 100, 100));
  ASSERT_TRUE(flat);
  for (size_t i = 3; i < flat->pixels.size(); i += 4) EXPECT_EQ(flat->pixels[i], 0);

  // Far-away and huge coordinates never reach an integer conversion.
  auto far =
      rasterize_placement(full_bleed_request(d, rect_quad(-1e300, -1e300, 1e300, 1e300), 20, 20));
  ASSERT_TRUE(far);
  EXPECT_EQ(far->width, 20u);

  auto bad = rasterize_placement(
      full_bleed_request(d, Quad{Point{0, 5}, Point{0, 0}, Point{10, 0}, Point{20, 0}}, 100, 100));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Degenerate quad: cannot build perspective mapping");
  auto nan = rasterize_placement(full_bleed_request(d, rect_quad(0, 0, kNaN, 10), 100, 100));
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error(), "Degenerate quad: cannot build perspective mapping");
}

TEST(RasterizeMeshPath, RegularMeshDrawsNearlyTheQuadPath) {
  const DesignRaster d = gradient(200, 100);
  const Quad perspective{Point{20, 30}, Point{380, 10}, Point{360, 290}, Point{40, 250}};
  for (const Quad& q : {rect_quad(20, 30, 380, 250), perspective}) {
    PlacementRasterRequest req = full_bleed_request(d, q, 400, 300);
    auto plain = rasterize_placement(req);
    req.envelope = regular_mesh(4, 4, 200, 100);
    auto mesh = rasterize_placement(req);
    ASSERT_TRUE(plain && mesh);
    // The mesh's vertices may reach a hair beyond the quad's corners: compare in document
    // coordinates over the quad path's bounds.
    ASSERT_LE(mesh->left, plain->left);
    ASSERT_LE(mesh->top, plain->top);
    ASSERT_GE(mesh->left + mesh->width, plain->left + plain->width);
    int compared = 0, worst = 0;
    for (uint32_t y = 0; y < plain->height; ++y)
      for (uint32_t x = 0; x < plain->width; ++x) {
        const uint8_t* a = plain->row(y) + x * 4;
        const uint8_t* b =
            mesh->row(y + plain->top - mesh->top) + (x + plain->left - mesh->left) * 4;
        if (a[3] != 255) continue;  // the quad path's anti-aliased outline
        ASSERT_EQ(b[3], 255) << x << "," << y;
        for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(a[k] - b[k]));
        ++compared;
      }
    EXPECT_GT(compared, 50000);
    EXPECT_LE(worst, 3);
  }
}

TEST(RasterizeMeshPath, FoldKeepsTheMoreOpaqueLayerOrTheFirstDrawn) {
  // Two patches side by side: the first runs left to right, the second folds back over it.
  WarpMesh fold;
  fold.rows = 4;
  fold.cols = 7;
  fold.bounds = {0, 0, 90, 30};
  const double xs[7] = {0, 30, 60, 90, 60, 30, 0};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 7; ++c) fold.points.push_back({xs[c], 10.0 * r});
  struct Case {
    uint8_t left_alpha, right_alpha;
    int expect_red;
  };
  for (const Case c : {Case{100, 200, 0}, Case{200, 100, 255}, Case{150, 150, 255}}) {
    const DesignRaster d = halves(100, 10, c.left_alpha, c.right_alpha);
    PlacementRasterRequest req = full_bleed_request(d, rect_quad(0, 0, 90, 30), 90, 30);
    req.envelope = fold;
    auto r = rasterize_placement(req);
    ASSERT_TRUE(r);
    const Rgba8 p = pixel_at(*r, 45, 15);
    EXPECT_EQ(p[0], c.expect_red) << int(c.left_alpha) << "/" << int(c.right_alpha);
    EXPECT_EQ(p[3], std::max(c.left_alpha, c.right_alpha));
  }
}

// A side's bound for all rows at once leaves out no pixel its exact test lets through: sides
// through pixel centres (where the weight is the threshold exactly and any rounding shows),
// nearly along the rows, far from the origin and of every slope, against the test itself and
// against the bound solved row by row.
TEST(RasterizeMeshPath, SideBoundsKeepEveryPixelTheSideTestPasses) {
  std::mt19937 rng(7);
  auto uniform = [&](double lo, double hi) {
    return std::uniform_real_distribution<>(lo, hi)(rng);
  };
  auto whole = [&](int lo, int hi) { return std::uniform_int_distribution<>(lo, hi)(rng); };
  int checked = 0, at_edge = 0;
  for (int n = 0; n < 6000; ++n) {
    const int kind = n % 4;
    double ax, ay, bx, by, threshold;
    if (kind == 0) {  // through pixel centres, thresholds on them
      ax = whole(0, 3000) + 0.5, ay = whole(0, 3000) + 0.5;
      bx = ax + whole(-30, 30), by = ay + whole(-30, 30);
      threshold = -double(whole(0, 20)) / 2;
    } else if (kind == 1) {  // nearly along the rows
      ax = uniform(0, 6000), ay = uniform(0, 6000);
      bx = ax + uniform(-40, 40), by = ay + (whole(0, 1) ? 1 : -1) * uniform(0.9e-3, 0.05);
      threshold = -uniform(0, 20);
    } else if (kind == 2) {  // far out
      ax = uniform(-1e6, 1e6), ay = uniform(-1e6, 1e6);
      bx = ax + uniform(-100, 100), by = ay + uniform(-100, 100);
      threshold = -uniform(0, 50);
    } else {  // a mesh cell's sides
      ax = uniform(0, 6000), ay = uniform(0, 6000);
      bx = ax + uniform(-25, 25), by = ay + uniform(-25, 25);
      threshold = -uniform(0, 15);
    }
    const int32_t left = int32_t(std::floor(std::min(ax, bx))) - whole(0, 40);
    const uint32_t width = uint32_t(std::fabs(bx - ax) + whole(2, 80));
    const double qy0 = std::floor(std::min(ay, by)) - whole(0, 3) + 0.5;
    const double qy1 = qy0 + whole(0, 40);
    const SideBound bound = side_bound(ax, ay, bx, by, threshold, left, width, qy0, qy1);
    for (double qy = qy0; qy <= qy1; ++qy) {
      double l = 0, h = double(width) - 1, row_l = l, row_h = h;
      bound_side_columns(bound, ax, ay, bx, by, threshold, left, width, qy, l, h);
      bound_side_columns(SideBound{}, ax, ay, bx, by, threshold, left, width, qy, row_l, row_h);
      for (uint32_t c = 0; c < width; ++c) {
        const double qx = double(left + int64_t(c)) + 0.5;
        const double w = (ax - qx) * (by - qy) - (ay - qy) * (bx - qx);
        if (!(w >= threshold) && !std::isnan(w)) continue;
        at_edge += w == threshold;
        ++checked;
        ASSERT_TRUE(c >= l && c <= h) << "side (" << ax << ", " << ay << ") - (" << bx << ", " << by
                                      << ") row " << qy << " column " << c;
        ASSERT_TRUE(c >= row_l && c <= row_h);
      }
    }
  }
  EXPECT_GT(checked, 100000);
  EXPECT_GT(at_edge, 1000);  // the cases where a rounding of the bound would drop a pixel
}

TEST(RasterizeMeshPath, UnusableEnvelopeFails) {
  const DesignRaster d = solid(10, 10, {1, 2, 3, 255});
  PlacementRasterRequest req = full_bleed_request(d, rect_quad(0, 0, 10, 10), 10, 10);
  req.envelope = regular_mesh(4, 4, 10, 10);
  req.envelope->points[0].y = kInf;
  auto r = rasterize_placement(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "custom warp mesh has a point that is not a number");
  req.envelope = regular_mesh(4, 4, 10, 10);
  req.envelope->bounds.left = kNaN;
  r = rasterize_placement(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "custom warp bounds are invalid");
}

TEST(RasterizeMeshPath, NetBoxMeetsTheTransform) {
  // Nets whose nodes were pulled outside their bounds: the net's box, not the bounds record,
  // fills the quad, for one patch and for a split grid alike (a node lies on the surface).
  WarpMesh one = regular_mesh(4, 4, 100, 100);
  one.points[3] = {150, -50};
  WarpMesh quilt = regular_mesh(7, 7, 100, 100);
  quilt.points[6 * 7 + 6] = {160, 140};
  const DesignRaster d = solid(100, 100, {10, 200, 30, 255});
  for (const WarpMesh& mesh : {one, quilt}) {
    PlacementRasterRequest req = full_bleed_request(d, rect_quad(10, 20, 110, 120), 200, 200);
    req.envelope = mesh;
    auto r = rasterize_placement(req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->left, 10);
    EXPECT_EQ(r->top, 20);
    EXPECT_EQ(r->width, 100u);
    EXPECT_EQ(r->height, 100u);
  }
  // One patch: its dragged node is the box's top-right corner, the quad's; its top-left node
  // sits a third of the way down the left side (50 of the box's 150).
  PlacementRasterRequest req = full_bleed_request(d, rect_quad(10, 20, 110, 120), 200, 200);
  req.envelope = one;
  auto r = rasterize_placement(req);
  ASSERT_TRUE(r);
  EXPECT_GT(pixel_at(*r, 109, 20)[3], 0);
  EXPECT_EQ(pixel_at(*r, 10, 53 - 2)[3], 0);
  EXPECT_EQ(pixel_at(*r, 10, 53 + 2)[3], 255);
}

TEST(RasterizeMeshPath, PulledHandlesLeaveTheSurfaceInsideTheQuad) {
  // Both handles of the top edge pulled 40 up: the net's box reaches 40 above the bounds and
  // meets the quad's top; the edge bulges only 30 (three quarters), so the surface starts 10
  // below the quad's top (the editor's placement of such a net).
  WarpMesh arched = regular_mesh(4, 4, 100, 100);
  arched.points[1].y = arched.points[2].y = -40;
  const WarpMeshBounds net = warp_net_bounds(arched);
  EXPECT_EQ((std::array<double, 4>{net.left, net.top, net.width, net.height}),
            (std::array<double, 4>{0, -40, 100, 140}));
  EXPECT_NEAR(warp_surface_bounds(arched).top, -30, 1e-9);
  const DesignRaster d = solid(100, 100, {10, 200, 30, 255});
  PlacementRasterRequest req = full_bleed_request(d, rect_quad(10, 20, 110, 160), 200, 200);
  req.envelope = arched;
  auto r = rasterize_placement(req);
  ASSERT_TRUE(r);
  EXPECT_EQ((std::array<int64_t, 4>{r->left, r->top, r->width, r->height}),
            (std::array<int64_t, 4>{10, 30, 100, 130}));
}

TEST(RasterizeMeshPath, QuiltSlicesPlaceThePatchBoundaries) {
  // Two patches side by side over a regular net; the slice puts the boundary between them at
  // a quarter of the content, so the content's first quarter fills the net's left half.
  const DesignRaster d = [] {
    DesignRaster r = solid(100, 10, {0, 0, 255, 255});
    for (uint32_t y = 0; y < 10; ++y)
      for (uint32_t x = 0; x < 25; ++x) r.row(y)[x * 4] = 255, r.row(y)[x * 4 + 2] = 0;
    return r;
  }();
  WarpMesh mesh = regular_mesh(4, 7, 200, 20);
  PlacementRasterRequest req = full_bleed_request(d, rect_quad(0, 0, 200, 20), 200, 20);
  req.envelope = mesh;
  auto even = rasterize_placement(req);
  mesh.slices_u = {0, 0.25, 1};
  req.envelope = mesh;
  auto sliced = rasterize_placement(req);
  ASSERT_TRUE(even && sliced);
  EXPECT_EQ(pixel_at(*even, 60, 10)[0], 0);  // a quarter: red up to x = 50
  EXPECT_EQ(pixel_at(*even, 45, 10)[0], 255);
  EXPECT_EQ(pixel_at(*sliced, 95, 10)[0], 255);  // with the slice: red up to x = 100
  EXPECT_EQ(pixel_at(*sliced, 105, 10)[0], 0);
}

TEST(RasterizeMeshPath, OutlineCoverageAndNoRowPastTheSurface) {
  const DesignRaster d = solid(100, 50, {200, 100, 50, 255});
  // The net's sums land a hair past the last row: the raster has no extra row.
  WarpMesh mesh = regular_mesh(4, 4, 100, 50);
  PlacementRasterRequest req =
      full_bleed_request(d, rect_quad(0, 0, 100, 50.00000000000001), 300, 300);
  req.envelope = mesh;
  auto r = rasterize_placement(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->height, 50u);
  EXPECT_EQ(pixel_at(*r, 0, 0)[3], 255);
  EXPECT_EQ(pixel_at(*r, 99, 49)[3], 255);
  // A quarter pixel off the grid: the outline is covered as the quad path covers it.
  for (const Quad& q :
       {rect_quad(0.25, 0.5, 100.25, 50.5),
        Quad{Point{3.3, 2.1}, Point{96.2, 8.7}, Point{90.4, 61.9}, Point{6.8, 48.2}}}) {
    PlacementRasterRequest plain = full_bleed_request(d, q, 300, 300);
    auto quad_path = rasterize_placement(plain);
    plain.envelope = mesh;
    auto mesh_path = rasterize_placement(plain);
    ASSERT_TRUE(quad_path && mesh_path);
    int edge_pixels = 0;
    for (uint32_t y = 0; y < quad_path->height; ++y)
      for (uint32_t x = 0; x < quad_path->width; ++x) {
        const int a = quad_path->row(y)[x * 4 + 3];
        const int px = int(x) + quad_path->left, py = int(y) + quad_path->top;
        const bool inside = px >= mesh_path->left && py >= mesh_path->top &&
                            px < mesh_path->left + int(mesh_path->width) &&
                            py < mesh_path->top + int(mesh_path->height);
        const int b = inside ? pixel_at(*mesh_path, px, py)[3] : 0;
        if (a > 0 && a < 255) ++edge_pixels;
        EXPECT_LE(std::abs(a - b), 6) << px << "," << py;
      }
    EXPECT_GT(edge_pixels, 200);
  }
}

TEST(RasterizeMeshPath, StronglyCurvedWarpShowsNoFacets) {
  // A vertical line through the content's middle, drawn through a net whose middle columns
  // swing far to the side: in every row the line's centre lies where the surface puts u = 0.5.
  DesignRaster d = solid(200, 100, {255, 255, 255, 255});
  for (uint32_t y = 0; y < 100; ++y)
    for (uint32_t x = 99; x <= 100; ++x) d.row(y)[x * 4] = d.row(y)[x * 4 + 1] = 0;
  WarpMesh mesh = regular_mesh(4, 4, 200, 100);
  for (int r : {1, 2})
    for (int c = 0; c < 4; ++c) mesh.points[size_t(r) * 4 + c].x += (r == 1 ? 300 : -300);
  const Quad q = rect_quad(0, 0, 400, 200);
  PlacementRasterRequest req = full_bleed_request(d, q, 400, 200);
  req.envelope = mesh;
  auto r = rasterize_placement(req);
  ASSERT_TRUE(r);
  const WarpUnitMapping warp(mesh);
  double worst = 0;
  for (int y = 20; y < 180; y += 7) {
    // y is linear in v here (the net moves only sideways).
    const double v = (y + 0.5) / 200.0;
    const double want = warp(0.5, v).x * 400;
    double sum = 0, weight = 0;
    for (uint32_t x = 0; x < r->width; ++x) {
      const uint8_t* px = r->row(uint32_t(y - r->top)) + x * 4;
      const double dark = px[3] == 255 ? 255 - px[0] : 0;
      sum += dark * (x + r->left + 0.5);
      weight += dark;
    }
    ASSERT_GT(weight, 0);
    worst = std::max(worst, std::fabs(sum / weight - want));
  }
  EXPECT_LT(worst, 0.2);  // 0.48 with cells of about 12 pixels
}

// A draft (the creator's preview during a drag) draws a warp in coarser cells and a shrunk
// design from its shrunk copy alone: the shape stays within about half a pixel and the colours
// close to the exact raster's.
TEST(RasterizeMeshPath, DraftStaysCloseToTheExactRaster) {
  DesignRaster d(800, 400);
  for (uint32_t y = 0; y < d.height; ++y)
    for (uint32_t x = 0; x < d.width; ++x) {
      uint8_t* p = d.row(y) + x * 4;
      p[0] = uint8_t(x * 255 / 799), p[1] = uint8_t(y * 255 / 399), p[2] = 128, p[3] = 255;
    }
  WarpMesh mesh = regular_mesh(4, 4, 200, 100);
  for (int r : {1, 2})
    for (int c = 0; c < 4; ++c) mesh.points[size_t(r) * 4 + c].x += (r == 1 ? 60 : -60);
  PlacementRasterRequest req = full_bleed_request(d, rect_quad(10, 10, 210, 110), 240, 130);
  req.envelope = mesh;
  auto exact = rasterize_placement(req);
  req.draft = true;
  auto draft = rasterize_placement(req);
  ASSERT_TRUE(exact && draft);
  ASSERT_EQ((std::array{draft->left, draft->top, int32_t(draft->width), int32_t(draft->height)}),
            (std::array{exact->left, exact->top, int32_t(exact->width), int32_t(exact->height)}));
  double off = 0;
  for (size_t i = 0; i < exact->pixels.size(); ++i)
    off += std::abs(int(exact->pixels[i]) - int(draft->pixels[i]));
  EXPECT_LT(off / double(exact->pixels.size()), 1.5);
  EXPECT_NE(exact->pixels, draft->pixels);
}

// A drag's drafts read the copy the exact frame shrank, or a level, while the size stays within
// an octave of one, so they shrink the design no further; the exact frame still gives the bytes
// of a raster with its own pyramid.
TEST(RasterizeQuadPath, DraftsAcrossSizesShrinkTheDesignOnlyFarOffItsCopiesAndLevels) {
  const DesignRaster d = gradient(800, 400);
  DesignPyramid pyramid(d);
  const auto request = [&](double width, bool draft) {
    PlacementRasterRequest r =
        full_bleed_request(d, rect_quad(10, 10, 10 + width, 10 + width / 2), 500, 300);
    r.design_pyramid = &pyramid;
    r.draft = draft;
    return r;
  };
  ASSERT_TRUE(rasterize_placement(request(200, false)));
  const size_t one_copy = pyramid.shrunk_bytes();
  ASSERT_EQ(one_copy, size_t(200 * 100 * 4));
  for (double width : {120.0, 160.0, 230.0, 320.0, 390.0}) {
    auto draft = rasterize_placement(request(width, true));
    ASSERT_TRUE(draft);
    EXPECT_EQ(pyramid.shrunk_bytes(), one_copy) << width;
  }
  // 2.25 times the copy: the level of 400 x 200.
  ASSERT_TRUE(rasterize_placement(request(450, true)));
  EXPECT_EQ(pyramid.shrunk_bytes(), one_copy);
  // Far off every copy and level: a copy is made.
  PlacementRasterRequest thin = request(450, true);
  thin.quad = rect_quad(10, 10, 460, 66);
  ASSERT_TRUE(rasterize_placement(thin));
  EXPECT_EQ(pyramid.shrunk_bytes(), one_copy + 450 * 56 * 4);
  PlacementRasterRequest own = request(320, false);
  own.design_pyramid = nullptr;
  auto exact = rasterize_placement(request(320, false));
  auto alone = rasterize_placement(own);
  ASSERT_TRUE(exact && alone);
  EXPECT_EQ(exact->pixels, alone->pixels);
}

TEST(ParallelRows, EveryRowOnceAndTheSameBytesAsOneThread) {
  std::vector<std::atomic<int>> visits(1000);
  std::atomic<bool> slot_ok = true;
  parallel_rows(visits.size(), 7, 4, [&](unsigned slot, size_t begin, size_t end) {
    if (slot >= 4 || end - begin > 7) slot_ok = false;
    for (size_t i = begin; i < end; ++i) ++visits[i];
  });
  EXPECT_TRUE(slot_ok);
  for (size_t i = 0; i < visits.size(); ++i) ASSERT_EQ(visits[i], 1) << i;

  // A shrunk perspective placement (prefiltered taps) and a warped one, drawn with helpers and
  // then with every core taken by requests (the caller alone).
  const DesignRaster d = gradient(900, 700);
  const Quad q{Point{20, 30}, Point{380, 10}, Point{360, 290}, Point{40, 250}};
  PlacementRasterRequest quad = full_bleed_request(d, q, 400, 300);
  PlacementRasterRequest mesh = quad;
  mesh.envelope = regular_mesh(4, 4, 900, 700);
  mesh.envelope->points[5] = {400, 300};
  auto spread_quad = rasterize_placement(quad);
  auto spread_mesh = rasterize_placement(mesh);
  std::vector<std::unique_ptr<EngineWorkScope>> busy;
  for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i)
    busy.push_back(std::make_unique<EngineWorkScope>());
  ASSERT_EQ(parallel_slots(300, 1), 1u);
  auto alone_quad = rasterize_placement(quad);
  auto alone_mesh = rasterize_placement(mesh);
  ASSERT_TRUE(spread_quad && spread_mesh && alone_quad && alone_mesh);
  EXPECT_EQ(spread_quad->pixels, alone_quad->pixels);
  EXPECT_EQ(spread_mesh->pixels, alone_mesh->pixels);
}

}  // namespace
}  // namespace wendelark::engine
