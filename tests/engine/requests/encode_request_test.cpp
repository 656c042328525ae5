/*
 * Sends raw RGBA rasters to serve_encode_image and checks the JSON reply: the encoded bytes with
 * their mime type, or an ERROR for a raster that cannot be encoded.
 */
#include "engine/requests/encode_request.h"

#include <gtest/gtest.h>

namespace wendelark::engine {
namespace {

// The message passes through the channel's own encoding and decoding, so the handler gets a
// decoded frame rather than a hand-built one.
channel::Frame request(nlohmann::json message, std::vector<uint8_t> pixels) {
  message["pixels"] = nlohmann::json::binary(std::move(pixels));
  auto frame = channel::decode_frame(channel::encode_frame(message));
  EXPECT_TRUE(frame.has_value());
  return std::move(*frame);
}

TEST(EncodeImageRequest, EncodesEachFormatWithItsMimeType) {
  struct Case {
    const char* extension;
    const char* mime;
    std::vector<uint8_t> magic;
  } cases[] = {
      {"png", "image/png", {0x89, 'P', 'N', 'G'}},
      {"jpg", "image/jpeg", {0xFF, 0xD8, 0xFF}},
      {"jpeg", "image/jpeg", {0xFF, 0xD8, 0xFF}},
      {"webp", "image/webp", {'R', 'I', 'F', 'F'}},
  };
  for (const Case& c : cases) {
    // A 2 x 1 raster takes 2 * 1 * 4 = 8 bytes: an opaque red pixel, then a blue one at alpha 128.
    auto reply = serve_encode_image(request(
        {{"type", "ENCODE_IMAGE"}, {"requestId", 7}, {"width", 2}, {"height", 1}, {"extension", c.extension}},
        {255, 0, 0, 255, 0, 0, 255, 128}));
    ASSERT_EQ(reply["type"], "ENCODE_IMAGE_RESULT") << reply.dump();
    EXPECT_EQ(reply["requestId"], 7);
    EXPECT_EQ(reply["mimeType"], c.mime);
    const auto& bytes = reply["bytes"].get_binary();
    // This must stop the test on short output, since std::equal below reads magic.size() bytes
    // from it.
    ASSERT_GE(bytes.size(), c.magic.size());
    EXPECT_TRUE(std::equal(c.magic.begin(), c.magic.end(), bytes.begin())) << c.extension;
  }
}

TEST(EncodeImageRequest, BadRastersAreErrors) {
  // A 2 x 2 raster needs 16 bytes and gets 4.
  auto short_pixels = serve_encode_image(
      request({{"type", "ENCODE_IMAGE"}, {"requestId", 1}, {"width", 2}, {"height", 2}}, {1, 2, 3, 4}));
  EXPECT_EQ(short_pixels["type"], "ERROR");
  EXPECT_EQ(short_pixels["requestId"], 1);
  auto no_size = serve_encode_image(request({{"type", "ENCODE_IMAGE"}, {"requestId", 2}}, {}));
  EXPECT_EQ(no_size["type"], "ERROR");
}

}  // namespace
}  // namespace wendelark::engine
