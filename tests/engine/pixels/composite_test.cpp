// Golden rasters of the compositor: small documents built with our PSD writer, composited,
// and compared pixel by pixel with values worked out by hand from the rules.
#include "engine/pixels/composite.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "engine/psd/writer.h"
#include "engine/runtime/parallel_rows.h"

namespace wendelark::engine {
namespace {

using namespace psd;
using Px = std::array<int, 4>;

// Components must lie in 0..255, since the cast to a byte would wrap anything else.
RgbaImage solid(uint32_t w, uint32_t h, Px c) {
  RgbaImage img(w, h);
  for (size_t i = 0; i < size_t(w) * h; ++i)
    for (int k = 0; k < 4; ++k) img.pixels[4 * i + k] = uint8_t(c[k]);
  return img;
}

// The position is in document coordinates and may put part of the layer outside the document.
// Fields not set here keep the writer's defaults, which the tests rely on for a visible layer in
// normal mode at full opacity.
WriterLayer layer(const std::string& name, RgbaImage pixels, int32_t left = 0, int32_t top = 0) {
  WriterLayer l;
  l.name = name;
  l.pixels = std::move(pixels);
  l.left = left;
  l.top = top;
  return l;
}

// Takes the layer by value and returns the changed copy, so one base layer can serve several
// variants without them affecting each other.
WriterLayer with(WriterLayer l, auto&& change) {
  change(l);
  return l;
}

// Children are listed from the bottom up, like the layers of a document. The default key makes a
// pass-through group, whose children blend with what lies below the group; "norm" makes an
// isolated one.
WriterLayer group(const std::string& name, std::vector<WriterLayer> children,
                  const std::string& key = "pass", uint8_t opacity = 255) {
  WriterLayer g;
  g.name = name;
  g.group = true;
  g.blend_key = key;
  g.opacity = opacity;
  g.children = std::move(children);
  return g;
}

// Builds a layer without pixels of its own, whose effect comes from its blocks: the adjustments
// and fills below are made this way.
WriterLayer block_layer(const std::string& name, std::vector<WriterBlock> blocks) {
  WriterLayer l;
  l.name = name;
  l.blocks = std::move(blocks);
  return l;
}

// The rectangle is given as top, left, bottom, right, so {0, 1, 1, 2} is the single pixel at x =
// 1. It needs one value per pixel, row by row. Outside the rectangle the default colour counts as
// the mask's value.
WriterMask mask(Rect rect, std::vector<uint8_t> values, uint8_t default_color = 0) {
  WriterMask m;
  m.rect = rect;
  m.pixels = std::move(values);
  m.default_color = default_color;
  return m;
}

// Sets the input side of a record only. With inputs 0 and 200 a value v becomes v x 255 / 200. A
// default record changes nothing, which is why the tests pass three of them beside the one that
// acts.
LevelsRecord levels(double shadow_in, double highlight_in, double gamma = 1) {
  LevelsRecord r;
  r.shadow_input = shadow_in;
  r.highlight_input = highlight_in;
  r.midtone_input = gamma;
  return r;
}

// A parsed document with its bytes (the document points into them).
struct Parsed {
  // Moving the struct keeps the vector's buffer, and with it the document's pointers. A copy would
  // get a new buffer while its document still pointed into the old one.
  std::vector<uint8_t> bytes;
  Document doc;
};

// Goes through the real writer and parser, so the compositor sees what a file would give it. On a
// parse failure the test is marked failed and an empty document comes back.
Parsed parse(uint32_t w, uint32_t h, std::vector<WriterLayer> layers,
             ParseOptions options = ParseOptions::with_layer_pixels()) {
  WriterDocument d;
  d.width = w;
  d.height = h;
  d.children = std::move(layers);
  Parsed p;
  p.bytes = write_psd(d);
  // Parsed from the bytes already stored in the result, not from a temporary, because the document
  // refers to them afterwards.
  auto doc = parse_psd(p.bytes, options);
  // An ASSERT would not compile here, as it returns without a value; the check below therefore
  // guards the dereference. The error text is read on failure only.
  EXPECT_TRUE(doc) << doc.error();
  if (doc) p.doc = std::move(*doc);
  return p;
}

// The parsed document is gone when this returns, so the raster must not refer to its bytes. Errors
// are passed on for the caller to judge.
std::expected<LayerRaster, std::string> composite(uint32_t w, uint32_t h,
                                                  std::vector<WriterLayer> layers) {
  Parsed p = parse(w, h, std::move(layers));
  return composite_psd(p.doc);
}

// Pixels come out row by row from the top left, the order in which the expected lists are written.
std::vector<Px> pixels_of(const LayerRaster& r) {
  std::vector<Px> out;
  for (size_t i = 0; i < r.image.pixels.size(); i += 4)
    out.push_back(
        {r.image.pixels[i], r.image.pixels[i + 1], r.image.pixels[i + 2], r.image.pixels[i + 3]});
  return out;
}

// For tests that expect success. A failed composite is reported and yields an empty list, so the
// caller's comparison fails too instead of reading a missing value.
std::vector<Px> composite_pixels(uint32_t w, uint32_t h, std::vector<WriterLayer> layers) {
  auto r = composite(w, h, std::move(layers));
  EXPECT_TRUE(r) << r.error();
  if (!r) return {};
  // The result has the document's size whatever the size or position of its layers.
  EXPECT_EQ(r->width(), w);
  EXPECT_EQ(r->height(), h);
  return pixels_of(*r);
}

const Px kWhite{255, 255, 255, 255};

// Having nothing to draw is not an error: the raster still has 5 x 3 = 15 pixels.
TEST(Composite, DocumentWithoutLayersIsTransparent) {
  auto r = composite(5, 3, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(pixels_of(*r), std::vector<Px>(15, Px{0, 0, 0, 0}));
}

// A first full-size layer becomes the document's pixels: those of alpha 0 turn transparent
// black whatever colour they stored, the rest stay as stored, large enough to be split over
// several threads.
TEST(Composite, FirstFullSizeLayerKeepsItsPixelsAndClearsTransparentOnes) {
  const uint32_t w = 301, h = 517;
  RgbaImage pixels(w, h);
  std::vector<Px> want;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = pixels.row(y) + 4 * size_t(x);
      // Alpha 0 comes from the first branch alone, as at (0, 0) and (1, 1); the other branch gives
      // 1..255. Both kinds of pixel are thus mixed throughout each row.
      const uint8_t a = (x * 7 + y * 3) % 5 == 0 ? 0 : uint8_t(1 + (x + y) % 255);
      // Colour is stored under alpha 0 as well; without it the clearing of transparent pixels
      // could not be observed.
      p[0] = uint8_t(x), p[1] = uint8_t(y), p[2] = uint8_t(x ^ y), p[3] = a;
      want.push_back(a == 0 ? Px{0, 0, 0, 0} : Px{p[0], p[1], p[2], a});
    }
  EXPECT_EQ(composite_pixels(w, h, {layer("photo", pixels)}), want);
}

// Normal paints spread over threads give the bytes of one thread.
TEST(Composite, NormalPaintsGiveTheSameBytesOnAnyNumberOfThreads) {
  auto pattern = [](uint32_t w, uint32_t h, int seed) {
    RgbaImage img(w, h);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        uint8_t* p = img.row(y) + 4 * size_t(x);
        p[0] = uint8_t(x * seed), p[1] = uint8_t(y + seed), p[2] = uint8_t(x ^ y);
        // Alpha runs through the full range 0..255, so transparent, partial and opaque pixels are
        // all painted in both layers.
        p[3] = uint8_t((x + 2 * y + seed) % 256);
      }
    return img;
  };
  // A fresh but identical list for each run, since compositing takes the layers by value.
  auto layers = [&] {
    return std::vector<WriterLayer>{
        layer("under", pattern(420, 700, 3), 0, 0),
        with(layer("over", pattern(300, 520, 7), 60, 90), [](WriterLayer& l) { l.opacity = 180; })};
  };
  // The setting outlives this call, so it has to be switched back before the second run. That also
  // leaves the helpers on for tests that follow.
  set_row_helpers(false);
  const auto alone = composite_pixels(420, 700, layers());
  set_row_helpers(true);
  EXPECT_EQ(composite_pixels(420, 700, layers()), alone);
}

// Opacity and fill opacity multiply, and so does the pixel's alpha: 128 in the alpha or in the
// fill opacity gives the same strength of 128 / 255, hence 128 red and 127 blue twice. In the last
// case the layer starts at x = 2 and its second pixel falls outside the three columns and is
// dropped.
TEST(Composite, SourceOverOpacityAndFillOpacity) {
  // Half-transparent red over opaque blue; opacity x fill opacity as the strength.
  EXPECT_EQ(composite_pixels(1, 1,
                             {layer("blue", solid(1, 1, {0, 0, 255, 255})),
                              layer("red", solid(1, 1, {255, 0, 0, 128}))}),
            std::vector<Px>({{128, 0, 127, 255}}));
  EXPECT_EQ(composite_pixels(1, 1,
                             {layer("blue", solid(1, 1, {0, 0, 255, 255})),
                              with(layer("red", solid(1, 1, {255, 0, 0, 255})),
                                   [](WriterLayer& l) {
                                     l.opacity = 255;
                                     l.fill_opacity = 128;
                                   })}),
            std::vector<Px>({{128, 0, 127, 255}}));
  // Layer placed at its rectangle, partly outside the document.
  EXPECT_EQ(composite_pixels(3, 1, {layer("r", solid(2, 1, {9, 9, 9, 255}), 2, 0)}),
            std::vector<Px>({{0, 0, 0, 0}, {0, 0, 0, 0}, {9, 9, 9, 255}}));
}

// Multiply on red: 200 x 60 / 255 = 47, and at 60 % 0.4 x 200 + 0.6 x 47 = 108. Luminosity moves
// the backdrop as a whole: the source's 150.6 less the backdrop's 124.5 adds 26.1 to each channel,
// giving (226, 126, 76).
TEST(Composite, EveryBlendModeOverAnOpaqueBackdrop) {
  // Backdrop (200, 100, 50), source (60, 180, 240); at full opacity and at 60 %.
  struct Case {
    const char* key;
    Px full, part;
  } cases[] = {
      {"norm", {60, 180, 240}, {116, 148, 164}},  {"dark", {60, 100, 50}, {116, 100, 50}},
      {"mul ", {47, 71, 47}, {108, 82, 48}},      {"idiv", {21, 35, 37}, {93, 61, 42}},
      {"lbrn", {5, 25, 35}, {83, 55, 41}},        {"lite", {200, 180, 240}, {200, 148, 164}},
      {"scrn", {213, 209, 243}, {208, 166, 166}}, {"div ", {255, 255, 255}, {233, 193, 173}},
      {"lddg", {255, 255, 255}, {233, 193, 173}}, {"over", {171, 141, 94}, {183, 125, 76}},
      {"sLit", {177, 125, 106}, {186, 115, 83}},  {"hLit", {94, 164, 231}, {136, 138, 159}},
      {"vLit", {138, 170, 255}, {163, 142, 173}}, {"lLit", {65, 205, 255}, {119, 163, 173}},
      {"pLit", {120, 105, 225}, {152, 103, 155}}, {"hMix", {255, 255, 255}, {233, 193, 173}},
      {"diff", {140, 80, 190}, {164, 88, 134}},   {"smud", {166, 139, 196}, {180, 123, 138}},
      {"fsub", {140, 0, 0}, {164, 40, 20}},       {"fdiv", {255, 142, 53}, {233, 125, 52}},
      {"hue ", {49, 149, 199}, {109, 129, 139}},  {"sat ", {215, 95, 35}, {209, 97, 41}},
      {"colr", {34, 154, 214}, {100, 132, 148}},  {"lum ", {226, 126, 76}, {216, 116, 66}},
      {"dkCl", {200, 100, 50}, {200, 100, 50}},   {"lgCl", {60, 180, 240}, {116, 148, 164}},
  };
  for (const auto& c : cases) {
    // 153 / 255 is exactly 0.6, the strength of the second column.
    for (uint8_t opacity : {uint8_t(255), uint8_t(153)}) {
      auto top = layer("top", solid(1, 1, {60, 180, 240, 255}));
      top.blend_key = c.key;
      top.opacity = opacity;
      Px want = opacity == 255 ? c.full : c.part;
      // The table lists three components, which leaves the fourth at 0; the opaque backdrop makes
      // the alpha 255 at either opacity.
      want[3] = 255;
      EXPECT_EQ(composite_pixels(1, 1, {layer("base", solid(1, 1, {200, 100, 50, 255})), top}),
                std::vector<Px>({want}))
          << c.key << " at opacity " << int(opacity);
    }
    // Over a transparent target every mode leaves the source colour.
    auto alone = layer("alone", solid(1, 1, {60, 180, 240, 255}));
    // With no backdrop there is no colour to blend with, so even multiply or difference must not
    // turn the source black or alter it.
    alone.blend_key = c.key;
    EXPECT_EQ(composite_pixels(1, 1, {alone}), std::vector<Px>({{60, 180, 240, 255}})) << c.key;
  }
}

TEST(Composite, HiddenAndSkippedLayersTakeTheirClippedLayersAlong) {
  auto base = layer("base", solid(1, 1, {10, 20, 30, 255}));
  // Both clipped layers belong to the nearest unclipped layer below them, not to each other.
  auto clip1 = with(layer("c1", solid(1, 1, {200, 0, 0, 255})), [](auto& l) { l.clipping = true; });
  auto clip2 = with(layer("c2", solid(1, 1, {0, 200, 0, 255})), [](auto& l) { l.clipping = true; });
  auto hidden = with(base, [](auto& l) { l.hidden = true; });
  auto zero_fill = with(base, [](auto& l) { l.fill_opacity = 0; });
  // Fill opacity 0 counts like a hidden base: the clipped layers must not fall through to the
  // document and paint there by themselves.
  for (const auto& b : {hidden, zero_fill})
    EXPECT_EQ(composite_pixels(1, 1, {b, clip1, clip2}), std::vector<Px>({{0, 0, 0, 0}}));
  // A hidden clipped layer is passed over; the next one still paints.
  auto hidden_clip = with(clip2, [](auto& l) { l.hidden = true; });
  EXPECT_EQ(composite_pixels(1, 1, {base, clip1, hidden_clip}),
            std::vector<Px>({{200, 0, 0, 255}}));
}

// The two kinds of group differ in what the child multiplies with. Passed through, it meets the
// backdrop and gives 78 before the mix. Isolated, it meets nothing and stays 100, and the group
// then paints 100 over 200 at 128 / 255, which gives 150.
TEST(Composite, PassThroughBlendsWithTheBackdropIsolatedGroupsDoNot) {
  auto backdrop = layer("backdrop", solid(1, 1, {200, 200, 200, 255}));
  auto multiply =
      with(layer("mul", solid(1, 1, {100, 100, 100, 255})), [](auto& l) { l.blend_key = "mul "; });
  // Pass-through at 50 %: 200 x 100 / 255 = 78, mixed half-way (128/255) with 200.
  EXPECT_EQ(composite_pixels(1, 1, {backdrop, group("g", {multiply}, "pass", 128)}),
            std::vector<Px>({{139, 139, 139, 255}}));
  // Normal group: the child has nothing below it in the group, the group paints at 50 %.
  EXPECT_EQ(composite_pixels(1, 1, {backdrop, group("g", {multiply}, "norm", 128)}),
            std::vector<Px>({{150, 150, 150, 255}}));
  // Pass-through at full opacity is the children painted straight onto the backdrop.
  EXPECT_EQ(composite_pixels(1, 1, {backdrop, group("g", {multiply})}),
            std::vector<Px>({{78, 78, 78, 255}}));
  // A pass-through group with layers clipped to it is composited in isolation.
  auto clipped = with(layer("c", solid(1, 1, {0, 0, 255, 255})), [](auto& l) {
    l.clipping = true;
    l.blend_key = "mul ";
  });
  // Isolation shows in the blue channel: the group holds 100 on its own, and multiplying by full
  // blue keeps 100. Painted straight onto the backdrop, it would have been 78.
  EXPECT_EQ(composite_pixels(1, 1, {backdrop, group("g", {multiply}), clipped}),
            std::vector<Px>({{0, 0, 100, 255}}));
}

TEST(Composite, PassThroughMixIsPremultiplied) {
  // Over a transparent backdrop a straight mix would darken the red to 128; premultiplied the
  // colour stays red and only the alpha halves.
  auto red = layer("red", solid(1, 1, {255, 0, 0, 255}));
  // The mix is between the target before the group and after it. Before, alpha 0 gives the old
  // colour no weight, so only red contributes and alpha becomes 255 x 128 / 255.
  EXPECT_EQ(composite_pixels(1, 1, {group("g", {red}, "pass", 128)}),
            std::vector<Px>({{255, 0, 0, 128}}));
  // Over an opaque backdrop the result is the straight mix, byte for byte.
  EXPECT_EQ(
      composite_pixels(1, 1, {layer("white", solid(1, 1, kWhite)), group("g", {red}, "pass", 128)}),
      std::vector<Px>({{255, 127, 127, 255}}));
  // Half-transparent backdrop: colours weighted by their alphas.
  // before (0, 0, 255, 100), after red over it (255, 0, 0, 255); f = 128/255:
  // r = 255 f / 0.697 = 184 where a straight mix gives 128.
  EXPECT_EQ(
      composite_pixels(
          1, 1, {layer("blue", solid(1, 1, {0, 0, 255, 100})), group("g", {red}, "pass", 128)}),
      std::vector<Px>({{184, 0, 71, 178}}));
  // A masked pass-through group mixes by the mask too.
  auto masked = group("g", {layer("red", solid(2, 1, {255, 0, 0, 255}))});
  // The mask value takes the place of the opacity in the mix: 0 leaves the backdrop untouched, and
  // 128 gives the same bytes as the group at opacity 128 above.
  masked.mask = mask({0, 0, 1, 2}, {0, 128});
  EXPECT_EQ(composite_pixels(2, 1, {layer("white", solid(2, 1, kWhite)), masked}),
            std::vector<Px>({{255, 255, 255, 255}, {255, 127, 127, 255}}));
}

// An adjustment rewrites what has been painted so far in its scope, so its place in the stack and
// the kind of group around it decide which pixels it reaches. The cases keep the same levels and
// vary the scope, the strength and the blend mode.
TEST(Composite, AdjustmentsActOnWhatIsBelowThemInTheirScope) {
  // Levels 0..200 maps 50 -> 64 and 100 -> 128.
  auto lv = block_layer(
      "Levels", {levels_block({levels(0, 200), LevelsRecord{}, LevelsRecord{}, LevelsRecord{}})});
  auto backdrop = layer("backdrop", solid(2, 1, {100, 100, 100, 255}));
  auto child = layer("child", solid(1, 1, {50, 50, 50, 255}));
  // The isolated group is empty at the right pixel, so the levels find nothing there and the
  // backdrop shows through at 100.
  EXPECT_EQ(composite_pixels(2, 1, {backdrop, group("g", {child, lv}, "norm")}),
            std::vector<Px>({{64, 64, 64, 255}, {100, 100, 100, 255}}));
  // Passed through, the scope includes the backdrop, so the right pixel is raised to 128 as well.
  EXPECT_EQ(composite_pixels(2, 1, {backdrop, group("g", {child, lv}, "pass")}),
            std::vector<Px>({{64, 64, 64, 255}, {128, 128, 128, 255}}));
  // Clipped to a layer it changes only that layer.
  auto clipped = with(lv, [](auto& l) { l.clipping = true; });
  EXPECT_EQ(composite_pixels(2, 1, {backdrop, child, clipped}),
            std::vector<Px>({{64, 64, 64, 255}, {100, 100, 100, 255}}));
  // Opacity and mask set the strength: 100 -> 128 at half strength gives 114.
  auto half = with(lv, [](auto& l) { l.opacity = 128; });
  EXPECT_EQ(composite_pixels(2, 1, {backdrop, half}), std::vector<Px>(2, Px{114, 114, 114, 255}));
  // The rectangle covers the left pixel with 0, and the default of 255 lets the adjustment act
  // outside it.
  auto masked = with(lv, [](auto& l) { l.mask = mask({0, 0, 1, 1}, {0}, 255); });
  EXPECT_EQ(composite_pixels(2, 1, {backdrop, masked}),
            std::vector<Px>({{100, 100, 100, 255}, {128, 128, 128, 255}}));
  // Transparent pixels are left alone; alpha never changes.
  EXPECT_EQ(composite_pixels(2, 1, {layer("a", solid(1, 1, {100, 100, 100, 60})), lv}),
            std::vector<Px>({{128, 128, 128, 60}, {0, 0, 0, 0}}));
  // Legacy brightness +20: every value rises by 20.
  EXPECT_EQ(composite_pixels(1, 1,
                             {layer("b", solid(1, 1, {10, 100, 250, 255})),
                              block_layer("BC", {brightness_contrast_block(20, 0)})}),
            std::vector<Px>({{30, 120, 255, 255}}));
  // A blend mode on the adjustment mixes the adjusted colour with the previous one:
  // multiply of 100 by 128 -> 50.
  auto mul = with(lv, [](auto& l) { l.blend_key = "mul "; });
  EXPECT_EQ(composite_pixels(1, 1, {layer("b", solid(1, 1, {100, 100, 100, 255})), mul}),
            std::vector<Px>({{50, 50, 50, 255}}));
}

TEST(Composite, ClippedLayersPaintOnlyWhereTheBaseShows) {
  // The base's mask hides its left pixel; its right pixel has alpha 200.
  RgbaImage base_px = solid(2, 1, {255, 0, 0, 255});
  // Index 7 is the alpha byte of the second pixel, 4 x 1 + 3.
  base_px.pixels[7] = 200;
  auto base = layer("base", base_px);
  base.mask = mask({0, 0, 1, 2}, {0, 255});
  auto blue =
      with(layer("blue", solid(2, 1, {0, 0, 255, 255})), [](auto& l) { l.clipping = true; });
  // Opaque blue replaces the base's colour but not its coverage: nothing appears where the mask
  // hides the base, and alpha stays at 200 on the right.
  EXPECT_EQ(composite_pixels(2, 1, {base, blue}),
            std::vector<Px>({{0, 0, 0, 0}, {0, 0, 255, 200}}));
  // A clipped screen layer over a base pixel with alpha 40 keeps alpha 40.
  auto faint = layer("faint", solid(1, 1, {100, 100, 100, 40}));
  auto screen = with(layer("s", solid(1, 1, {100, 100, 100, 255})), [](auto& l) {
    l.clipping = true;
    l.blend_key = "scrn";
  });
  // Screen acts at full strength despite the faint base: 100 + 100 - 100 x 100 / 255 = 161.
  // Weighting by the base's alpha would leave the colour nearer to 100.
  EXPECT_EQ(composite_pixels(1, 1, {faint, screen}), std::vector<Px>({{161, 161, 161, 40}}));
  // Clipped layers at another position: placed by document coordinates on a small base.
  auto small = layer("small", solid(1, 1, {0, 0, 0, 255}), 1, 0);
  auto wide =
      with(layer("wide", solid(3, 1, {0, 255, 0, 128})), [](auto& l) { l.clipping = true; });
  // The small base sits at x = 1, so it meets the second pixel of the wide layer. Green at 128 /
  // 255 over black gives 128, and the pixels beside the base stay empty.
  EXPECT_EQ(composite_pixels(3, 1, {small, wide}),
            std::vector<Px>({{0, 0, 0, 0}, {0, 128, 0, 255}, {0, 0, 0, 0}}));
}

TEST(Composite, RasterMasksDefaultColoursAndDisabledMasks) {
  auto red = [] { return layer("red", solid(3, 1, {255, 0, 0, 255})); };
  // Default 255: outside its rectangle the layer stays visible.
  auto shows = with(red(), [](auto& l) { l.mask = mask({0, 0, 1, 1}, {0}, 255); });
  EXPECT_EQ(composite_pixels(3, 1, {shows}),
            std::vector<Px>({{0, 0, 0, 0}, {255, 0, 0, 255}, {255, 0, 0, 255}}));
  // Default 0: outside it is hidden.
  auto hides = with(red(), [](auto& l) { l.mask = mask({0, 0, 1, 1}, {255}, 0); });
  EXPECT_EQ(composite_pixels(3, 1, {hides}),
            std::vector<Px>({{255, 0, 0, 255}, {0, 0, 0, 0}, {0, 0, 0, 0}}));
  // Partial values scale alpha: round(255 x 128 / 255).
  auto partial = with(red(), [](auto& l) { l.mask = mask({0, 0, 1, 3}, {128, 1, 254}, 0); });
  // On an opaque layer the mask value becomes the alpha itself. The values 1 and 254 would show
  // any rounding that loses a step at either end.
  EXPECT_EQ(composite_pixels(3, 1, {partial}),
            std::vector<Px>({{255, 0, 0, 128}, {255, 0, 0, 1}, {255, 0, 0, 254}}));
  // A disabled mask is ignored.
  auto disabled = with(hides, [](auto& l) { l.mask->disabled = true; });
  EXPECT_EQ(composite_pixels(3, 1, {disabled}), std::vector<Px>(3, Px{255, 0, 0, 255}));
}

// A fill has no pixels or rectangle and covers the document unless a mask limits it. A component
// above the range, here 300, is held at 255.
TEST(Composite, FillLayersWithoutPixels) {
  // Solid colour over the document, components truncated.
  EXPECT_EQ(composite_pixels(2, 1, {block_layer("fill", {solid_fill_block(12.9, 200.2, 300)})}),
            std::vector<Px>(2, Px{12, 200, 255, 255}));
  // Shaped by its mask.
  auto shaped = block_layer("fill", {solid_fill_block(1, 2, 3)});
  // One row high and one column wide at x = 1; the default of 0 cuts the fill off on both sides.
  shaped.mask = mask({0, 1, 1, 2}, {255}, 0);
  EXPECT_EQ(composite_pixels(3, 1, {shaped}),
            std::vector<Px>({{0, 0, 0, 0}, {1, 2, 3, 255}, {0, 0, 0, 0}}));
  // Linear gradient at angle 0 over four pixels: u = 0.125, 0.375, 0.625, 0.875.
  auto gradient = block_layer(
      "grad",
      {gradient_fill_block("Lnr ", {{{0, 0, 0}, 0.0, 0.5}, {{255, 255, 255}, 1.0, 0.5}}, 0)});
  // Sampled at pixel centres, (x + 0.5) / 4, and rounded: 0.125 x 255 = 31.9 gives 32 and 0.625 x
  // 255 = 159.4 gives 159. Sampling at the left edges would start at 0.
  EXPECT_EQ(
      composite_pixels(4, 1, {gradient}),
      std::vector<Px>(
          {{32, 32, 32, 255}, {96, 96, 96, 255}, {159, 159, 159, 255}, {223, 223, 223, 255}}));
}

TEST(Composite, MaskedSolidFillsQuantiseTheBlendedColour) {
  // Multiply (5, 75, 80) over (7, 7, 7) at mask 128: quantised 3, 4, 4; unquantised 4, 5, 5.
  auto fill = block_layer("fill", {solid_fill_block(5, 75, 80)});
  fill.blend_key = "mul ";
  fill.mask = mask({0, 0, 1, 1}, {128}, 0);
  auto backdrop = layer("b", solid(1, 1, {7, 7, 7, 255}));
  // Red is 7 x 5 / 255 = 0.14, quantised to 0. Mixing leaves 7 x 127 / 255 = 3.49, stored as 3;
  // without quantising, 0.07 is added and 3.56 is stored as 4.
  EXPECT_EQ(composite_pixels(1, 1, {backdrop, fill}), std::vector<Px>({{3, 4, 4, 255}}));
  // The same colour as a pixel layer (not a fill) is not quantised.
  auto pixels = layer("px", solid(1, 1, {5, 75, 80, 255}));
  pixels.blend_key = "mul ";
  // Mask, colour and blend mode equal those of the fill, so the kind of layer is the one
  // difference that can change the bytes.
  pixels.mask = fill.mask;
  EXPECT_EQ(composite_pixels(1, 1, {backdrop, pixels}), std::vector<Px>({{4, 5, 5, 255}}));
  // A feather turns quantisation off.
  auto feathered = fill;
  // Even a slight feather is enough: the result must equal that of the pixel layer, not that of
  // the plain masked fill.
  feathered.mask->user_feather = 0.1;
  EXPECT_EQ(composite_pixels(1, 1, {backdrop, feathered}), std::vector<Px>({{4, 5, 5, 255}}));
}

// An unsupported feature ends the whole composite with an error instead of leaving out the layer.
// Texts are compared in full, so the layer name and the wording are part of what callers can count
// on.
TEST(Composite, FailuresEndTheCompositeWithTheirText) {
  auto px = [] { return layer("px", solid(1, 1, {1, 2, 3, 255})); };
  auto effects = with(px(), [](auto& l) {
    l.name = "Shadowed";
    // A plain layer with fill opacity 0 is skipped, but one with effects must still be reported,
    // wherever it stands: at the top level, clipped or in a group.
    l.fill_opacity = 0;
    l.blocks.push_back(effects_block({{"DrSh", true}, {"OrGl", true}}));
  });
  auto clip = with(px(), [](auto& l) { l.clipping = true; });
  auto lv = block_layer(
      "Levels", {levels_block({levels(0, 200), LevelsRecord{}, LevelsRecord{}, LevelsRecord{}})});
  // The message says dissolve although the layer stores diss, so the key has been translated
  // before the mode is rejected.
  auto dissolve = with(px(), [](auto& l) { l.blend_key = "diss"; });
  struct Case {
    const char* what;
    std::vector<WriterLayer> layers;
    const char* message;
  } cases[] = {
      {"effects with fill opacity 0",
       {effects},
       "Layer \"Shadowed\": layer effects are not supported (drop shadow, outer glow)"},
      {"effects on a clipped layer",
       {px(), with(effects, [](auto& l) { l.clipping = true; })},
       "Layer \"Shadowed\": layer effects are not supported (drop shadow, outer glow)"},
      {"effects inside a group",
       {group("g", {effects})},
       "Layer \"Shadowed\": layer effects are not supported (drop shadow, outer glow)"},
      {"adjustment as a clipping base",
       {px(), lv, clip},
       "Adjustment layer \"Levels\" used as a clipping base is not supported"},
      {"pattern fill without pixels",
       {block_layer("Pattern", {pattern_fill_block()})},
       "Fill layer \"Pattern\" uses unsupported fill type \"pattern\""},
      {"dissolve", {dissolve}, "Unsupported blend mode \"dissolve\""},
      {"dissolve group", {group("g", {px()}, "diss")}, "Unsupported blend mode \"dissolve\""},
      {"curves",
       {px(), block_layer("Curves", {adjustment_marker_block("curv")})},
       "Adjustment layer \"Curves\": adjustment layer (curves) is not supported"},
      {"lab-only brightness/contrast",
       {px(), block_layer("BC", {brightness_contrast_block(10, 0, true)})},
       "Adjustment layer \"BC\": adjustment layer (brightness/contrast) with labColorOnly is not "
       "supported"},
      {"angle gradient",
       {block_layer("G", {gradient_fill_block("Angl", {{{0, 0, 0}, 0.0, 0.5}})})},
       "gradient style \"angle\" is not supported"},
      {"gradient without stops",
       {block_layer("G", {gradient_fill_block("Lnr ", {})})},
       "gradient has no color stops"},
  };
  for (auto& c : cases) {
    auto r = composite(1, 1, c.layers);
    // Stops at an unexpected success, because there would be no error to read on the next line.
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.message) << c.what;
  }
  // The same effects on a hidden layer, or at opacity 0, do not fail.
  for (auto change :
       {+[](WriterLayer& l) { l.hidden = true; }, +[](WriterLayer& l) { l.opacity = 0; }}) {
    // The unary plus turns each lambda into a plain function pointer, giving both one type so that
    // the braced list can hold them. The layer still has fill opacity 0 and its effects; being
    // hidden or at opacity 0 is what silences the error.
    auto quiet = with(effects, change);
    EXPECT_TRUE(composite(1, 1, {quiet})) << quiet.name;
  }
}

// A base and the layers clipped to it count as one step, reported when the last of them is done.
// Four layers therefore report 25 after the first and 100 after the base with its two clipped
// layers; three plain ones give 33, 67 and 100, rounded.
TEST(Composite, ProgressAfterEachTopLevelStep) {
  auto px = [](bool clipped) {
    auto l = layer("px", solid(1, 1, {1, 2, 3, 255}));
    l.clipping = clipped;
    return l;
  };
  Parsed p = parse(1, 1, {px(false), px(false), px(true), px(true)});
  std::vector<int> seen;
  CompositeOptions options;
  options.report_progress = [&](int percent) { seen.push_back(percent); };
  ASSERT_TRUE(composite_psd(p.doc, options));
  EXPECT_EQ(seen, std::vector<int>({25, 100}));
  Parsed three = parse(1, 1, {px(false), px(false), px(false)});
  // The callback in the options is used again and appends to the same list, so the first run's
  // values have to go.
  seen.clear();
  ASSERT_TRUE(composite_psd(three.doc, options));
  EXPECT_EQ(seen, std::vector<int>({33, 67, 100}));
}

TEST(Composite, SmartObjectsAreDrawnByTheReplacementWhenItHasADesign) {
  // Each layer has stored pixels of 9 and a block that marks it as a smart object. The block's own
  // id is built from the name, unlike the id the callback receives.
  auto so = [](const std::string& name) {
    auto l = layer(name, solid(1, 1, {9, 9, 9, 255}));
    l.blocks.push_back(placed_layer_block(
        {"id-" + name, std::array<double, 8>{0, 0, 1, 0, 1, 1, 0, 1}, std::nullopt, 1, 1, {}}));
    return l;
  };
  Parsed p = parse(2, 1, {so("first"), with(so("second"), [](auto& l) { l.left = 1; })});
  // Without designs: stored pixels.
  auto plain = composite_psd(p.doc);
  ASSERT_TRUE(plain);
  EXPECT_EQ(pixels_of(*plain), std::vector<Px>(2, Px{9, 9, 9, 255}));
  // A design for placement-2 only.
  std::vector<std::string> asked;
  CompositeOptions options;
  options.replace_smart_object =
      [&](const Layer& l, const std::string& id,
          MaskCache&) -> std::expected<std::optional<LayerRaster>, std::string> {
    asked.push_back(l.name + "=" + id);
    // An empty optional is not a failure: it tells the compositor to draw the layer's stored
    // pixels.
    if (id != "placement-2") return std::optional<LayerRaster>();
    // The replacement carries its own document position, so it has to name x = 1 itself to land
    // where the second layer was.
    return std::optional<LayerRaster>(LayerRaster::from_image(solid(1, 1, {0, 200, 0, 255}), 1, 0));
  };
  auto replaced = composite_psd(p.doc, options);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(pixels_of(*replaced), std::vector<Px>({{9, 9, 9, 255}, {0, 200, 0, 255}}));
  EXPECT_EQ(asked, std::vector<std::string>({"first=placement-1", "second=placement-2"}));
  // A failing replacement ends the composite with its text.
  options.replace_smart_object =
      [](const Layer&, const std::string&,
         MaskCache&) -> std::expected<std::optional<LayerRaster>, std::string> {
    // Unlike an empty optional, an error stops the composite at this layer, and its text reaches
    // the caller unchanged.
    return std::unexpected(std::string("design failed"));
  };
  EXPECT_EQ(composite_psd(p.doc, options).error(), "design failed");
}

TEST(Composite, StructureOnlyDocumentsDecodePixelsAsTheyAreDrawn) {
  auto masked = layer("m", solid(2, 2, {10, 200, 30, 255}));
  masked.mask = mask({0, 0, 2, 2}, {0, 64, 128, 255});
  std::vector<WriterLayer> layers = {
      layer("a", solid(2, 2, {1, 2, 3, 128})), masked,
      group("g", {layer("c", solid(1, 1, {50, 60, 70, 255}), 1, 1)}, "norm", 200)};
  Parsed eager = parse(2, 2, layers);
  // Layer pixels are not decoded at parse time here, so the bytes held beside the document are
  // still needed while it is composited.
  Parsed lazy = parse(2, 2, layers, ParseOptions::structure());
  auto a = composite_psd(eager.doc), b = composite_psd(lazy.doc);
  ASSERT_TRUE(a && b);
  // The layers cover a partial alpha, a mask and a group at reduced opacity, so lazily decoded
  // pixels and masks pass through each of these paths and must give identical bytes.
  EXPECT_EQ(a->image.pixels, b->image.pixels);
}

TEST(Composite, MasksArePreparedOncePerDocumentAndShared) {
  auto l = layer("m", solid(4, 4, {10, 200, 30, 255}));
  l.mask = mask({0, 0, 4, 4}, std::vector<uint8_t>(16, 255));
  // A feathered mask differs from its stored values and has to be computed, which is the work the
  // cache saves.
  l.mask->user_feather = 1.5;
  Parsed p = parse(4, 4, {l, group("g", {layer("x", solid(1, 1, kWhite))}, "pass", 255)});
  // Built for this one document and lent to the compositor by pointer, so it has to outlive the
  // call and must not be used with another document.
  MaskCache cache(p.doc);
  CompositeOptions options;
  options.masks = &cache;
  ASSERT_TRUE(composite_psd(p.doc, options));
  // One layer has a mask, so one is prepared; the group and its child add nothing to the count.
  EXPECT_EQ(cache.prepared(), 1u);
  auto again = cache.get(p.doc.children[0]);
  // Two checks in one: the lookup succeeded, and it holds a mask. The unchanged count then shows
  // that the composite's own mask was handed out again.
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(cache.prepared(), 1u);
  // No usable mask: nothing to prepare.
  auto none = cache.get(p.doc.children[1]);
  ASSERT_TRUE(none);
  // A missing mask is a success with a null pointer, so callers have to test the pointer as well
  // as the result.
  EXPECT_EQ(*none, nullptr);
}

}  // namespace
}  // namespace wendelark::engine

namespace wendelark::engine {
namespace {

// Large opaque areas take a faster path; it must give the bytes of the per-pixel operators.
TEST(Composite, LargeAreasMatchThePixelOperators) {
  // 640 x 480 gives 307,200 pixels per paint, and the colour formulas below wrap at 256 so that
  // neighbouring pixels differ.
  const uint32_t w = 640, h = 480;
  RgbaImage backdrop(w, h), source(w, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* b = backdrop.row(y) + 4 * x;
      uint8_t* s = source.row(y) + 4 * x;
      b[0] = uint8_t(x), b[1] = uint8_t(y), b[2] = uint8_t(x * y), b[3] = 255;
      s[0] = uint8_t(y * 3), s[1] = uint8_t(x * 7), s[2] = uint8_t(x + y);
      // Columns 0, 97, 194 and so on are partly transparent and interrupt the opaque runs, so a
      // row has to switch between the two cases and back.
      s[3] = (x % 97 == 0) ? 90 : 255;
    }
  // Hue is in the list because it needs the three channels together, where the other four treat
  // each channel by itself.
  for (BlendMode mode : {BlendMode::normal, BlendMode::multiply, BlendMode::soft_light,
                         BlendMode::color_dodge, BlendMode::hue}) {
    for (bool quantise : {false, true}) {
      // Painting changes the target in place, so each combination of mode and quantising starts
      // from a fresh copy of the backdrop.
      LayerRaster target = LayerRaster::from_image(backdrop);
      paint_layer_raster(target, LayerRaster::from_image(source), mode, 0.7, 0, 0, quantise);
      LayerRaster clipped = LayerRaster::from_image(backdrop);
      paint_clipped_raster(clipped, LayerRaster::from_image(source), mode, 0.7, 0, 0, quantise);
      RgbaImage want = backdrop, want_clipped = backdrop;
      for (size_t i = 0; i < size_t(w) * h; ++i) {
        const uint8_t* s = source.pixels.data() + 4 * i;
        const engine::Rgb colour{s[0] / 255.0, s[1] / 255.0, s[2] / 255.0};
        // The strength is the pixel's alpha times the opacity: 0.7 for an opaque pixel, 90 / 255 x
        // 0.7 = 0.247 in the thinner columns.
        blend_pixel(want.pixels.data() + 4 * i, colour, s[3] / 255.0 * 0.7, mode, quantise);
        paint_clipped_pixel(want_clipped.pixels.data() + 4 * i, colour, s[3] / 255.0 * 0.7, mode,
                            quantise);
      }
      // Compared byte for byte without tolerance, so a faster path may not round differently from
      // the pixel operators, not even by one.
      EXPECT_EQ(target.image.pixels, want.pixels) << blend_mode_name(mode) << quantise;
      EXPECT_EQ(clipped.image.pixels, want_clipped.pixels) << blend_mode_name(mode) << quantise;
    }
  }
}

}  // namespace
}  // namespace wendelark::engine
