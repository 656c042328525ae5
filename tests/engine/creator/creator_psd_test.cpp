/*
 * Sends creator requests (write a mockup PSD, composite it, export an image) through
 * serve_worker_message and checks the replies. A written PSD is read back by the engine's scanner
 * and parser, by psd_tools where it is installed, and by the renderer, whose pixels are compared
 * with the creator's own composite. Small builders make fixed backgrounds, designs, quads and warp
 * grids and turn them into request JSON, which the tests then alter to reach a case. Further tests
 * call the helpers for warp records, numbers, XMP and content sizes directly. Many expected values
 * follow from the builders' numbers, so a change to a builder reaches several tests.
 */
#include "engine/creator/creator_psd.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "engine/channel/worker_protocol.h"
#include "engine/creator/creator_composite.h"
#include "engine/creator/creator_protocol.h"
#include "engine/design/design_decode.h"
#include "engine/pixels/scan.h"
#include "engine/placement/xmp_alignment.h"
#include "engine/psd/descriptor.h"
#include "engine/psd/psd.h"
#include "engine/requests/render.h"
#include "engine/runtime/frame.h"
#include "placement/placement_test_util.h"
#include "placement/warp_surface.h"

namespace wendelark::engine::creator {
namespace {

using nlohmann::json;
using Bytes = std::vector<uint8_t>;

// A photo-like background: smooth gradients, opaque unless told.
RgbaImage background(uint32_t w, uint32_t h) {
  RgbaImage img(w, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = img.row(y) + 4 * x;
      // Multiplying before dividing keeps the integer ramp smooth and within a byte: at width 180
      // the last column is 40 + 179 * 150 / 180 = 189. Red therefore stays below 190, green is at
      // least 60 and blue at least 90, which a later test relies on to tell red artwork from the
      // photo.
      p[0] = uint8_t(40 + x * 150 / w);
      p[1] = uint8_t(60 + y * 120 / h);
      p[2] = uint8_t(90 + (x + y) % 50);
      p[3] = 255;
    }
  return img;
}

// A design with detail: checker squares of 8 pixels in two colours.
RgbaImage design(uint32_t w, uint32_t h) {
  RgbaImage img(w, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = img.row(y) + 4 * x;
      // The sum of the two cell indexes changes parity at each cell border in either direction,
      // which gives the checker.
      const bool on = ((x / 8) + (y / 8)) % 2;
      p[0] = on ? 230 : 20;
      // The ramp from left to right makes the design asymmetric, so a mirrored or shifted design
      // does not compare equal.
      p[1] = uint8_t(x * 255 / w);
      p[2] = on ? 40 : 200;
      p[3] = 255;
    }
  return img;
}

// The corner order is kept as given; the upright quads here start at the top left and run
// clockwise.
json quad_json(const Quad& q) {
  json out = json::array();
  for (const Point& p : q) out.push_back({{"x", p.x}, {"y", p.y}});
  return out;
}

// Rows and cols count nodes and not patches, and the points are one flat list, row after row.
json grid_json(const WarpGrid& g) {
  json pts = json::array();
  for (const Point& p : g.points) pts.push_back({{"x", p.x}, {"y", p.y}});
  return {{"rows", g.rows}, {"cols", g.cols}, {"points", pts}};
}

// A grid whose interior bulges by `amount` (the corners stay on the unit corners).
WarpGrid bulged(int across, int down, double amount) {
  // The arguments count patches, and n patches share their border nodes, giving 3n + 1 nodes along
  // a side: 1 gives 4, 2 gives 7 and 24 gives 73.
  WarpGrid g = identity_warp_grid(across, down);
  for (int r = 0; r < g.rows; ++r)
    for (int c = 0; c < g.cols; ++c) {
      Point& p = g.points[size_t(r) * g.cols + c];
      const double u = double(c) / (g.cols - 1), v = double(r) / (g.rows - 1);
      // The sine vanishes on the top and bottom rows, so x does not move there. In between, the
      // left half goes left and the right half right: with amount 0.2, the left node a third of
      // the way down moves by 0.2 * 0.866 * -0.5 = -0.087, out of the unit square.
      p.x += amount * std::sin(M_PI * v) * (u - 0.5);
      // The same in y at half the strength, vanishing on the left and right columns. Both shifts
      // vanish at the corners, apart from the rounding of sin(pi).
      p.y += amount * std::sin(M_PI * u) * 0.5 * (v - 0.5);
    }
  return g;
}

// The fields a plain placement needs; tests add warp, alignment or displacement strength to the
// returned object.
json placement_json(const std::string& id, const std::string& label, const Quad& q) {
  return {{"id", id},     {"label", label},        {"targetQuad", quad_json(q)},
          {"opacity", 1}, {"blendMode", "normal"}, {"displacement", false}};
}

// The buffer must hold width * height * 4 bytes: the request reader refuses a raster whose stated
// size does not match its length.
json raster_json(const RgbaImage& img) {
  return {{"buffer", json::binary(Bytes(img.pixels.begin(), img.pixels.end()))},
          {"width", img.width},
          {"height", img.height}};
}

// Progress messages are dropped, as the tests here look at the reply alone.
std::optional<json> serve(const json& message) {
  auto frame = channel::decode_frame(channel::encode_frame(message));
  EXPECT_TRUE(frame.has_value());
  return serve_worker_message(*frame, [](json) {});
}

// The dump is cut to 300 characters because a reply can hold a whole image. An error reply has no
// such key, so its message shows up in the test output.
Bytes reply_bytes(const json& reply, const char* key = "buffer") {
  EXPECT_TRUE(reply.contains(key)) << reply.dump().substr(0, 300);
  return reply[key].get_binary();
}

// The three placements of a mockup: a plain rectangle, a perspective quad warped 4 x 4 and a
// rectangle warped 7 x 7.
json three_placements() {
  // The order in this list matters to the tests: entry i gets the linked file ID
  // placed_layer_guid(i, 0) and becomes layer i + 1, above the background.
  json list = json::array();
  list.push_back(
      placement_json("placement-1", "Plain", {{{10, 12}, {70, 12}, {70, 60}, {10, 60}}}));
  json p2 =
      placement_json("placement-2", "Perspective", {{{90, 10}, {170, 20}, {160, 90}, {95, 80}}});
  p2["warp"] = grid_json(bulged(1, 1, 0.2));
  // An alignment of its own, where the other two placements take the one of the whole request.
  p2["alignment"] = "top";
  // Stored in a byte, this becomes 0.94 * 255 = 239.7, rounded to 240, which the structure test
  // expects.
  p2["opacity"] = 0.94;
  p2["blendMode"] = "multiply";
  list.push_back(p2);
  json p3 = placement_json("placement-3", "Warped", {{{20, 70}, {100, 70}, {100, 110}, {20, 110}}});
  p3["warp"] = grid_json(bulged(2, 2, 0.3));
  p3["displacement"] = true;
  // The strength comes back in the displacement recipe that the structure test looks for in the
  // XMP.
  p3["displacementStrength"] = 40;
  list.push_back(p3);
  return list;
}

// Without an alignment the key is left out altogether, which is not the same request as one with
// an empty text. The design sits one level down, as design.design, and all placements share it.
json encode_request(const RgbaImage& bg, const json& placements, bool with_design = true,
                    std::optional<std::string> alignment = "center") {
  json m = {
      {"type", "CREATOR_PSD_ENCODE"}, {"requestId", "creator-psd:1"},  {"width", bg.width},
      {"height", bg.height},          {"background", raster_json(bg)}, {"placements", placements}};
  if (with_design) m["design"] = {{"design", raster_json(design(64, 48))}};
  if (alignment) m["alignment"] = *alignment;
  return m;
}

std::string lines_of(const std::span<const uint8_t> xmp) {
  return std::string(reinterpret_cast<const char*>(xmp.data()), xmp.size());
}

TEST(CreatorPsd, EncodedMockupScansWithItsPlacementsAndAlignments) {
  const RgbaImage bg = background(180, 120);
  auto reply = serve(encode_request(bg, three_placements()));
  ASSERT_TRUE(reply);
  ASSERT_EQ((*reply)["type"], "CREATOR_PSD_RESULT") << reply->dump();
  EXPECT_EQ((*reply)["requestId"], "creator-psd:1");
  const Bytes psd = reply_bytes(*reply);

  PsdScanResult scan = scan_psd(psd, "/lib/Mockups/Created/mockup-1.psd", "mockup-1");
  ASSERT_EQ(scan.status, "usable") << scan.unsupported_reason.value_or("");
  ASSERT_EQ(scan.placements.size(), 3u);
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(scan.placements[i].content_linked_file_id, placed_layer_guid(i, 0));
  // A literal next to the helper's value, so that a change in the ID format itself is noticed and
  // not just a mismatch with the helper.
  EXPECT_EQ(scan.placements[0].content_linked_file_id, "00000000-0000-4000-8000-000000000001");
  EXPECT_EQ(scan.placements[1].label, "Perspective");
  EXPECT_EQ(scan.placements[1].blend_mode, "multiply");
  // A warp bulging out of its quad widens the stored transform to the net's box.
  EXPECT_EQ(scan.placements[0].target_quad[2], (Point{70, 60}));
  const Quad perspective{{{90, 10}, {170, 20}, {160, 90}, {95, 80}}};
  // Its content is its own sides' size (73 x 70), not its 80 x 80 pixel bounds.
  const ContentSize size = placement_content_size(perspective);
  // Opposite sides are averaged. Top and bottom measure 80.6 and 65.8, mean 73.2; left and right
  // measure 70.2 and 70.7, mean 70.4.
  EXPECT_EQ(size.width, 73);
  EXPECT_EQ(size.height, 70);
  // The bulge must equal the one three_placements gives this placement, and the size must be the
  // content size above; otherwise the expected transform belongs to another net.
  const auto record = placement_warp_record(bulged(1, 1, 0.2), 73, 70);
  EXPECT_EQ(scan.placements[1].target_quad, placed_transform_quad(perspective, record, 73, 70));
  // The check before would also pass if the warp were ignored on both sides; this one shows that
  // the transform did widen.
  EXPECT_NE(scan.placements[1].target_quad, perspective);

  EXPECT_EQ(read_template_alignment(psd), "center");
  auto alignments = read_placement_alignments(psd);
  ASSERT_FALSE(alignments.invalid);
  ASSERT_TRUE(alignments.alignments);
  // A placement without an alignment of its own is written with the request's "center", so the map
  // has an entry for each of the three.
  EXPECT_EQ(*alignments.alignments,
            (std::map<std::string, std::string>{{placed_layer_guid(0, 0), "center"},
                                                {placed_layer_guid(1, 0), "top"},
                                                {placed_layer_guid(2, 0), "center"}}));
}

// Parses the written file with the engine's own reader and goes through it section by section:
// header, resources, layers, linked files, merged image and XMP.
TEST(CreatorPsd, StructureAsOurReaderSeesIt) {
  const RgbaImage bg = background(180, 120);
  const Bytes psd = reply_bytes(*serve(encode_request(bg, three_placements())));
  auto doc = psd::parse_psd(psd, psd::ParseOptions::with_layer_pixels());
  ASSERT_TRUE(doc) << doc.error();
  // The background is fully opaque, so no alpha channel is written and the merged image has none
  // either.
  EXPECT_EQ(doc->header.channels, 3);
  EXPECT_FALSE(doc->merged_alpha);
  ASSERT_EQ(doc->resources.size(), 3u);
  EXPECT_EQ(doc->resources[0].id, 1060);
  EXPECT_EQ(doc->resources[1].id, 1026);
  // This resource takes two bytes per layer and the next one a single byte, so four layers give 8
  // and 4. Adding a placement changes both sizes.
  EXPECT_EQ(doc->resources[1].data.size(), 8u);
  EXPECT_EQ(doc->resources[2].id, 1072);
  EXPECT_EQ(doc->resources[2].data.size(), 4u);
  // The background is the first child and the placements follow in request order, so placement i
  // is found at children[i + 1].
  ASSERT_EQ(doc->children.size(), 4u);
  EXPECT_EQ(doc->children[0].name, "Background");
  ASSERT_EQ(doc->children[0].channels.size(), 3u);  // no transparency channel
  EXPECT_EQ(doc->children[0].channels[0].id, 0);
  for (const auto& ch : doc->children[0].channels) EXPECT_EQ(ch.compression, psd::Compression::Rle);
  EXPECT_EQ(doc->children[0].image_data->pixels, bg.pixels);
  const char* names[] = {"Plain", "Perspective", "Warped"};
  for (size_t i = 1; i < 4; ++i) {
    const psd::Layer& l = doc->children[i];
    EXPECT_EQ(l.name, names[i - 1]);
    ASSERT_EQ(l.channels.size(), 4u);
    // ID -1 is the transparency channel. Placement layers have it ahead of the colours, while the
    // opaque background does without.
    EXPECT_EQ(l.channels[0].id, -1);
    EXPECT_TRUE(l.block("luni") && l.block("PlLd") && l.block("SoLd"));
    ASSERT_TRUE(l.placed_layer);
    // The layer carries both PlLd and SoLd; the reader takes its placed layer from SoLd.
    EXPECT_EQ(l.placed_layer->key, "SoLd");
    EXPECT_EQ(l.placed_layer->id, placed_layer_guid(i - 1, 0));
    EXPECT_EQ(l.placed_layer->transform, l.placed_layer->non_affine_transform);
  }
  EXPECT_EQ(doc->children[2].opacity, 240 / 255.0);
  EXPECT_EQ(doc->children[2].blend_key, "mul ");
  // The plain placement's layer is its quad's bounds; the artwork covers it.
  EXPECT_EQ(doc->children[1].rect.left, 10);
  EXPECT_EQ(doc->children[1].rect.top, 12);
  // Right and bottom are exclusive: 70 - 10 = 60 and 60 - 12 = 48.
  EXPECT_EQ(doc->children[1].rect.width(), 60);
  EXPECT_EQ(doc->children[1].rect.height(), 48);
  // Content size and warp of the 7 x 7 placement: a quilt of 2 x 2 patches.
  const psd::PlacedLayer& warped = *doc->children[3].placed_layer;
  EXPECT_EQ(warped.width, 80);
  EXPECT_EQ(warped.height, 40);
  ASSERT_TRUE(warped.warp);
  // Two patches each way make 7 x 7 = 49 nodes.
  EXPECT_EQ(warped.warp->mesh_points->size(), 49u);
  EXPECT_EQ(warped.warp->deform_num_rows, 7);
  // For a quilt the ordinary warp entry says that there is none, and the net is stored under
  // quiltWarp.
  EXPECT_EQ(warped.descriptor["warp"]["warpStyle"]["_enum"], "warpNone");
  // The slices lie at the patch borders of the 80 wide content: the inner one at 80 / 2 = 40, the
  // outer two 0.6 beyond the edges.
  EXPECT_EQ(warped.descriptor["quiltWarp"]["customEnvelopeWarp"]["quiltSliceX"]["_objectArray"]
                             ["quiltSliceX"]["values"],
            json::array({-0.6, 40.0, 80.6}));
  // A net of a single patch, 4 x 4 = 16 nodes, stays in the ordinary warp entry and needs no
  // quilt.
  EXPECT_FALSE(doc->children[2].placed_layer->descriptor.contains("quiltWarp"));
  EXPECT_EQ(doc->children[2].placed_layer->warp->mesh_points->size(), 16u);
  // Linked files: the design as a nested PSD with one layer.
  ASSERT_EQ(doc->linked_files.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(doc->linked_files[i].kind, "liFD");
    EXPECT_EQ(doc->linked_files[i].id, placed_layer_guid(i, 0));
    // The file name is the placement's label with the extension of the nested document.
    EXPECT_EQ(doc->linked_files[i].name, std::string(names[i]) + ".psd");
    EXPECT_EQ(doc->linked_files[i].file_type, "8BPS");
    auto nested = psd::parse_psd(doc->linked_files[i].data, psd::ParseOptions::with_layer_pixels());
    ASSERT_TRUE(nested) << nested.error();
    EXPECT_EQ(nested->width, 64u);
    ASSERT_EQ(nested->children.size(), 1u);
    EXPECT_EQ(nested->children[0].name, "Original design");
    EXPECT_EQ(nested->children[0].image_data->pixels, design(64, 48).pixels);
    // Alignments and recipes belong to the mockup, so the nested design carries no XMP.
    EXPECT_TRUE(nested->xmp.empty());
  }
  // The merged image is the photo alone.
  auto merged = read_psd_composite(psd);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->pixels, bg.pixels);
  // XMP: 11 lines with recipes and own alignments.
  const std::string xmp = lines_of(doc->xmp);
  // The last line has no newline, so 10 of them make 11 lines: the 9 of the plain packet, one for
  // the placement alignments and one for the recipes.
  EXPECT_EQ(std::count(xmp.begin(), xmp.end(), '\n'), 10);
  // Decoded, the value is a JSON object from the third placement's ID to
  // {"enabled":true,"strength":40}. The closing quote directly after the braces shows that it is
  // the sole entry.
  EXPECT_NE(xmp.find("wendelark:displacementRecipes=\"%7B%22" + placed_layer_guid(2, 0) +
                     "%22%3A%7B%22enabled%22%3Atrue%2C%22strength%22%3A40%7D%7D\""),
            std::string::npos)
      << xmp;
}

// Lets an independent reader judge the file, since our own writer and reader could share a
// mistake. Where Python or psd_tools is absent the test is skipped and does not fail.
TEST(CreatorPsd, StructureAsPsdToolsSeesIt) {
  if (std::system("/usr/bin/python3 -c 'import psd_tools' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3 with psd_tools is not installed";
  RgbaImage bg = background(180, 120);
  // The alpha byte of the pixel at x = 7, y = 5. One such pixel is enough to give the background a
  // transparency channel.
  bg.row(5)[4 * 7 + 3] = 128;  // one semi-transparent pixel: 4 channels
  const Bytes psd = reply_bytes(*serve(encode_request(bg, three_placements())));
  // A name of this process's own: test runs of other builds on the machine write theirs.
  const auto path = std::filesystem::temp_directory_path() /
                    ("creator_psd_tools-" + std::to_string(::getpid()) + ".psd");
  // The stream is a temporary: it is flushed and closed at the end of this statement, before
  // Python opens the file.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(psd.data()), psd.size());
  // The script lies next to this source file, so it is found through __FILE__ and not through the
  // working directory.
  const std::string script =
      (std::filesystem::path(__FILE__).parent_path() / "psd_tools_creator.py").string();
  // Standard error joins the output so that a Python traceback appears in the failure message. In
  // return, a successful run may print nothing but its JSON.
  FILE* p = popen(("/usr/bin/python3 '" + script + "' '" + path.string() + "' 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // The output has to be read to its end before pclose waits for the exit status. A failing script
  // ends the test here and leaves the PSD in place; the next line removes it after a success.
  ASSERT_EQ(pclose(p), 0) << out;
  std::filesystem::remove(path);
  json seen = json::parse(out);
  EXPECT_EQ(seen["channels"], 4);
  EXPECT_EQ(seen["resources"], json::array({1060, 1026, 1072}));
  EXPECT_EQ(seen["xmpLines"], 11);
  ASSERT_EQ(seen["layers"].size(), 4u);
  EXPECT_EQ(seen["layers"][0]["name"], "Background");
  EXPECT_EQ(seen["layers"][0]["channels"], json::array({-1, 0, 1, 2}));
  EXPECT_EQ(seen["layers"][1]["name"], "Plain");
  EXPECT_EQ(seen["layers"][1]["channels"], json::array({-1, 0, 1, 2}));
  // Compression 1 is run-length encoding, listed once per channel.
  EXPECT_EQ(seen["layers"][1]["compression"], json::array({1, 1, 1, 1}));
  EXPECT_EQ(seen["layers"][2]["blocks"], json::array({"luni", "PlLd", "SoLd"}));
  EXPECT_EQ(seen["layers"][2]["uniqueId"], placed_layer_guid(1, 0));
  EXPECT_EQ(seen["layers"][3]["quilt"], true);
  EXPECT_EQ(seen["linked"].size(), 3u);
  EXPECT_EQ(seen["linked"][0]["name"], "Plain.psd");
  EXPECT_EQ(seen["linked"][0]["nestedLayers"], json::array({"Original design"}));
  // Width, then height.
  EXPECT_EQ(seen["merged"], json::array({180, 120}));
}

TEST(CreatorPsd, SemiTransparentBackgroundGivesFourChannelsAndAMattedMergedImage) {
  RgbaImage bg = background(40, 30);
  uint8_t* px = bg.row(3) + 4 * 5;
  // The pixel at x = 5, y = 3. Its three colours respond differently to a white matte: one partly,
  // one from zero, and one not at all because it is already 255.
  px[0] = 100, px[1] = 0, px[2] = 255, px[3] = 128;
  json placements = json::array({placement_json("p", "A", {{{5, 5}, {20, 5}, {20, 20}, {5, 20}}})});
  // With neither a design nor an alignment there is nothing for the XMP to say, so the packet and
  // its resource are absent and two resources remain.
  const Bytes psd = reply_bytes(*serve(encode_request(bg, placements, false, std::nullopt)));
  auto doc = psd::parse_psd(psd, psd::ParseOptions::structure());
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->header.channels, 4);
  EXPECT_TRUE(doc->merged_alpha);
  EXPECT_EQ(doc->children[0].channels[0].id, -1);
  EXPECT_EQ(doc->children[0].channels.size(), 4u);
  EXPECT_TRUE(doc->xmp.empty());
  EXPECT_EQ(doc->resources.size(), 2u);
  // The merged image needs a second parse, as the first one read the structure.
  auto merged = psd::parse_psd(psd, psd::ParseOptions::composite_only());
  ASSERT_TRUE(merged && merged->composite);
  const uint8_t* m = merged->composite->row(3) + 4 * 5;
  const double a = 128 / 255.0;
  // The merged colours are blended over white and rounded down, with the alpha kept beside them:
  // red is 100 * 0.502 + 255 * 0.498 = 177.2, stored as 177.
  EXPECT_EQ(m[0], uint8_t(std::floor(100 * a + 255 * (1 - a))));
  EXPECT_EQ(m[1], uint8_t(std::floor(255 * (1 - a))));
  EXPECT_EQ(m[2], 255);
  EXPECT_EQ(m[3], 128);
  // Without a design the linked files are empty PNG entries and the layer is transparent.
  EXPECT_EQ(doc->linked_files[0].name, "A.png");
  EXPECT_EQ(doc->linked_files[0].file_type, "png ");
  EXPECT_TRUE(doc->linked_files[0].data.empty());
}

// Breaks one valid request in many ways and checks the message and the capability flag. Where a
// request has two faults, the expected message shows which check comes first.
TEST(CreatorPsd, FailuresInTheirOrder) {
  const RgbaImage bg = background(40, 30);
  const json square = placement_json("p", "A", {{{5, 5}, {20, 5}, {20, 20}, {5, 20}}});
  // Four points on one diagonal: the quad has no area, though its bounding box has.
  json degenerate = placement_json("d", "D", {{{0, 0}, {10, 10}, {20, 20}, {30, 30}}});
  // The change is applied to a fresh valid request. The checks on size, number of placements,
  // bounds and blend mode set the capability flag; a degenerate quad and malformed input do not.
  struct Case {
    std::function<void(json&)> change;
    std::string message;
    bool capability;
  };
  // The byte counts in the messages are the real buffer lengths, 40 x 30 x 4 = 4800 and 64 x 48 x
  // 4 = 12288; those cases alter just the stated size.
  const std::vector<Case> cases = {
      // Rendering comes before the size checks.
      {[&](json& m) {
         m["width"] = 0;
         m["placements"] = json::array({degenerate});
       },
       std::string(kDegenerateQuadMessage), false},
      {[&](json& m) { m["width"] = 0; }, "PSD width must be greater than 0", true},
      {[&](json& m) { m["height"] = -3; }, "PSD height must be greater than 0", true},
      {[&](json& m) { m["width"] = 41; }, "Background image data must match PSD dimensions", true},
      {[&](json& m) { m["placements"] = json::array(); },
       "At least one placement is required before saving a PSD", true},
      {[&](json& m) {
         json flat = square;
         flat["label"] = "   ";
         // Top and bottom edge coincide, so the bounds have no height. The message repeats the
         // label of three spaces untrimmed.
         flat["targetQuad"] = quad_json({{{5, 5}, {20, 5}, {20, 5}, {5, 5}}});
         m["placements"] = json::array({flat});
         // With a design the rendering, which comes earlier, would refuse this quad first and the
         // bounds check would not be reached.
         m.erase("design");
       },
       "   : placement bounds are invalid", true},
      {[&](json& m) {
         json odd = square;
         odd["blendMode"] = "dissolve";
         m["placements"] = json::array({odd});
       },
       "Unsupported PSD writer blend mode \"dissolve\"", true},
      {[&](json& m) { m["placements"][0]["targetQuad"][1]["x"] = nullptr; },
       "Placement 1 has a corner that is not a finite x and y.", false},
      {[&](json& m) { m["background"]["width"] = 39; },
       "The background holds 4800 bytes, not 39 x 30 x 4.", false},
      {[&](json& m) { m["design"]["design"]["height"] = 4800; },
       "The design holds 12288 bytes, not 64 x 4800 x 4.", false},
      {[&](json& m) { m["alignment"] = "middle\"/><x"; }, "Unknown alignment \"middle\"/><x\"",
       false},
  };
  // The request is rebuilt for each case, so that no change carries over into the next one.
  for (const Case& c : cases) {
    json m = encode_request(bg, json::array({square}));
    c.change(m);
    auto reply = serve(m);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["type"], "CREATOR_PSD_ERROR") << c.message;
    EXPECT_EQ((*reply)["message"], c.message);
    EXPECT_EQ((*reply)["capability"], c.capability) << c.message;
  }
  // Without a design a refused quad is written as it stands.
  json m = encode_request(bg, json::array({degenerate}), false);
  EXPECT_EQ((*serve(m))["type"], "CREATOR_PSD_RESULT");
}

// Covers what the writer adjusts without refusing: blanks around a label, opacities outside 0 to
// 1, equal labels, text beyond ASCII and a quad that leaves the canvas.
TEST(CreatorPsd, LayerNamesOpacityAndOutsideQuads) {
  const RgbaImage bg = background(40, 30);
  json a = placement_json("a", "  Same  ", {{{-10, -5}, {30, -5}, {30, 20}, {-10, 20}}});
  a["opacity"] = 1.2;
  json b = placement_json("b", "Same", {{{5, 5}, {20, 5}, {20, 20}, {5, 20}}});
  b["opacity"] = -0.1;
  json c = placement_json("c", "Caf\xC3\xA9", {{{5, 5}, {20, 5}, {20, 20}, {5, 20}}});
  const Bytes psd = reply_bytes(*serve(encode_request(bg, json::array({a, b, c}))));
  auto doc = psd::parse_psd(psd, psd::ParseOptions::with_layer_pixels());
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->children[1].name, "Same");
  // 1.2 was sent and is held at 1; the -0.1 of the next layer is held at 0.
  EXPECT_EQ(doc->children[1].opacity, 1.0);
  EXPECT_EQ(doc->children[2].opacity, 0.0);
  EXPECT_EQ(doc->children[3].name, "Caf\xC3\xA9");  // luni keeps the whole name
  EXPECT_EQ(doc->linked_files[0].name, "Same.psd");
  EXPECT_EQ(doc->linked_files[1].name, "Same.psd");
  // Two linked files may share a name, because layers refer to them by ID. The IDs come from the
  // position in the list and not from the label.
  EXPECT_NE(doc->linked_files[0].id, doc->linked_files[1].id);
  // The layer reaches outside the canvas; the artwork stops at the document edge.
  const psd::Layer& out = doc->children[1];
  EXPECT_EQ(out.rect.left, -10);
  EXPECT_EQ(out.rect.top, -5);
  // From -10 to 30: the rectangle is not cut at the canvas.
  EXPECT_EQ(out.rect.width(), 40);
  const RgbaImage& px = *out.image_data;
  EXPECT_EQ(px.row(0)[3], 0);              // outside the document
  // Patch pixel (15, 10) is document pixel (-10 + 15, -5 + 10) = (5, 5).
  EXPECT_EQ(px.row(10)[4 * 15 + 3], 255);  // inside
}

// A one-patch net dragged outside its bounds on each side in turn, by a corner node or by an
// edge's handle, written by our writer and read back: the net's box meets the stored transform,
// the reader places every point of the surface where the creator put it, and a dragged node
// takes the surface's box exactly onto the transform quad.
TEST(CreatorPsd, OnePatchNetOutsideItsBoundsMeetsTheTransformOnEachSide) {
  const RgbaImage bg = background(200, 150);
  const Quad rectangle{{{40, 30}, {120, 30}, {120, 90}, {40, 90}}};
  const Quad perspective{{{50, 35}, {130, 45}, {125, 100}, {45, 90}}};
  struct Side {
    const char* name;
    // Indexes into the 4 x 4 net, row * 4 + column: 0 and 15 are the top left and bottom right
    // corners, 4 lies on the left edge, 1 on the top, 11 on the right and 14 on the bottom.
    int node, handle;              // the corner node and an inner point of that side's edge
    Point pull;                    // in units of the content's size
    PixelBox rectangle_transform;  // left, top, width, height
  };
  // The rectangle is 80 x 60, so a pull of 0.25 moves a side by 20 or 15 pixels: to the left, 40 -
  // 20 = 20 with a width of 80 + 20 = 100; upwards, 30 - 15 = 15 with a height of 75. The other
  // two sides keep the origin and just grow.
  const Side sides[] = {{"left", 0, 4, {-0.25, 0}, {20, 30, 100, 60}},
                        {"top", 0, 1, {0, -0.25}, {40, 15, 80, 75}},
                        {"right", 15, 11, {0.25, 0}, {40, 30, 100, 60}},
                        {"bottom", 15, 14, {0, 0.25}, {40, 30, 80, 75}}};
  for (const Side& side : sides)
    for (const bool by_node : {true, false})
      for (const Quad* quad : {&rectangle, &perspective}) {
        // Names the combination in each failure, as 4 sides, 2 ways of dragging and 2 quads make
        // 16 runs of the same checks.
        const std::string what = std::string(side.name) + (by_node ? " node" : " handle") +
                                 (quad == &rectangle ? "" : " perspective");
        WarpGrid grid = identity_warp_grid(1, 1);
        Point& dragged = grid.points[size_t(by_node ? side.node : side.handle)];
        dragged = {dragged.x + side.pull.x, dragged.y + side.pull.y};
        json placement = placement_json("placement-1", "Warped", *quad);
        placement["warp"] = grid_json(grid);
        const Bytes psd = reply_bytes(*serve(encode_request(bg, json::array({placement}))));
        auto doc = psd::parse_psd(psd, psd::ParseOptions::structure());
        ASSERT_TRUE(doc) << what;
        const auto layers = find_placement_layers(*doc);
        ASSERT_EQ(layers.size(), 1u) << what;
        const auto transform = quad_from_placed_layer(*layers[0]);
        auto read = parse_warp(layers[0]->placed_layer->warp);
        // The parsed warp is wrapped twice, so both levels have to hold before **read is taken.
        ASSERT_TRUE(transform && read && *read) << what;
        const WarpMesh& mesh = **read;
        // No slices and 4 x 4 nodes: a single patch that was not turned into a quilt.
        EXPECT_TRUE(mesh.slices_u.empty() && mesh.rows == 4 && mesh.cols == 4) << what;

        // Writer and reader: the same transform and net, over the content's own size.
        const ContentSize content = placement_content_size(*quad);
        const double w = double(content.width), h = double(content.height);
        const auto record = placement_warp_record(grid, w, h);
        ASSERT_TRUE(record && !record->quilt) << what;
        // Compared without a tolerance: the doubles of the transform and of the net must survive
        // writing and reading unchanged.
        EXPECT_EQ(*transform, placed_transform_quad(*quad, record, w, h)) << what;
        EXPECT_EQ(mesh.points, record->mesh.points) << what;
        // The mesh bounds remain the content's own box. It is the transform that takes in the part
        // of the net outside it.
        EXPECT_EQ((std::array<double, 4>{mesh.bounds.left, mesh.bounds.top, mesh.bounds.width,
                                         mesh.bounds.height}),
                  (std::array<double, 4>{0, 0, w, h}))
            << what;

        // The reader's surface is the creator's: the net straight through the placement's quad.
        const WarpUnitMapping warp(mesh);
        auto ht = homography_from_quad(*transform);
        auto hq = homography_from_quad(*quad);
        ASSERT_TRUE(ht && hq) << what;
        // 9 x 9 samples, with the edges and corners among them, where the dragged point has its
        // effect.
        for (int i = 0; i <= 8; ++i)
          for (int j = 0; j <= 8; ++j) {
            const Point unit = warp(j / 8.0, i / 8.0);
            const Point ours = apply_homography(*ht, unit.x, unit.y);
            const Point p = evaluate_warp_mesh(mesh, j / 8.0, i / 8.0);
            const Point creators = apply_homography(*hq, p.x / w, p.y / h);
            EXPECT_NEAR(ours.x, creators.x, 1e-9) << what << " " << i << "," << j;
            EXPECT_NEAR(ours.y, creators.y, 1e-9) << what << " " << i << "," << j;
          }

        // The net's box is the transform's unit square; the surface's box lies on it where a
        // node was dragged, and a dragged handle bends its edge only 4/9 as far out.
        const WarpMeshBounds net = warp_net_bounds(mesh), surface = warp_surface_bounds(mesh);
        // The transform was built from the net's box, so its opposite corners must land exactly on
        // 0, 0 and 1, 1.
        const Point n0 = warp.unit({net.left, net.top});
        const Point n1 = warp.unit({net.left + net.width, net.top + net.height});
        EXPECT_EQ((std::array<double, 4>{n0.x, n0.y, n1.x, n1.y}),
                  (std::array<double, 4>{0, 0, 1, 1}))
            << what;
        const Point s0 = warp.unit({surface.left, surface.top});
        const Point s1 = warp.unit({surface.left + surface.width, surface.top + surface.height});
        double want[4] = {0, 0, 1, 1};
        if (!by_node) {
          // left, top, right, bottom; the box is 1.25 contents wide (or high)
          const int k = side.pull.x < 0 ? 0 : side.pull.y < 0 ? 1 : side.pull.x > 0 ? 2 : 3;
          // A handle's weight on a cubic edge is 3t(1 - t)^2, at most 4/9, at t = 1/3. The edge
          // thus reaches 0.25 * 4/9 and stops 0.25 * 5/9 short of the net's box; over a box 1.25
          // wide that is 0.111.
          const double inside = 0.25 * (1 - 4.0 / 9) / 1.25;
          // Left and top count from 0, right and bottom back from 1: 0.111 or 0.889.
          want[k] = k < 2 ? inside : 1 - inside;
        }
        const double got[4] = {s0.x, s0.y, s1.x, s1.y};
        // A node is on the surface's search grid; an extreme inside an edge is found to ~1e-7.
        const double tolerance = by_node ? 1e-9 : 1e-6;
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(got[k], want[k], tolerance) << what << " " << k;

        // Drawn over the rectangle, a dragged node's surface fills the stored transform's box.
        if (quad == &rectangle && by_node) {
          // The table gives pixel boxes for the rectangle alone, and a handle's surface would end
          // short of them, so the other combinations stop before this.
          const PixelBox t = quad_pixel_bounds(*transform);
          EXPECT_EQ((std::array<int64_t, 4>{t.left, t.top, t.width, t.height}),
                    (std::array<int64_t, 4>{
                        side.rectangle_transform.left, side.rectangle_transform.top,
                        side.rectangle_transform.width, side.rectangle_transform.height}))
              << what;
          const RgbaImage art = design(64, 48);
          PlacementRasterRequest request;
          request.design = &art;
          request.quad = *transform;
          request.envelope = mesh;
          request.doc_width = bg.width;
          request.doc_height = bg.height;
          // The container is the content size and not the widened transform's, matching the units
          // the mesh is given in.
          request.container_width = w;
          request.container_height = h;
          // Full bleed makes the artwork cover the whole content, so the raster's box is that of
          // the surface and not of a fitted design.
          request.placement_mode = {"fullBleed", "center"};
          auto raster = rasterize_placement(request);
          ASSERT_TRUE(raster) << what;
          EXPECT_EQ(
              (std::array<int64_t, 4>{raster->left, raster->top, raster->width, raster->height}),
              (std::array<int64_t, 4>{t.left, t.top, t.width, t.height}))
              << what;
        }
      }
}

TEST(CreatorPsd, WarpRecords) {
  // 73 x 73 displaced grid: a quilt of 24 x 24 patches.
  WarpGrid displaced = bulged(24, 24, 0.1);
  auto record = placement_warp_record(displaced, 300, 200);
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->quilt);
  const Quad q{{{0, 0}, {300, 0}, {300, 200}, {0, 200}}};
  const Bytes sold = placed_layer_sold("id", "inst", q, 300, 200, record);
  psd::Cursor c(sold);
  // Twelve bytes of fixed fields precede the descriptor in the SoLd data.
  c.skip(12);
  auto d = psd::read_descriptor(c);
  ASSERT_TRUE(d) << d.error();
  const json& quilt = (*d)["quiltWarp"];
  // 24 patches a side give 3 * 24 + 1 = 73 rows, 25 slice positions and 73 * 73 = 5329 nodes.
  EXPECT_EQ(quilt["deformNumRows"], 73);
  EXPECT_EQ(
      quilt["customEnvelopeWarp"]["quiltSliceX"]["_objectArray"]["quiltSliceX"]["values"].size(),
      25u);
  EXPECT_EQ(
      quilt["customEnvelopeWarp"]["quiltSliceY"]["_objectArray"]["quiltSliceY"]["values"].size(),
      25u);
  EXPECT_EQ(quilt["customEnvelopeWarp"]["meshPoints"]["_objectArray"]["Hrzn"]["values"].size(),
            5329u);
  EXPECT_EQ((*d)["Rslt"]["_unit"], "#Rsl");
  EXPECT_EQ((*d)["Sz  "]["Wdth"], 300.0);
  // An identity grid of any size is no warp: the identity one-patch mesh.
  EXPECT_FALSE(placement_warp_record(identity_warp_grid(2, 2), 300, 200));
  const Bytes plain = placed_layer_sold("id", "inst", q, 300, 200, std::nullopt);
  psd::Cursor c2(plain);
  c2.skip(12);
  auto d2 = psd::read_descriptor(c2);
  ASSERT_TRUE(d2);
  EXPECT_FALSE(d2->contains("quiltWarp"));
  // Even without a record a net is written: one patch with its nodes at thirds of the content.
  // Hrzn holds the x values row by row, so 0, 100, 200, 300 repeats four times.
  EXPECT_EQ((*d2)["warp"]["warpStyle"]["_enum"], "warpCustom");
  EXPECT_EQ((*d2)["warp"]["customEnvelopeWarp"]["meshPoints"]["_objectArray"]["Hrzn"]["values"],
            json::array({0.0, 100.0, 200.0, 300.0, 0.0, 100.0, 200.0, 300.0, 0.0, 100.0, 200.0,
                         300.0, 0.0, 100.0, 200.0, 300.0}));
  // A 4 x 7 grid: two patches across.
  WarpGrid wide = bulged(2, 1, 0.2);
  auto two = placement_warp_record(wide, 300, 200);
  // More than one patch in a single direction is enough to need a quilt.
  ASSERT_TRUE(two && two->quilt);
  // The inner slice is 300 / 2 = 150 and the outer ones lie 0.6 beyond the content. A single
  // patch, as below, has just the outer pair.
  EXPECT_EQ(quilt_slices(300, 2), (std::vector<double>{-0.6, 150, 300.6}));
  EXPECT_EQ(quilt_slices(200, 1), (std::vector<double>{-0.6, 200.6}));
  EXPECT_FALSE(placement_warp_record(bulged(1, 1, 0.2), 300, 200)->quilt);
}

TEST(CreatorPsd, TextForms) {
  // The last group fits 2 * index + second argument + 1 in hexadecimal: 2 * 4 + 0 + 1 = 9 and 2 *
  // 4 + 1 + 1 = a. Two IDs per placement thus stay distinct from those of its neighbours.
  EXPECT_EQ(placed_layer_guid(0, 0), "00000000-0000-4000-8000-000000000001");
  EXPECT_EQ(placed_layer_guid(4, 0), "00000000-0000-4000-8000-000000000009");
  EXPECT_EQ(placed_layer_guid(4, 1), "00000000-0000-4000-8000-00000000000a");
  // The text forms of JavaScript numbers: the fewest digits that read back as the same double,
  // plain notation from 0.000001 up to below 1e21, an exponent without padding elsewhere, and no
  // sign on a negative zero.
  const std::vector<std::pair<double, std::string>> numbers = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {0.000001, "0.000001"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {123.456, "123.456"},
      {-2.5e-10, "-2.5e-10"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"}};
  for (const auto& [v, text] : numbers) EXPECT_EQ(js_number(v), text) << text;
  // Letters, digits and the marks in the middle stay as they are. Other characters are encoded per
  // UTF-8 byte, so the accented letter becomes two escapes and the space %20.
  EXPECT_EQ(percent_encode("{\"a-b_c.d!~*'()\":\"\xC3\xA9 \"}"),
            "%7B%22a-b_c.d!~*'()%22%3A%22%C3%A9%20%22%7D");
  // Names with hyphens are turned into the spaced form, which then selects the four-letter key;
  // names already spaced pass unchanged.
  auto blend = psd_writer_blend_mode("color-burn");
  EXPECT_EQ(*blend, "color burn");
  EXPECT_EQ(psd_blend_key(*blend), "idiv");
  EXPECT_EQ(*psd_writer_blend_mode("linear dodge"), "linear dodge");
  // Refused as something the writer does not support, with the same flag that the "dissolve" case
  // sets in its reply.
  EXPECT_TRUE(psd_writer_blend_mode("pass through").error().capability);
}

TEST(CreatorPsd, XmpPacketLines) {
  // Adds one for the last line, which ends without a newline.
  auto count = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n') + 1; };
  const std::string nine = build_creator_xmp("center", std::nullopt, {});
  // The packet has nine lines with the template alignment alone. Placement alignments add a line
  // and so do recipes, as the next two packets show.
  EXPECT_EQ(count(nine), 9);
  // 17 characters up to the opening quote, three bytes of byte order mark and the closing quote
  // make 21.
  EXPECT_EQ(nine.substr(0, 21), "<?xpacket begin=\"\xEF\xBB\xBF\"");
  EXPECT_NE(nine.find("\n    wendelark:placementAlignment=\"center\"/>\n </rdf:RDF>\n"),
            std::string::npos);
  EXPECT_EQ(nine.back(), '>');
  const std::string ten =
      build_creator_xmp("left", std::vector<std::pair<std::string, std::string>>{{"k", "top"}}, {});
  EXPECT_EQ(count(ten), 10);
  EXPECT_NE(ten.find("wendelark:placementAlignments=\"%7B%22k%22%3A%22top%22%7D\""),
            std::string::npos);
  // A strength of 0 still gives a recipe when there is one to write, with the warp grid stored
  // beside it.
  DisplacementRecipe zero{0, identity_warp_grid(1, 1)};
  // Values whose text is easy to get wrong: a full run of digits, and an exponent that must be
  // 1e-7 and not 1e-07.
  zero.warp->points[5] = {1.0 / 3, 1e-7};
  zero.warp->pinned = {};
  const std::string recipes = build_creator_xmp("center", std::nullopt, {{"k", zero}});
  EXPECT_EQ(count(recipes), 10);
  // The recipe's own quotes are percent-encoded, so they do not end the attribute and the
  // alignment next to it can still be read.
  EXPECT_EQ(template_alignment_from_xmp(recipes), "center");
  EXPECT_NE(recipes.find(percent_encode("{\"x\":0.3333333333333333,\"y\":1e-7}")),
            std::string::npos);
  EXPECT_NE(recipes.find(percent_encode("\"strength\":0,\"warp\":{\"rows\":4,\"cols\":4,")),
            std::string::npos);
}

TEST(CreatorPsd, PlacementAlignmentReaderForms) {
  const std::string guid = placed_layer_guid(0, 0);
  // XMP allows a property as an element as well as an attribute. The writer uses attributes, but
  // the reader must accept both.
  const std::string element_xmp =
      "<rdf:Description><wendelark:placementAlignment>top</wendelark:placementAlignment>"
      "<wendelark:placementAlignments>" +
      percent_encode("{\"" + guid + "\":\"left\"}") + "</wendelark:placementAlignments>";
  EXPECT_EQ(template_alignment_from_xmp(element_xmp), "top");
  auto element = placement_alignments_from_xmp(element_xmp);
  ASSERT_FALSE(element.invalid);
  EXPECT_EQ(element.alignments->at(guid), "left");
  // In turn: a key that is not a linked file ID, an unknown alignment, an array in place of an
  // object, and JSON that breaks off.
  for (const std::string& bad : {std::string("{\"x\":\"left\"}"), "{\"" + guid + "\":\"middle\"}",
                                 std::string("[1]"), std::string("{")}) {
    EXPECT_TRUE(placement_alignments_from_xmp("wendelark:placementAlignments=\"" +
                                              percent_encode(bad) + "\"")
                    .invalid)
        << bad;
  }
  // A percent escape cut short cannot be decoded and counts as invalid too.
  EXPECT_TRUE(
      placement_alignments_from_xmp(std::string("wendelark:placementAlignments=\"%E\"")).invalid);
  auto none = placement_alignments_from_xmp(std::string("<x/>"));
  // An absent property is not an invalid one: there are no alignments, and the flag stays clear.
  EXPECT_FALSE(none.invalid || none.alignments || template_alignment_from_xmp("<x/>"));
}

// The engine's render of the written mockup with a design gives the creator's composite.
TEST(CreatorPsd, RenderOfTheWrittenMockupMatchesTheCreatorComposite) {
  const RgbaImage bg = background(180, 120);
  const RgbaImage art = design(64, 48);
  json placements = three_placements();
  const Bytes psd = reply_bytes(*serve(encode_request(bg, placements)));

  // The creator's composite of the same document and design.
  json composite = {{"type", "CREATOR_COMPOSITE"},
                    {"requestId", "creator-composite:2"},
                    {"width", bg.width},
                    {"height", bg.height},
                    {"background", raster_json(bg)},
                    {"placements", placements},
                    {"rasters", json::object()}};
  // Rasters are found by placement ID. They all get the design that encode_request embeds in the
  // PSD, so both sides draw the same artwork.
  for (const json& p : placements)
    composite["rasters"][p["id"].get<std::string>()] = raster_json(art);
  auto reply = serve(composite);
  ASSERT_EQ((*reply)["type"], "CREATOR_COMPOSITE_RESULT") << reply->dump().substr(0, 300);
  const Bytes expected = reply_bytes(*reply);

  PsdScanResult scan = scan_psd(psd);
  ASSERT_EQ(scan.status, "usable");
  RenderTemplateInput input;
  input.template_bytes = psd;
  input.scan = &scan;
  input.primary_design = &art;
  input.placement_mode = PlacementMode{"contentFit", "center"};
  // The alignment the XMP gives the perspective placement.
  input.placement_modes_by_linked_file_id[placed_layer_guid(1, 0)] =
      PlacementMode{"contentFit", "top"};
  // PNG at the mockup's own size, so that the result has the same 180 x 120 pixels as the
  // composite.
  input.export_format = ExportFormat{"png", std::nullopt, "mockup-original", std::nullopt};
  auto rendered = render_template(input);
  ASSERT_TRUE(rendered) << rendered.error();
  auto pixels = *rendered->image_data();
  // The loop below indexes both buffers by the same offset, so their lengths must agree first.
  ASSERT_EQ(pixels->pixels.size(), expected.size());
  double total = 0;
  int worst = 0;
  size_t off = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    const int d = std::abs(int(expected[i]) - int(pixels->pixels[i]));
    total += d;
    worst = std::max(worst, d);
    off += d > 2;
  }
  const double mean = total / expected.size();
  std::printf(
      "render vs creator composite: mean %.4f, max %d, bytes off by more than 2: %zu of %zu\n",
      mean, worst, off, expected.size());
  // The two limits catch different faults: the maximum a single wrong pixel, the mean a slight
  // shift spread over the whole image.
  EXPECT_LT(mean, 0.1);  // measured 0.045
  EXPECT_LE(worst, 2);   // measured 1
  EXPECT_EQ(off, 0u);
}

// Opaque pixels' bounding box of a patch, in document pixels: {width, height}.
std::pair<int64_t, int64_t> opaque_extent(const PlacementLayerRaster& patch) {
  // A maximum of -1 means that nothing was found and gives {0, 0}. The bounds are inclusive, hence
  // the + 1, and pixels at half coverage or less are left out as soft edges.
  int64_t x0 = INT64_MAX, y0 = INT64_MAX, x1 = -1, y1 = -1;
  for (uint32_t y = 0; y < patch.height; ++y)
    for (uint32_t x = 0; x < patch.width; ++x)
      if (patch.row(y)[4 * x + 3] > 128) {
        x0 = std::min<int64_t>(x0, x), x1 = std::max<int64_t>(x1, x);
        y0 = std::min<int64_t>(y0, y), y1 = std::max<int64_t>(y1, y);
      }
  return x1 < 0 ? std::pair<int64_t, int64_t>{0, 0} : std::pair{x1 - x0 + 1, y1 - y0 + 1};
}

TEST(CreatorComposite, ContentTakesTheQuadsOwnSidesSoASquareDesignStaysSquare) {
  // A 200 x 100 placement turned a quarter: its pixel bounds are 100 x 200, its sides 200 and
  // 100. Fitted into the bounds, a square design came out 50 x 200 on the page.
  const Quad turned{Point{150, 20}, Point{150, 220}, Point{50, 220}, Point{50, 20}};
  // The width comes from the side between the first two corners, 220 - 20 = 200, even though it
  // runs down the page; the height is the next side, 150 - 50 = 100.
  const ContentSize size = placement_content_size(turned);
  EXPECT_EQ(size.width, 200);
  EXPECT_EQ(size.height, 100);
  // An upright rectangle's sides are its bounds; a foreshortened quad takes its mean sides.
  const ContentSize upright =
      placement_content_size({Point{10, 10}, Point{110, 10}, Point{110, 60}, Point{10, 60}});
  EXPECT_EQ(upright.width, 100);
  EXPECT_EQ(upright.height, 50);
  const ContentSize trapezoid =
      placement_content_size({Point{0, 0}, Point{120, 0}, Point{100, 50}, Point{20, 50}});
  // Top and bottom of 120 and 80 average to 100.
  EXPECT_EQ(trapezoid.width, 100);
  EXPECT_EQ(trapezoid.height, 54);  // sides of sqrt(20^2 + 50^2)
  // Sides of no length are raised to 1, so the content size can be divided by.
  EXPECT_EQ(placement_content_size({Point{5, 5}, Point{5, 5}, Point{5, 5}, Point{5, 5}}).width, 1);

  const RgbaImage art = design(64, 64);
  CreatorPlacement p;
  p.id = "a";
  p.target_quad = turned;
  auto patch = render_placement_artwork(art, p, 200, 240);
  ASSERT_TRUE(patch) << patch.error();
  const auto [w, h] = opaque_extent(*patch);
  // Fitted into 200 x 100 content, the square has sides of 100. The margin of 2 allows for soft
  // edges.
  EXPECT_NEAR(double(w), 100, 2);
  EXPECT_NEAR(double(h), 100, 2);

  // The saved mockup renders the same square from the Generate page's "contentFit".
  const RgbaImage bg = background(200, 240);
  json placements = json::array({placement_json("a", "Turned", turned)});
  const Bytes psd = reply_bytes(*serve(encode_request(bg, placements)));
  PsdScanResult scan = scan_psd(psd);
  ASSERT_EQ(scan.status, "usable");
  // A plain red replaces the embedded checker design at render time, so the artwork can be found
  // by its colour.
  const RgbaImage red = solid(64, 64, {255, 0, 0, 255});
  RenderTemplateInput input;
  input.template_bytes = psd;
  input.scan = &scan;
  input.primary_design = &red;
  input.placement_mode = PlacementMode{"contentFit", "center"};
  input.export_format = ExportFormat{"png", std::nullopt, "mockup-original", std::nullopt};
  auto rendered = render_template(input);
  ASSERT_TRUE(rendered) << rendered.error();
  auto pixels = *rendered->image_data();
  int64_t x0 = INT64_MAX, y0 = INT64_MAX, x1 = -1, y1 = -1;
  for (uint32_t y = 0; y < bg.height; ++y)
    for (uint32_t x = 0; x < bg.width; ++x) {
      const uint8_t* px = &pixels->pixels[(size_t(y) * bg.width + x) * 4];
      // The background cannot match: at this width its red ends at 189, its green starts at 60 and
      // its blue at 90.
      if (px[0] > 200 && px[1] < 60 && px[2] < 60) {
        x0 = std::min<int64_t>(x0, x), x1 = std::max<int64_t>(x1, x);
        y0 = std::min<int64_t>(y0, y), y1 = std::max<int64_t>(y1, y);
      }
    }
  // Guards against an empty match, where x1 keeps its starting value and the sizes mean nothing.
  ASSERT_GE(x1, 0);
  EXPECT_NEAR(double(x1 - x0 + 1), 100, 2);
  EXPECT_NEAR(double(y1 - y0 + 1), 100, 2);
}

// Without rasters there is nothing to draw, so the photo comes back byte for byte although a
// placement is listed. A degenerate quad with a raster uses the error type of the PSD request,
// with the flag false.
TEST(CreatorComposite, NoRastersReturnsTheBackgroundAndErrorsAreNeverCapability) {
  const RgbaImage bg = background(40, 30);
  json m = {{"type", "CREATOR_COMPOSITE"},
            {"requestId", "creator-composite:1"},
            {"width", 40},
            {"height", 30},
            {"background", raster_json(bg)},
            {"placements",
             json::array({placement_json("p", "A", {{{5, 5}, {20, 5}, {20, 20}, {5, 20}}})})}};
  auto reply = serve(m);
  EXPECT_EQ(reply_bytes(*reply), std::vector<uint8_t>(bg.pixels.begin(), bg.pixels.end()));
  EXPECT_EQ((*reply)["width"], 40);
  m["placements"][0]["targetQuad"] = quad_json({{{0, 0}, {10, 10}, {20, 20}, {30, 30}}});
  // The key must be the placement's ID for the quad to be drawn and refused.
  m["rasters"] = {{"p", raster_json(design(8, 8))}};
  auto failed = serve(m);
  EXPECT_EQ((*failed)["type"], "CREATOR_PSD_ERROR");
  EXPECT_EQ((*failed)["message"], kDegenerateQuadMessage);
  EXPECT_EQ((*failed)["capability"], false);
}

struct ExportCase {
  std::string extension;
  json preset;
  uint32_t width, height;
};

TEST(CreatorExport, EncodesEachFormatAtThePresetSizeWithItsDpi) {
  RgbaImage raster = background(300, 200);
  // The source is 300 x 200. "contain" still yields the full 200 x 200, not the 200 x 133 of the
  // fitted picture. "cover" scales by max(150 / 300, 50 / 200) = 0.5 to 150 x 100 and keeps a
  // height of 50.
  const std::vector<ExportCase> cases = {
      {"png",
       {{"extension", "png"}, {"sizeMode", "mockup-original"}, {"compression", "none"}},
       300,
       200},
      {"jpg",
       {{"extension", "jpg"},
        {"sizeMode", "custom"},
        {"customSize", {{"width", 200}, {"height", 200}, {"fit", "contain"}}},
        {"dpi", 150},
        {"dpiOverride", true}},
       200,
       200},
      {"webp",
       {{"extension", "webp"},
        {"sizeMode", "custom"},
        {"customSize", {{"width", 150}, {"height", 50}, {"fit", "cover"}}},
        {"compression", "medium"}},
       150,
       50},
  };
  for (const ExportCase& c : cases) {
    json m = {{"type", "CREATOR_EXPORT_IMAGE"},
              {"requestId", "creator-export:1"},
              {"raster", raster_json(raster)},
              {"preset", c.preset},
              {"exportDpi", 300}};
    auto reply = serve(m);
    ASSERT_EQ((*reply)["type"], "CREATOR_EXPORT_IMAGE_RESULT") << reply->dump().substr(0, 200);
    const Bytes bytes = reply_bytes(*reply, "bytes");
    EXPECT_EQ((*reply)["width"], c.width);
    EXPECT_EQ((*reply)["height"], c.height);
    EXPECT_EQ((*reply)["extension"], c.extension);
    // The preset's own dpi counts when it is marked as an override; otherwise the request's
    // exportDpi does.
    const double dpi = c.preset.value("dpiOverride", false) ? 150 : 300;
    EXPECT_EQ((*reply)["dpi"], dpi);
    auto decoded = decode_design(bytes,
                                 c.extension == "png"   ? "image/png"
                                 : c.extension == "jpg" ? "image/jpeg"
                                                        : "image/webp",
                                 "x");
    ASSERT_TRUE(decoded) << c.extension << ": " << decoded.error();
    EXPECT_EQ(decoded->width, c.width);
    EXPECT_EQ(decoded->height, c.height);
    if (c.extension == "webp") {
      // In a RIFF container the format name follows the four-byte tag and the four-byte length.
      EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 12), "WEBP");
    } else if (c.extension == "png") {
      // pHYs: round(300 / 0.0254) = 11811 pixels per metre.
      const std::string s(bytes.begin(), bytes.end());
      const size_t at = s.find("pHYs");
      ASSERT_NE(at, std::string::npos);
      // The horizontal density follows the four-letter chunk name as a big-endian number.
      EXPECT_EQ((uint32_t(bytes[at + 4]) << 24 | bytes[at + 5] << 16 | bytes[at + 6] << 8 |
                 bytes[at + 7]),
                11811u);
    } else {
      // JFIF density: unit 1, 150 dpi.
      EXPECT_EQ(bytes[13], 1);
      EXPECT_EQ(bytes[14] << 8 | bytes[15], 150);
    }
  }
}

// The fuzz seeds (and any saved crash) of the creator's request reader: a reply every time.
TEST(CreatorPsd, SavedRequestFramesGetAReply) {
  const auto dir = std::filesystem::path(__FILE__).parent_path().parent_path() / "fuzz-regressions";
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() != ".frame") continue;
    // Puts the file name into each failure inside the loop.
    SCOPED_TRACE(e.path().filename().string());
    std::ifstream in(e.path(), std::ios::binary);
    Bytes bytes((std::istreambuf_iterator<char>(in)), {});
    auto frame = channel::decode_frame(bytes);
    // A saved file has to be a well-formed frame; what it tests is the handling of the message
    // inside.
    ASSERT_TRUE(frame) << frame.error();
    auto reply = serve_worker_message(*frame, [](json) {});
    ASSERT_TRUE(reply);
    const std::string type = (*reply)["type"];
    // A result and an error both pass, since what counts is that the request is answered.
    EXPECT_TRUE(type.starts_with("CREATOR_")) << reply->dump().substr(0, 200);
    ++n;
  }
  // Without this the test would pass on a folder that holds no frames.
  EXPECT_GE(n, 2u);
}

}  // namespace
}  // namespace wendelark::engine::creator
