/*
 * Checks the PSD reader against fixture files, against an independent reader and against documents
 * built by the engine's own writer or byte by byte. Most tests take bytes through parse_psd and
 * compare the layer tree, the pixels or the exact error text. A shared helper runs the scan's two
 * lighter readers beside the structure parse and demands the same failures and the same scan
 * result; the truncation and damage tests feed it altered copies. The later tests go below whole
 * files, to descriptors, text conversion, sample conversion and the decoding of single layers.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <functional>
#include <map>
#include <sstream>

#include "engine/pixels/scan.h"
#include "engine/psd/descriptor.h"
#include "engine/psd/psd.h"
#include "engine/psd/scan_layers.h"
#include "engine/psd/text.h"
#include "engine/psd/writer.h"
#include "psd_test_util.h"

namespace wendelark::engine {
namespace {

using namespace psd;
using test::fixture;
using test::pattern_image;

// Visits a layer before its children, in list order. The callback gets references into the tree
// itself, so pointers taken from them are good only while the document lives.
void walk(const std::vector<Layer>& list, const std::function<void(const Layer&)>& fn) {
  for (const auto& l : list) {
    fn(l);
    walk(l.children, fn);
  }
}

// Parses each fixture in both modes. Pixels must be there exactly when the layer says it has
// colour data, with four bytes per pixel for a layer and one for a mask, and sized by the
// rectangle even where that reaches outside the canvas.
TEST(PsdReader, DecodesEveryFixtureInEveryMode) {
  for (const auto& name : test::psd_fixture_names()) {
    SCOPED_TRACE(name);
    auto bytes = fixture(name);
    auto structure = parse_psd(bytes, ParseOptions::structure());
    ASSERT_TRUE(structure) << structure.error();
    auto doc = parse_psd(bytes, ParseOptions::with_layer_pixels());
    ASSERT_TRUE(doc) << doc.error();
    size_t with_pixels = 0;
    walk(doc->children, [&](const Layer& l) {
      EXPECT_EQ(l.has_color_data(), l.image_data.has_value()) << l.name;
      if (l.image_data) {
        ++with_pixels;
        EXPECT_EQ(l.image_data->width, uint32_t(l.rect.width()));
        EXPECT_EQ(l.image_data->height, uint32_t(l.rect.height()));
        EXPECT_EQ(l.image_data->pixels.size(), size_t(l.rect.width() * l.rect.height() * 4));
      }
      if (l.mask && l.mask->has_pixel_data) {
        EXPECT_EQ(l.mask->image_data.size(), size_t(l.mask->rect.width() * l.mask->rect.height()))
            << l.name;
      }
    });
    // Without this count, a reader that found no layers at all would pass the checks inside the
    // walk.
    EXPECT_GT(with_pixels, 0u);
    // Structure mode never decodes.
    walk(structure->children, [](const Layer& l) { EXPECT_FALSE(l.image_data); });
    auto composite = read_psd_composite(bytes);
    ASSERT_TRUE(composite) << composite.error();
    EXPECT_EQ(composite->width, doc->width);
    EXPECT_EQ(composite->height, doc->height);
  }
}

// One fixture per variant: version 2 is the large PSB format, and the depths 8, 16 and 32 must be
// reported as stored although the decoded pixels have 8 bits per channel.
TEST(PsdReader, ReadsFormatVariantsOfTheFixtures) {
  struct Case {
    const char* file;
    uint16_t version, depth;
    ColorMode mode;
  } cases[] = {
      {"agpsd--psb.psb", 2, 8, ColorMode::Rgb},
      {"psapi--Compression_ZipPrediction_16bit.psd", 1, 16, ColorMode::Rgb},
      {"psdtools--32bit.psd", 1, 32, ColorMode::Rgb},
      {"psapi--Grayscale_16.psd", 1, 16, ColorMode::Grayscale},
      {"psapi--CMYK_8.psd", 1, 8, ColorMode::Cmyk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto doc = parse_psd(fixture(c.file), ParseOptions::with_layer_pixels());
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(doc->header.version, c.version);
    EXPECT_EQ(doc->depth, c.depth);
    EXPECT_EQ(doc->color_mode, c.mode);
    // Grey is spread over red, green and blue on decoding, so the three must agree; the step of 4
    // leaves alpha out of the comparison.
    if (c.mode == ColorMode::Grayscale)
      walk(doc->children, [](const Layer& l) {
        if (!l.image_data) return;
        const auto& px = l.image_data->pixels;
        for (size_t i = 0; i < px.size(); i += 4)
          ASSERT_TRUE(px[i] == px[i + 1] && px[i] == px[i + 2]);
      });
  }
}

TEST(PsdReader, ExposesResourcesAndPlacedLayerData) {
  auto doc = parse_psd(fixture("psdtools--placedLayer.psd"), ParseOptions::structure());
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->icc_profile.size(), 3144u);
  EXPECT_GT(doc->xmp.size(), 1000u);
  ASSERT_TRUE(doc->resolution);
  EXPECT_EQ(doc->resolution->h_res, 144);
  ASSERT_EQ(doc->children.size(), 4u);
  const Layer& png = doc->children[1];
  ASSERT_TRUE(png.placed_layer);
  EXPECT_EQ(png.placed_layer->key, "SoLE");
  EXPECT_EQ(png.placed_layer->id, "5a96c402-ab9c-1177-97ef-96ca454b82b7");
  // The transform holds four corners as x, y pairs, clockwise from the top left: here a 64 x 64
  // square from (96, 96) to (160, 160).
  EXPECT_EQ(*png.placed_layer->transform,
            (std::vector<double>{96, 96, 160, 96, 160, 160, 96, 160}));
  ASSERT_TRUE(png.placed_layer->warp);
  EXPECT_EQ(png.placed_layer->warp->style, "custom");
  // Sixteen points make a 4 x 4 control net, that is a single cubic patch.
  EXPECT_EQ(png.placed_layer->warp->mesh_points->size(), 16u);
  EXPECT_EQ(doc->linked_files.size(), 3u);
  // The 16-bit document keeps its layers in a global block.
  auto deep = parse_psd(fixture("psdtools--adjustments--posterize_16bits_rgb.psd"),
                        ParseOptions::structure());
  ASSERT_TRUE(deep);
  EXPECT_FALSE(deep->children.empty());
}

// Our decoded layer pixels equal an independent reader's, bit for bit.
TEST(PsdReader, MatchesPsdToolsForEightBitRgbFixtures) {
  // The comparison needs the other reader, so a machine without it skips the test and does not
  // fail it.
  if (std::system("/usr/bin/python3 -c 'import psd_tools' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3 with psd_tools is not installed";
  std::string script =
      (std::filesystem::path(__FILE__).parent_path() / "psd_tools_layers.py").string();
  size_t compared = 0;
  for (const auto& name : test::psd_fixture_names()) {
    auto bytes = fixture(name);
    auto doc = parse_psd(bytes, ParseOptions::with_layer_pixels());
    ASSERT_TRUE(doc) << name;
    // The comparison is limited to 8-bit RGB, where no depth or colour conversion stands between
    // the stored samples and the pixels.
    if (doc->depth != 8 || doc->color_mode != ColorMode::Rgb) continue;
    SCOPED_TRACE(name);
    std::vector<const Layer*> order;  // pre-order, as the other reader lists them
    // Both containers point into doc, which stays alive until this round of the loop ends.
    std::map<int32_t, const Layer*> by_id;
    walk(doc->children, [&](const Layer& l) {
      order.push_back(&l);
      if (l.layer_id) by_id[*l.layer_id] = &l;
    });
    std::string cmd = "/usr/bin/python3 '" + script + "' '" +
                      (test::psd_fixture_dir() / name).string() + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // A non-zero exit status fails the test; otherwise a script that stopped early would just
    // leave fewer lines to compare.
    ASSERT_EQ(pclose(p), 0) << "psd_tools failed";
    std::istringstream lines(out);
    size_t index;
    int32_t id, left, top;
    uint32_t w, h, crc;
    // One layer per line, seven numbers. Reading ends at the first line that does not parse as
    // such, and a negative id marks a layer without one.
    while (lines >> index >> id >> left >> top >> w >> h >> crc) {
      // Layer ids when the file has them (the other reader orders clipped layers its own way).
      const Layer* found = nullptr;
      if (id >= 0) {
        ASSERT_TRUE(by_id.count(id)) << "layer id " << id;
        found = by_id[id];
      } else {
        // No ids (not every writer stores them): the layer with the same rectangle.
        for (const Layer* cand : order)
          if (cand->image_data && cand->rect.left == left && cand->rect.top == top &&
              cand->rect.width() == w && cand->rect.height() == h)
            found = cand;
        // When several layers share the rectangle, the last one in pre-order is taken, since the
        // search does not stop at a match.
        ASSERT_NE(found, nullptr) << "layer " << index;
      }
      const Layer& l = *found;
      ASSERT_TRUE(l.image_data) << l.name;
      EXPECT_EQ(l.rect.left, left);
      EXPECT_EQ(l.rect.top, top);
      ASSERT_EQ(l.image_data->width, w);
      ASSERT_EQ(l.image_data->height, h);
      // The checksum covers the RGBA bytes row by row without gaps, so one differing byte in a
      // layer shows up as a different number.
      uint32_t ours =
          uint32_t(::crc32(0, l.image_data->pixels.data(), uInt(l.image_data->pixels.size())));
      EXPECT_EQ(ours, crc) << l.name;
      ++compared;
    }
  }
  // Guards against passing with little or nothing compared, for example when the filter above lets
  // too few fixtures through.
  EXPECT_GT(compared, 100u);
}

// The document the round trip and damage tests share: a plain layer, a clipped layer with a mask
// that starts left of the canvas, and a hidden group around a placed layer. Tests address these by
// their index 0, 1 and 2, so a new layer belongs at the end.
WriterDocument sample_document(uint16_t depth, Compression comp, bool large) {
  WriterDocument d;
  d.width = 64;
  d.height = 48;
  d.depth = depth;
  d.compression = comp;
  d.large = large;
  WriterLayer base;
  base.name = "Base";
  base.pixels = pattern_image(64, 48);
  WriterLayer clipped;
  clipped.name = "Clipped ✓";
  clipped.left = -5;
  clipped.top = 10;
  clipped.pixels = pattern_image(20, 9, 7);
  clipped.clipping = true;
  // Blend keys are four bytes long, so the trailing space is part of the key.
  clipped.blend_key = "mul ";
  clipped.opacity = 128;
  // The smallest fill opacity above zero: it must come back as 1/255 and not be rounded away.
  clipped.fill_opacity = 1;
  // The rectangle spans 20 - 12 = 8 by 9 - (-3) = 12, so the mask needs exactly 96 bytes.
  clipped.mask =
      WriterMask{{12, -3, 20, 9}, std::vector<uint8_t>(8 * 12, 0), 255, true, 2.5, std::nullopt};
  // The values wrap at 256 (i = 86 gives 258, stored as 2), so neighbouring bytes differ and a
  // shifted or swapped row is noticed.
  for (size_t i = 0; i < clipped.mask->pixels.size(); ++i) clipped.mask->pixels[i] = uint8_t(i * 3);
  WriterLayer so;
  so.name = "Print area";
  so.left = 10;
  so.top = 5;
  so.pixels = pattern_image(30, 20, 3);
  // The four corners repeat the layer's own rectangle: left 10, top 5, 30 wide and 20 high gives
  // (10, 5) to (40, 25). The numbers 300 and 200 are the size of the placed content, not of the
  // layer.
  so.blocks.push_back(
      placed_layer_block({"abc-123", std::array<double, 8>{10, 5, 40, 5, 40, 25, 10, 25},
                          std::nullopt, 300, 200, std::nullopt}));
  WriterLayer group;
  group.name = "Shirt";
  group.group = true;
  group.blend_key = "pass";
  group.hidden = true;
  group.children = {so};
  d.children = {base, clipped, group};
  d.composite = pattern_image(64, 48, 9);
  // Three bytes, an odd size, so the writer's padding between image resources is tested too.
  d.icc_profile = {1, 2, 3};
  d.xmp = {'<', 'x', '/', '>'};
  d.resolution = ResolutionInfo{300, 1, 1, 300, 1, 1};
  return d;
}

// Runs 2 formats x 3 depths x 4 compressions = 24 documents. The source pixels have 8 bits, so
// they must come back bit for bit even from 16 and 32-bit files: widening and narrowing again may
// not change a value.
TEST(PsdWriter, RoundTripsEveryCompressionDepthAndFormat) {
  for (bool large : {false, true})
    for (uint16_t depth : {uint16_t(8), uint16_t(16), uint16_t(32)})
      for (Compression comp :
           {Compression::Raw, Compression::Rle, Compression::Zip, Compression::ZipPrediction}) {
        SCOPED_TRACE(testing::Message()
                     << "large " << large << " depth " << depth << " comp " << int(comp));
        WriterDocument src = sample_document(depth, comp, large);
        auto bytes = write_psd(src);
        ParseOptions all = ParseOptions::with_layer_pixels();
        // The composite is switched on as well, so one parse returns both the layers and the
        // merged image.
        all.composite = true;
        auto doc = parse_psd(bytes, all);
        ASSERT_TRUE(doc) << doc.error();
        ASSERT_EQ(doc->children.size(), 3u);
        const Layer& base = doc->children[0];
        EXPECT_EQ(base.name, "Base");
        ASSERT_TRUE(base.image_data);
        // Compared with the source document and not with fixed numbers, so pattern_image may
        // change without touching this test.
        EXPECT_EQ(base.image_data->pixels, src.children[0].pixels.pixels);
        const Layer& clipped = doc->children[1];
        EXPECT_EQ(clipped.name, "Clipped ✓");
        EXPECT_TRUE(clipped.clipping);
        EXPECT_EQ(clipped.blend_mode, "multiply");
        EXPECT_DOUBLE_EQ(clipped.opacity, 128 / 255.0);
        EXPECT_DOUBLE_EQ(clipped.fill_opacity, 1 / 255.0);
        EXPECT_EQ(clipped.rect.left, -5);
        EXPECT_EQ(clipped.image_data->pixels, src.children[1].pixels.pixels);
        ASSERT_TRUE(clipped.mask);
        EXPECT_TRUE(clipped.mask->disabled);
        EXPECT_EQ(clipped.mask->default_color, 255);
        EXPECT_EQ(clipped.mask->user_mask_feather, 2.5);
        EXPECT_EQ(clipped.mask->image_data, src.children[1].mask->pixels);
        const Layer& group = doc->children[2];
        EXPECT_TRUE(group.is_group);
        EXPECT_TRUE(group.hidden);
        EXPECT_EQ(group.blend_mode, "pass through");
        ASSERT_EQ(group.children.size(), 1u);
        const Layer& so = group.children[0];
        ASSERT_TRUE(so.placed_layer);
        EXPECT_EQ(so.placed_layer->id, "abc-123");
        EXPECT_EQ(so.placed_layer->width, 300);
        EXPECT_EQ(*so.placed_layer->transform, (std::vector<double>{10, 5, 40, 5, 40, 25, 10, 25}));
        ASSERT_TRUE(doc->composite);
        EXPECT_EQ(doc->composite->pixels.size(), size_t(64 * 48 * 4));
        // No alpha channel in the composite: opaque, colour as written.
        EXPECT_EQ(doc->composite->pixels[0], src.composite->pixels[0]);
        EXPECT_EQ(doc->composite->pixels[3], 255);
        EXPECT_EQ(std::vector<uint8_t>(doc->icc_profile.begin(), doc->icc_profile.end()),
                  src.icc_profile);
        EXPECT_EQ(std::vector<uint8_t>(doc->xmp.begin(), doc->xmp.end()), src.xmp);
        EXPECT_EQ(doc->resolution->h_res, 300);
      }
}

// Each block the writer can build is read back in structure mode, which shows that these values do
// not depend on decoded pixels.
TEST(PsdWriter, RoundTripsTaggedBlocksTheEngineReads) {
  WriterDocument d;
  d.width = d.height = 100;
  WriterLayer l;
  l.name = "Fill";
  l.blocks = {effects_block({{"DrSh", false}, {"frameFXMulti", true}}, true),
              gradient_fill_block("Rdl ", {{{255, 0, 0}, 0.0, 0.5}, {{0, 0, 255}, 1.0, 0.5}}, 30),
              vector_mask_block({{{10, 10}, {90, 10}, {90, 90}}}, 100, 100), text_block(),
              brightness_contrast_block(-20, 30)};
  d.children = {l};
  auto doc = parse_psd(write_psd(d), ParseOptions::structure());
  ASSERT_TRUE(doc) << doc.error();
  const Layer& r = doc->children[0];
  ASSERT_TRUE(r.effects);
  EXPECT_FALSE(r.effects->disabled);
  // The drop shadow is written as switched off, so only the stroke is listed.
  EXPECT_EQ(enabled_effect_labels(r), std::vector<std::string>{"stroke"});
  ASSERT_TRUE(r.vector_fill);
  // The type stays "solid" for a gradient made of colour stops; whether it is radial or linear is
  // told by the style.
  EXPECT_EQ(r.vector_fill->type, "solid");
  EXPECT_EQ(r.vector_fill->style, "radial");
  EXPECT_EQ(r.vector_fill->angle, 30);
  ASSERT_EQ(r.vector_fill->color_stops.size(), 2u);
  EXPECT_EQ(r.vector_fill->color_stops[1].location, 1.0);
  EXPECT_EQ(r.vector_fill->color_stops[0].color.r, 255);
  ASSERT_TRUE(r.vector_mask);
  ASSERT_EQ(r.vector_mask->paths.size(), 1u);
  ASSERT_EQ(r.vector_mask->paths[0].knots.size(), 3u);
  // Index 2 is the x of the second corner (90, 10). The format stores path points as fixed-point
  // fractions of the document size with 24 fraction bits, so 0.9 of 100 returns with an error of a
  // few millionths, hence the tolerance.
  EXPECT_NEAR(r.vector_mask->paths[0].knots[1].points[2], 90, 1e-5);
  EXPECT_TRUE(r.text);
  ASSERT_TRUE(r.adjustment);
  EXPECT_EQ(r.adjustment->type, "brightness/contrast");
  EXPECT_EQ(r.adjustment->brightness, -20);
  EXPECT_TRUE(r.adjustment->use_legacy);
}

// Each case changes one header byte of a good file, or its length, and expects the exact sentence.
// The offsets are the low bytes of version (5), depth (23) and colour mode (25), and the top byte
// of the width (18): 0x7F000000 + 64 = 2130706496.
TEST(PsdReader, RejectsWhatItCannotRead) {
  auto good = write_psd(sample_document(8, Compression::Rle, false));
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
    std::string error;
  } cases[] = {
      {"Lab", [](auto& b) { b[25] = 9; }, "Unsupported color mode: Lab"},
      {"indexed", [](auto& b) { b[25] = 2; }, "Unsupported color mode: Indexed"},
      {"bitmap depth", [](auto& b) { b[23] = 1; }, "Unsupported bit depth: 1"},
      {"version", [](auto& b) { b[5] = 3; }, "Unsupported PSD version 3"},
      {"signature", [](auto& b) { b[0] = 'X'; }, "File is not a PSD document"},
      {"huge width", [](auto& b) { b[18] = 0x7f; }, "Invalid document size 2130706496x48"},
      {"cut in the layers", [](auto& b) { b.resize(200); },
       "Layer and mask information runs past the end of the file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy per case, so that the damages do not add up.
    auto bytes = good;
    c.damage(bytes);
    auto doc = parse_psd(bytes, ParseOptions::with_layer_pixels());
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error(), c.error);
  }
}

// Truncating or corrupting a file anywhere gives a result or an error, never a crash.
// The scan's lean parse and its records keep fewer parts but walk the same bytes: they fail
// exactly where and as the structure parse does, and the scan of the records is the scan of
// the parsed document.
void expect_lean_parse_fails_alike(std::span<const uint8_t> bytes) {
  auto lean = parse_psd(bytes, ParseOptions::scan());
  auto whole = parse_psd(bytes, ParseOptions::structure());
  // When only one of the two fails, the message shows the error of the one that did.
  ASSERT_EQ(lean.has_value(), whole.has_value()) << (lean ? whole.error() : lean.error());
  if (!lean) {
    EXPECT_EQ(lean.error(), whole.error());
  }
  ScanLayers records;
  auto read = read_scan_layers(bytes, records);
  ASSERT_EQ(read.has_value(), whole.has_value()) << (read ? whole.error() : read.error());
  if (!read) {
    EXPECT_EQ(read.error(), whole.error());
    // Both refused the bytes with the same sentence, so there are no layers left to scan.
    return;
  }
  // Both scans get the same path and name, so a difference in the JSON can only come from what was
  // read.
  EXPECT_EQ(to_json(scan_psd(bytes, "p", "n")).dump(),
            to_json(scan_psd_document(*whole, "p", "n")).dump());
}

// A 4 x 4 RGB layer with a vector mask whose painted mask is the "real" one (channel -3): 36
// bytes of mask data, the painted mask's rectangle after its own flags and colour.
std::vector<uint8_t> layer_with_real_mask() {
  std::vector<uint8_t> b;
  auto u8 = [&](uint32_t v) { b.push_back(uint8_t(v)); };
  auto u16 = [&](uint32_t v) {
    u8(v >> 8);
    u8(v);
  };
  auto u32 = [&](uint32_t v) {
    u16(v >> 16);
    u16(v);
  };
  auto text = [&](std::string_view s) { b.insert(b.end(), s.begin(), s.end()); };
  auto rect = [&] {
    for (uint32_t v : {0u, 0u, 4u, 4u}) u32(v);
  };
  // Lengths are written as zero and filled in once their content is complete. The call must come
  // exactly where the counted region ends, so the innermost is closed first: extra, then info,
  // then section. With the field at 100 and 150 bytes in all, n is 46.
  auto close_length = [&](size_t at) {  // the u32 at `at` counts the bytes after it
    const size_t n = b.size() - at - 4;
    for (int k = 0; k < 4; ++k) b[at + k] = uint8_t(n >> (24 - 8 * k));
  };
  text("8BPS");
  u16(1);
  // This and the next line are the six reserved bytes of the header.
  u32(0);
  u16(0);
  u16(3);
  u32(4);
  u32(4);
  u16(8);
  u16(3);
  u32(0);  // colour mode data
  u32(0);  // image resources
  const size_t section = b.size();
  u32(0);
  const size_t info = b.size();
  u32(0);
  u16(1);
  rect();
  u16(4);
  // The id 0xfffd is -3 as a signed 16-bit number. The length of 2 is just the compression word,
  // which the four words after the layer record supply.
  for (uint32_t id : {0u, 1u, 2u, 0xfffdu}) {
    u16(id);
    u32(2);
  }
  text("8BIMnorm");
  u32(0xff000000);  // opacity, clipping, flags, filler
  const size_t extra = b.size();
  u32(0);
  // 16 bytes of rectangle, 2 for the first mask's colour and flags, 2 for the real mask's flags
  // and colour, and 16 for its rectangle.
  u32(36);
  rect();
  u16(0);       // colour and flags of the first mask
  u16(0x00ff);  // flags and colour of the real mask
  rect();
  u32(0);  // blending ranges
  // The layer name as a length byte and "L", padded to four bytes. The explicit length is needed
  // because the text holds NULs, at which a plain string literal would end.
  text(std::string_view("\1L\0\0", 4));
  const WriterBlock vm = vector_mask_block({{{0, 0}, {1, 0}, {1, 1}}}, 4, 4);
  text("8BIM");
  text(vm.key);
  u32(uint32_t(vm.data.size()));
  b.insert(b.end(), vm.data.begin(), vm.data.end());
  // Block data is padded to even, while the length written above counts the bytes without the pad.
  if (vm.data.size() % 2) u8(0);
  close_length(extra);
  for (int k = 0; k < 4; ++k) u16(0);  // raw planes without bytes
  close_length(info);
  u32(0);  // global mask
  close_length(section);
  u16(0);
  // Three planes of 4 x 4 samples, the merged image after its compression word.
  b.insert(b.end(), 4 * 4 * 3, 128);
  return b;
}

// The scan reads the real mask's rectangle where the structure parse does: the layer's
// vector mask has a painted mask beside it.
TEST(PsdReader, ScanFindsThePaintedMaskBesideAVectorMask) {
  const std::vector<uint8_t> bytes = layer_with_real_mask();
  auto doc = parse_psd(bytes, ParseOptions::structure());
  ASSERT_TRUE(doc) << doc.error();
  ASSERT_EQ(doc->children.size(), 1u);
  ASSERT_TRUE(doc->children[0].mask);
  EXPECT_EQ(doc->children[0].mask->channel_id, -3);
  // True although the channel carries only its compression word: structure mode goes by the
  // channel's presence and decodes nothing.
  EXPECT_TRUE(doc->children[0].mask->has_pixel_data);
  EXPECT_TRUE(doc->children[0].vector_mask);
  // The layer has no placed content, so the scan gets through the whole file and reports that
  // reason, not a parser failure.
  EXPECT_EQ(scan_psd(bytes, "p", "n").unsupported_reason,
            "No supported smart-object placements detected");
  expect_lean_parse_fails_alike(bytes);
}

TEST(PsdReader, SurvivesTruncationAndByteDamage) {
  for (const char* name :
       {"psdtools--placedLayer.psd", "agpsd--psb.psb", "psapi--Compression_ZipPrediction_16bit.psd",
        "psdtools--passthrough_blendmodes2.psd"}) {
    auto bytes = fixture(name);
    // Steps of 1 + size / 300 give at most about 300 cuts whatever the file size: a 30000-byte
    // file is cut at 0, 101, 202 and so on. The first cut is the empty input.
    for (size_t cut = 0; cut < bytes.size(); cut += 1 + bytes.size() / 300) {
      std::span<const uint8_t> part(bytes.data(), cut);
      (void)parse_psd(part, ParseOptions::with_layer_pixels());
      (void)scan_psd(part);
      (void)read_psd_composite(part);
      expect_lean_parse_fails_alike(part);
    }
    // A fixed seed and a simple generator, so the same bytes are damaged in every run and a
    // failure can be repeated. The multiplication overflows on purpose; unsigned arithmetic wraps.
    uint32_t state = 12345;
    for (int round = 0; round < 150; ++round) {
      auto damaged = bytes;
      for (int k = 0; k < 8; ++k) {
        state = state * 1103515245 + 12345;
        // The offset starts at 26, leaving the header whole, so that the damage reaches the
        // sections behind it and is not turned away at the signature or the size.
        damaged[26 + state % (damaged.size() - 26)] ^= uint8_t(state >> 16);
      }
      (void)parse_psd(damaged, ParseOptions::with_layer_pixels());
      (void)scan_psd(damaged);
      expect_lean_parse_fails_alike(damaged);
    }
  }
}

// Every byte of each adjustment's CgEd descriptor damaged in turn: the scan reads the values
// only under brightness/contrast, yet checks every descriptor as the parse does.
TEST(PsdReader, DamagedAdjustmentDescriptorsFailAlike) {
  const auto bytes = fixture("agpsd--adjustment-layers.psd");
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  int blocks = 0, failed = 0;
  for (size_t at = text.find("8BIMCgEd"); at != std::string_view::npos;
       at = text.find("8BIMCgEd", at + 1), ++blocks) {
    // The block's length follows the eight bytes of signature and key, top byte first; its data
    // starts at offset 12.
    const size_t len = size_t(bytes[at + 8]) << 24 | size_t(bytes[at + 9]) << 16 |
                       size_t(bytes[at + 10]) << 8 | bytes[at + 11];
    for (size_t k = 0; k < len; ++k) {
      auto damaged = bytes;
      // Odd bytes are inverted, even ones lose or gain a single bit, so both gross and slight
      // damage is tried. Only one byte differs from the fixture at a time.
      damaged[at + 12 + k] ^= k % 2 ? 0xFF : 0x40;
      expect_lean_parse_fails_alike(damaged);
      failed += !parse_psd(damaged, ParseOptions::structure());
    }
  }
  // Shows that the search really found the blocks; with none, the loops above would check nothing.
  EXPECT_EQ(blocks, 6);
  EXPECT_GT(failed, 100);  // most damage is refused, so the failures themselves are compared
}

// Resources with names: the walk steps past each name as the parse reads it, and a size that
// runs past the section fails the scan with the parse's sentence.
TEST(PsdReader, NamedImageResourcesAreWalkedAsTheParseWalksThem) {
  // The extra resource is put in front of a real file's own ones, so a walk that steps wrongly
  // over it loses its place for those that follow.
  const auto bytes = fixture("psdtools--layers--pattern-fill.psd");
  auto be32 = [](const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
  };
  // The colour mode data starts at offset 30, after its length at 26, and the resource section's
  // length comes right behind it.
  const size_t section = 30 + be32(bytes, 26);  // the resource section's length field
  struct Case {
    uint8_t name_len;
    uint32_t size;  // kept whole when it fits the section
    bool fits;
  };
  for (const Case c : {Case{3, 5, true}, Case{4, 2, true}, Case{1, 0, true},
                       Case{2, 0x7FFFFFFF, false}, Case{5, 0x10000000, false}}) {
    // The id bytes 0x0B 0xB8 are 3000, the number the error sentence below names.
    std::vector<uint8_t> r = {'8', 'B', 'I', 'M', 0x0B, 0xB8, c.name_len};
    for (uint8_t k = 0; k < c.name_len; ++k) r.push_back(uint8_t('a' + k));
    if (r.size() % 2) r.push_back(0);  // the name padded to even with its length byte
    for (int s = 24; s >= 0; s -= 8) r.push_back(uint8_t(c.size >> s));
    // An odd size gets one more byte: size 5 appends 6. A size that does not fit appends nothing,
    // so the field alone claims more than the section has.
    if (c.fits) r.insert(r.end(), c.size + c.size % 2, uint8_t(7));
    auto v = bytes;
    v.insert(v.begin() + std::ptrdiff_t(section + 4), r.begin(), r.end());
    // The section must grow by the inserted bytes; with the old length it would end inside its
    // last resources.
    const uint32_t length = be32(bytes, section) + uint32_t(r.size());
    for (int k = 0; k < 4; ++k) v[section + size_t(k)] = uint8_t(length >> (24 - 8 * k));
    expect_lean_parse_fails_alike(v);
    // A resource that fits must leave the scan result untouched; one that does not must stop the
    // scan with the parse's reason behind the scan's own prefix.
    if (c.fits)
      EXPECT_EQ(to_json(scan_psd(v)).dump(), to_json(scan_psd(bytes)).dump());
    else
      EXPECT_EQ(scan_psd(v).unsupported_reason,
                "PSD parser failed: Image resource 3000 runs past its section");
  }
}

// A shallow index records what its readers look at and still reads every nested value: it
// fails on cut bytes exactly as the whole index does.
TEST(PsdDescriptor, ShallowIndexChecksWhatItDoesNotRecord) {
  const auto value = nlohmann::json::parse(R"({"_classId": "root", "a": 1.5,
      "o": {"_classId": "x", "b": {"_classId": "y", "c": 2}},
      "l": [{"_classId": "z", "d": 3}], "t": "text"})");
  std::vector<uint8_t> bytes;
  write_descriptor(bytes, value);
  // A new cursor per call, so each run starts at the first byte. Depth 0 records only the root's
  // own members, depth 1 also the members and items one level down.
  auto index = [&](std::span<const uint8_t> part, int depth, DescriptorIndex& out) {
    Cursor c(part);
    return index_descriptor(c, out, {}, depth);
  };
  DescriptorIndex whole, top, one;
  ASSERT_TRUE(index(bytes, kEveryDepth, whole));
  ASSERT_TRUE(index(bytes, 0, top));
  ASSERT_TRUE(index(bytes, 1, one));
  const DescriptorRef w(&whole, 0), t(&top, 0), o(&one, 0);
  EXPECT_EQ(descriptor_json(w), value);
  EXPECT_EQ(t.member("a").number(), 1.5);
  EXPECT_EQ(t.member("t").text(), "text");
  EXPECT_TRUE(t.member("o").is(DescriptorKind::Object));
  // The nested object is known as an object, but its members were not recorded, so looking one up
  // gives an empty reference. In the same way the list below reports size 0 although the bytes
  // hold one item.
  EXPECT_FALSE(t.member("o").member("b"));
  EXPECT_EQ(t.member("l").size(), 0u);
  EXPECT_TRUE(o.member("o").member("b"));
  EXPECT_FALSE(o.member("o").member("b").member("c"));
  EXPECT_EQ(o.member("l").size(), 1u);
  EXPECT_EQ(w.member("o").member("b").member("c").number(), 2);
  // Tries a cut at every byte. The indexes whole and top are written again here, so the references
  // into them made above may not be read from this point on.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    const std::span<const uint8_t> part(bytes.data(), cut);
    auto full = index(part, kEveryDepth, whole);
    auto shallow = index(part, 0, top);
    ASSERT_EQ(full.has_value(), shallow.has_value());
    if (!full) {
      EXPECT_EQ(full.error(), shallow.error());
    }
  }
}

// Runs each name through the function that returns a string and the one that writes into given
// room, and wants the same bytes. For the surrogate pair, 0xD83D and 0xDE00 combine as 0x10000 +
// (0x3D << 10) + 0x200 = 0x1F600, which takes four bytes in UTF-8.
TEST(PsdText, ConvertsNamesToUtf8) {
  struct Case {
    std::vector<uint8_t> utf16be;
    std::string utf8;
  };
  const Case cases[] = {
      {{0, 'L', 0, 'a', 0, 'y', 0, 0, 0, 0}, "Lay"},            // trailing NULs dropped
      {{0, 'a', 0, 0, 0, 'b'}, std::string("a\0b", 3)},         // inner NUL kept
      {{0, 'C', 0, 0xE9, 0, '!'}, "C\xC3\xA9!"},                // Latin-1 range
      {{0xD5, 0x5C, 0xAE, 0x00}, "\xED\x95\x9C\xEA\xB8\x80"},   // Hangul
      {{0, 'x', 0xD8, 0x3D, 0xDE, 0x00}, "x\xF0\x9F\x98\x80"},  // surrogate pair
      {{0xD8, 0x3D, 0, 'y'}, "\xEF\xBF\xBDy"},                  // lone surrogate
      {{}, ""},
      // Long enough for whole steps of four units; a unit that is not ASCII in a step.
      {{0, 'L', 0, 'a', 0, 'y', 0, 'e', 0, 'r', 0, ' ', 0, '1', 0, '2', 0, ' ', 0, 'c'},
       "Layer 12 c"},
      {{0, 'a', 0, 'b', 0, 'c', 0x01, 0x41, 0, 'd'},
       "abc\xC5\x81"
       "d"},
      {{0, 'a', 0, 'b', 0, 'c', 0, 'd', 0, 0xE9, 0, 'e', 0, 'f', 0, 'g', 0, 'h'},
       "abcd\xC3\xA9"
       "efgh"},
      // Steps of eight units, the second holding a unit that is not ASCII.
      {{0,   'B', 0,   'r', 0,   'i', 0,   'g', 0,    'h', 0,   't', 0,   'n', 0,   'e', 0,
        's', 0,   's', 0,   '/', 0,   'C', 0,   0xF6, 0,   'n', 0,   't', 0,   'r', 0,   'a'},
       "Brightness/C\xC3\xB6ntra"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf16be_to_utf8(c.utf16be), c.utf8);
    // Written in place, as the scan writes a refusal's path: the same text in the room given.
    std::string room(c.utf16be.size() / 2 * 3, '#');
    // The room is three bytes per unit, the most a single unit needs; a surrogate pair needs four
    // for its two. The Hangul case fills all 6 bytes, the surrogate pair case 5 of 9. The returned
    // pointer marks the end of the text, so the leftover # signs stay out.
    char* end = write_utf16be(room.data(), c.utf16be);
    EXPECT_EQ(std::string(room.data(), end), c.utf8);
  }
  for (const std::vector<uint8_t>& latin1 :
       {std::vector<uint8_t>{'N', 'o', 0xEB, 'l'}, std::vector<uint8_t>{0xFF, 0x80, 'z'}}) {
    // A Latin-1 byte becomes at most two bytes of UTF-8, so twice the size is enough: 0xFF, 0x80,
    // 'z' take 5 of the 6.
    std::string room(latin1.size() * 2, '#');
    EXPECT_EQ(std::string(room.data(), write_latin1(room.data(), latin1)), latin1_to_utf8(latin1));
  }
  // Appended after what the string holds, as a layer path is built.
  std::string path = "Group/";
  // The final NUL of the name is dropped here too, otherwise it would end up inside the path.
  append_utf16be(path, std::vector<uint8_t>{0, 'S', 0, 'h', 0, 'i', 0, 'r', 0, 't', 0, 0});
  EXPECT_EQ(path, "Group/Shirt");
  const std::vector<uint8_t> latin1 = {'N', 'o', 0xEB, 'l'};
  EXPECT_EQ(latin1_to_utf8(latin1), "No\xC3\xABl");
  EXPECT_EQ(latin1_to_utf8(std::vector<uint8_t>{'a', 'b'}), "ab");
}

TEST(PsdReader, CompositeIsMissingWithoutImageData) {
  WriterDocument d = sample_document(8, Compression::Rle, false);
  d.composite.reset();
  auto r = read_psd_composite(write_psd(d));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "PSD composite image data is missing");
}

// In a PSD, a negative layer count says that the merged image's first extra channel is its
// transparency. With the flag set, all four bytes per pixel must return as written, whereas the
// round trip above, without it, gets an opaque composite.
TEST(PsdReader, CompositeAlphaOnlyWithNegativeLayerCount) {
  WriterDocument d = sample_document(8, Compression::Raw, false);
  d.composite_alpha = true;
  auto r = read_psd_composite(write_psd(d));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->pixels, d.composite->pixels);
}

// Sixteen-bit samples are divided by 257 and rounded: 128 / 257 = 0.498 gives 0 and 65535 / 257
// gives exactly 255. Floats are scaled by 255, values outside 0 to 1 are clamped, and NaN becomes
// 0.
TEST(PsdReader, ConvertsDeepSamplesByTheNumericConventions) {
  EXPECT_EQ(sample16_to_8(0), 0);
  EXPECT_EQ(sample16_to_8(128), 0);
  EXPECT_EQ(sample16_to_8(129), 1);  // 129/257 = 0.502
  EXPECT_EQ(sample16_to_8(65535), 255);
  EXPECT_EQ(sample32_to_8(0.5f / 255), 1);  // ties round up
  EXPECT_EQ(sample32_to_8(-1.0f), 0);
  EXPECT_EQ(sample32_to_8(2.0f), 255);
  EXPECT_EQ(sample32_to_8(std::numeric_limits<float>::quiet_NaN()), 0);
}

// Layer pixels from planes of mixed kinds: every channel lands in its byte of each pixel,
// missing colour is 0 and missing alpha 255, grey spreads over the three colours, and a bad
// RLE row anywhere fails the layer; tall layers are decoded in bands of rows side by side.
TEST(PsdReader, DecodesLayerPlanesOfMixedKinds) {
  constexpr uint32_t kW = 5;
  uint32_t height = 3;
  // At one pixel the channels -1, 0, 1 and 2 are 40 apart, so a plane that lands in the wrong byte
  // is seen at once. The sum may pass 255 and wraps, which does not bring two channels together.
  auto sample = [](int id, uint32_t x, uint32_t y) {
    return uint8_t((id + 2) * 40 + x * 7 + y * 31);
  };
  auto plane = [&](int id) {
    std::vector<uint8_t> p;
    for (uint32_t y = 0; y < height; ++y)
      for (uint32_t x = 0; x < kW; ++x) p.push_back(sample(id, x, y));
    return p;
  };
  // Channel bytes after the compression word, for an 8-bit kW x height plane.
  auto encode = [&](int id, Compression comp, bool bad_last_row = false) {
    const std::vector<uint8_t> p = plane(id);
    std::vector<uint8_t> out;
    if (comp == Compression::Raw) return p;
    if (comp == Compression::Zip) {
      // compressBound gives the largest possible size; compress then stores the real one in n, to
      // which the buffer is cut.
      uLongf n = compressBound(uLong(p.size()));
      out.resize(n);
      compress(out.data(), &n, p.data(), uLong(p.size()));
      // Cut before its last deflate bytes and its checksum: the stream ends short of the plane.
      out.resize(bad_last_row ? n - 7 : n);
      return out;
    }
    // Odd rows lead with a no-op byte: rows of unequal counts, as bands find their place.
    for (uint32_t y = 0; y < height; ++y) out.insert(out.end(), {0, uint8_t(kW + 1 + y % 2)});
    // The table of row counts is already in front: 6 bytes for an even row (one run header and 5
    // samples), 7 for an odd one with its leading no-op.
    for (uint32_t y = 0; y < height; ++y) {
      // A literal run one byte short of the row on the bad row, padded to its count.
      const bool bad = bad_last_row && y == height - 1;
      if (y % 2) out.push_back(0x80);
      // A header of n stands for n + 1 literal bytes: 4 for the full row of 5, 3 for the bad row
      // of 4. The bad row keeps its count, so the failure comes from the row's width and not from
      // the table.
      out.push_back(uint8_t((bad ? kW - 2 : kW - 1)));
      out.insert(out.end(), p.begin() + y * kW, p.begin() + (y + 1) * kW - (bad ? 1 : 0));
      if (bad) out.push_back(0x80);  // a no-op byte keeps the row's count
    }
    return out;
  };
  struct Plane {
    int id;
    Compression comp;
    bool bad = false;
  };
  // One layer to decode: its planes in file order, which need not be the order of the pixel's
  // bytes, and which channel each byte should come from. The fields with defaults serve the tall
  // and the failing cases.
  struct Case {
    const char* what;
    ColorMode mode;
    std::vector<Plane> planes;
    std::array<int, 4> expected;  // channel id per byte; -9: 0, -8: 255
    bool fails = false;
    uint32_t height = 3;
    const char* error = "RLE row does not match its width";
  };
  using C = Compression;
  const std::vector<Case> cases = {
      {"rgb of raw and RLE, no alpha",
       ColorMode::Rgb,
       {{0, C::Raw}, {1, C::Rle}, {2, C::Raw}},
       {0, 1, 2, -8}},
      {"alpha first, RLE",
       ColorMode::Rgb,
       {{-1, C::Rle}, {2, C::Rle}, {0, C::Rle}, {1, C::Rle}},
       {0, 1, 2, -1}},
      {"grey with alpha", ColorMode::Grayscale, {{0, C::Rle}, {-1, C::Raw}}, {0, 0, 0, -1}},
      {"green missing", ColorMode::Rgb, {{0, C::Rle}, {2, C::Rle}, {-1, C::Rle}}, {0, -9, 2, -1}},
      {"with a ZIP plane",
       ColorMode::Rgb,
       {{0, C::Zip}, {1, C::Rle}, {2, C::Raw}, {-1, C::Rle}},
       {0, 1, 2, -1}},
      {"bad last RLE row of the first plane",
       ColorMode::Rgb,
       {{0, C::Rle, true}, {1, C::Rle}, {2, C::Rle}},
       {},
       true},
      {"tall: bands of rows",
       ColorMode::Rgb,
       {{-1, C::Rle}, {0, C::Rle}, {1, C::Raw}, {2, C::Rle}},
       {0, 1, 2, -1},
       false,
       300},
      {"tall: bad last RLE row, in the last band",
       ColorMode::Rgb,
       {{0, C::Rle}, {1, C::Rle, true}, {2, C::Raw}},
       {},
       true,
       300},
      {"bad last RLE row of the alpha",
       ColorMode::Rgb,
       {{0, C::Rle}, {1, C::Rle}, {2, C::Rle}, {-1, C::Rle, true}},
       {},
       true},
      {"a ZIP plane cut short",
       ColorMode::Rgb,
       {{0, C::Rle}, {1, C::Zip, true}, {2, C::Raw}},
       {},
       true,
       3,
       "ZIP data does not match its channel size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Must be set before the planes are encoded: plane and encode read this variable through their
    // captures.
    height = c.height;
    // Built by hand and given straight to decode_layer_pixels, so no file parsing stands in
    // between; the canvas is as large as the layer.
    Document doc;
    doc.width = kW;
    doc.height = height;
    doc.color_mode = c.mode;
    Layer layer;
    layer.name = "L";
    layer.rect = {0, 0, int32_t(height), int32_t(kW)};
    // Holds the encoded bytes until the decoding is over, so the data given to the channels stays
    // in place.
    std::vector<std::vector<uint8_t>> data;
    for (const Plane& p : c.planes) data.push_back(encode(p.id, p.comp, p.bad));
    for (size_t i = 0; i < c.planes.size(); ++i)
      layer.channels.push_back({int16_t(c.planes[i].id), c.planes[i].comp, data[i]});
    auto ok = decode_layer_pixels(doc, layer);
    if (c.fails) {
      // Bad input in one plane fails the whole layer, even when the other planes are intact. The
      // message names the layer first.
      ASSERT_FALSE(ok);
      EXPECT_EQ(ok.error(), std::string("Layer \"L\": ") + c.error);
      continue;
    }
    ASSERT_TRUE(ok) << ok.error();
    ASSERT_TRUE(layer.image_data);
    for (uint32_t y = 0; y < height; ++y)
      for (uint32_t x = 0; x < kW; ++x)
        for (int k = 0; k < 4; ++k) {
          // For grey, three of the four entries name channel 0, so the same sample is wanted in
          // red, green and blue.
          const int id = c.expected[size_t(k)];
          const uint8_t want = id == -9 ? 0 : id == -8 ? 255 : sample(id, x, y);
          ASSERT_EQ(layer.image_data->row(y)[4 * x + k], want) << x << "," << y << " byte " << k;
        }
  }
}

}  // namespace
}  // namespace wendelark::engine
