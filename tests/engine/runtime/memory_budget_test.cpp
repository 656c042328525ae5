// Documents that declare more pixels than the machine can hold: every request path ends with
// the size sentence (the thumbnail with a reduced composite), never with an allocation failure.
#include "engine/runtime/memory_budget.h"

#include <gtest/gtest.h>
#include <jpeglib.h>

#include "engine/channel/worker_protocol.h"
#include "engine/output/encode.h"
#include "engine/pixels/composite.h"
#include "engine/pixels/scan.h"
#include "engine/psd/psd.h"
#include "engine/psd/scaled.h"
#include "engine/psd/writer.h"
#include "engine/requests/render.h"
#include "engine/requests/thumbnail.h"
#include "psd_test_util.h"

namespace wendelark::engine {
namespace {

using nlohmann::json;

// The figure is width * height * 4 bytes in decimal units: 300000 * 300000 * 4 = 360,000,000,000.
constexpr std::string_view kHugePsbSentence =
    "This mockup is 300000 \u00d7 300000 pixels; rendering it needs about 360 GB, more than this "
    "computer can give it.";

// The eight doubles are the corners as x, y pairs, clockwise from the top left. They must agree
// with the layer's offset and size: (10, 20) plus 8 x 6 ends at (18, 26).
psd::WriterLayer smart_object_layer() {
  psd::WriterLayer l;
  l.name = "Print";
  l.left = 10;
  l.top = 20;
  l.pixels = test::pattern_image(8, 6);
  l.blocks.push_back(psd::placed_layer_block(
      {"so-1", std::array<double, 8>{10, 20, 18, 20, 18, 26, 10, 26}, std::nullopt, 8, 6, {}}));
  return l;
}

// A PSB that declares 300000 x 300000 pixels and holds one small smart object.
std::vector<uint8_t> huge_psb() {
  psd::WriterDocument d;
  // PSD stops at 30000 pixels a side, so a canvas this large needs the PSB variant that `large`
  // selects. The one layer is 8 x 6, which keeps the file small whatever the canvas declares.
  d.width = d.height = 300000;
  d.large = true;
  d.children.push_back(smart_object_layer());
  return psd::write_psd(d);
}

// A few MB declaring side x side pixels: a red layer over all of it, a blue square at
// (side/2, side/2) of side/10, both ZIP-compressed, and a small smart object.
std::vector<uint8_t> zip_canvas(uint32_t side) {
  psd::WriterDocument d;
  d.width = d.height = side;
  d.compression = psd::Compression::Zip;
  psd::WriterLayer red;
  red.name = "red";
  // A solid describes the layer by size and colour; as an RgbaImage, 30000 x 30000 would take 3.6
  // GB in the test itself.
  red.solid = psd::WriterSolid{side, side, {200, 10, 10, 255}};
  psd::WriterLayer blue;
  blue.name = "blue";
  blue.left = blue.top = int32_t(side / 2);
  blue.solid = psd::WriterSolid{side / 10, side / 10, {10, 10, 200, 255}};
  // Children run from bottom to top: blue has to come after red to be visible over it.
  d.children = {red, blue, smart_object_layer()};
  return psd::write_psd(d);
}

// Makes the same round trip through the channel encoding as a real request, but ignores progress
// reports, because these tests look at the final reply.
std::optional<json> serve(const json& message) {
  auto frame = channel::decode_frame(channel::encode_frame(message));
  EXPECT_TRUE(frame);
  return serve_worker_message(*frame, [](json) {});
}

// Both buffers come in as spans, so callers keep the vectors behind them in locals until the
// render has returned.
RenderPsdRequest render_request(std::span<const uint8_t> psd, std::span<const uint8_t> design) {
  RenderPsdRequest r;
  r.template_buffer = psd;
  r.template_path = "/m/huge.psd";
  r.template_name = "huge";
  r.primary_design = {design, "image/png", "design", {}};
  r.export_format.extension = "png";
  return r;
}

// The budget is set through a free function and so is shared by the whole process. Resetting it in
// the destructor also covers an ASSERT that leaves the test early; otherwise a tiny budget could
// carry over into later tests.
struct TestBudget {
  explicit TestBudget(uint64_t bytes) { set_memory_budget_for_testing(bytes); }
  ~TestBudget() { set_memory_budget_for_testing(0); }
};

TEST(MemoryBudget, SentenceNamesTheSizeAndWhatItNeeds) {
  // The amount is width * height * 4 with decimal units: 100000 squared gives 40 GB, 30000 squared
  // gives 3.6 GB with one decimal, and 6000 squared gives 144 MB.
  EXPECT_EQ(too_large_message(100000, 100000),
            "This mockup is 100000 \u00d7 100000 pixels; rendering it needs about 40 GB, more than "
            "this computer can give it.");
  EXPECT_EQ(too_large_message(300000, 300000), kHugePsbSentence);
  EXPECT_EQ(too_large_message(30000, 30000),
            "This mockup is 30000 \u00d7 30000 pixels; rendering it needs about 3.6 GB, more than "
            "this computer can give it.");
  // check_document_fits returns the refusal sentence, or nothing when the document fits, so a true
  // result here means too large.
  EXPECT_TRUE(check_document_fits(300000, 300000));
  EXPECT_FALSE(check_document_fits(4000, 3000));
  TestBudget budget(100'000'000);
  EXPECT_EQ(check_document_fits(6000, 6000).value(),
            "This mockup is 6000 \u00d7 6000 pixels; rendering it needs about 144 MB, more than "
            "this computer can give it.");
  // 4000 * 3000 * 4 = 48 MB, which still fits the 100 MB budget that has just refused 144 MB.
  EXPECT_FALSE(check_document_fits(4000, 3000));
}

TEST(MemoryBudget, LargeRequestsTakeTurns) {
  // Against 400 MB, the three requests need 4 MB, 256 MB and 1.6 GB: the first runs without a
  // turn, the second takes the turn, and the third cannot fit at all.
  TestBudget budget(400'000'000);
  auto small = reserve_document_memory(1000, 1000);
  ASSERT_TRUE(small);
  EXPECT_FALSE(small->holds_turn());
  auto large = reserve_document_memory(8000, 8000);
  ASSERT_TRUE(large);
  EXPECT_TRUE(large->holds_turn());
  // `large` still holds the turn in this same thread, so the refusal has to come before any wait
  // for a turn; waiting first would hang the test.
  EXPECT_FALSE(reserve_document_memory(20000, 20000));
}

TEST(MemoryBudget, HugePsbEndsEveryPathWithItsSentence) {
  // No TestBudget is set in this test: the refusals come from the budget the process has by
  // default, which 360 GB must exceed.
  const std::vector<uint8_t> psd = huge_psb();
  const PsdScanResult scan = scan_psd(psd, "/m/huge.psb", "huge");
  EXPECT_EQ(scan.status, "unsupported");
  EXPECT_EQ(scan.unsupported_reason.value_or(""), kHugePsbSentence);
  EXPECT_TRUE(scan.placements.empty());

  // The design is a valid PNG, so the template's size is what remains to end the render.
  const std::vector<uint8_t> design = encode_png(test::pattern_image(16, 16)).value();
  auto rendered = render_psd_job(render_request(psd, design));
  ASSERT_FALSE(rendered);
  EXPECT_EQ(rendered.error(), kHugePsbSentence);

  // The stored composite would be decoded at full size.
  auto thumb = serve({{"type", "THUMB_PSD"}, {"requestId", 1}, {"buffer", json::binary(psd)}});
  ASSERT_TRUE(thumb);
  EXPECT_EQ((*thumb)["type"], "ERROR");
  EXPECT_EQ((*thumb)["message"], kHugePsbSentence);

  // The library thumbnail reads the layers at a reduced scale: an image, not a failure.
  auto library =
      serve({{"type", "TEMPLATE_THUMBNAIL"}, {"requestId", 2}, {"buffer", json::binary(psd)}});
  ASSERT_TRUE(library);
  ASSERT_EQ((*library)["type"], "TEMPLATE_THUMBNAIL_RESULT") << library->dump().substr(0, 300);
  // The request carries no maxSize, so this also pins 320 as the default. A square canvas gives
  // the same value for both sides.
  EXPECT_EQ((*library)["result"]["width"], 320);
  EXPECT_EQ((*library)["result"]["height"], 320);

  // The background is a complete 2 x 2 raster of 16 bytes. The refusal must therefore come from
  // the declared width and height, not from the pixels sent.
  json creator = {
      {"type", "CREATOR_PSD_ENCODE"},
      {"requestId", 3},
      {"width", 300000},
      {"height", 300000},
      {"background",
       {{"buffer", json::binary(std::vector<uint8_t>(16, 255))}, {"width", 2}, {"height", 2}}},
      {"placements", json::array()}};
  auto encoded = serve(creator);
  ASSERT_TRUE(encoded);
  EXPECT_EQ((*encoded)["type"], "CREATOR_PSD_ERROR");
  EXPECT_EQ((*encoded)["message"], kHugePsbSentence);
}

// Every creator request that holds a document raster is refused by the raster's own size,
// before its pixels are copied.
TEST(MemoryBudget, CreatorRequestsAreRefusedBySize) {
  TestBudget budget(4096);  // below 40 x 40 x 4
  const json raster = {{"buffer", json::binary(std::vector<uint8_t>(40 * 40 * 4, 255))},
                       {"width", 40},
                       {"height", 40}};
  // The export request has no width or height of its own, just those inside `raster`; the other
  // two declare the size in both places. The rasters are well formed at 40 * 40 * 4 = 6400 bytes,
  // so the 4096-byte budget is what refuses them.
  const std::vector<json> requests = {
      {{"type", "CREATOR_PSD_ENCODE"},
       {"width", 40},
       {"height", 40},
       {"background", raster},
       {"placements", json::array()}},
      {{"type", "CREATOR_COMPOSITE"},
       {"width", 40},
       {"height", 40},
       {"background", raster},
       {"placements", json::array()}},
      {{"type", "CREATOR_EXPORT_IMAGE"}, {"raster", raster}, {"preset", {{"extension", "png"}}}},
  };
  // The loop takes a copy because the list is const and a requestId has to be added.
  for (json m : requests) {
    m["requestId"] = 7;
    auto reply = serve(m);
    ASSERT_TRUE(reply) << m["type"];
    EXPECT_EQ((*reply)["type"], "CREATOR_PSD_ERROR") << m["type"];
    EXPECT_EQ((*reply)["message"], too_large_message(40, 40)) << m["type"];
  }
}

TEST(MemoryBudget, ZipCanvasThumbnailIsReducedAndRenderIsRefused) {
  const std::vector<uint8_t> psd = zip_canvas(30000);
  // Under 8 MiB on disk against 3.6 GB of raw canvas, so the file's size says nothing about the
  // memory it needs.
  EXPECT_LT(psd.size(), 8u << 20);
  auto pixels = template_thumbnail_pixels(psd, 320);
  ASSERT_TRUE(pixels) << pixels.error();
  ASSERT_EQ(pixels->width, 320u);
  ASSERT_EQ(pixels->height, 320u);
  auto at = [&](uint32_t x, uint32_t y) { return pixels->row(y) + 4 * size_t(x); };
  // One thumbnail pixel covers 30000 / 320 = 93.75 canvas pixels. The blue square from 15000 to
  // 18000 lands on 160 to 192, so 176 is its centre and 80 lies well inside the red. The smart
  // object falls within the first thumbnail pixel, away from both samples.
  EXPECT_NEAR(at(80, 80)[0], 200, 2);
  EXPECT_NEAR(at(80, 80)[2], 10, 2);
  EXPECT_NEAR(at(176, 176)[0], 10, 2);
  EXPECT_NEAR(at(176, 176)[2], 200, 2);
  EXPECT_EQ(at(176, 176)[3], 255);

  // Where the machine cannot give it the canvas, the scan and the render say so.
  TestBudget budget(1'000'000'000);
  // The 1 GB budget starts after the thumbnail has been made, and the 3.6 GB canvas is now over
  // it.
  const std::string sentence = too_large_message(30000, 30000);
  const PsdScanResult scan = scan_psd(psd, "/m/canvas.psd", "canvas");
  EXPECT_EQ(scan.unsupported_reason.value_or(""), sentence);
  const std::vector<uint8_t> design = encode_png(test::pattern_image(16, 16)).value();
  auto rendered = render_psd_job(render_request(psd, design));
  ASSERT_FALSE(rendered);
  EXPECT_EQ(rendered.error(), sentence);
}

// The reduced document draws what the full one draws, scaled: layers at even offsets with
// masks, one colour per 2 x 2 block, composite the same as the full composite averaged.
TEST(MemoryBudget, ReducedDocumentMatchesTheFullCompositeScaled) {
  psd::WriterDocument d;
  d.width = 40;
  d.height = 28;
  // The same picture is written in four encodings, since reading layer rows at a reduced scale has
  // to work with each of them.
  for (auto compression : {psd::Compression::Rle, psd::Compression::Zip,
                           psd::Compression::ZipPrediction, psd::Compression::Raw}) {
    d.compression = compression;
    d.children.clear();
    psd::WriterLayer base;
    base.name = "base";
    base.pixels = RgbaImage(40, 28);
    for (uint32_t y = 0; y < 28; ++y)
      for (uint32_t x = 0; x < 40; ++x) {
        uint8_t* p = base.pixels.row(y) + 4 * x;
        // Halving x and y first gives a 2 x 2 block one colour, so averaging it loses nothing. The
        // largest values, 19 * 12 = 228 and 13 * 17 = 221, still fit a byte.
        p[0] = uint8_t((x / 2) * 12);
        p[1] = uint8_t((y / 2) * 17);
        p[2] = 90;
        p[3] = 255;
      }
    psd::WriterLayer top;
    top.name = "top";
    // The layer spans 6 to 26 across and 4 to 18 down. Even edges keep a 2 x 2 block from being
    // half covered, where averaging before and after blending could differ.
    top.left = 6;
    top.top = 4;
    top.pixels = RgbaImage(20, 14);
    for (size_t i = 0; i < size_t(20) * 14; ++i) {
      top.pixels.pixels[4 * i] = 250;
      top.pixels.pixels[4 * i + 3] = 255;
    }
    psd::WriterMask mask;
    mask.rect = {8, 10, 16, 24};  // top, left, bottom, right
    mask.pixels.assign(size_t(14) * 8, 0);
    for (uint32_t y = 0; y < 8; ++y)
      for (uint32_t x = 0; x < 14; ++x) mask.pixels[y * 14 + x] = (x / 2) % 2 ? 255 : 60;
    // Outside its rectangle the mask counts as 255, so the rest of the layer shows in full.
    mask.default_color = 255;
    top.mask = mask;
    d.children = {base, top};
    const auto bytes = psd::write_psd(d);
    auto doc = psd::parse_psd(bytes, psd::ParseOptions::structure());
    ASSERT_TRUE(doc) << doc.error();
    auto full = composite_psd(*doc);
    ASSERT_TRUE(full);
    auto reduced_doc = psd::scaled_document(*doc, 2);
    ASSERT_TRUE(reduced_doc) << reduced_doc.error();
    EXPECT_EQ(reduced_doc->width, 20u);
    EXPECT_EQ(reduced_doc->height, 14u);
    auto reduced = composite_psd(*reduced_doc);
    ASSERT_TRUE(reduced);
    ASSERT_EQ(reduced->image.width, 20u);
    int worst = 0;
    for (uint32_t y = 0; y < 14; ++y)
      for (uint32_t x = 0; x < 20; ++x)
        for (int c = 0; c < 4; ++c) {
          int sum = 0;
          for (uint32_t dy = 0; dy < 2; ++dy)
            for (uint32_t dx = 0; dx < 2; ++dx)
              sum += full->image.row(2 * y + dy)[4 * (2 * x + dx) + c];
          // Adding 2 before dividing by 4 rounds to nearest: a sum of 10 gives 3 and a sum of 9
          // gives 2.
          worst = std::max(worst, std::abs(reduced->image.row(y)[4 * x + c] - (sum + 2) / 4));
        }
    // One level of difference is allowed because the two paths round at different stages. The
    // worst case over the whole image is checked once, with the compression as the label.
    EXPECT_LE(worst, 1) << int(compression);
  }
}

}  // namespace
}  // namespace wendelark::engine
