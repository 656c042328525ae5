// The creator's displacement natively (the page module's Vitest runs the same code as wasm).
#include "engine/creator/creator_displacement.h"

#include <gtest/gtest.h>

#include <cmath>

namespace wendelark::engine::creator {
namespace {

TEST(CreatorDisplacement, BoxBlurRepeatsEdgesAndKeepsTheMean) {
  // One bright sample in a row of five, radius 1, three passes: a spread that sums to 9.
  std::vector<float> row{0, 0, 9, 0, 0};
  const auto blurred = box_blur(row, 5, 1, 1);
  float sum = 0;
  for (float v : blurred) sum += v;
  EXPECT_NEAR(sum, 9, 1e-5);
  EXPECT_NEAR(blurred[2], 7.0f / 3, 1e-5);  // (1 + 2 + 3 + 2 + 1) / 27 * 9 ... after 3 passes
  EXPECT_FLOAT_EQ(blurred[0], blurred[4]);
  const auto flat = box_blur(std::vector<float>(12, 5), 4, 3, 7);
  for (float v : flat) EXPECT_FLOAT_EQ(v, 5);
}

TEST(CreatorDisplacement, SetupScalesTheMapAndItsRadii) {
  const auto big = displacement_setup(4000, 3000);
  EXPECT_EQ(big.width, 1200u);
  EXPECT_EQ(big.height, 900u);
  EXPECT_EQ(big.fine_radius, 6);
  EXPECT_EQ(big.coarse_radius, 36);
  const auto small = displacement_setup(600, 400);
  EXPECT_EQ(small.fine_radius, 3);
  EXPECT_EQ(small.coarse_radius, 16);
}

TEST(CreatorDisplacement, BendsAlongTheDiagonalByThePhotoAndRefusesACollapsedQuad) {
  // Left half dark, right half bright: positive just right of the edge.
  std::vector<uint8_t> photo(size_t(100) * 100 * 4);
  for (size_t y = 0; y < 100; ++y)
    for (size_t x = 0; x < 100; ++x) {
      uint8_t v = x < 50 ? 40 : 220;
      uint8_t* p = photo.data() + (y * 100 + x) * 4;
      p[0] = p[1] = p[2] = v;
      p[3] = 255;
    }
  const auto map = build_displacement_map(photo.data(), 100, 100, 100, 100);
  EXPECT_GT(sample_displacement(map, 52, 50), 0);
  EXPECT_LT(sample_displacement(map, 47, 50), 0);

  CreatorPlacement p;
  p.target_quad = {Point{40, 40}, Point{60, 40}, Point{60, 60}, Point{40, 60}};
  p.displacement = true;
  auto bent = apply_displacement(p, map);
  ASSERT_TRUE(bent && bent->displaced && bent->warp);
  EXPECT_EQ(bent->warp->rows, 73);
  // The middle column sits on the edge: it moves by the same document amount on both axes.
  const Point mid = bent->warp->points[size_t(36) * 73 + 36];
  EXPECT_NE(mid.x, 0.5);
  EXPECT_NEAR(mid.x - 0.5, mid.y - 0.5, 1e-12);

  p.displacement = false;
  EXPECT_FALSE(apply_displacement(p, map)->displaced);
  p.displacement = true;
  p.target_quad = {Point{0, 0}, Point{10, 0}, Point{10, 0}, Point{0, 5}};
  auto collapsed = apply_displacement(p, map);
  ASSERT_FALSE(collapsed);
  EXPECT_EQ(collapsed.error(), kCollapsedPlacementMessage);
}

}  // namespace
}  // namespace wendelark::engine::creator
