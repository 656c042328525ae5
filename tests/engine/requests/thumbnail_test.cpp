// TEMPLATE_THUMBNAIL: the composite of a document's layers, scaled and encoded as JPEG; its one
// reply per request and its error texts.
#include "engine/requests/thumbnail.h"

#include <gtest/gtest.h>
#include <jpeglib.h>

#include <cmath>

#include "engine/channel/worker_protocol.h"
#include "engine/pixels/resample.h"
#include "engine/pixels/scan.h"
#include "engine/psd/writer.h"
#include "psd_test_util.h"

namespace wendelark::engine {
namespace {

using nlohmann::json;

// Leaves the composite unset; a test that needs a particular stored composite builds its own
// WriterDocument.
std::vector<uint8_t> document(uint32_t w, uint32_t h, std::vector<psd::WriterLayer> layers = {}) {
  psd::WriterDocument d;
  d.width = w;
  d.height = h;
  d.children = std::move(layers);
  return psd::write_psd(d);
}

// Writes just the red and alpha bytes, so green and blue keep the values RgbaImage starts with.
psd::WriterLayer red_layer(uint32_t w, uint32_t h, uint8_t alpha = 255) {
  psd::WriterLayer l;
  l.name = "red";
  l.pixels = RgbaImage(w, h);
  for (size_t i = 0; i < size_t(w) * h; ++i) {
    l.pixels.pixels[4 * i] = 255;
    l.pixels.pixels[4 * i + 3] = alpha;
  }
  return l;
}

// Sends the message through a real encode and decode, so binary buffers reach the handler as they
// would from the channel. A message the handler does not answer comes back as nullopt, and a
// progress report fails the test.
std::optional<json> request(const json& message) {
  auto frame = channel::decode_frame(channel::encode_frame(message));
  EXPECT_TRUE(frame);
  return serve_worker_message(*frame, [](json) { ADD_FAILURE() << "no progress expected"; });
}

TEST(TemplateThumbnail, SizesNeverEnlargeNorDropBelowOne) {
  // The longer side is held to max_size and the other follows, rounded to nearest: 2000 * 320 /
  // 3000 = 213.3 gives 213, and 2000 * 100 / 3000 = 66.7 gives 67. 300 x 200 already fits and
  // keeps its size. 5 * 320 / 5000 = 0.32 would round to 0 and is raised to 1.
  struct Case {
    uint32_t w, h;
    double max_size;
    uint32_t tw, th;
  } cases[] = {{3000, 2000, 320, 320, 213},
               {300, 200, 320, 300, 200},
               {5000, 5, 320, 320, 1},
               {2000, 3000, 100, 67, 100}};
  for (const auto& c : cases) {
    auto reply = request({{"type", "TEMPLATE_THUMBNAIL"},
                          {"requestId", "thumbnail:7"},
                          {"maxSize", c.max_size},
                          {"buffer", json::binary(document(c.w, c.h, {red_layer(4, 4)}))}});
    ASSERT_TRUE(reply);
    ASSERT_EQ((*reply)["type"], "TEMPLATE_THUMBNAIL_RESULT") << reply->dump();
    EXPECT_EQ((*reply)["requestId"], "thumbnail:7");
    EXPECT_EQ((*reply)["result"]["width"], c.tw);
    EXPECT_EQ((*reply)["result"]["height"], c.th);
    // Decoding the JPEG shows that the encoded image has the reported size, not just that the
    // reply's fields are right.
    RgbaImage jpeg = test::decode_jpeg_rgba((*reply)["result"]["bytes"].get_binary());
    EXPECT_EQ(jpeg.width, c.tw);
    EXPECT_EQ(jpeg.height, c.th);
  }
}

TEST(TemplateThumbnail, ShowsTheLayersNotTheStoredComposite) {
  // The stored composite is blue; the layers say red.
  psd::WriterDocument d;
  d.width = 40;
  d.height = 20;
  d.children = {red_layer(40, 20)};
  RgbaImage blue(40, 20);
  for (size_t i = 0; i < 800; ++i) blue.pixels[4 * i + 2] = blue.pixels[4 * i + 3] = 255;
  d.composite = blue;
  auto thumb = make_template_thumbnail(psd::write_psd(d), 320);
  ASSERT_TRUE(thumb);
  RgbaImage img = test::decode_jpeg_rgba(thumb->bytes);
  // The byte offsets pick red and blue of the pixel at (20, 10), the middle of the 40 x 20 image.
  // JPEG is lossy, so the checks are bounds rather than exact values.
  EXPECT_GT(img.row(10)[4 * 20], 240);
  EXPECT_LT(img.row(10)[4 * 20 + 2], 15);
}

TEST(TemplateThumbnail, DownscalesInPremultipliedAlpha) {
  // Opaque red stripes between transparent ones: the average keeps red, with half the alpha.
  psd::WriterLayer stripes = red_layer(8, 8);
  for (uint32_t y = 0; y < 8; ++y)
    for (uint32_t x = 1; x < 8; x += 2) stripes.pixels.row(y)[4 * x + 3] = 0;
  // The pixels are taken before JPEG encoding, since JPEG has no alpha channel to check.
  auto pixels = template_thumbnail_pixels(document(8, 8, {stripes}), 4);
  ASSERT_TRUE(pixels);
  ASSERT_EQ(pixels->width, 4u);
  // Halving 8 x 8 averages 2 x 2 blocks, each with two opaque and two clear pixels: alpha is 510 /
  // 4 = 127.5, rounded to 128. Weighting colour by alpha leaves the clear pixels no say in it, so
  // red stays at 255.
  for (size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(pixels->pixels[4 * i], 255);
    EXPECT_EQ(pixels->pixels[4 * i + 3], 128);
  }
}

TEST(TemplateThumbnail, SmartObjectsShowTheirStoredContent) {
  // Against the editor's own composite of the same file, scaled the same way.
  auto bytes = test::fixture("agpsd--smart-object.psd");
  auto ours = template_thumbnail_pixels(bytes, 100);
  auto stored = read_psd_composite(bytes);
  ASSERT_TRUE(ours && stored);
  // Resizing to the size of `ours` gives both buffers the same length, which the loop below relies
  // on when it indexes them together.
  RgbaImage want = resize_rgba(*stored, ours->width, ours->height);
  double sum = 0;
  for (size_t i = 0; i < want.pixels.size(); ++i)
    sum += std::abs(int(want.pixels[i]) - int(ours->pixels[i]));
  // The bound is on the mean difference per byte, alpha included, so small resampling differences
  // pass while a missing or misplaced object would raise the mean.
  EXPECT_LT(sum / double(want.pixels.size()), 1.0);
}

TEST(TemplateThumbnail, FailuresAreTemplateThumbnailErrors) {
  psd::WriterLayer shadowed = red_layer(2, 2);
  shadowed.name = "Shirt";
  shadowed.blocks.push_back(psd::effects_block({{"DrSh", true}}));
  psd::WriterLayer dissolve = red_layer(2, 2);
  dissolve.blend_key = "diss";
  std::vector<uint8_t> no_size = document(4, 4);
  // The header holds a 4-byte signature, 2-byte version, 6 reserved bytes and a 2-byte channel
  // count, which puts the 4-byte height at offset 14.
  no_size[14] = no_size[15] = no_size[16] = no_size[17] = 0;  // height 0
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::string message;
  } cases[] = {
      {"effects", document(4, 4, {shadowed}),
       "Layer \"Shirt\": layer effects are not supported (drop shadow)"},
      {"dissolve", document(4, 4, {dissolve}), "Unsupported blend mode \"dissolve\""},
      {"no dimensions", no_size, "PSD document has no dimensions"},
      {"not a PSD", {'h', 'e', 'l', 'l', 'o'}, "File is not a PSD document"},
  };
  for (auto& c : cases) {
    auto reply = request({{"type", "TEMPLATE_THUMBNAIL"},
                          {"requestId", "thumbnail:2"},
                          {"maxSize", 320},
                          {"buffer", json::binary(c.bytes)}});
    ASSERT_TRUE(reply) << c.what;
    // Comparing the whole object also rules out extra fields, such as a result beside the error.
    EXPECT_EQ(*reply, (json{{"type", "TEMPLATE_THUMBNAIL_ERROR"},
                            {"requestId", "thumbnail:2"},
                            {"message", c.message}}))
        << c.what;
  }
  // The effects text of a real mockup that the scan reports in its own words.
  auto webtoon = make_template_thumbnail(test::fixture("webtoon--example.psd"), 320);
  ASSERT_FALSE(webtoon);
  EXPECT_EQ(webtoon.error(),
            "Layer \"Layer 3 + shadow\": layer effects are not supported (drop shadow)");
}

TEST(TemplateThumbnail, OtherMessagesGetNoReply) {
  // A reply type is not taken for a request, and the lower-case spelling shows that the type is
  // matched by exact case.
  EXPECT_FALSE(request({{"type", "TEMPLATE_THUMBNAIL_RESULT"}, {"requestId", "x"}}));
  EXPECT_FALSE(request({{"type", "template_thumbnail"}, {"requestId", "x"}}));
}

}  // namespace
}  // namespace wendelark::engine
