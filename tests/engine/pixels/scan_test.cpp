/*
 * Checks how a PSD file is judged usable or unsupported, and which smart-object placements a
 * usable one yields. Stored fixtures are scanned against recorded JSON and hand-listed results.
 * Other cases build layers in memory, write them out as PSD bytes and scan those, so the writer
 * and the parser take part in each of these verdicts. The warp and adjustment rules are also
 * called directly, where one input can be varied alone. Reasons are mostly compared as whole
 * strings, so rewording a message in the scanner means changing it here too.
 */
#include "engine/pixels/scan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>

#include "engine/psd/writer.h"
#include "psd_test_util.h"

namespace wendelark::engine {
namespace {

using namespace psd;
using test::fixture;

// Copies the characters without a terminating null, so "hello world" becomes 11 bytes, too short
// for the 26-byte PSD header.
std::vector<uint8_t> text_bytes(const std::string& s) { return {s.begin(), s.end()}; }

// One fixture with its expected verdict. An unsupported file lists no labels and no ids, because
// its placements must come back empty.
struct FixtureCase {
  const char* file;
  const char* status;
  const char* reason;  // exact text; nullptr for usable
  std::vector<std::string> labels;
  // Runs parallel to labels and needs one id for each: the test compares only the label count with
  // the placements before it indexes both lists.
  std::vector<std::string> linked_ids;
};

// Every fixture scans to the recorded result, byte for byte, and a scan of the full decode
// (every descriptor also read into its JSON form) agrees with it. A fixture added or a scan
// rule changed on purpose: record the new result in scan-results.json.
TEST(ScanPsd, EveryFixtureScansAsRecorded) {
  // The path comes from __FILE__, so the recording is read from the source tree beside this test
  // and not from the build output.
  auto text = test::read_bytes(std::filesystem::path(__FILE__).parent_path() / "scan-results.json");
  const auto recorded = nlohmann::json::parse(text.begin(), text.end());
  const auto names = test::psd_fixture_names();
  // Together with the contains check below this makes the two sets of names equal: that check
  // finds a fixture without a recording, this one a recording whose fixture is gone.
  EXPECT_EQ(recorded.size(), names.size());
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto bytes = fixture(name);
    // The bare fixture name serves as both path and name, so the recorded text does not depend on
    // where the tree is checked out. Comparing dumps is stricter than comparing JSON values: 1 and
    // 1.0 are equal as values but print differently.
    const std::string scanned = to_json(scan_psd(bytes, name, name)).dump();
    // The failure prints the scanned JSON, which is the text to record for a new fixture. Being an
    // ASSERT it also ends the test, so the fixtures after it are not checked in that run.
    ASSERT_TRUE(recorded.contains(name)) << scanned;
    EXPECT_EQ(scanned, recorded[name].dump());
    // Each fixture must also survive a decode with layer pixels, even one whose expected verdict
    // is unsupported.
    auto full = parse_psd(bytes, ParseOptions::with_layer_pixels());
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(to_json(scan_psd_document(*full, name, name)).dump(), scanned);
  }
}

// Hand-listed results for chosen fixtures, readable without the recording. An id may repeat: the
// six warps in agpsd--werps.psd all place the same linked file.
TEST(ScanPsd, RealFixtures) {
  const FixtureCase cases[] = {
      {"psdtools--placedLayer.psd",
       "usable",
       nullptr,
       {"linked-png", "linked-psd", "embedded-png"},
       {"5a96c402-ab9c-1177-97ef-96ca454b82b7", "5a96c403-ab9c-1177-97ef-96ca454b82b7",
        "5a96c404-ab9c-1177-97ef-96ca454b82b7"}},
      {"agpsd--smart-object.psd",
       "usable",
       nullptr,
       {"picture", "kitty"},
       {"ab4b9a2a-350c-11eb-b49a-c3eb555928d0", "ab4b9a2b-350c-11eb-b49a-c3eb555928d0"}},
      {"agpsd--werps.psd",
       "usable",
       nullptr,
       {"3x3", "4x4", "5x5", "custom (2x6)", "distort", "perspective"},
       std::vector<std::string>(6, "e121a84d-5ba9-a64c-86da-40b16a279141")},
      {"psdtools--layers-minimal--smartobject-layer.psd",
       "usable",
       nullptr,
       {"Smart object"},
       {"fe5608a6-d2b4-3344-8959-a42156defed2"}},
      {"agpsd--smart-object-curves.psd",
       "usable",
       nullptr,
       {"Layer 1 (merged)"},
       {"0bba9193-13e5-7544-9261-711816e521a3"}},
      {"agpsd--cylinder-warp.psd",
       "unsupported",
       "cylinder_warp: unsupported smart-object warp style \"cylinder\"",
       {},
       {}},
      // Its only smart object is hidden.
      {"agpsd--mesh-transform.psd",
       "unsupported",
       "No supported smart-object placements detected",
       {},
       {}},
      {"psapi--CMYK_8.psd", "unsupported", "No supported smart-object placements detected", {}, {}},
      {"agpsd--psb.psb",
       "unsupported",
       "Rectangle 1: vector mask without a raster mask is not supported",
       {},
       {}},
      {"psdtools--layers--pattern-fill.psd",
       "unsupported",
       "Pattern Fill 1: fill layer type \"pattern\" is not supported",
       {},
       {}},
      {"psdrb--example.psd",
       "unsupported",
       "Version A/Logo_Glyph: vector mask without a raster mask is not supported; Version A/Make a "
       "change and save.: "
       "live text layers are not supported",
       {},
       {}},
      {"webtoon--example.psd",
       "unsupported",
       "Layer 3 + shadow: layer effects are not supported (drop shadow); Text layer: live text "
       "layers are not "
       "supported; 한글텍스트 나눔바른고딕: live text layers are not supported; ∑: live text "
       "layers are not supported; "
       "그룹 1/🤣: live text layers are not supported",
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // The path and name are made up and unrelated to the fixture. They must come back unchanged,
    // and the verdict must rest on the bytes alone.
    auto r = scan_psd(fixture(c.file), "/m/x.psd", "x");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.path, "/m/x.psd");
    EXPECT_EQ(r.name, "x");
    if (c.reason) {
      EXPECT_EQ(r.unsupported_reason.value_or(""), c.reason);
    } else {
      EXPECT_FALSE(r.unsupported_reason);
    }
    // Must stop the test on a mismatch, since the loop below indexes labels by placement.
    ASSERT_EQ(r.placements.size(), c.labels.size());
    for (size_t i = 0; i < r.placements.size(); ++i) {
      const auto& p = r.placements[i];
      EXPECT_EQ(p.id, "placement-" + std::to_string(i + 1));
      EXPECT_EQ(p.label, c.labels[i]);
      // Label and path agree here because these smart objects sit outside groups and have names
      // worth keeping. "Layer 1 (merged)" is kept, while a plain "Layer 3" would be replaced by a
      // numbered label, and a grouped layer would have its group in the path.
      EXPECT_EQ(p.source_layer_path, c.labels[i]);
      EXPECT_EQ(p.color, PLACEMENT_COLORS[i % 6]);
      EXPECT_EQ(p.content_linked_file_id.value_or(""), c.linked_ids[i]);
      EXPECT_EQ(p.blend_mode, "normal");
      EXPECT_EQ(p.opacity, 1);
    }
  }
}

TEST(ScanPsd, QuadsComeFromThePlacedLayerCorners) {
  auto r = scan_psd(fixture("psdtools--placedLayer.psd"));
  ASSERT_EQ(r.placements.size(), 3u);
  // Corners run clockwise from the top left, with y growing downwards: top left, top right, bottom
  // right, bottom left.
  EXPECT_EQ(r.placements[1].target_quad,
            (Quad{Point{27, 73}, Point{229, 73}, Point{229, 183}, Point{27, 183}}));
  // The perspective placement of the warps file uses its non-affine corners.
  auto w = scan_psd(fixture("agpsd--werps.psd"));
  ASSERT_EQ(w.placements.size(), 6u);
  const Quad& q = w.placements[5].target_quad;
  // The expected numbers are written to three decimals, hence the tolerance of 0.001.
  EXPECT_NEAR(q[0].x, 699.411, 1e-3);
  EXPECT_NEAR(q[0].y, 686.657, 1e-3);
  EXPECT_NEAR(q[1].y, 629.446, 1e-3);
  EXPECT_NEAR(q[3].y, 904.975, 1e-3);
}

TEST(ParseWarp, SplitGridsKeepTheirQuiltSlices) {
  // The editor's split grids store where their patch boundaries lie in the content: here four
  // equal columns and rows of 999 pixels (the outer slices sit 0.6 outside the edges).
  const auto bytes = fixture("agpsd--werps.psd");
  auto doc = psd::parse_psd(bytes, psd::ParseOptions::structure());
  ASSERT_TRUE(doc);
  const auto layers = find_placement_layers(*doc);
  ASSERT_EQ(layers.size(), 6u);
  auto mesh = parse_warp(layers[0]->placed_layer->warp);
  ASSERT_TRUE(mesh && *mesh);
  // Cubic patches have four rows of points and share the row where they meet, so four patches need
  // 4 x 3 + 1 = 13 rows.
  EXPECT_EQ((*mesh)->rows, 13);
  // Slices are held as fractions of the content. The stored outer slices at -0.6 and 999.6 must
  // come out as exactly 0 and 1, since the vectors are compared without a tolerance.
  const std::vector<double> quarters = {0, 0.25, 0.5, 0.75, 1};
  EXPECT_EQ((*mesh)->slices_u, quarters);
  EXPECT_EQ((*mesh)->slices_v, quarters);
  // Slices that do not match the grid, or do not rise, mean equal divisions.
  psd::Warp w = *layers[0]->placed_layer->warp;
  // Four patches need five boundaries. The first list has only three; the second has five, but 400
  // follows 500.
  for (auto slices : {std::vector<double>{-0.6, 500, 999.6}, {-0.6, 500, 400, 749, 999.6}}) {
    w.quilt_slice_x = slices;
    auto m = parse_warp(w);
    ASSERT_TRUE(m && *m);
    EXPECT_TRUE((*m)->slices_u.empty());
    // The axes are judged separately: bad slices across leave the slices down in place.
    EXPECT_EQ((*m)->slices_v, quarters);
  }
}

TEST(ScanPsd, BadInputsGiveTheSpecifiedTexts) {
  auto header_only = fixture("psdtools--placedLayer.psd");
  // 40 bytes keep the 26-byte header whole and cut into the sections after it, so the size is
  // still known when the parser fails.
  header_only.resize(40);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    // The size expected despite the failure: 0 x 0 when the header itself is refused, the header's
    // own size when the reader gives up later.
    uint32_t w, h;
    std::string reason_prefix;
  } cases[] = {
      {"text", text_bytes("hello world"), 0, 0, "File is not a valid PSD"},
      {"empty", {}, 0, 0, "File is not a valid PSD"},
      {"zero width",
       [] {
         auto b = fixture("psdtools--placedLayer.psd");
         // Bytes 18 to 21 hold the width, after the height in 14 to 17. The height stays valid,
         // yet the result must report both as 0.
         b[18] = b[19] = b[20] = b[21] = 0;
         return b;
       }(),
       0, 0, "File is not a valid PSD"},
      {"truncated", header_only, 256, 256, "PSD parser failed: "},
      {"Lab",
       [] {
         auto b = fixture("psdtools--placedLayer.psd");
         // Byte 25 is the low byte of the two-byte colour mode, and 9 is Lab.
         b[25] = 9;
         return b;
       }(),
       256, 256, "PSD parser failed: Unsupported color mode: Lab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = scan_psd(c.bytes, "p", "n");
    EXPECT_EQ(r.status, "unsupported");
    EXPECT_EQ(r.width, c.w);
    EXPECT_EQ(r.height, c.h);
    EXPECT_TRUE(r.placements.empty());
    ASSERT_TRUE(r.unsupported_reason);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    // The truncated case needs that because the reader's own words follow the prefix.
    EXPECT_EQ(r.unsupported_reason->rfind(c.reason_prefix, 0), 0u) << *r.unsupported_reason;
    if (c.reason_prefix == "File is not a valid PSD") {
      EXPECT_EQ(*r.unsupported_reason, c.reason_prefix);
    }
  }
  // Damaged layer data inside a valid header: the reader's message after the prefix.
  auto broken = fixture("psdtools--placedLayer.psd");
  size_t lmi = 0;
  {
    // Find the layer info: 26 + colour data + resources.
    auto be32 = [&](size_t o) {
      // Only the top byte needs the cast: 0x80 or more shifted by 24 would not fit a signed int,
      // while the other bytes move by 16 bits at most.
      return uint32_t(broken[o]) << 24 | broken[o + 1] << 16 | broken[o + 2] << 8 | broken[o + 3];
    };
    size_t p = 26;
    // Each section starts with a four-byte length that does not count itself, so 4 plus that
    // length leads to the next section's length field.
    p += 4 + be32(p);
    p += 4 + be32(p);
    lmi = p;
  }
  // From the section start: 4 bytes of section length, 4 of layer info length, 2 of layer count
  // and 16 of the record's rectangle. That lands on the high byte of the channel count, which
  // becomes at least 0xff00 = 65280. The offsets suit PSD only, as PSB stores these two lengths in
  // 8 bytes.
  broken[lmi + 4 + 4 + 2 + 16] = 0xff;  // first record's channel count -> > 56
  auto r = scan_psd(broken);
  EXPECT_EQ(r.width, 256u);
  EXPECT_EQ(r.unsupported_reason.value_or(""), "PSD parser failed: Layer 0 has too many channels");
}

// Builders for synthetic documents.
WriterLayer pixel_layer(const std::string& name) {
  WriterLayer l;
  l.name = name;
  l.left = 1;
  l.top = 2;
  l.pixels = test::pattern_image(4, 3);
  return l;
}
WriterLayer smart_object(const std::string& name,
                         std::optional<nlohmann::json> warp = std::nullopt) {
  WriterLayer l = pixel_layer(name);
  // The corners are x, y pairs clockwise from the top left. They match the pixel layer's own
  // rectangle: left 1 + width 4 = 5 and top 2 + height 3 = 5.
  l.blocks.push_back(placed_layer_block(
      {"id-" + name, std::array<double, 8>{1, 2, 5, 2, 5, 5, 1, 5}, std::nullopt, 4, 3, warp}));
  return l;
}
WriterLayer group(const std::string& name, std::vector<WriterLayer> children) {
  WriterLayer g;
  g.name = name;
  g.group = true;
  // The key for pass through, which the scan must accept on a group.
  g.blend_key = "pass";
  g.children = std::move(children);
  return g;
}
// Layers are listed bottom first, so a clipped layer follows its base directly. The 120 x 80
// canvas is also the size given to the vector mask block in the cases below.
PsdScanResult scan_layers(std::vector<WriterLayer> layers) {
  WriterDocument d;
  d.width = 120;
  d.height = 80;
  d.children = std::move(layers);
  return scan_psd(write_psd(d), "p", "n");
}

TEST(ScanPsd, ValidationWalkReasons) {
  auto text = [](std::string name) {
    WriterLayer l = pixel_layer(std::move(name));
    l.blocks.push_back(text_block());
    return l;
  };
  // These helpers take the layer by value and return the changed copy, so they can be nested and
  // leave the original as it was.
  auto with_blocks = [](WriterLayer l, std::vector<WriterBlock> blocks) {
    for (auto& b : blocks) l.blocks.push_back(std::move(b));
    return l;
  };
  auto hidden = [](WriterLayer l) {
    l.hidden = true;
    return l;
  };
  auto clipped = [](WriterLayer l) {
    l.clipping = true;
    return l;
  };
  auto blend = [](WriterLayer l, const char* key) {
    l.blend_key = key;
    return l;
  };
  std::vector<std::array<double, 2>> grid16;
  // Sixteen points in rows of four, 10 apart: i = 5 gives (10, 10) and i = 15 gives (30, 30),
  // which fits the 30 x 30 bounds of the good mesh.
  for (int i = 0; i < 16; ++i) grid16.push_back({double(i % 4) * 10, double(i / 4) * 10});
  std::vector<std::array<double, 2>> grid20(grid16);
  // A fifth row at y = 40 makes 20 points. That agrees with the declared 5x4, so the case is
  // refused for the shape of its grid and not for a wrong point count.
  for (int i = 0; i < 4; ++i) grid20.push_back({double(i) * 10, 40});
  WriterLayer empty_adjustment;
  empty_adjustment.name = "Levels";
  // Levels is an accepted adjustment type, so the clipping-base case fails because of the layer's
  // position and not its type.
  empty_adjustment.blocks.push_back(levels_block({}));
  WriterLayer curves = empty_adjustment;
  curves.name = "Curves";
  // Assigning the list drops the levels block that came with the copy, leaving the curves marker
  // alone.
  curves.blocks = {adjustment_marker_block("curv")};
  // Many cases add a plain smart object "S" because a document without a visible one is
  // unsupported in any event. A problem found on a layer takes the place of that message: the
  // unnamed text layer has no smart object beside it, yet only its own reason is reported.
  struct Case {
    const char* what;
    std::vector<WriterLayer> layers;
    std::string reason;  // empty: usable
  } cases[] = {
      {"two problems in walk order",
       {group("Shirt", {with_blocks(pixel_layer("Shadow"),
                                    {effects_block({{"DrSh", true}, {"FrFX", true}})}),
                        smart_object("SO")}),
        text("Logo")},
       "Shirt/Shadow: layer effects are not supported (drop shadow, stroke); Logo: live text "
       "layers are not supported"},
      {"hidden smart object and hidden group are left out",
       {hidden(smart_object("A", warp_style("warpArc"))), hidden(group("G", {text("T")})),
        smart_object("B")},
       ""},
      {"disabled effects",
       {with_blocks(smart_object("S"), {effects_block({{"DrSh", true}}, false)})},
       ""},
      {"every effect disabled",
       {with_blocks(smart_object("S"), {effects_block({{"DrSh", false}, {"IrSh", false}})})},
       ""},
      {"effects and dissolve report only the effects",
       {blend(with_blocks(pixel_layer("D"), {effects_block({{"SoFi", true}})}), "diss"),
        smart_object("S")},
       "D: layer effects are not supported (color overlay)"},
      {"dissolve", {blend(smart_object("S"), "diss")}, "S: unsupported blend mode \"dissolve\""},
      {"pass through group is accepted", {group("G", {smart_object("S")})}, ""},
      {"clipped text above a hidden base",
       {hidden(pixel_layer("Base")), clipped(text("Label")), smart_object("S")},
       "Label: live text layers are not supported"},
      {"adjustment as clipping base",
       {empty_adjustment, clipped(pixel_layer("C")), smart_object("S")},
       "Levels: adjustment layer used as a clipping base is not supported"},
      {"unsupported adjustment",
       {curves, smart_object("S")},
       "Curves: adjustment layer (curves) is not supported"},
      {"legacy brightness out of range",
       {with_blocks(pixel_layer("B"), {brightness_contrast_block(120, 0)}), smart_object("S")},
       "B: adjustment layer (brightness/contrast) with out-of-range legacy values is not "
       "supported"},
      {"lab-only brightness",
       {with_blocks(pixel_layer("B"), {brightness_contrast_block(10, 0, true)}), smart_object("S")},
       "B: adjustment layer (brightness/contrast) with labColorOnly is not supported"},
      {"legacy brightness in range",
       {with_blocks(pixel_layer("B"), {brightness_contrast_block(20, 0)}), smart_object("S")},
       ""},
      {"angle gradient",
       {with_blocks(pixel_layer("F"), {gradient_fill_block("Angl", {{{0, 0, 0}, 0.0, 0.5}})}),
        smart_object("S")},
       "F: gradient fill style \"angle\" is not supported"},
      {"gradient without stops",
       {with_blocks(pixel_layer("F"), {gradient_fill_block("Lnr ", {})}), smart_object("S")},
       "F: gradient fill style \"linear\" is not supported"},
      {"radial gradient and solid colour",
       {with_blocks(pixel_layer("F"), {gradient_fill_block("Rdl ", {{{0, 0, 0}, 0.0, 0.5}})}),
        with_blocks(pixel_layer("C"), {solid_fill_block(1, 2, 3)}), smart_object("S")},
       ""},
      {"pattern fill",
       {with_blocks(pixel_layer("P"), {pattern_fill_block()}), smart_object("S")},
       "P: fill layer type \"pattern\" is not supported"},
      {"vector mask alone",
       {with_blocks(smart_object("S"), {vector_mask_block({{{1, 1}, {9, 1}, {9, 9}}}, 120, 80)})},
       "S: vector mask without a raster mask is not supported"},
      {"arc warp",
       {group("Shirt", {smart_object("Print", warp_style("warpArc"))})},
       "Shirt/Print: unsupported smart-object warp style \"arc\""},
      {"mesh too small",
       {smart_object("S", custom_warp({{0, 0}}, 0, 0, 10, 10))},
       "S: custom warp is missing its envelope mesh"},
      {"mesh with a bad grid",
       {smart_object("S", custom_warp(grid20, 0, 0, 30, 40, 5, 4))},
       "S: custom warp mesh has an unsupported grid (20 points, 5x4)"},
      {"mesh with bad bounds",
       {smart_object("S", custom_warp(grid16, 0, 0, 0, 30))},
       "S: custom warp bounds are invalid"},
      {"mesh with infinite bounds",
       {smart_object("S", custom_warp(grid16, 0, 0, std::numeric_limits<double>::infinity(), 30))},
       "S: custom warp bounds are invalid"},
      {"good mesh", {smart_object("S", custom_warp(grid16, 0, 0, 30, 30))}, ""},
      {"no smart object", {pixel_layer("A")}, "No supported smart-object placements detected"},
      {"empty name counts as Untitled layer",
       {text("")},
       "Untitled layer: live text layers are not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = scan_layers(c.layers);
    if (c.reason.empty()) {
      EXPECT_EQ(r.status, "usable") << r.unsupported_reason.value_or("");
      EXPECT_FALSE(r.placements.empty());
    } else {
      EXPECT_EQ(r.status, "unsupported");
      EXPECT_EQ(r.unsupported_reason.value_or(""), c.reason);
      // One unsupported layer withholds the placements of the whole document, even where a good
      // smart object stands beside it.
      EXPECT_TRUE(r.placements.empty());
    }
  }
}

TEST(ScanPsd, PlacementsLabelsColoursAndBoundsQuads) {
  // "Layer 3" and the blank name both give way to "Placement" and the position in the list, while
  // "Print area" is kept. The path still shows the layer's real name, blanks included.
  std::vector<WriterLayer> layers = {smart_object("Layer 3"), smart_object("   "),
                                     smart_object("Print area")};
  // Four more bring the count to seven, one past the six colours, so index 6 takes the first
  // colour again.
  for (int i = 0; i < 4; ++i) layers.push_back(smart_object("More " + std::to_string(i)));
  WriterLayer bounds_only = pixel_layer("Bounds");
  bounds_only.left = 10;
  bounds_only.top = 20;
  bounds_only.pixels = test::pattern_image(100, 50);
  // Opacity is stored as a byte, so 51 / 255 = 0.2.
  bounds_only.opacity = 51;
  // Blend keys are four characters long, so the trailing space belongs to the key.
  bounds_only.blend_key = "mul ";
  // With neither an id nor corners, the quad must come from the layer's rectangle: 10 + 100 = 110
  // across and 20 + 50 = 70 down. The linked file id then stays unset.
  bounds_only.blocks.push_back(
      placed_layer_block({std::nullopt, std::nullopt, std::nullopt, 100, 50, std::nullopt}));
  layers.push_back(bounds_only);
  auto r = scan_layers(layers);
  ASSERT_EQ(r.status, "usable");
  ASSERT_EQ(r.placements.size(), 8u);
  EXPECT_EQ(r.placements[0].label, "Placement 1");
  EXPECT_EQ(r.placements[1].label, "Placement 2");
  EXPECT_EQ(r.placements[1].source_layer_path, "   ");
  EXPECT_EQ(r.placements[2].label, "Print area");
  EXPECT_EQ(r.placements[0].color, "#139bff");
  EXPECT_EQ(r.placements[1].color, "#0f8f83");
  EXPECT_EQ(r.placements[2].color, "#ef644b");
  EXPECT_EQ(r.placements[6].id, "placement-7");
  EXPECT_EQ(r.placements[6].color, "#139bff");
  const auto& b = r.placements[7];
  EXPECT_EQ(b.target_quad, (Quad{Point{10, 20}, Point{110, 20}, Point{110, 70}, Point{10, 70}}));
  EXPECT_FALSE(b.content_linked_file_id);
  EXPECT_DOUBLE_EQ(b.opacity, 0.2);
  EXPECT_EQ(b.blend_mode, "multiply");
}

TEST(ScanPsd, PlacementOrderFollowsTheCompositorsSkipping) {
  // A smart object clipped to a hidden base is skipped with its base; one inside a group
  // comes in tree order; a hidden clipped one is passed over.
  WriterLayer base = pixel_layer("Base");
  base.hidden = true;
  WriterLayer clipped_so = smart_object("Clipped");
  clipped_so.clipping = true;
  WriterLayer visible_base = pixel_layer("Visible base");
  WriterLayer hidden_clip = smart_object("Hidden clip");
  hidden_clip.clipping = true;
  // Hiding a clipped layer does not end the clipping run: "Shown clip" above it still belongs to
  // "Visible base" and is still placed.
  hidden_clip.hidden = true;
  WriterLayer shown_clip = smart_object("Shown clip");
  shown_clip.clipping = true;
  WriterLayer zero_fill = smart_object("Zero fill");
  // A fill opacity of 0 drops the smart object from the placements too, although the layer itself
  // is not hidden.
  zero_fill.fill_opacity = 0;
  auto r = scan_layers({base, clipped_so, group("G", {smart_object("Inner")}), visible_base,
                        hidden_clip, shown_clip, zero_fill, smart_object("Top")});
  ASSERT_EQ(r.status, "usable") << r.unsupported_reason.value_or("");
  std::vector<std::string> paths;
  for (const auto& p : r.placements) paths.push_back(p.source_layer_path);
  EXPECT_EQ(paths, (std::vector<std::string>{"G/Inner", "Shown clip", "Top"}));
}

TEST(ScanPsd, JsonHasTheProtocolShape) {
  auto r = scan_psd(fixture("psdtools--layers-minimal--smartobject-layer.psd"), "/a/b.psd", "b");
  auto j = to_json(r);
  EXPECT_EQ(j["path"], "/a/b.psd");
  EXPECT_EQ(j["name"], "b");
  EXPECT_EQ(j["width"], 32);
  EXPECT_EQ(j["status"], "usable");
  // A usable result leaves the key out altogether instead of writing null.
  EXPECT_FALSE(j.contains("unsupportedReason"));
  const auto& p = j["placements"][0];
  EXPECT_EQ(p["id"], "placement-1");
  EXPECT_EQ(p["sourceLayerPath"], "Smart object");
  EXPECT_EQ(p["blendMode"], "normal");
  EXPECT_EQ(p["contentLinkedFileId"], "fe5608a6-d2b4-3344-8959-a42156defed2");
  EXPECT_EQ(p["targetQuad"].size(), 4u);
  // Index 2 is the bottom right corner, here at the document's full width of 32.
  EXPECT_EQ(p["targetQuad"][2]["x"], 32.0);
  auto bad = to_json(scan_psd(text_bytes("hello world")));
  EXPECT_EQ(bad["unsupportedReason"], "File is not a valid PSD");
  // A failed scan still carries an empty placements array and a numeric width, so a reader of the
  // JSON can rely on both keys.
  EXPECT_EQ(bad["placements"], nlohmann::json::array());
  EXPECT_EQ(bad["width"], 0);
}

// An empty result means no objection. The text has no layer name in it; the reasons seen through a
// scan carry the layer's path in front, as in "B: ".
TEST(ScanPsd, CheckAdjustmentTable) {
  auto make = [](const char* type, double brightness, double contrast, bool legacy) {
    Adjustment a;
    a.type = type;
    a.brightness = brightness;
    a.contrast = contrast;
    a.use_legacy = legacy;
    return a;
  };
  Adjustment levels = make("levels", 0, 0, false);
  // Both values sit on the edge of the legacy range, and the edges count as inside it. The walk
  // test covers the other side with a brightness of 120.
  Adjustment legacy = make("brightness/contrast", 100, -100, true);
  // Without the legacy flag only zero values pass, since they change nothing; a brightness of 10
  // is refused.
  Adjustment modern_zero = make("brightness/contrast", 0, 0, false);
  Adjustment modern = make("brightness/contrast", 10, 0, false);
  Adjustment untyped = make("", 0, 0, false);
  EXPECT_FALSE(check_adjustment(&levels));
  EXPECT_FALSE(check_adjustment(&legacy));
  EXPECT_FALSE(check_adjustment(&modern_zero));
  EXPECT_EQ(
      check_adjustment(&modern),
      "adjustment layer (brightness/contrast) with non-legacy nonzero values is not supported");
  EXPECT_EQ(check_adjustment(&untyped), "adjustment layer (unknown) is not supported");
}

}  // namespace
}  // namespace wendelark::engine
