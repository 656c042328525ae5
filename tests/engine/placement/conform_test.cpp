#include "engine/placement/conform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>

#include "engine/placement/pasting.h"
#include "engine/placement/rasterize.h"
#include "placement/placement_test_util.h"

namespace wendelark::engine {
namespace {

// A document-sized mask (default 0) painted 255 where `inside` holds at the pixel centre.
MaskRaster paint(uint32_t size, const std::function<bool(double, double)>& inside) {
  MaskRaster m;
  m.width = m.height = size;
  m.values.assign(size_t(size) * size, 0);
  for (uint32_t y = 0; y < size; ++y)
    for (uint32_t x = 0; x < size; ++x)
      if (inside(x + 0.5, y + 0.5)) m.values[size_t(y) * size + x] = 255;
  return m;
}

// A request over the whole 400 x 400 test document.
PlacementRasterRequest whole_document_request(const DesignRaster& design,
                                              const PlacementMode& mode) {
  PlacementRasterRequest req;
  req.design = &design;
  req.quad = rect_quad(0, 0, 400, 400);
  req.doc_width = req.doc_height = 400;
  req.container_width = req.container_height = 400;
  req.placement_mode = mode;
  return req;
}

ConformInput input_for(const MaskRaster& m, uint32_t size) {
  return ConformInput{rect_quad(0, 0, size, size), &m, size, size, double(size), double(size)};
}

auto rotated_rect(double cx, double cy, double w, double h, double degrees) {
  const double a = degrees * std::numbers::pi / 180, c = std::cos(a), s = std::sin(a);
  return [=](double x, double y) {
    const double dx = x - cx, dy = y - cy;
    return std::fabs(dx * c + dy * s) <= w / 2 && std::fabs(-dx * s + dy * c) <= h / 2;
  };
}

TEST(MaskAtUnit, BilinearThroughThePlacement) {
  const MaskRaster m = paint(4, [](double x, double) { return x > 2; });
  const ConformInput in = input_for(m, 4);
  auto h = homography_from_quad(in.quad);
  ASSERT_TRUE(h);
  EXPECT_EQ(mask_at_unit(in, *h, 0.125, 0.5), 0);    // centre of pixel 0
  EXPECT_EQ(mask_at_unit(in, *h, 0.875, 0.5), 255);  // centre of pixel 3
  EXPECT_EQ(mask_at_unit(in, *h, 0.5, 0.5), 127.5);  // between pixels 1 and 2
  EXPECT_EQ(mask_at_unit(in, *h, 1.5, 0.5), 0);      // outside the document
}

TEST(OrientationFrame, AxisAlignedGivesNoneRotatedGivesItsAngle) {
  const MaskRaster straight = paint(400, rotated_rect(200, 200, 240, 120, 0));
  auto none = detect_orientation_frame(input_for(straight, 400));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  for (double degrees : {10.0, -25.0}) {
    const MaskRaster tilted = paint(400, rotated_rect(200, 200, 240, 120, degrees));
    auto frame = detect_orientation_frame(input_for(tilted, 400));
    ASSERT_TRUE(frame && *frame) << degrees;
    const OrientationFrame& f = **frame;
    EXPECT_NEAR(std::atan2(f.sin, f.cos) * 180 / std::numbers::pi, degrees, 1.0);
    EXPECT_NEAR(f.center_x, 200, 1.5);
    EXPECT_NEAR(f.center_y, 200, 1.5);
    // The long side lies along the frame's first axis, with the default margin on each side.
    const double margin = 2 * 400.0 / 256 + 2;
    EXPECT_NEAR(f.u_span, 240 + 2 * margin, 4);
    EXPECT_NEAR(f.v_span, 120 + 2 * margin, 4);
    // With no margin and a lower fill the replacement's call sees the bare rectangle.
    auto bare = detect_orientation_frame(input_for(tilted, 400), 128, 0.6, 0.0);
    ASSERT_TRUE(bare && *bare);
    EXPECT_NEAR((*bare)->u_span, 240, 4);
  }
  // Too few surface points (fewer than 16 grid cells).
  const MaskRaster tiny = paint(400, rotated_rect(200, 200, 5, 5, 30));
  auto few = detect_orientation_frame(input_for(tiny, 400));
  ASSERT_TRUE(few);
  EXPECT_FALSE(*few);
}

TEST(ConformProfile, RectangleBandsAndStretchFillsIt) {
  const MaskRaster m =
      paint(400, [](double x, double y) { return x >= 100 && x < 300 && y >= 150 && y < 250; });
  auto profile = detect_conform_profile(input_for(m, 400));
  ASSERT_TRUE(profile && *profile);
  const ConformProfile& p = **profile;
  EXPECT_FALSE(p.frame);
  // Row bands through the rectangle: the threshold crossing at x = 100, half a pixel inward.
  EXPECT_NEAR(p.u_left[1024], 100.5 / 400, 1e-3);
  EXPECT_NEAR(p.u_right[1024], 299.5 / 400, 1e-3);
  EXPECT_TRUE(p.u_occupied[1024]);
  EXPECT_FALSE(p.u_occupied[100]);  // above the rectangle: filled in from the first row found
  EXPECT_EQ(p.u_left[100], p.u_left[p.bins / 2 - 300]);
  EXPECT_NEAR(p.v_top[1024], 150.5 / 400, 1e-3);
  EXPECT_NEAR(p.mean_span_u, 199.0 / 400, 2e-3);
  EXPECT_NEAR(p.mean_span_v, 99.0 / 400, 2e-3);

  // "stretch": design column 0 at the surface's left end, column 255 at its right end.
  const DesignRaster columns = ramp(256, 1);
  PlacementRasterRequest req = whole_document_request(columns, {"stretch", "center"});
  req.conform_profile = p;
  auto r = rasterize_placement(req);
  ASSERT_TRUE(r);
  auto red = [&](int x, int y) { return int(r->row(uint32_t(y))[x * 4]); };
  EXPECT_LE(red(101, 200), 2);
  EXPECT_NEAR(red(200, 200), 128, 2);
  EXPECT_GE(red(298, 200), 253);
  EXPECT_EQ(red(50, 200), 0);  // beyond the surface: the edge pixel extends
  EXPECT_EQ(red(350, 200), 255);
}

TEST(ConformProfile, RotatedRectangleRunsAlongItsSides) {
  const MaskRaster m = paint(400, rotated_rect(200, 200, 240, 120, 10));
  auto profile = detect_conform_profile(input_for(m, 400));
  ASSERT_TRUE(profile && *profile);
  ASSERT_TRUE((*profile)->frame);
  // Along the frame the surface is a plain rectangle: every occupied row spans the same share.
  const ConformProfile& p = **profile;
  const double span = p.u_right[1024] - p.u_left[1024];
  EXPECT_NEAR(p.u_right[700] - p.u_left[700], span, 0.01);
  EXPECT_NEAR(p.u_right[1400] - p.u_left[1400], span, 0.01);
  EXPECT_NEAR(span * p.frame->u_span, 239, 3);
}

TEST(ConformProfile, SmoothingFitsParabolasAndBoundsTheArc) {
  ConformProfile p;
  p.u_left.assign(p.bins, 0.2);
  p.u_right.assign(p.bins, 0.8);
  p.v_top.assign(p.bins, 0);
  p.v_bottom.assign(p.bins, 1);
  p.u_occupied.assign(p.bins, 0);
  p.v_occupied.assign(p.bins, 0);
  // Occupied rows 100..1100 on a parabola, with one outlier the median ignores; columns too few.
  auto curve = [](int k) {
    const double t = (k - 100) / 1000.0;
    return 0.1 + 0.2 * t * t;
  };
  for (int k = 100; k <= 1100; ++k) {
    p.u_occupied[k] = 1;
    p.u_left[k] = curve(k);
  }
  p.u_left[600] = 0.9;
  for (int k = 10; k < 20; ++k) p.v_occupied[k] = 1;
  const ConformProfile s = smooth_conform_profile(p);
  EXPECT_TRUE(s.arc_bounded);
  for (int k : {100, 350, 600, 850, 1100}) EXPECT_NEAR(s.u_left[k], curve(k), 1e-3) << k;
  EXPECT_EQ(s.u_left[0], s.u_left[100]);
  EXPECT_EQ(s.u_left[2047], s.u_left[1100]);
  EXPECT_EQ(s.v_top, p.v_top);  // last - first < 16: unchanged
  double sum = 0;
  for (int k = 100; k <= 1100; ++k) sum += std::max(0.0, s.u_right[k] - s.u_left[k]);
  EXPECT_NEAR(s.mean_span_u, sum / 1001, 1e-12);
  // A gap of the surface right at an anchor still yields numbers.
  ConformProfile gap = p;
  for (int k = 330; k <= 370; ++k) gap.u_occupied[k] = 0;
  const ConformProfile g = smooth_conform_profile(gap);
  for (double v : g.u_left) ASSERT_TRUE(std::isfinite(v));
}

TEST(PlacementRegion, TrapezoidGivesItsQuad) {
  // Top edge (120,100)-(280,100), bottom edge (60,300)-(340,300).
  auto trapezoid = [](double x, double y) {
    if (y < 100 || y > 300) return false;
    const double t = (y - 100) / 200;
    return x >= 120 - 60 * t && x <= 280 + 60 * t;
  };
  const MaskRaster m = paint(400, trapezoid);
  auto region = detect_placement_region(input_for(m, 400));
  ASSERT_TRUE(region && *region);
  ASSERT_EQ((*region)->kind, PlacementRegion::Kind::quad);
  const Quad& q = (*region)->quad;
  const Point want[4] = {{120, 100}, {280, 100}, {340, 300}, {60, 300}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(q[i].x * 400, want[i].x, 3) << i;
    EXPECT_NEAR(q[i].y * 400, want[i].y, 3) << i;
  }
  // "contentFit" into that region draws with perspective inside it.
  const DesignRaster d = solid(100, 50, {0, 0, 0, 255});
  PlacementRasterRequest req = whole_document_request(d, {"contentFit", "center"});
  req.region_quad = q;
  auto r = rasterize_placement(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->row(200)[200 * 4 + 3], 255);
  EXPECT_EQ(r->row(50)[200 * 4 + 3], 0);
  EXPECT_EQ(r->row(200)[20 * 4 + 3], 0);
}

TEST(PlacementRegion, ArchedBandIsCurvedAndOtherShapesNone) {
  // A thick band whose long edges both bow upwards by more than the probes' reach.
  auto arch = [](double x, double y) {
    if (x < 100 || x > 900) return false;
    const double t = (x - 500) / 400, lift = 40 * (1 - t * t);
    return y >= 150 - lift && y <= 850 - lift;
  };
  const MaskRaster band = paint(1000, arch);
  auto curved = detect_placement_region(input_for(band, 1000));
  ASSERT_TRUE(curved && *curved);
  EXPECT_EQ((*curved)->kind, PlacementRegion::Kind::curved);

  struct Case {
    const char* what;
    std::function<bool(double, double)> inside;
  };
  const Case cases[] = {
      {"fewer than 64 cells",
       [](double x, double y) { return x >= 200 && x < 210 && y >= 200 && y < 210; }},
      {"L shape: too little coverage",
       [](double x, double y) {
         return (x >= 50 && x < 350 && y >= 50 && y < 120) ||
                (x >= 50 && x < 120 && y >= 50 && y < 350);
       }},
      {"nothing painted", [](double, double) { return false; }},
  };
  for (const Case& c : cases) {
    const MaskRaster m = paint(400, c.inside);
    auto r = detect_placement_region(input_for(m, 400));
    ASSERT_TRUE(r) << c.what;
    EXPECT_FALSE(*r) << c.what;
  }
  const MaskRaster empty = paint(400, [](double, double) { return false; });
  auto no_profile = detect_conform_profile(input_for(empty, 400));
  ASSERT_TRUE(no_profile);
  EXPECT_FALSE(*no_profile);
}

TEST(SurfaceConform, DegeneratePlacementFails) {
  const MaskRaster m = paint(10, [](double, double) { return true; });
  ConformInput in = input_for(m, 10);
  in.quad = Quad{Point{0, 5}, Point{0, 0}, Point{10, 0}, Point{20, 0}};
  for (bool ok : {bool(detect_conform_profile(in)), bool(detect_placement_region(in)),
                  bool(detect_orientation_frame(in))})
    EXPECT_FALSE(ok);
  EXPECT_EQ(detect_placement_region(in).error(),
            "Degenerate quad: cannot build perspective mapping");
}

}  // namespace
}  // namespace wendelark::engine
