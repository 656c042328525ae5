#include "engine/placement/pasting.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "engine/design/design_pyramid.h"
#include "engine/pixels/resample.h"
#include "engine/placement/rasterize.h"
#include "placement/placement_test_util.h"

namespace wendelark::engine {
namespace {

// Opaque content (red) only in [x0, x1) x [y0, y1); transparent elsewhere.
DesignRaster with_margin(uint32_t w, uint32_t h, uint32_t x0, uint32_t y0, uint32_t x1,
                         uint32_t y1) {
  DesignRaster d(w, h);
  for (uint32_t y = y0; y < y1; ++y)
    for (uint32_t x = x0; x < x1; ++x) {
      uint8_t* p = d.row(y) + x * 4;
      p[0] = 255;
      p[3] = 255;
    }
  return d;
}

TEST(PlacementMode, NormalisesUnknownValues) {
  struct Case {
    PlacementMode in, out;
  };
  const Case cases[] = {
      {{"contentFit", "top"}, {"contentFit", "top"}},
      {{"widthLock", "right"}, {"widthLock", "right"}},
      {{"", ""}, {"fullBleed", "center"}},
      {{"ContentFit", "TOP"}, {"fullBleed", "center"}},
      {{"cover", "middle"}, {"fullBleed", "center"}},
  };
  for (const Case& c : cases) {
    const PlacementMode m = normalize_placement_mode(c.in);
    EXPECT_EQ(m.pasting_mode, c.out.pasting_mode) << c.in.pasting_mode;
    EXPECT_EQ(m.alignment, c.out.alignment) << c.in.alignment;
  }
}

TEST(FitSize, Table) {
  struct Case {
    const char* mode;
    double dw, dh, bw, bh;
    FitSize out;
  };
  const Case cases[] = {
      {"contentFit", 1000, 500, 400, 400, {400, 200}},
      {"preserve", 500, 1000, 400, 400, {200, 400}},
      {"preserve", 3, 1000, 400, 400, {1, 400}},  // max(1, round(1.2))
      {"contentFit", 1001, 2, 400, 400, {400, 1}},
      {"stretch", 1000, 500, 400, 300, {400, 300}},
      {"contentFill", 10, 500, 400, 300, {400, 300}},
      {"fullBleed", 10, 500, 400, 300, {400, 300}},
      {"heightLock", 100, 200, 400, 400, {200, 400}},
      {"heightLock", 10000, 100, 400, 400, {400, 400}},  // width cut to the box: squeezed
      {"widthLock", 200, 100, 400, 400, {400, 200}},
      {"widthLock", 100, 10000, 400, 400, {400, 400}},
      {"contentFit", 0, 500, 400, 300, {400, 300}},  // any input <= 0: the box
      {"contentFit", 100, 100, -1, 300, {-1, 300}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fit_size(c.dw, c.dh, c.bw, c.bh, c.mode), c.out)
        << c.mode << " " << c.dw << "x" << c.dh << " in " << c.bw << "x" << c.bh;
  }
  // r = 0.5 < 3/5: height fills, width = round(5 x 0.5) = round(2.5) = 3 (halves up).
  EXPECT_EQ(fit_size(1, 2, 3, 5, "preserve"), (FitSize{3, 5}));
}

TEST(AlignOffset, Table) {
  struct Case {
    const char* mode;
    const char* align;
    AlignOffset out;
  };
  // Box 400 x 400, fitted 300 x 200: centred (50, 100).
  const Case cases[] = {
      {"contentFit", "center", {50, 100}}, {"contentFit", "top", {50, 0}},
      {"contentFit", "bottom", {50, 200}}, {"contentFit", "left", {0, 100}},
      {"contentFit", "right", {100, 100}}, {"heightLock", "left", {0, 100}},
      {"heightLock", "right", {100, 100}}, {"heightLock", "top", {50, 100}},
      {"heightLock", "bottom", {50, 100}}, {"widthLock", "top", {50, 0}},
      {"widthLock", "bottom", {50, 200}},  {"widthLock", "left", {50, 100}},
      {"widthLock", "right", {50, 100}},   {"stretch", "bogus", {50, 100}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(align_offset(400, 400, 300, 200, c.mode, c.align), c.out) << c.mode << " " << c.align;
  // Centring rounds halves up; non-centred offsets are not rounded.
  EXPECT_EQ(align_offset(5, 5, 2, 2, "contentFit", "center"), (AlignOffset{2, 2}));
  EXPECT_EQ(align_offset(5.5, 5, 2, 2, "contentFit", "right"), (AlignOffset{3.5, 2}));
}

TEST(DesignContentBox, OpaqueContentOrWholeCanvas) {
  EXPECT_EQ(design_content_box(with_margin(100, 80, 25, 40, 75, 60)), (Box{25, 40, 50, 20}));
  EXPECT_EQ(design_content_box(DesignRaster(30, 20)), (Box{0, 0, 30, 20}));
  EXPECT_EQ(design_content_box(solid(7, 3, {0, 0, 0, 1})), (Box{0, 0, 7, 3}));
  DesignRaster specks(9, 6);  // lone pixels with alpha: the box reaches each
  specks.row(2)[5 * 4 + 3] = 1;
  specks.row(4)[1 * 4 + 3] = 200;
  specks.row(4)[3 * 4 + 3] = 9;
  EXPECT_EQ(design_content_box(specks), (Box{1, 2, 5, 3}));
  DesignContentBoxCache cache;
  const DesignRaster d = with_margin(10, 10, 2, 2, 4, 4);
  const Box& a = cache.get(d);
  EXPECT_EQ(&a, &cache.get(d));
  EXPECT_EQ(a, (Box{2, 2, 2, 2}));
}

TEST(DesignSampler, ContentFitIntoPasteBoxAlignments) {
  const DesignRaster d = solid(1000, 500, {10, 20, 30, 255});
  struct Case {
    const char* align;
    double top;
  };
  for (const Case c : {Case{"center", 100}, Case{"top", 0}, Case{"bottom", 200}, Case{"left", 100},
                       Case{"right", 100}}) {
    const DesignSampler s =
        build_design_sampler(d, 400, 400, {"contentFit", c.align}, Box{0, 0, 400, 400});
    EXPECT_EQ(s.box_fit, (FitSize{400, 200})) << c.align;
    EXPECT_EQ(s.box_offset, (AlignOffset{0, c.top})) << c.align;
    // Just inside and just outside the fitted band.
    EXPECT_EQ(sample_design(d, s, 0.5, (c.top + 1) / 400)[3], 255) << c.align;
    EXPECT_EQ(sample_design(d, s, 0.5, (c.top + 199) / 400)[3], 255) << c.align;
    if (c.top > 0) {
      EXPECT_EQ(sample_design(d, s, 0.5, (c.top - 1) / 400)[3], 0) << c.align;
    }
    if (c.top < 200) {
      EXPECT_EQ(sample_design(d, s, 0.5, (c.top + 201) / 400)[3], 0) << c.align;
    }
  }
}

// The batch's taps (vectorised where the processor allows) give sample_design's colours, on
// positions inside, on the edges, past them and not finite, for every pasting mode's mapping.
TEST(DesignSampler, BatchSamplesAreThePerPositionSamples) {
  DesignRaster d(37, 23);
  uint32_t seed = 7;
  for (uint8_t& b : d.pixels) b = uint8_t((seed = seed * 1664525u + 1013904223u) >> 24);
  std::vector<double> u, v;
  for (int i = 0; i < 4000; ++i) {
    seed = seed * 1664525u + 1013904223u;
    u.push_back(double(seed >> 8) / double(1 << 24) * 1.6 - 0.3);
    seed = seed * 1664525u + 1013904223u;
    v.push_back(double(seed >> 8) / double(1 << 24) * 1.6 - 0.3);
  }
  for (double edge : {0.0, 1.0, 0.5 / 37, 1 - 0.5 / 37}) {
    u.push_back(edge), v.push_back(0.5);
    u.push_back(0.5), v.push_back(edge);
  }
  u.push_back(NAN), v.push_back(0.5);
  u.push_back(0.5), v.push_back(INFINITY);
  for (const char* mode : {"fullBleed", "contentFit", "stretch"}) {
    const DesignSampler s = build_design_sampler(d, 300, 200, {mode, "center"});
    std::vector<Rgba8> batch(u.size());
    std::vector<double> scratch(11 * u.size());
    sample_design_batch(d, s, u.data(), v.data(), u.size(), batch.data(), scratch.data());
    for (size_t i = 0; i < u.size(); ++i)
      ASSERT_EQ(batch[i], sample_design(d, s, u[i], v[i]))
          << mode << " at " << u[i] << ", " << v[i];
  }
}

// The vectorised taps blend in single precision and take a value near a half again in
// doubles: over many positions some land within single precision's error of a half, and
// every byte still equals the per-position sample's.
TEST(DesignSampler, BatchSamplesNearAHalfRoundAsThePerPositionSamples) {
  DesignRaster d(64, 64);
  uint32_t seed = 11;
  for (uint8_t& b : d.pixels) b = uint8_t((seed = seed * 1664525u + 1013904223u) >> 24);
  const DesignSampler s = build_design_sampler(d, 64, 64, {"stretch", "center"});
  constexpr size_t kCount = 1 << 18;
  std::vector<double> u(kCount), v(kCount);
  for (size_t i = 0; i < kCount; ++i) {
    seed = seed * 1664525u + 1013904223u;
    u[i] = 0.05 + double(seed >> 8) / double(1 << 24) * 0.9;
    seed = seed * 1664525u + 1013904223u;
    v[i] = 0.05 + double(seed >> 8) / double(1 << 24) * 0.9;
  }
  std::vector<Rgba8> batch(kCount);
  std::vector<double> scratch(11 * kCount);
  sample_design_batch(d, s, u.data(), v.data(), kCount, batch.data(), scratch.data());
  size_t wrong = 0;
  for (size_t i = 0; i < kCount; ++i) wrong += batch[i] != sample_design(d, s, u[i], v[i]);
  EXPECT_EQ(wrong, 0u);
}

TEST(DesignSampler, FitsByContentNotCanvasUnlessFullBleed) {
  const DesignRaster d = with_margin(100, 100, 25, 40, 75, 60);  // 50 x 20 content
  const DesignSampler fit = build_design_sampler(d, 100, 100, {"contentFit", "center"});
  EXPECT_EQ(fit.source_box, (Box{25, 40, 50, 20}));
  EXPECT_EQ(fit.box_fit, (FitSize{100, 40}));
  EXPECT_EQ(sample_design(d, fit, 0.02, 0.5)[3], 255);  // content stretched to the full width
  EXPECT_EQ(sample_design(d, fit, 0.5, 0.25)[3], 0);
  const DesignSampler bleed = build_design_sampler(d, 100, 100, {"fullBleed", "center"});
  EXPECT_EQ(bleed.source_box, (Box{0, 0, 100, 100}));
  EXPECT_EQ(sample_design(d, bleed, 0.02, 0.5)[3], 0);  // the design's own margin
  EXPECT_EQ(sample_design(d, bleed, 0.5, 0.5)[3], 255);
  // An unknown mode is full bleed.
  const DesignSampler unknown = build_design_sampler(d, 100, 100, {"tile", "top"});
  EXPECT_EQ(unknown.pasting_mode, PastingMode::full_bleed);
  EXPECT_EQ(sample_design(d, unknown, 0.02, 0.5)[3], 0);
  // A fully transparent design: whole canvas as source, nothing visible.
  const DesignRaster clear(40, 40);
  const DesignSampler none = build_design_sampler(clear, 100, 100, {"contentFit", "center"});
  EXPECT_EQ(none.source_box, (Box{0, 0, 40, 40}));
  EXPECT_EQ(sample_design(clear, none, 0.5, 0.5), (Rgba8{0, 0, 0, 0}));
}

TEST(DesignSampler, ChosenBoxIsClampedIntoTheContainer) {
  const DesignRaster d = solid(10, 10, {1, 1, 1, 255});
  struct Case {
    const char* what;
    const char* mode;
    std::optional<Box> paste, cover;
    Box out;
  };
  const Case cases[] = {
      {"missing", "stretch", std::nullopt, std::nullopt, {0, 0, 100, 50}},
      {"zero width", "preserve", Box{10, 10, 0, 20}, std::nullopt, {0, 0, 100, 50}},
      {"not finite", "preserve", Box{NAN, 10, 5, 20}, std::nullopt, {0, 0, 100, 50}},
      {"outside", "preserve", Box{500, 500, 10, 10}, std::nullopt, {99, 49, 1, 1}},
      {"partly outside", "preserve", Box{-10, 20, 50, 100}, std::nullopt, {0, 20, 40, 30}},
      {"cover for stretch", "stretch", Box{0, 0, 10, 10}, Box{5, 5, 20, 20}, {5, 5, 20, 20}},
      {"paste for contentFit", "contentFit", Box{0, 0, 10, 10}, Box{5, 5, 20, 20}, {0, 0, 10, 10}},
      {"paste when no cover", "widthLock", Box{1, 2, 3, 4}, std::nullopt, {1, 2, 3, 4}},
      {"full bleed ignores boxes", "fullBleed", Box{1, 2, 3, 4}, Box{1, 2, 3, 4}, {0, 0, 100, 50}},
  };
  for (const Case& c : cases) {
    const DesignSampler s = build_design_sampler(d, 100, 50, {c.mode, "center"}, c.paste, c.cover);
    EXPECT_EQ(s.paste_box, c.out) << c.what;
  }
  // A container that is not a positive finite number falls back to the design's size.
  const DesignSampler fallback = build_design_sampler(d, NAN, -3, {"stretch", "center"});
  EXPECT_EQ(fallback.container_width, 10);
  EXPECT_EQ(fallback.container_height, 10);
}

TEST(DesignSampler, PreviewWithoutBoxesUsesWholeContainer) {
  // A square design into a 400 x 200 container: a 200 x 200 area centred at left 100.
  const DesignRaster d = solid(50, 50, {9, 9, 9, 255});
  const DesignSampler s = build_design_sampler(d, 400, 200, {"contentFit", "center"});
  EXPECT_EQ(s.box_fit, (FitSize{200, 200}));
  EXPECT_EQ(s.box_offset, (AlignOffset{100, 0}));
  EXPECT_EQ(sample_design(d, s, 99.0 / 400, 0.5)[3], 0);
  EXPECT_EQ(sample_design(d, s, 101.0 / 400, 0.5)[3], 255);
  EXPECT_EQ(sample_design(d, s, 301.0 / 400, 0.5)[3], 0);
}

ConformProfile band_profile(double lo, double hi, bool arc_bounded) {
  ConformProfile p;
  p.u_left.assign(p.bins, lo);
  p.u_right.assign(p.bins, hi);
  p.v_top.assign(p.bins, lo);
  p.v_bottom.assign(p.bins, hi);
  p.u_occupied.assign(p.bins, 1);
  p.v_occupied.assign(p.bins, 1);
  p.mean_span_u = p.mean_span_v = hi - lo;
  p.arc_bounded = arc_bounded;
  return p;
}

TEST(DesignSampler, ConformProfileStretchesAndExtendsEdges) {
  const DesignRaster d = ramp(101, 1);
  const ConformProfile open = band_profile(0.25, 0.75, false);
  const ConformProfile bounded = band_profile(0.25, 0.75, true);
  const DesignSampler s =
      build_design_sampler(d, 100, 100, {"stretch", "center"}, std::nullopt, std::nullopt, &open);
  ASSERT_TRUE(s.conform_box);
  EXPECT_TRUE(s.conform_box->clamp_s_low && s.conform_box->clamp_s_high);
  EXPECT_EQ(sample_design(d, s, 0.5, 0.5)[0], 50);
  EXPECT_EQ(sample_design(d, s, 0.25, 0.5)[0], 0);
  EXPECT_EQ(sample_design(d, s, 0.75, 0.5)[0], 100);
  // Beyond the surface: the design's edge pixels extend.
  EXPECT_EQ(sample_design(d, s, 0.1, 0.5), (Rgba8{0, 0, 0, 255}));
  EXPECT_EQ(sample_design(d, s, 0.9, 0.5), (Rgba8{100, 0, 0, 255}));
  const DesignSampler b = build_design_sampler(d, 100, 100, {"stretch", "center"}, std::nullopt,
                                               std::nullopt, &bounded);
  EXPECT_EQ(sample_design(d, b, 0.1, 0.5)[3], 0);
  EXPECT_EQ(sample_design(d, b, 0.5, 0.5)[0], 50);
  // "contentFit" reads the flat profile, not the conform one.
  const DesignSampler f = build_design_sampler(d, 100, 100, {"contentFit", "center"}, std::nullopt,
                                               std::nullopt, &open);
  EXPECT_FALSE(f.conform_profile);
}

TEST(DesignSampler, RegionQuadAndFrameForContentFit) {
  const DesignRaster d = solid(100, 100, {5, 6, 7, 255});
  // A square region in the right half of a 200 x 100 container.
  const Quad region{Point{0.5, 0}, Point{1, 0}, Point{1, 1}, Point{0.5, 1}};
  const DesignSampler s = build_design_sampler(d, 200, 100, {"contentFit", "center"}, std::nullopt,
                                               std::nullopt, nullptr, nullptr, region);
  ASSERT_TRUE(s.flat_quad);
  EXPECT_EQ(sample_design(d, s, 0.75, 0.5)[3], 255);
  EXPECT_EQ(sample_design(d, s, 0.25, 0.5)[3], 0);
  // A degenerate region is dropped silently: box fit over the whole container.
  const Quad line{Point{0, 0.5}, Point{0, 0}, Point{0.5, 0}, Point{1, 0}};
  const DesignSampler dropped = build_design_sampler(
      d, 200, 100, {"contentFit", "center"}, std::nullopt, std::nullopt, nullptr, nullptr, line);
  EXPECT_FALSE(dropped.flat_quad);
  EXPECT_EQ(sample_design(d, dropped, 0.5, 0.5)[3], 255);
  // A frame rotated by 90 degrees around the container centre, spanning it exactly.
  OrientationFrame f{0, 1, 100, 50, -50, -100, 100, 200, 200, 100};
  const DesignSampler framed =
      build_design_sampler(d, 200, 100, {"contentFit", "center"}, std::nullopt, std::nullopt,
                           nullptr, nullptr, std::nullopt, f);
  ASSERT_TRUE(framed.content_fit_frame);
  EXPECT_EQ(framed.content_fit_frame->w, 100);
  EXPECT_EQ(framed.content_fit_frame->h, 100);
  EXPECT_EQ(sample_design(d, framed, 0.5, 0.5)[3], 255);
  EXPECT_EQ(sample_design(d, framed, 0.1, 0.5)[3], 0);
}

void expect_box_near(const std::optional<Box>& got, const std::optional<Box>& want,
                     const char* what = "") {
  ASSERT_EQ(bool(got), bool(want)) << what;
  if (!got) return;
  EXPECT_NEAR(got->left, want->left, 1e-9) << what;
  EXPECT_NEAR(got->top, want->top, 1e-9) << what;
  EXPECT_NEAR(got->width, want->width, 1e-9) << what;
  EXPECT_NEAR(got->height, want->height, 1e-9) << what;
}

Quad rect_quad(double l, double t, double r, double b) {
  return Quad{Point{l, t}, Point{r, t}, Point{r, b}, Point{l, b}};
}

TEST(PlacementBoxes, LargestVisibleRectangleAndVisibleBounds) {
  auto left = [](double x, double) { return x < 50; };
  auto paste = largest_visible_rectangle(rect_quad(0, 0, 96, 96), nullptr, 192, 96, left);
  ASSERT_TRUE(paste && *paste);
  expect_box_near(*paste, Box{0, 0, 98, 96});
  auto cover = visible_bounds_box(rect_quad(0, 0, 96, 96), nullptr, 192, 96, left);
  ASSERT_TRUE(cover && *cover);
  expect_box_near(*cover, Box{0, 0, 100, 96});
  auto nothing = [](double, double) { return false; };
  auto none = largest_visible_rectangle(rect_quad(0, 0, 96, 96), nullptr, 10, 10, nothing);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto none2 = visible_bounds_box(rect_quad(0, 0, 96, 96), nullptr, 10, 10, nothing);
  ASSERT_TRUE(none2);
  EXPECT_FALSE(*none2);
  // Two visible blocks: the larger wins; equal areas keep the first found.
  VisibilityGrid g{};
  auto fill = [&](int r0, int r1, int c0, int c1) {
    for (int i = r0; i <= r1; ++i)
      for (int j = c0; j <= c1; ++j) g[size_t(i) * kVisibilityGridSide + j] = 1;
  };
  fill(0, 10, 0, 10);    // 10 x 10 cells
  fill(50, 60, 50, 60);  // 10 x 10 cells, found later
  auto first = largest_visible_rectangle(g, 96, 96);
  ASSERT_TRUE(first);
  expect_box_near(first, Box{0, 0, 10, 10});
  fill(70, 90, 70, 80);  // 20 x 10 cells
  expect_box_near(largest_visible_rectangle(g, 96, 96), Box{70, 70, 10, 20});
  // A warped placement's grid with a visible sample on the edge: widened and clamped.
  VisibilityGrid e{};
  e[size_t(5) * kVisibilityGridSide + 96] = 1;
  expect_box_near(visible_bounds_box(e, 96, 96), Box{95, 4, 1, 2});
}

TEST(PlacementBoxes, ContainerBoxOfDocumentRect) {
  const Quad q = rect_quad(0, 0, 100, 100);
  struct Case {
    const char* what;
    DocumentRect rect;
    std::optional<Box> out;
  };
  const Case cases[] = {
      {"inside", {10, 20, 50, 70}, Box{20, 40, 80, 100}},
      {"whole document", {0, 0, 400, 400}, Box{0, 0, 200, 200}},
      {"empty", {10, 10, 10, 50}, std::nullopt},
      {"outside", {200, 200, 300, 300}, std::nullopt},
      {"not finite", {0, 0, INFINITY, 10}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto b = container_box_of_document_rect(q, c.rect, 200, 200);
    ASSERT_TRUE(b) << c.what;
    expect_box_near(*b, c.out, c.what);
  }
  auto bad = container_box_of_document_rect(
      Quad{Point{0, 5}, Point{0, 0}, Point{10, 0}, Point{20, 0}}, {0, 0, 1, 1}, 1, 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Degenerate quad: cannot build perspective mapping");
}

}  // namespace
}  // namespace wendelark::engine

namespace wendelark::engine {
namespace {

TEST(DesignPyramid, HalvesStraightColourDownToOnePixel) {
  // 5 x 3: odd sides count their last row and column twice.
  RgbaImage d(5, 3);
  for (uint32_t y = 0; y < 3; ++y)
    for (uint32_t x = 0; x < 5; ++x) {
      uint8_t* p = d.row(y) + x * 4;
      const bool opaque = (x + y) % 2 == 0;
      p[0] = 200, p[1] = 100, p[2] = 0, p[3] = opaque ? 255 : 0;
    }
  const DesignPyramid pyramid(d);
  const auto& levels = pyramid.levels();
  ASSERT_EQ(levels.size(), 3u);  // 3 x 2, 2 x 1, 1 x 1
  EXPECT_EQ(levels[0].width, 3u);
  EXPECT_EQ(levels[0].height, 2u);
  EXPECT_EQ(levels[2].width * levels[2].height, 1u);
  // Two of four taps opaque: half alpha, the colour the plain average of the four.
  const uint8_t* p = levels[0].row(0);
  EXPECT_EQ((Rgba8{p[0], p[1], p[2], p[3]}), (Rgba8{200, 100, 0, 128}));
  // The last column repeats column 4 (opaque in row 0, clear in row 1, opaque in row 2).
  const uint8_t* corner = levels[0].row(1) + 2 * 4;
  EXPECT_EQ(corner[3], 255);
  EXPECT_EQ(&pyramid.levels(), &levels);  // built once
}

// A fine stripe pattern shrunk about four times into a perspective placement: the design
// sampled through its prefiltered levels stays close to the design shrunk first with an area
// filter and then placed; bilinear taps alone give moire.
TEST(ShrinkDesign, KeepsFlatColourEdgesAndSizes) {
  RgbaImage flat(37, 23);
  for (size_t i = 0; i < flat.pixels.size(); i += 4)
    flat.pixels[i] = 200, flat.pixels[i + 1] = 40, flat.pixels[i + 2] = 90,
    flat.pixels[i + 3] = 255;
  // Shrunk, shrunk to one pixel, and one side grown: the weights sum to one up to the edges.
  for (auto [w, h] : {std::pair{5u, 4u}, std::pair{1u, 1u}, std::pair{80u, 3u}}) {
    const RgbaImage out = shrink_design(flat, w, h);
    ASSERT_EQ(out.width, w);
    ASSERT_EQ(out.height, h);
    for (size_t i = 0; i < out.pixels.size(); i += 4)
      ASSERT_EQ((std::array<int, 4>{out.pixels[i], out.pixels[i + 1], out.pixels[i + 2],
                                    out.pixels[i + 3]}),
                (std::array<int, 4>{200, 40, 90, 255}))
          << w << "x" << h << " at " << i / 4;
  }
  EXPECT_TRUE(shrink_design(RgbaImage{}, 4, 4).empty());
  // A sharp step stays a step: the cubic's lobes overshoot, and the bytes clamp.
  RgbaImage step(40, 1);
  for (uint32_t x = 0; x < 40; ++x) {
    uint8_t* p = step.row(0) + x * 4;
    p[0] = p[1] = p[2] = x < 20 ? 0 : 255;
    p[3] = 255;
  }
  const RgbaImage halved = shrink_design(step, 10, 1);
  EXPECT_EQ(halved.row(0)[0], 0);
  EXPECT_EQ(halved.row(0)[9 * 4], 255);
  EXPECT_GT(halved.row(0)[4 * 4], 0);  // the pixel before the step carries a little of it
  EXPECT_LT(halved.row(0)[4 * 4], 128);
}

TEST(DesignPyramid, TrimKeepsTheMostRecentlyUsedShrunkCopies) {
  RgbaImage d(32, 32);
  for (size_t i = 0; i < d.pixels.size(); ++i) d.pixels[i] = uint8_t(i * 7);
  DesignPyramid pyramid(d);
  const RgbaImage* eight = &pyramid.shrunk(8, 8);
  pyramid.shrunk(6, 6);
  EXPECT_EQ(&pyramid.shrunk(8, 8), eight);  // used again: now the most recent
  pyramid.trim_shrunk(1);
  EXPECT_EQ(&pyramid.shrunk(8, 8), eight);
  const RgbaImage& six = pyramid.shrunk(6, 6);  // made again
  EXPECT_EQ((std::array{six.width, six.height}), (std::array{6u, 6u}));
}

// A drag's draft reads the copy nearest its size by the side furthest off, up to the reach, and
// never makes one.
TEST(DesignPyramid, NearestShrunkTakesTheNearestCopyWithinTheReachAndMakesNone) {
  RgbaImage d(64, 64);
  for (size_t i = 0; i < d.pixels.size(); ++i) d.pixels[i] = uint8_t(i * 3);
  DesignPyramid pyramid(d);
  const RgbaImage* twenty = &pyramid.shrunk(20, 20);
  const RgbaImage* forty = &pyramid.shrunk(40, 30);
  const size_t bytes = pyramid.shrunk_bytes();
  struct Case {
    uint32_t width, height;
    double reach;
    const RgbaImage* want;
  };
  for (const Case& c : std::vector<Case>{{22, 19, 2, twenty},
                                         {36, 28, 2, forty},
                                         {29, 25, 2, forty},   // 29 / 40 is nearer than 20 / 29
                                         {10, 10, 2, twenty},  // an octave off, the limit
                                         {9, 9, 2, nullptr},
                                         {60, 64, 2, nullptr},
                                         {30, 22, 1.19, nullptr},
                                         {60, 40, 2, forty}})
    EXPECT_EQ(pyramid.nearest_shrunk(c.width, c.height, c.reach), c.want)
        << c.width << "x" << c.height << " within " << c.reach;
  EXPECT_EQ(pyramid.shrunk_bytes(), bytes);
  // The copy taken is the most recently used: a trim keeps it.
  pyramid.nearest_shrunk(21, 21, 2);
  pyramid.trim_shrunk(1);
  EXPECT_EQ(pyramid.nearest_shrunk(21, 21, 2), twenty);
  // The levels, 32, 16, ... a side.
  EXPECT_EQ(pyramid.nearest_level(20, 14, 2), &pyramid.levels()[1]);
  EXPECT_EQ(pyramid.nearest_level(64, 4, 2), nullptr);
  EXPECT_EQ(pyramid.shrunk_bytes(), size_t(20 * 20 * 4));
}

TEST(DesignPyramid, ShrunkStripesShowNoMoire) {
  RgbaImage stripes(1200, 800);
  for (uint32_t y = 0; y < stripes.height; ++y)
    for (uint32_t x = 0; x < stripes.width; ++x) {
      uint8_t* p = stripes.row(y) + x * 4;
      const uint8_t c = (x + y / 3) % 5 < 2 ? 20 : 235;
      p[0] = p[1] = p[2] = c;
      p[3] = 255;
    }
  const RgbaImage reference = resize_rgba(stripes, 300, 200);
  const Quad quad{Point{40, 30}, Point{330, 52}, Point{318, 232}, Point{52, 214}};
  auto placed = [&](const RgbaImage& design) {
    PlacementRasterRequest r;
    r.design = &design;
    r.quad = quad;
    r.doc_width = 400;
    r.doc_height = 260;
    r.placement_mode = {"fullBleed", "center"};
    auto out = rasterize_placement(r);
    EXPECT_TRUE(out);
    return std::move(*out);
  };
  const PlacementLayerRaster ours = placed(stripes), theirs = placed(reference);
  ASSERT_EQ(ours.width, theirs.width);
  ASSERT_EQ(ours.height, theirs.height);
  double total = 0, sum[2] = {0, 0}, squares[2] = {0, 0};
  size_t n = 0;
  for (size_t i = 0; i < ours.pixels.size(); i += 4) {
    if (ours.pixels[i + 3] != 255 || theirs.pixels[i + 3] != 255) continue;
    total += std::abs(int(ours.pixels[i]) - int(theirs.pixels[i]));
    for (int k = 0; k < 2; ++k) {
      const double g = (k ? theirs : ours).pixels[i];
      sum[k] += g;
      squares[k] += g * g;
    }
    ++n;
  }
  ASSERT_GT(n, 40000u);
  // Measured 14.4 (bilinear taps alone: 78): what is left of the stripes sits at another phase
  // than in the reference, but no more of it: the grey's spread stays at or below the
  // reference's (measured 9.9 against 14.4); moire would raise it.
  EXPECT_LT(total / n, 15.5);
  const auto spread = [&](int k) {
    const double mean = sum[k] / n;
    return std::sqrt(squares[k] / n - mean * mean);
  };
  EXPECT_LT(spread(0), spread(1));
}

}  // namespace
}  // namespace wendelark::engine
