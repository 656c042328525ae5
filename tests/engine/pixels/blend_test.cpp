/*
 * Pins down the blend arithmetic at three levels: mode names and four-character keys turned into
 * one canonical spelling, blend formulas on colours from 0 to 1, and the in-place mixing of RGBA
 * bytes. The levels build on each other: a name leads to a mode, the mode to a blended colour, and
 * that colour is mixed into the pixel by a strength. Expected values are worked out by hand and
 * held in tables whose rows do not depend on each other. The tests share no state, so they can run
 * in any order.
 */
#include "engine/pixels/blend.h"

#include <gtest/gtest.h>

#include <array>

namespace wendelark::engine {
namespace {

using Px = std::array<uint8_t, 4>;

// Upper case matters before it is folded: hLit is found as a key, while HLIT and hlit merely come
// out in lower case. Unknown words also pass through, so a result is not proof of a supported
// mode. Note the near twins: div is color-dodge but fdiv is divide, and an empty string gives
// normal while three spaces give an empty name.
TEST(NormalizeBlendMode, MapsKeysWordsAndNames) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"mul ", "multiply"},
      {"Multiply", "multiply"},
      {"multiply", "multiply"},
      {"mul", "multiply"},
      {"hLit", "hard-light"},
      {"HLIT", "hlit"},
      {"hlit", "hlit"},
      {"dissolve", "dissolve"},
      {"diss", "diss"},
      {"", "normal"},
      {"pass", "normal"},
      {" Pass Through\t", "normal"},
      {"norm", "normal"},
      {"Color Dodge", "color-dodge"},
      {"COLOR-DODGE", "color-dodge"},
      {"div", "color-dodge"},
      {"idiv", "color-burn"},
      {"smud", "exclusion"},
      {"Lum", "luminosity"},
      {"sat", "saturation"},
      {"colr", "color"},
      {"hue", "hue"},
      {"dkCl", "darker-color"},
      {"DKCL", "dkcl"},
      {"lgCl", "lighter-color"},
      {"fsub", "subtract"},
      {"fdiv", "divide"},
      {"vivid light", "vivid-light"},
      {"lLit", "linear-light"},
      {"pLit", "pin-light"},
      {"hMix", "hard-mix"},
      {"lbrn", "linear-burn"},
      {"lddg", "linear-dodge"},
      {"sLit", "soft-light"},
      {"   ", ""},
  };
  // The input is printed in quotes so that padding such as the space in "mul " can be seen in a
  // failure.
  for (auto c : cases) EXPECT_EQ(normalize_blend_mode(c.in), c.out) << '"' << c.in << '"';
  // JSON that is not a string, here null and a number, falls back to normal instead of failing; a
  // JSON string takes the same mapping as plain text.
  EXPECT_EQ(normalize_blend_mode(nlohmann::json()), "normal");
  EXPECT_EQ(normalize_blend_mode(nlohmann::json(5)), "normal");
  EXPECT_EQ(normalize_blend_mode(nlohmann::json("scrn")), "screen");
}

TEST(NormalizeBlendMode, SupportAndErrors) {
  EXPECT_TRUE(is_supported_blend_mode("hLit"));
  EXPECT_FALSE(is_supported_blend_mode("HLIT"));
  EXPECT_FALSE(is_supported_blend_mode("dissolve"));
  EXPECT_TRUE(is_supported_blend_mode(nlohmann::json()));
  // Errors quote the normalised name, not the input: the capital and the trailing space are gone.
  EXPECT_EQ(parse_blend_mode("Dissolve ").error(), "Unsupported blend mode \"dissolve\"");
  EXPECT_EQ(blend_colors("diss", {}, {}).error(), "Unsupported blend mode \"diss\"");
  EXPECT_EQ(*parse_blend_mode("over"), BlendMode::overlay);
  // The cast relies on the enumerators running from 0 to 25 without gaps. A mode added beyond that
  // is not covered until this bound is raised.
  for (int i = 0; i < 26; ++i) {
    auto mode = BlendMode(i);
    EXPECT_EQ(blend_mode_from_name(blend_mode_name(mode)), mode);
  }
}

// Vivid-light shows how one formula splits on the source: for 0.75 it dodges by 2 x 0.75 - 1 =
// 0.5, so 0.25 / 0.5 = 0.5; for 0.25 it burns by 2 x 0.25 = 0.5, so 1 - 0.25 / 0.5 = 0.5.
TEST(BlendColors, SeparableModes) {
  // B(0.25, 0.75) and B(0.75, 0.25) by hand.
  struct Case {
    const char* mode;
    // Named by backdrop first, source second. The order matters for modes such as subtract: 0.25 -
    // 0.75 is held at 0, while 0.75 - 0.25 gives 0.5.
    double low_high, high_low;
  } cases[] = {
      {"normal", 0.75, 0.25},     {"darken", 0.25, 0.25},         {"multiply", 0.1875, 0.1875},
      {"color-burn", 0, 0},       {"linear-burn", 0, 0},          {"lighten", 0.75, 0.75},
      {"screen", 0.8125, 0.8125}, {"color-dodge", 1, 1},          {"linear-dodge", 1, 1},
      {"overlay", 0.375, 0.625},  {"soft-light", 0.375, 0.65625}, {"hard-light", 0.625, 0.375},
      {"vivid-light", 0.5, 0.5},  {"linear-light", 0.75, 0.25},   {"pin-light", 0.5, 0.5},
      {"hard-mix", 1, 1},         {"difference", 0.5, 0.5},       {"exclusion", 0.625, 0.625},
      {"subtract", 0, 0.5},       {"divide", 1.0 / 3, 1},
  };
  for (auto c : cases) {
    // The overload that takes a name returns an expected, dereferenced here unchecked, so the
    // table may list supported names only.
    Rgb a = *blend_colors(c.mode, {0.25, 0.25, 0.25}, {0.75, 0.75, 0.75});
    Rgb b = *blend_colors(c.mode, {0.75, 0.75, 0.75}, {0.25, 0.25, 0.25});
    // Inputs are grey, so the channels must agree; checking r, b and g in turn covers all three.
    EXPECT_DOUBLE_EQ(a.r, c.low_high) << c.mode;
    EXPECT_DOUBLE_EQ(a.b, c.low_high) << c.mode;
    EXPECT_DOUBLE_EQ(b.g, c.high_low) << c.mode;
  }
}

// Where a divisor reaches 0 the backdrop decides: color-dodge keeps a backdrop of 0 at 0 even
// under a source of 1, and color-burn keeps 1 at 1 under a source of 0. Divide gives 0 for 0 / 0
// and 1 for 0.2 / 0. Hard-mix includes its threshold: 0.5 + 0.5 gives 1, 0.5 + 0.49 gives 0.
TEST(BlendColors, DivisionEdges) {
  struct Case {
    BlendMode mode;
    double b, s, out;
  } cases[] = {
      {BlendMode::color_dodge, 0, 1, 0},      {BlendMode::color_dodge, 0.3, 1, 1},
      {BlendMode::color_burn, 1, 0, 1},       {BlendMode::color_burn, 0.7, 0, 0},
      {BlendMode::divide, 0, 0, 0},           {BlendMode::divide, 0.2, 0, 1},
      {BlendMode::vivid_light, 1, 0, 1},      {BlendMode::vivid_light, 0.9, 0, 0},
      {BlendMode::vivid_light, 0, 1, 0},      {BlendMode::vivid_light, 0.1, 1, 1},
      {BlendMode::linear_light, 0.9, 0.9, 1}, {BlendMode::linear_light, 0.1, 0.1, 0},
      {BlendMode::hard_mix, 0.5, 0.5, 1},     {BlendMode::hard_mix, 0.5, 0.49, 0},
  };
  for (auto c : cases) {
    EXPECT_DOUBLE_EQ(blend_colors(c.mode, {c.b, c.b, c.b}, {c.s, c.s, c.s}).r, c.out)
        << blend_mode_name(c.mode) << " b=" << c.b << " s=" << c.s;
  }
}

// Shifting and clipping luminosity leaves rounding errors in the last digits, so these results are
// compared within a small tolerance instead of exactly.
void expect_near(Rgb got, Rgb want) {
  EXPECT_NEAR(got.r, want.r, 1e-12);
  EXPECT_NEAR(got.g, want.g, 1e-12);
  EXPECT_NEAR(got.b, want.b, 1e-12);
}

TEST(BlendColors, NonSeparableModes) {
  // Equal luminosity (0.3 x 0.59 both ways) keeps the backdrop.
  Rgb red_ish = {0.59, 0, 0}, green_ish = {0, 0.3, 0};
  EXPECT_EQ(blend_colors(BlendMode::darker_color, red_ish, green_ish), red_ish);
  EXPECT_EQ(blend_colors(BlendMode::lighter_color, red_ish, green_ish), red_ish);
  // One input is returned whole, not a mix per channel, hence the exact comparison. Blue weighs
  // 0.11 and is darker than white at 1; green at 0.59 is lighter than blue.
  EXPECT_EQ(blend_colors(BlendMode::darker_color, {1, 1, 1}, {0, 0, 1}), (Rgb{0, 0, 1}));
  EXPECT_EQ(blend_colors(BlendMode::lighter_color, {0, 0, 1}, {0, 1, 0}), (Rgb{0, 1, 0}));

  // Grey luminosity 0.5 onto red: SetLum gives (1.2, 0.2, 0.2), clipped at the top to
  // 0.5 + (k - 0.5) x 0.5 / 0.7.
  const double g = 0.5 - 0.3 * 0.5 / 0.7;
  expect_near(blend_colors(BlendMode::luminosity, {1, 0, 0}, {0.5, 0.5, 0.5}), {1, g, g});
  // Color is luminosity with the arguments swapped, so the same numbers must come out.
  expect_near(blend_colors(BlendMode::color, {0.5, 0.5, 0.5}, {1, 0, 0}), {1, g, g});
  // Black luminosity onto blue: SetLum goes below 0 and is clipped at the bottom to black.
  expect_near(blend_colors(BlendMode::luminosity, {0, 0, 1}, {0, 0, 0}), {0, 0, 0});
  // Hue of red with the backdrop's saturation 0.4 and luminosity 0.362.
  expect_near(blend_colors(BlendMode::hue, {0.2, 0.4, 0.6}, {1, 0, 0}), {0.642, 0.242, 0.242});
  // A grey source takes all saturation away.
  expect_near(blend_colors(BlendMode::saturation, {0.2, 0.4, 0.6}, {0.5, 0.5, 0.5}),
              {0.362, 0.362, 0.362});
}

TEST(BlendPixel, SourceOver) {
  const Rgb grey = {128 / 255.0, 128 / 255.0, 128 / 255.0};
  struct Case {
    const char* name;
    Px target;
    Rgb source;
    double a;
    BlendMode mode;
    // When set, the blended colour is rounded to a byte before it is mixed by the strength, which
    // can move the result by one.
    bool quantise;
    Px expected;
  } cases[] = {
      {"multiply grey over white",
       {255, 255, 255, 255},
       grey,
       1,
       BlendMode::multiply,
       false,
       {128, 128, 128, 255}},
      {"multiply grey over nothing",
       {0, 0, 0, 0},
       grey,
       1,
       BlendMode::multiply,
       false,
       {128, 128, 128, 255}},
      {"half red over blue",
       {0, 0, 255, 255},
       {1, 0, 0},
       128 / 255.0,
       BlendMode::normal,
       false,
       {128, 0, 127, 255}},
      {"half red over half blue",
       {0, 0, 255, 128},
       {1, 0, 0},
       0.5,
       BlendMode::normal,
       false,
       {170, 0, 85, 192}},
      {"no strength", {1, 2, 3, 4}, {1, 1, 1}, 0, BlendMode::screen, false, {1, 2, 3, 4}},
      // 100 x 84 / 255 = 32.94 -> 33 when quantised; mixed at a half: 66.47 vs 66.5.
      {"multiply unquantised",
       {100, 100, 100, 255},
       {84 / 255.0, 84 / 255.0, 84 / 255.0},
       0.5,
       BlendMode::multiply,
       false,
       {66, 66, 66, 255}},
      {"multiply quantised",
       {100, 100, 100, 255},
       {84 / 255.0, 84 / 255.0, 84 / 255.0},
       0.5,
       BlendMode::multiply,
       true,
       {67, 67, 67, 255}},
  };
  for (auto& c : cases) {
    Px px = c.target;
    // Works in place, hence the copy. In the half-blue row the alpha is 0.5 + 0.5 x 128 / 255 =
    // 0.751, stored as 192, and red is 0.5 / 0.751 x 255 = 170.
    blend_pixel(px.data(), c.source, c.a, c.mode, c.quantise);
    EXPECT_EQ(px, c.expected) << c.name;
  }
}

// The strength alone sets the mix; the base's alpha of 40 does not weaken it. Screen of 100 with
// 0.25 is 138.75, stored as 139, and at half strength 119.4, stored as 119. A base of alpha 0
// keeps even its hidden colour.
TEST(PaintClippedPixel, KeepsBaseAlpha) {
  const Rgb s = {0.25, 0.5, 0.75};
  struct Case {
    const char* name;
    Px base;
    double t;
    Px expected;
  } cases[] = {
      {"transparent base", {100, 150, 200, 0}, 1, {100, 150, 200, 0}},
      {"full strength", {100, 150, 200, 40}, 1, {139, 203, 241, 40}},
      {"half strength", {100, 150, 200, 40}, 0.5, {119, 176, 221, 40}},
      {"no strength", {100, 150, 200, 40}, 0, {100, 150, 200, 40}},
  };
  for (auto& c : cases) {
    Px px = c.base;
    paint_clipped_pixel(px.data(), s, c.t, BlendMode::screen, false);
    EXPECT_EQ(px, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace wendelark::engine
