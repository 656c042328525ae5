// The compositor's fast paths must give the bytes of the plain per-pixel rules: the row
// painter's per-alpha-pair tables and repeated pairs for semi-transparent stacks, the
// gradient's run tables, the feather's unclamped row sums and the masked adjustment's runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>

#include "engine/pixels/composite.h"
#include "engine/pixels/fill.h"
#include "engine/pixels/mask.h"
#include "engine/psd/writer.h"
#include "psd_test_util.h"

namespace wendelark::engine {
namespace {

constexpr BlendMode kModes[] = {
    BlendMode::normal,      BlendMode::multiply,     BlendMode::screen,
    BlendMode::overlay,     BlendMode::darken,       BlendMode::lighten,
    BlendMode::color_dodge, BlendMode::color_burn,   BlendMode::hard_light,
    BlendMode::soft_light,  BlendMode::difference,   BlendMode::exclusion,
    BlendMode::hue,         BlendMode::saturation,   BlendMode::color,
    BlendMode::luminosity,  BlendMode::linear_burn,  BlendMode::linear_dodge,
    BlendMode::vivid_light, BlendMode::linear_light, BlendMode::pin_light,
    BlendMode::hard_mix,    BlendMode::darker_color, BlendMode::lighter_color,
    BlendMode::subtract,    BlendMode::divide,
};

// Few alpha values over large areas (so every alpha pair is common enough for a table), a
// sprinkle of others, and transparent pixels on both sides.
RgbaImage stack_layer(uint32_t w, uint32_t h, uint32_t seed,
                      std::initializer_list<uint8_t> alphas) {
  std::mt19937 rng(seed);
  RgbaImage img(w, h);
  const std::vector<uint8_t> common(alphas);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = img.row(y) + 4 * x;
      p[0] = uint8_t(rng());
      p[1] = uint8_t(rng());
      p[2] = uint8_t(rng());
      const uint32_t k = rng() % 100;
      p[3] = k < 3 ? 0 : k < 8 ? uint8_t(rng()) : common[(x / 16 + y / 16) % common.size()];
    }
  return img;
}

// Flat blocks of one colour and alpha (opaque, transparent and in between), as shapes and
// fills are: runs of equal pixels, a layer's block edges apart from another's.
RgbaImage flat_layer(uint32_t w, uint32_t h, uint32_t seed, uint32_t block_w, uint32_t block_h) {
  std::mt19937 rng(seed);
  constexpr uint8_t kAlphas[] = {255, 0, 255, 128, 37, 255, 0, 200};
  std::vector<std::array<uint8_t, 4>> blocks(64);
  for (size_t k = 0; k < blocks.size(); ++k)
    blocks[k] = {uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), kAlphas[k % 8]};
  RgbaImage img(w, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const auto& b = blocks[(x / block_w + 7 * (y / block_h)) % blocks.size()];
      std::memcpy(img.row(y) + 4 * x, b.data(), 4);
    }
  return img;
}

uint8_t rounded_byte(double v) {
  const double f = std::floor(v);
  return uint8_t(std::clamp(f + (v - f >= 0.5 ? 1.0 : 0.0), 0.0, 255.0));
}

// The layer paint rule pixel by pixel (see RowPainter::source_over).
void paint_by_pixel(RgbaImage& target, const RgbaImage& source, BlendMode mode, double opacity,
                    bool quantise) {
  for (size_t i = 0; i < size_t(source.width) * source.height; ++i) {
    const uint8_t* s = source.pixels.data() + 4 * i;
    uint8_t* t = target.pixels.data() + 4 * i;
    const double a = s[3] / 255.0 * opacity;
    if (s[3] == 0 || !(a > 0)) continue;
    if (t[3] == 0) {
      std::memcpy(t, s, 3);
      t[3] = rounded_byte(a * 255);
    } else if (mode == BlendMode::normal && a == 1) {
      std::memcpy(t, s, 4);
    } else {
      blend_pixel(t, {s[0] / 255.0, s[1] / 255.0, s[2] / 255.0}, a, mode, quantise);
    }
  }
}

void clip_by_pixel(RgbaImage& base, const RgbaImage& source, BlendMode mode, double opacity,
                   bool quantise) {
  for (size_t i = 0; i < size_t(source.width) * source.height; ++i) {
    const uint8_t* s = source.pixels.data() + 4 * i;
    uint8_t* b = base.pixels.data() + 4 * i;
    if (b[3] == 0 || s[3] == 0) continue;
    const double t = s[3] / 255.0 * opacity;
    if (mode == BlendMode::normal && t == 1)
      std::memcpy(b, s, 3);
    else
      paint_clipped_pixel(b, {s[0] / 255.0, s[1] / 255.0, s[2] / 255.0}, t, mode, quantise);
  }
}

TEST(CompositeFastPaths, SemiTransparentStacksMatchThePixelRules) {
  const uint32_t w = 384, h = 256;
  struct Case {
    double opacity;
    bool quantise;
  };
  const std::pair<RgbaImage, RgbaImage> stacks[] = {
      {stack_layer(w, h, 1, {255, 140}), stack_layer(w, h, 2, {200, 255})},
      {flat_layer(w, h, 3, 21, 13), flat_layer(w, h, 4, 16, 9)},
  };
  for (const auto& [backdrop, source] : stacks)
    for (BlendMode mode : kModes)
      for (Case c : {Case{0.7, false}, Case{0.7, true}, Case{1.0, false}}) {
        LayerRaster painted = LayerRaster::from_image(backdrop);
        paint_layer_raster(painted, LayerRaster::from_image(source), mode, c.opacity, 0, 0,
                           c.quantise);
        RgbaImage want = backdrop;
        paint_by_pixel(want, source, mode, c.opacity, c.quantise);
        EXPECT_EQ(painted.image.pixels, want.pixels)
            << blend_mode_name(mode) << " opacity " << c.opacity << " quantise " << c.quantise;

        LayerRaster clipped = LayerRaster::from_image(backdrop);
        paint_clipped_raster(clipped, LayerRaster::from_image(source), mode, c.opacity, 0, 0,
                             c.quantise);
        RgbaImage want_clipped = backdrop;
        clip_by_pixel(want_clipped, source, mode, c.opacity, c.quantise);
        EXPECT_EQ(clipped.image.pixels, want_clipped.pixels)
            << "clipped " << blend_mode_name(mode) << " opacity " << c.opacity << " quantise "
            << c.quantise;
      }
}

// An adjustment goes through its mask a run of one value at a time (passed over at 0, the
// tables at full strength, a row of results for a value met often): every pixel must be the
// normal-mode rule, the table's value mixed in by strength x mask / 255.
TEST(CompositeFastPaths, MaskedAdjustmentMatchesThePixelRule) {
  const uint32_t w = 300, h = 40;
  const RgbaImage image = stack_layer(w, h, 5, {255, 90});
  AdjustmentLut lut;
  for (int v = 0; v < 256; ++v) {
    lut.r[v] = uint8_t(255 - v);
    lut.g[v] = uint8_t(v / 2 + 40);
    lut.b[v] = uint8_t(v * v / 255);
  }
  MaskRaster mask = test::mask_of(280, 36, 7, 3, 0, 0);
  // Per row: runs of 255, of 0, of 128 (long enough for its row of results), a ramp.
  for (uint32_t y = 0; y < mask.height; ++y)
    for (uint32_t x = 0; x < mask.width; ++x)
      mask.values[size_t(y) * mask.width + x] = x < 70    ? 255
                                                : x < 110 ? 0
                                                : x < 230 ? 128
                                                          : uint8_t((x * 37 + y) % 256);
  for (double strength : {1.0, 0.6}) {
    LayerRaster adjusted = LayerRaster::from_image(image);
    apply_adjustment_lut(adjusted, lut, BlendMode::normal, strength, &mask, 0, 0);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        const uint8_t* p = image.row(y) + 4 * x;
        uint8_t want[4] = {p[0], p[1], p[2], p[3]};
        const bool inside = x >= uint32_t(mask.left) && x < mask.left + mask.width &&
                            y >= uint32_t(mask.top) && y < mask.top + mask.height;
        const uint8_t m =
            inside ? mask.values[size_t(y - mask.top) * mask.width + (x - mask.left)] : 0;
        const double f = strength * (m / 255.0);
        const std::array<uint8_t, 256>* tables[3] = {&lut.r, &lut.g, &lut.b};
        if (p[3] != 0 && f > 0)
          for (int c = 0; c < 3; ++c) {
            const uint8_t to = (*tables[c])[p[c]];
            want[c] = f >= 1 ? to : rounded_byte(p[c] + (double(to) - p[c]) * f);
          }
        ASSERT_EQ(std::memcmp(want, adjusted.image.row(y) + 4 * x, 4), 0)
            << "pixel " << x << "," << y << " strength " << strength;
      }
  }
}

psd::VectorFill gradient(const char* style, double angle, std::vector<psd::ColorStop> colours,
                         std::vector<psd::OpacityStop> opacities = {}) {
  psd::VectorFill f;
  f.type = "solid";
  f.style = style;
  f.angle = angle;
  f.color_stops = std::move(colours);
  f.opacity_stops = std::move(opacities);
  return f;
}

// A 1 x 1 area is drawn pixel by pixel, so a large area must agree with it: whole rows at the
// edges and in the middle, and scattered pixels.
TEST(CompositeFastPaths, GradientAreasMatchSinglePixels) {
  const psd::ColorStop red{{255, 0, 0}, 0.0, 0.5}, blue{{0, 40, 255}, 1.0, 0.5},
      mid{{30, 220, 10}, 0.4, 0.2}, late{{250, 250, 250}, 0.9, 0.8};
  struct Case {
    const char* name;
    psd::VectorFill fill;
  };
  std::vector<Case> cases = {
      {"linear", gradient("linear", 30, {red, blue})},
      {"linear with midpoints and opacity",
       gradient("linear", -117, {red, mid, late, blue},
                {{0.9, 0.0, 0.3}, {0.2, 0.6, 0.5}, {1.0, 1.0, 0.5}})},
      {"vertical", gradient("linear", 90, {mid, blue})},
      {"radial", gradient("radial", 0, {red, mid, blue})},
      {"radial fade", gradient("radial", 0, {mid, mid}, {{1.0, 0.0, 0.5}, {0.0, 1.0, 0.5}})},
      {"stops without locations", gradient("linear", 45, {red, {{9, 9, 9}, {}, {}}, blue})},
  };
  cases.push_back({"reversed offset radial", gradient("radial", 10, {red, late, blue})});
  cases.back().fill.reverse = true;
  cases.back().fill.offset_x = 0.3;
  cases.back().fill.offset_y = -0.2;
  cases.push_back({"scaled", gradient("linear", 200, {late, red, blue})});
  cases.back().fill.scale = 0.35;

  const uint32_t W = 700, H = 500;
  const int64_t x0 = 20, y0 = 35;
  const uint32_t w = 640, h = 400;
  std::mt19937 rng(3);
  for (const auto& c : cases) {
    auto area = render_gradient_fill_area(c.fill, W, H, x0, y0, w, h);
    ASSERT_TRUE(area) << c.name;
    std::vector<std::pair<uint32_t, uint32_t>> probes;
    for (uint32_t y : {0u, 1u, 57u, 199u, 200u, 398u, 399u})
      for (uint32_t x = 0; x < w; ++x) probes.emplace_back(x, y);
    for (int i = 0; i < 3000; ++i) probes.emplace_back(rng() % w, rng() % h);
    int differing = 0;
    for (auto [x, y] : probes) {
      auto one = render_gradient_fill_area(c.fill, W, H, x0 + x, y0 + y, 1, 1);
      ASSERT_TRUE(one);
      if (std::memcmp(one->pixels.data(), area->row(y) + 4 * x, 4) != 0) ++differing;
    }
    EXPECT_EQ(differing, 0) << c.name;
  }
}

// Rows mixed one at a time cover too few pixels for the pass-through's tables, so they give
// the plain per-pixel mix to compare a whole raster's mix with.
TEST(CompositeFastPaths, PassThroughMixMatchesRowByRow) {
  const uint32_t w = 320, h = 240;
  const RgbaImage before_pixels = stack_layer(w, h, 11, {200, 255, 90});
  RgbaImage after_pixels = before_pixels;
  std::mt19937 rng(12);
  for (size_t i = 0; i < after_pixels.pixels.size(); i += 4)
    if (rng() % 8) {
      after_pixels.pixels[i] = uint8_t(rng());
      if (rng() % 5 == 0) after_pixels.pixels[i + 3] = uint8_t(rng() % 2 ? 200 : 255);
    }
  MaskRaster mask = test::mask_of(200, 180, 30, 20, 0, 255);
  for (size_t i = 0; i < mask.values.size(); ++i) mask.values[i] = i % 3 ? 255 : uint8_t(i);
  for (const MaskRaster* m : std::initializer_list<const MaskRaster*>{nullptr, &mask})
    for (double opacity : {180 / 255.0, 0.37}) {
      LayerRaster whole = LayerRaster::from_image(after_pixels);
      mix_pass_through(whole, LayerRaster::from_image(before_pixels), opacity, m);
      for (uint32_t y = 0; y < h; ++y) {
        RgbaImage after_row(w, 1), before_row(w, 1);
        std::memcpy(after_row.pixels.data(), after_pixels.row(y), 4 * w);
        std::memcpy(before_row.pixels.data(), before_pixels.row(y), 4 * w);
        LayerRaster row = LayerRaster::from_image(after_row, 0, int32_t(y));
        mix_pass_through(row, LayerRaster::from_image(before_row, 0, int32_t(y)), opacity, m);
        ASSERT_EQ(std::memcmp(row.image.pixels.data(), whole.image.row(y), 4 * w), 0)
            << "row " << y << " opacity " << opacity << (m ? " masked" : "");
      }
    }
}

LayerRaster composite_of(std::vector<psd::WriterLayer> layers, uint32_t w, uint32_t h) {
  psd::WriterDocument doc;
  doc.width = w;
  doc.height = h;
  doc.children = std::move(layers);
  const auto bytes = psd::write_psd(doc);
  auto parsed = psd::parse_psd(bytes, psd::ParseOptions::structure());
  EXPECT_TRUE(parsed);
  auto out = composite_psd(*parsed);
  EXPECT_TRUE(out) << (out ? "" : out.error());
  return out ? std::move(*out) : LayerRaster();
}

// A first full-size normal layer becomes the raster's pixels directly; a tiny transparent
// layer painted before it makes the same document go through the ordinary paint. Transparent
// pixels that carry colour (and those a mask hides) must come out cleared either way.
TEST(CompositeFastPaths, FirstFullLayerTakenOverMatchesThePaint) {
  const uint32_t w = 90, h = 70;
  psd::WriterLayer full;
  full.name = "full";
  full.pixels = stack_layer(w, h, 9, {255, 0, 130});
  psd::WriterMask mask;
  mask.rect = {10, 5, 50, 60};  // top, left, bottom, right
  mask.pixels.assign(40 * 55, 200);
  full.mask = mask;
  psd::WriterLayer tiny;
  tiny.name = "tiny";
  tiny.pixels = RgbaImage(1, 1);
  EXPECT_EQ(composite_of({full}, w, h).image.pixels, composite_of({tiny, full}, w, h).image.pixels);
  // Without the mask: with pixels of alpha 0 (coloured), and with none at all (the decode
  // knows, and the take-over leaves the pixels as they are).
  psd::WriterLayer unmasked = full;
  unmasked.mask.reset();
  psd::WriterLayer no_clear = unmasked;
  for (size_t i = 3; i < no_clear.pixels.pixels.size(); i += 4)
    no_clear.pixels.pixels[i] = std::max<uint8_t>(no_clear.pixels.pixels[i], 1);
  for (const psd::WriterLayer& layer : {unmasked, no_clear})
    EXPECT_EQ(composite_of({layer}, w, h).image.pixels,
              composite_of({tiny, layer}, w, h).image.pixels);

  // Inside an isolated group, over an opaque background.
  psd::WriterLayer background;
  background.name = "background";
  background.pixels = stack_layer(w, h, 4, {255});
  for (size_t i = 3; i < background.pixels.pixels.size(); i += 4) background.pixels.pixels[i] = 255;
  psd::WriterLayer group;
  group.name = "group";
  group.group = true;
  group.opacity = 180;
  group.children = {full, full};
  group.children[1].mask.reset();
  psd::WriterLayer painted_group = group;
  painted_group.children.insert(painted_group.children.begin(), tiny);
  EXPECT_EQ(composite_of({background, group}, w, h).image.pixels,
            composite_of({background, painted_group}, w, h).image.pixels);
}

// Box averages with clamped indices, the way the blur is defined.
std::vector<uint8_t> naive_box(const std::vector<uint8_t>& in, uint32_t w, uint32_t h, int r,
                               bool rows) {
  std::vector<uint8_t> out(in.size());
  const int n = 2 * r + 1;
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      uint32_t sum = 0;
      for (int k = -r; k <= r; ++k) {
        const int64_t xx = rows ? std::clamp<int64_t>(x + k, 0, w - 1) : x;
        const int64_t yy = rows ? y : std::clamp<int64_t>(y + k, 0, h - 1);
        sum += in[size_t(yy) * w + size_t(xx)];
      }
      out[size_t(y) * w + size_t(x)] = uint8_t(sum / n);
    }
  return out;
}

TEST(CompositeFastPaths, FeatherMatchesClampedBoxSums) {
  struct Case {
    uint32_t w, h;
    double sigma;
  };
  std::mt19937 rng(5);
  // Noise between short runs, and long runs of 0 and 255 with short gaps (the inside and
  // outside of real masks, where whole windows see one value).
  for (Case c : {Case{97, 61, 1.5}, Case{40, 300, 6}, Case{301, 23, 9}, Case{64, 64, 20},
                 Case{7, 5, 3}, Case{530, 90, 4}, Case{700, 40, 25}, Case{257, 257, 11}}) {
    std::vector<uint8_t> v(size_t(c.w) * c.h);
    const bool runs = c.w > 256;
    for (size_t i = 0; i < v.size(); ++i) {
      const size_t x = i % c.w;
      if (!runs)
        v[i] = (i / 7) % 3 == 0 ? uint8_t(rng()) : 255;
      else if (x % 173 < 3 || x % 97 == 50)
        v[i] = uint8_t(rng());
      else
        v[i] = (x / 61 + i / c.w / 13) % 2 ? 255 : 0;
    }
    std::vector<uint8_t> want = v;
    const int limit = int((std::min(c.w, c.h) - 1) / 2);
    for (int box : feather_box_widths(c.sigma)) {
      const int r = std::min(std::max(box - 1, 0) / 2, limit);
      if (r <= 0) continue;
      want = naive_box(naive_box(want, c.w, c.h, r, true), c.w, c.h, r, false);
    }
    feather_mask(v, c.w, c.h, c.sigma);
    EXPECT_EQ(v, want) << c.w << "x" << c.h << " sigma " << c.sigma;
  }
}

}  // namespace
}  // namespace wendelark::engine
