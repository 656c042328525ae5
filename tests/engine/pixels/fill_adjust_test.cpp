// Fill rasters, the radial fade table and the adjustment tables, checked against the values
// the rules give by hand.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/pixels/adjust.h"
#include "engine/pixels/fill.h"

namespace wendelark::engine {
namespace {

using psd::ColorStop;
using psd::LevelsRecord;
using psd::OpacityStop;
using psd::VectorFill;

TEST(RadialFade, TableRunsThroughTheGivenRowsAndDecreases) {
  const std::pair<int, double> rows[] = {
      {0, 0.99364708},   {1, 0.98582694},   {2, 0.97898435},   {25, 0.85092949},  {50, 0.74926799},
      {75, 0.6622688},   {100, 0.58211253}, {126, 0.50195597}, {127, 0.49902413}, {150, 0.42864228},
      {175, 0.34848581}, {200, 0.26344191}, {225, 0.16373479}, {250, 0.02884372}, {252, 0.01515124},
      {253, 0.00732939}, {254, 0.00052361}};
  for (auto [i, v] : rows) EXPECT_EQ(RADIAL_FADE_TABLE[i], v) << i;
  for (size_t i = 0; i + 1 < RADIAL_FADE_TABLE.size(); ++i) {
    const double step = RADIAL_FADE_TABLE[i] - RADIAL_FADE_TABLE[i + 1];
    EXPECT_GT(step, 0.002) << i;  // strictly decreasing, evenly spaced between the rows
    EXPECT_LT(step, 0.009) << i;
  }
  const std::pair<double, int> alphas[] = {{0, 255},        {0.25, 204}, {0.5, 127}, {0.75, 50},
                                           {0.99364708, 1}, {0.994, 0},  {2, 0}};
  for (auto [o, a] : alphas) EXPECT_EQ(radial_fade_alpha(o), a) << o;
}

TEST(SolidFill, ComponentsAreTruncatedAndClamped) {
  EXPECT_EQ(solid_fill_pixel({12.99, 0.5, 254.9}), (std::array<uint8_t, 4>{12, 0, 254, 255}));
  EXPECT_EQ(solid_fill_pixel({-3, 300, NAN}), (std::array<uint8_t, 4>{0, 255, 0, 255}));
}

ColorStop stop(double grey, double location, double midpoint = 0.5) {
  return {{grey, grey, grey}, location, midpoint};
}

std::vector<int> channel(const RgbaImage& img, int c) {
  std::vector<int> out;
  for (size_t i = 0; i < img.pixels.size(); i += 4) out.push_back(img.pixels[i + c]);
  return out;
}

TEST(GradientFill, LinearRunsAcrossPixelCentres) {
  VectorFill f;
  f.type = "solid";
  f.color_stops = {stop(0, 0), stop(255, 1)};
  f.angle = 0;
  auto img = render_gradient_fill(f, 100, 1);
  ASSERT_TRUE(img);
  // u = 0.005 at the left centre, 0.995 at the right.
  EXPECT_EQ(channel(*img, 0).front(), 1);
  EXPECT_EQ(channel(*img, 0).back(), 254);
  EXPECT_EQ(channel(*img, 3), std::vector<int>(100, 255));
  // Angle 90 points up: the top row is the end colour. Reverse flips it.
  f.angle = 90;
  auto up = render_gradient_fill(f, 1, 4);
  EXPECT_EQ(channel(*up, 0), std::vector<int>({223, 159, 96, 32}));
  f.reverse = true;
  EXPECT_EQ(channel(*render_gradient_fill(f, 1, 4), 0), std::vector<int>({32, 96, 159, 223}));
  // A midpoint of 0.25 warps t: 0.5 t / m below it, 0.5 + 0.5 (t - m) / (1 - m) above.
  f.reverse = false;
  f.angle = 0;
  f.color_stops = {stop(0, 0, 0.25), stop(255, 1)};
  EXPECT_EQ(channel(*render_gradient_fill(f, 4, 1), 0), std::vector<int>({64, 149, 191, 234}));
  // Opacity stops interpolate unrounded; a missing opacity stop list means opaque.
  f.color_stops = {stop(0, 0), stop(0, 1)};
  f.opacity_stops = {{1.0, 0.0, 0.5}, {0.0, 1.0, 0.5}};
  EXPECT_EQ(channel(*render_gradient_fill(f, 4, 1), 3), std::vector<int>({223, 159, 96, 32}));
  // Stops are sorted by location; before the first and after the last they hold.
  f.opacity_stops.clear();
  f.color_stops = {stop(200, 0.75), stop(100, 0.25)};
  EXPECT_EQ(channel(*render_gradient_fill(f, 4, 1), 0), std::vector<int>({100, 125, 175, 200}));
  // An area of the document gives the same pixels as the whole.
  auto whole = render_gradient_fill(f, 4, 1);
  auto part = render_gradient_fill_area(f, 4, 1, 2, 0, 2, 1);
  EXPECT_EQ(channel(*part, 0), std::vector<int>({175, 200}));
}

TEST(GradientFill, RadialFadeAndRejections) {
  VectorFill f;
  f.type = "solid";
  f.style = "radial";
  f.color_stops = {{{255, 0, 0}, 0.0, 0.5}, {{255, 0, 0}, 1.0, 0.5}};
  f.opacity_stops = {{1.0, 0.0, 0.5}, {0.0, 1.0, 0.5}};
  // 100 x 100: centre (50, 50), L = 50; radii from pixel corners.
  auto img = render_gradient_fill(f, 100, 100);
  ASSERT_TRUE(img);
  auto alpha_at = [](const RgbaImage& im, int x, int y) { return int(im.row(y)[4 * x + 3]); };
  EXPECT_EQ(alpha_at(*img, 50, 50), 255);
  EXPECT_EQ(alpha_at(*img, 75, 50), 127);  // half the radius
  EXPECT_EQ(alpha_at(*img, 50, 25), 127);
  EXPECT_EQ(alpha_at(*img, 0, 50), 0);  // the radius
  EXPECT_EQ(alpha_at(*img, 51, 50), radial_fade_alpha(0.02));
  EXPECT_EQ(img->row(10)[0], 255);  // the colour everywhere
  // Reversed, the alpha comes from the opacity stops at u = 1 - r / L.
  f.reverse = true;
  auto rev = render_gradient_fill(f, 100, 100);
  EXPECT_EQ(alpha_at(*rev, 50, 50), 0);
  EXPECT_EQ(alpha_at(*rev, 75, 50), 128);
  EXPECT_EQ(alpha_at(*rev, 0, 50), 255);
  // Three opacity stops: no fade either.
  f.reverse = false;
  f.opacity_stops.push_back({0.0, 1.0, 0.5});
  EXPECT_EQ(alpha_at(*render_gradient_fill(f, 100, 100), 75, 50), 128);

  VectorFill angle = f;
  angle.style = "angle";
  EXPECT_EQ(render_gradient_fill(angle, 2, 2).error(), "gradient style \"angle\" is not supported");
  VectorFill empty = f;
  empty.color_stops.clear();
  EXPECT_EQ(render_gradient_fill(empty, 2, 2).error(), "gradient has no color stops");
}

psd::Adjustment levels_adjustment(std::optional<LevelsRecord> rgb) {
  psd::Adjustment a;
  a.type = "levels";
  a.levels[0] = rgb;
  return a;
}

TEST(Levels, CurvesAndTables) {
  EXPECT_FALSE(build_adjustment_lut(levels_adjustment(LevelsRecord{})));
  EXPECT_FALSE(build_adjustment_lut(levels_adjustment(std::nullopt)));
  LevelsRecord flat;
  flat.shadow_input = 10;
  flat.highlight_input = 10;
  auto lut = build_adjustment_lut(levels_adjustment(flat));
  ASSERT_TRUE(lut);
  EXPECT_EQ(lut->r[0], 0);
  EXPECT_EQ(lut->r[10], 0);
  EXPECT_EQ(lut->g[11], 255);
  EXPECT_EQ(lut->b[255], 255);
  LevelsRecord gamma;
  gamma.midtone_input = 2;
  EXPECT_EQ(build_adjustment_lut(levels_adjustment(gamma))->r[64], 128);
  // The channel's own record first, then the composite record, on the unrounded value.
  psd::Adjustment both = levels_adjustment(LevelsRecord{0, 255, 0, 128, 1});
  both.levels[1] = LevelsRecord{0, 255, 0, 255, 2};  // red: gamma 2
  auto l2 = build_adjustment_lut(both);
  ASSERT_TRUE(l2);
  // red 64: 255 x sqrt(64/255) = 127.75, then x 128/255 = 64.13 -> 64; green 64 -> 32.
  EXPECT_EQ(l2->r[64], 64);
  EXPECT_EQ(l2->g[64], 32);
  EXPECT_EQ(l2->g[1], 1);  // 0.502 rounds up
  EXPECT_DOUBLE_EQ(levels_curve(100, std::nullopt), 100);
}

TEST(BrightnessContrast, LegacyTablesOnly) {
  psd::Adjustment a;
  a.type = "brightness/contrast";
  a.use_legacy = true;
  a.brightness = 20;
  auto up = build_adjustment_lut(a);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->r[0], 20);
  EXPECT_EQ(up->g[100], 120);
  EXPECT_EQ(up->b[250], 255);
  a.brightness = 0;
  a.contrast = -100;
  auto grey = build_adjustment_lut(a);
  for (int v : {0, 77, 255}) EXPECT_EQ(grey->r[v], 128);
  a.contrast = 0;
  EXPECT_FALSE(build_adjustment_lut(a));
  a.use_legacy = false;
  a.brightness = 10;
  EXPECT_FALSE(build_adjustment_lut(a));

  EXPECT_DOUBLE_EQ(legacy_contrast_factor(50.5), (1.99212598 + 2.008) / 2);
  EXPECT_DOUBLE_EQ(legacy_contrast_factor(-100), 0);
  EXPECT_DOUBLE_EQ(legacy_contrast_factor(-50), 0.5);
  EXPECT_DOUBLE_EQ(legacy_contrast_factor(0), 1);
  EXPECT_DOUBLE_EQ(legacy_contrast_factor(99), 33);
  EXPECT_DOUBLE_EQ(legacy_contrast_factor(100), 65);
  EXPECT_DOUBLE_EQ(legacy_contrast_factor(130), 65);
  EXPECT_DOUBLE_EQ(legacy_contrast_factor(93), 9);
}

}  // namespace
}  // namespace wendelark::engine
