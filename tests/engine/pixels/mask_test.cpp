// Feathered masks: the box widths, the running-sum blur with replicated edges and truncation,
// the feathered rectangle around a vector mask or the mask's own rectangle.
#include "engine/pixels/mask.h"

#include <gtest/gtest.h>

#include <numeric>

#include "engine/psd/writer.h"

namespace wendelark::engine {
namespace {

TEST(FeatherMask, BoxWidths) {
  EXPECT_EQ(feather_box_widths(1), (std::array<int, 3>{1, 1, 3}));
  EXPECT_EQ(feather_box_widths(4), (std::array<int, 3>{7, 7, 9}));
  EXPECT_EQ(feather_box_widths(0.5), (std::array<int, 3>{1, 1, 1}));
  EXPECT_EQ(feather_box_widths(250), (std::array<int, 3>{499, 499, 501}));
}

TEST(FeatherMask, RunningSumsTruncateAndReplicateEdges) {
  // sigma 1: one effective pass of radius 1. 254 / 3 = 84.67 -> 84; 84 / 3 = 28.
  std::vector<uint8_t> v(25, 0);
  v[12] = 254;
  feather_mask(v, 5, 5, 1);
  std::vector<uint8_t> want(25, 0);
  for (int y = 1; y <= 3; ++y)
    for (int x = 1; x <= 3; ++x) want[y * 5 + x] = 28;
  EXPECT_EQ(v, want);
  // At the edge the first value stands for the samples beyond it: (3 x 90 + 0) / 3 ... per row.
  std::vector<uint8_t> edge = {90, 0, 0, 90, 0, 0, 90, 0, 0};
  feather_mask(edge, 3, 3, 1);
  EXPECT_EQ(edge, (std::vector<uint8_t>{60, 30, 0, 60, 30, 0, 60, 30, 0}));
  // A constant mask stays constant at any radius; the radius is capped by the smaller side.
  for (double sigma : {2.0, 40.0}) {
    std::vector<uint8_t> flat(64 * 8, 173);
    feather_mask(flat, 64, 8, sigma);
    EXPECT_EQ(flat, std::vector<uint8_t>(64 * 8, 173)) << sigma;
  }
  // One row: nothing to blur (radius 0).
  std::vector<uint8_t> row = {0, 255, 0};
  feather_mask(row, 3, 1, 3);
  EXPECT_EQ(row, (std::vector<uint8_t>{0, 255, 0}));
}

TEST(FeatherMask, LargeRadiusSpreadsSymmetrically) {
  const uint32_t n = 301;
  std::vector<uint8_t> v(size_t(n) * n, 0);
  for (uint32_t y = 100; y < 201; ++y)
    for (uint32_t x = 100; x < 201; ++x) v[y * n + x] = 255;
  feather_mask(v, n, n, 30);
  EXPECT_EQ(v[150 * n + 150 - 40], v[150 * n + 150 + 40]);
  EXPECT_EQ(v[(150 - 40) * n + 150], v[150 * n + 150 - 40]);
  EXPECT_GT(v[150 * n + 150], v[150 * n + 60]);
  EXPECT_GT(v[150 * n + 60], v[150 * n + 5]);
}

struct Parsed {
  std::vector<uint8_t> bytes;
  psd::Document doc;
};

Parsed masked_doc(psd::Rect rect, std::optional<double> user, std::optional<double> vector,
                  std::vector<std::vector<std::array<double, 2>>> paths = {}) {
  psd::WriterDocument d;
  d.width = d.height = 64;
  psd::WriterLayer l;
  l.name = "masked";
  l.pixels = RgbaImage(64, 64);
  psd::WriterMask m;
  m.rect = rect;
  m.pixels.assign(size_t(rect.width() * rect.height()), 255);
  m.user_feather = user;
  m.vector_feather = vector;
  l.mask = m;
  if (!paths.empty()) l.blocks.push_back(psd::vector_mask_block(paths, 64, 64));
  d.children = {l};
  Parsed p;
  p.bytes = psd::write_psd(d);
  p.doc = std::move(*psd::parse_psd(p.bytes, psd::ParseOptions::structure()));
  return p;
}

TEST(LayerMaskRaster, FeatheredRectangleAroundTheRegion) {
  struct Case {
    const char* what;
    psd::Rect rect;  // top, left, bottom, right
    std::optional<double> user, vector;
    std::vector<std::vector<std::array<double, 2>>> paths;
    int32_t left, top;
    uint32_t width, height;
  } cases[] = {
      {"no feather: the mask rectangle",
       {8, 4, 40, 30},
       std::nullopt,
       std::nullopt,
       {},
       4,
       8,
       26,
       32},
      {"user feather 4 over the mask rectangle",
       {8, 4, 40, 30},
       4.0,
       std::nullopt,
       {},
       -7,
       -3,
       48,
       54},
      {"vector feather 4 over the vector bounds",
       {0, 0, 64, 64},
       std::nullopt,
       4.0,
       {{{20, 20}, {30, 20}, {30, 30}, {20, 30}}},
       9,
       9,
       33,
       33},
      {"bounds at (0, 0) grow only right and down",
       {0, 0, 64, 64},
       1.0,
       4.0,
       {{{0, 0}, {10, 0}, {10, 10}, {0, 10}}},
       0,
       0,
       22,
       22},
  };
  for (const auto& c : cases) {
    Parsed p = masked_doc(c.rect, c.user, c.vector, c.paths);
    auto m = layer_mask_raster(p.doc, p.doc.children[0]);
    ASSERT_TRUE(m && *m) << c.what;
    EXPECT_EQ((*m)->left, c.left) << c.what;
    EXPECT_EQ((*m)->top, c.top) << c.what;
    EXPECT_EQ((*m)->width, c.width) << c.what;
    EXPECT_EQ((*m)->height, c.height) << c.what;
  }
  // The vector-bounds case blurs the 255s of the region into the default 0 around it.
  Parsed p = masked_doc({0, 0, 64, 64}, std::nullopt, 4.0, {{{8, 8}, {56, 8}, {56, 56}, {8, 56}}});
  auto m = layer_mask_raster(p.doc, p.doc.children[0]);
  ASSERT_TRUE(m && *m);
  const MaskRaster& r = **m;
  EXPECT_EQ(r.at(32, 32), 255);
  EXPECT_EQ(r.at(-3, 32), 0);
  EXPECT_GT(r.at(8, 32), 80);
  EXPECT_LT(r.at(8, 32), 180);
  EXPECT_EQ(r.at(8, 32), r.at(56, 32));
  EXPECT_EQ(r.at(100, 100), 0);  // outside: the default
}

TEST(LayerMaskRaster, VectorMaskBounds) {
  psd::Layer l;
  EXPECT_FALSE(vector_mask_bounds(l));
  l.vector_mask = psd::VectorMask{};
  EXPECT_FALSE(vector_mask_bounds(l));
  psd::PathKnot k1, k2;
  k1.points = {1.5, 2.2, 1.5, 2.2, 1.5, 2.2};
  k2.points = {9.9, 7.0, 10.0, 7.0, NAN, 3.0};
  l.vector_mask->paths.push_back({true, {k1, k2}});
  auto b = vector_mask_bounds(l);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->left, 1);
  EXPECT_EQ(b->top, 2);
  EXPECT_EQ(b->right, 11);
  EXPECT_EQ(b->bottom, 8);
}

}  // namespace
}  // namespace wendelark::engine

namespace wendelark::engine {
namespace {

// A vector point far outside the document (the format allows up to 128 document sizes) must
// not make the feathered mask that large; what the document sees is unchanged.
TEST(LayerMaskRaster, StrayVectorPointsAreCutBackToWhatTheBlurCanReach) {
  Parsed near =
      masked_doc({0, 0, 64, 64}, 2.0, std::nullopt, {{{8, 8}, {56, 8}, {56, 56}, {8, 56}}});
  Parsed far = masked_doc(
      {0, 0, 64, 64}, 2.0, std::nullopt,
      {{{8, 8}, {56, 8}, {56, 56}, {8, 56}}, {{6000, 6000}, {6001, 6000}, {6001, 6001}}});
  auto a = layer_mask_raster(near.doc, near.doc.children[0]);
  auto b = layer_mask_raster(far.doc, far.doc.children[0]);
  ASSERT_TRUE(a && *a && b && *b);
  const int64_t reach = 6 + 6 + 8;  // margin ceil(2.6 f) + ceil(3 f) + 8 beyond the document
  EXPECT_LE(int64_t((*b)->width), 64 + 2 * reach);
  EXPECT_LE(int64_t((*b)->height), 64 + 2 * reach);
  // Inside the document it equals a region that ends just where the cut is (not cut itself).
  Parsed edge = masked_doc({0, 0, 64, 64}, 2.0, std::nullopt,
                           {{{8, 8}, {56, 8}, {56, 56}, {8, 56}}, {{63.5, 63.5}, {77, 77}}});
  auto c = layer_mask_raster(edge.doc, edge.doc.children[0]);
  ASSERT_TRUE(c && *c);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) ASSERT_EQ((*b)->at(x, y), (*c)->at(x, y)) << x << "," << y;
}

}  // namespace
}  // namespace wendelark::engine
