// Recompression at a compression level: the encoders per extension, DPI written again, the
// source's profile carried over, the compressor's messages, the result's type check, and
// COMPRESS_IMAGE over the engine channel with kept results.
#include "engine/output/compress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <numeric>

#include "engine/channel/engine_channel.h"
#include "engine/design/design_decode.h"
#include "engine/output/encode.h"
#include "engine/runtime/metadata.h"

namespace wendelark::engine {
namespace {

using nlohmann::json;
using Bytes = std::vector<uint8_t>;

// Reads a big-endian number; the caller has to make sure that four bytes are there.
uint32_t get_u32(const Bytes& b, size_t at) {
  return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) |
         b[at + 3];
}

// A photo-like gradient with a transparent corner.
RgbaImage gradient(uint32_t w, uint32_t h, bool transparent_corner = false) {
  RgbaImage img(w, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = img.row(y) + 4 * x;
      // The max keeps a one-pixel side from dividing by zero. Otherwise red runs from 0 at the
      // left edge to 255 at the right, and green does the same from top to bottom.
      p[0] = uint8_t(x * 255 / std::max(1u, w - 1));
      p[1] = uint8_t(y * 255 / std::max(1u, h - 1));
      p[2] = uint8_t((x * 7 + y * 13) % 256);
      // The corner is the top left quarter of each side, rounded down: 10 x 7 pixels for 40 x 30,
      // and nothing for a side under 4.
      p[3] = transparent_corner && x < w / 4 && y < h / 4 ? 0 : 255;
    }
  return img;
}

// These bytes are no real ICC profile, only a repeatable pattern. That is enough here because the
// tests compare profiles byte by byte, and a lost, cut or shifted one would differ.
Bytes profile_of(size_t n) {
  Bytes p(n);
  for (size_t i = 0; i < n; ++i) p[i] = uint8_t(i * 31 + 7);
  return p;
}

// What the renderer hands on: encoded at 0.92, DPI, then the profile.
Bytes rendered(std::string_view ext, const RgbaImage& img, std::optional<double> dpi,
               const Bytes& profile) {
  // Any extension other than png and webp is encoded as JPEG, so "jpg" and "jpeg" need no cases of
  // their own.
  std::expected<Bytes, std::string> encoded = ext == "png"    ? encode_png(img)
                                              : ext == "webp" ? encode_webp(img, 0.92)
                                                              : encode_jpeg(img, 0.92);
  EXPECT_TRUE(encoded);
  Bytes out = write_dpi(*encoded, ext, dpi);
  return write_icc_profile(out, ext, profile);
}

struct PngChunk {
  std::string type;
  Bytes data;
};
// Splits a PNG into its chunks in file order, so that tests can check both what is there and what
// comes first. The walk starts after the 8-byte signature, and each chunk takes 12 bytes besides
// its data: length, type and CRC. The CRC is skipped, not checked.
std::vector<PngChunk> chunks_of(const Bytes& png) {
  std::vector<PngChunk> out;
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t len = get_u32(png, at);
    out.push_back({std::string(png.begin() + at + 4, png.begin() + at + 8),
                   Bytes(png.begin() + at + 8, png.begin() + at + 8 + len)});
    at += 12 + len;
  }
  return out;
}

TEST(CompressImage, LevelNoneAnswersTheInputUnchanged) {
  const Bytes jpeg = rendered("jpg", gradient(16, 16), 300, profile_of(100));
  // The request asks for 72 dpi although the file was written with 300: at level none not even the
  // resolution is changed.
  auto r = compress_export_image({jpeg, "jpg", 72, "none"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->bytes, jpeg);
  // Both stay empty because no encoder ran.
  EXPECT_EQ(r->applied_quality, std::nullopt);
  EXPECT_EQ(r->encoder, std::nullopt);
  EXPECT_EQ(r->source_byte_length, jpeg.size());
  EXPECT_EQ(r->byte_length, jpeg.size());
}

TEST(CompressImage, JpegKeepsItsProfileAfterJfifAndGetsTheDpi) {
  // 3000 bytes fit into a single APP2 segment, so exactly one is expected below.
  const Bytes profile = profile_of(3000);
  const Bytes jpeg = rendered("jpg", gradient(64, 48), 300, profile);
  auto r = compress_export_image({jpeg, "jpg", 150, "high"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->applied_quality, 0.4);
  EXPECT_EQ(r->encoder, "canvas");
  EXPECT_EQ(r->byte_length, r->bytes.size());
  // Going from quality 0.92 to 0.4 must outweigh the profile, which is carried over at full size.
  EXPECT_LT(r->bytes.size(), jpeg.size());
  const Bytes& out = r->bytes;
  // FF D8, APP0 JFIF with 150 dpi, then the one APP2 profile segment.
  ASSERT_EQ(out[2], 0xFF);
  ASSERT_EQ(out[3], 0xE0);
  EXPECT_EQ(std::string(out.begin() + 6, out.begin() + 10), "JFIF");
  // Unit 1 means dots per inch; the horizontal density follows as a big-endian 16-bit number.
  EXPECT_EQ(out[13], 1);
  EXPECT_EQ((out[14] << 8) | out[15], 150);
  // The segment length at offset 4 counts its own two bytes, so adding it to 4 gives the first
  // byte after APP0. The profile must start right there.
  const size_t after_app0 = 4 + ((out[4] << 8) | out[5]);
  auto segments = find_jpeg_icc_segments(out);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].start, after_app0);
  EXPECT_EQ(read_embedded_icc_profile(out, "jpg"), profile);
  auto pixels = decode_stored_pixels(out, "image/jpeg");
  ASSERT_TRUE(pixels) << pixels.error();
  EXPECT_EQ(pixels->width, 64u);
  EXPECT_EQ(pixels->height, 48u);
}

TEST(CompressImage, PngBecomesIndexedWithDpiAndProfile) {
  const Bytes profile = profile_of(500);
  const Bytes png = rendered("png", gradient(40, 30, true), 72, profile);
  auto r = compress_export_image({png, "png", 300, "very-high"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->applied_quality, 0.25);
  EXPECT_EQ(r->encoder, "imagequant");
  auto chunks = chunks_of(r->bytes);
  // IHDR, iCCP, pHYs, PLTE and the image data already make five chunks; the ASSERT also covers the
  // fixed indexes used below.
  ASSERT_GE(chunks.size(), 5u);
  EXPECT_EQ(chunks[0].type, "IHDR");
  // In IHDR the colour type comes after 4 bytes of width, 4 of height and 1 of bit depth.
  EXPECT_EQ(chunks[0].data[9], 3) << "colour type: palette";
  EXPECT_EQ(chunks[1].type, "iCCP");
  EXPECT_EQ(chunks[2].type, "pHYs");
  // pHYs stores pixels per metre: 300 / 0.0254 is 11811.02, rounded to 11811.
  EXPECT_EQ(get_u32(chunks[2].data, 0), 11811u);
  EXPECT_EQ(read_embedded_icc_profile(r->bytes, "png"), profile);
  int plte = 0, trns = 0;
  for (const auto& c : chunks) {
    plte += c.type == "PLTE";
    trns += c.type == "tRNS";
  }
  EXPECT_EQ(plte, 1);
  EXPECT_EQ(trns, 1) << "the transparent corner needs palette alpha";
  auto pixels = decode_stored_pixels(r->bytes, "image/png");
  ASSERT_TRUE(pixels) << pixels.error();
  // The first pixel lies in the transparent corner and the last one, x 39 in row 29, outside it.
  // Both alphas must survive the reduction to a palette exactly.
  EXPECT_EQ(pixels->pixels[3], 0);
  EXPECT_EQ(pixels->row(29)[4 * 39 + 3], 255);
}

TEST(CompressImage, WebpIsReencodedWithoutDpiOrProfile) {
  const Bytes webp = rendered("webp", gradient(32, 32), 300, profile_of(100));
  auto r = compress_export_image({webp, "webp", 300, "low"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->applied_quality, 0.8);
  EXPECT_EQ(r->encoder, "canvas");
  EXPECT_EQ(sniff_image_type(r->bytes), "image/webp");
  EXPECT_EQ(std::string(r->bytes.begin(), r->bytes.begin() + 4), "RIFF");
  EXPECT_EQ(std::string(r->bytes.begin() + 8, r->bytes.begin() + 12), "WEBP");
  // A WebP that carries a profile or other metadata needs the extended layout, whose first chunk
  // is VP8X. Seeing the plain lossy chunk here shows that the source's profile was dropped.
  EXPECT_EQ(std::string(r->bytes.begin() + 12, r->bytes.begin() + 16), "VP8 ");
}

TEST(CompressImage, FailuresKeepTheirMessages) {
  const Bytes png = rendered("png", gradient(8, 8), std::nullopt, {});
  struct Case {
    // Each request differs from a valid one in a single respect. The two gif cases show that the
    // format is checked before the level, even for "none", which otherwise hands back its input.
    ImageCompressionRequest request;
    std::string message;  // a prefix
  } cases[] = {
      {{png, "jpg", 300, "high"}, "Image could not be decoded as image/jpeg: "},
      {{png, "gif", 300, "high"}, "Unsupported format: gif"},
      {{png, "gif", 300, "none"}, "Unsupported format: gif"},
      {{png, "png", 300, "extreme"}, "Unknown compression level \"extreme\""},
      // A file named .webp must hold WebP bytes, also when nothing is recompressed.
      {{png, "webp", 300, "none"},
       "The encoded image is not a WebP file, as its extension \"webp\" requires"},
  };
  for (const Case& c : cases) {
    auto r = compress_export_image(c.request);
    ASSERT_FALSE(r) << c.message;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // what the decoder adds after the colon is left open.
    EXPECT_EQ(r.error().rfind(c.message, 0), 0u) << r.error();
  }
}

TEST(CompressImage, EncodedTypeMustMatchTheExtension) {
  const Bytes png = rendered("png", gradient(4, 4), std::nullopt, {});
  const Bytes jpeg = rendered("jpg", gradient(4, 4), std::nullopt, {});
  const Bytes webp = rendered("webp", gradient(4, 4), std::nullopt, {});
  EXPECT_TRUE(check_encoded_type(png, "png"));
  EXPECT_TRUE(check_encoded_type(jpeg, "jpg"));
  EXPECT_TRUE(check_encoded_type(jpeg, "jpeg"));
  EXPECT_TRUE(check_encoded_type(webp, "webp"));
  // Both types are checked in this message: the one the extension asks for is named, not the one
  // that was found.
  EXPECT_EQ(check_encoded_type(png, "webp").error(),
            "The encoded image is not a WebP file, as its extension \"webp\" requires");
  EXPECT_EQ(check_encoded_type(webp, "jpg").error(),
            "The encoded image is not a JPEG file, as its extension \"jpg\" requires");
  EXPECT_EQ(check_encoded_type(jpeg, "png").error(),
            "The encoded image is not a PNG file, as its extension \"png\" requires");
}

TEST(CompressRaw, MessagesOfTheCompressor) {
  const Bytes rgba(4 * 4 * 4, 200);
  // 2 x 2 pixels of 4 bytes are 16, so 15 is one byte short; the size is checked before anything
  // is encoded.
  EXPECT_EQ(compress_raw(Bytes(15), 2, 2, "png", compressor_settings_json("high")).error(),
            "Invalid RGBA data: expected 16 bytes, got 15");
  EXPECT_EQ(compress_raw(rgba, 4, 4, "tiff", "{}").error(), "Unsupported format: tiff");
  // Quality runs from 0 to 100, so 101 is the first value refused.
  EXPECT_EQ(compress_raw(rgba, 4, 4, "png", R"({"png_quality":101})").error(),
            "imagequant set_quality: value out of range");
  // The settings are compared as text, so the key order counts too. The png_quality of 25 is the
  // 0.25 that an image compressed at very-high reports as its applied quality.
  EXPECT_EQ(compressor_settings_json("very-high"),
            R"({"png_quality":25,"png_force_zopfli":false,"png_optimize":false,)"
            R"("png_force_rgba":true,"png_filter":"adaptive"})");
  // Keys the settings do not declare are ignored; png_quality defaults to 80.
  auto png = compress_raw(rgba, 4, 4, "png", R"({"width":9,"other":[1]})");
  ASSERT_TRUE(png) << png.error();
  EXPECT_EQ(sniff_image_type(*png), "image/png");
}

// A JPEG with three APP2 profile pieces stored out of order is read back in index order.
TEST(EmbeddedProfile, JpegPiecesAreJoinedInIndexOrder) {
  // One APP2 segment holds at most 65519 profile bytes: 65535 less 2 for the length and 14 for the
  // ICC header with its index and total. Two full pieces and 10 bytes more therefore take three
  // segments.
  const Bytes profile = profile_of(2 * 65519 + 10);
  Bytes jpeg = rendered("jpg", gradient(4, 4), 72, profile);
  auto segments = find_jpeg_icc_segments(jpeg);
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[2].index, 3);
  EXPECT_EQ(segments[2].total, 3);
  // Reorder: 3, 1, 2.
  Bytes reordered(jpeg.begin(), jpeg.begin() + segments[0].start);
  for (int i : {2, 0, 1})
    reordered.insert(reordered.end(), jpeg.begin() + segments[i].start,
                     jpeg.begin() + segments[i].end);
  reordered.insert(reordered.end(), jpeg.begin() + segments[2].end, jpeg.end());
  EXPECT_EQ(find_jpeg_icc_segments(reordered)[0].index, 3);
  EXPECT_EQ(read_embedded_icc_profile(reordered, "jpeg"), profile);
  const Bytes stripped = strip_jpeg_icc_segments(reordered);
  EXPECT_TRUE(find_jpeg_icc_segments(stripped).empty());
  // The pieces are adjacent in the first file and only changed places, so their combined length is
  // the distance from the first start to the last end.
  EXPECT_EQ(stripped.size(), reordered.size() - (segments[2].end - segments[0].start));
  // Stripping a file that has no profile must leave it as it is.
  EXPECT_EQ(strip_jpeg_icc_segments(stripped), stripped);
}

TEST(EmbeddedProfile, UnreadablePngProfilesGiveNone) {
  const Bytes profile = profile_of(300);
  const Bytes good = rendered("png", gradient(4, 4), std::nullopt, profile);
  EXPECT_EQ(read_embedded_icc_profile(good, "png"), profile);
  EXPECT_EQ(read_embedded_icc_profile(good, "webp"), std::nullopt);
  auto chunks = chunks_of(good);
  // The fixed offsets below hold only if iCCP comes directly after IHDR.
  ASSERT_EQ(chunks[1].type, "iCCP");
  // The iCCP data starts at 8 + 25 (IHDR) + 8; its zlib stream after the name and method.
  Bytes bad_stream = good;
  // The name with its terminating zero fills 12 bytes and the method one, so the stream starts at
  // 13. Two further bytes step over the zlib header, so the damage lands in the compressed data.
  bad_stream[8 + 25 + 8 + 13 + 2] ^= 0xFF;
  EXPECT_EQ(read_embedded_icc_profile(bad_stream, "png"), std::nullopt);
  Bytes bad_method = good;
  // Zero is the only compression method PNG defines, so 1 has to be refused although the stream
  // itself is intact.
  bad_method[8 + 25 + 8 + 12] = 1;
  EXPECT_EQ(read_embedded_icc_profile(bad_method, "png"), std::nullopt);
  Bytes cut = good;
  // Keeps 20 bytes of the chunk: its length, its type and the 12 bytes of the name. Method and
  // stream are gone while the stored length still promises them.
  cut.resize(8 + 25 + 20);
  EXPECT_EQ(read_embedded_icc_profile(cut, "png"), std::nullopt);
  const Bytes plain = rendered("png", gradient(4, 4), std::nullopt, {});
  EXPECT_EQ(read_embedded_icc_profile(plain, "png"), std::nullopt);
}

// The raw frame is kept next to the decoded message because inline image bytes are looked up in
// the frame, not in the JSON.
struct Reply {
  json message;
  Bytes frame;
};

// Sends one request and blocks until its final frame arrives, so the tests read like plain calls.
// The callback writes to a promise on this stack; the get at the end keeps the function from
// returning before a result has been set.
Reply submit(channel::EngineChannel& channel, const json& request) {
  std::promise<Reply> done;
  auto future = done.get_future();
  channel.submit(channel::encode_frame(request), [&done](Bytes frame, bool final) {
    // Frames that are not final are skipped, as a promise can be set only once.
    if (!final) return;
    Reply r;
    // Copied first, because the next line moves the frame into the decoder.
    r.frame = frame;
    r.message = channel::decode_frame(std::move(frame))->message;
    done.set_value(std::move(r));
  });
  EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  return future.get();
}

TEST(CompressImageMessage, TakesAKeptResultAndKeepsItsOwn) {
  channel::EngineChannel channel(1);
  const Bytes jpeg = rendered("jpg", gradient(32, 32), 300, profile_of(200));
  // The channel holds these bytes under the returned name, and the request passes the name instead
  // of the bytes.
  const std::string source = channel.results().put(jpeg);
  Reply kept = submit(channel, {{"type", "COMPRESS_IMAGE"},
                                {"requestId", "compress:1"},
                                {"bytes", {{"$result", source}}},
                                {"extension", "jpg"},
                                {"dpi", 300},
                                {"level", "medium"},
                                {"$keepResults", true}});
  ASSERT_EQ(kept.message["type"], "COMPRESS_IMAGE_RESULT") << kept.message.dump();
  EXPECT_EQ(kept.message["requestId"], "compress:1");
  const json& result = kept.message["result"];
  EXPECT_EQ(result["appliedQuality"], 0.6);
  EXPECT_EQ(result["encoder"], "canvas");
  EXPECT_EQ(result["sourceByteLength"], jpeg.size());
  // With $keepResults the reply carries a handle and a length, and the compressed bytes stay in
  // the channel until someone takes them.
  const std::string handle = result["bytes"]["$handle"];
  EXPECT_EQ(result["bytes"]["byteLength"], result["byteLength"]);
  EXPECT_FALSE(channel.results().copy(source)) << "the source result was taken";
  // Taking the result also removes it from the channel, which the final size check depends on.
  auto compressed = channel.results().take(handle);
  ASSERT_TRUE(compressed);
  EXPECT_EQ(read_embedded_icc_profile(*compressed, "jpg"), profile_of(200));

  // Inline bytes in, inline bytes out; level none answers nulls.
  Reply plain = submit(channel, {{"type", "COMPRESS_IMAGE"},
                                 {"requestId", "compress:2"},
                                 {"bytes", json::binary(jpeg)},
                                 {"extension", "jpg"},
                                 {"dpi", 300},
                                 {"level", "none"}});
  EXPECT_TRUE(plain.message["result"]["appliedQuality"].is_null());
  EXPECT_TRUE(plain.message["result"]["encoder"].is_null());
  auto frame = channel::decode_frame(plain.frame);
  // The JSON holds only a reference to the bytes; the decoded frame resolves it.
  auto bytes = frame->buffer(frame->message["result"]["bytes"]);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(Bytes(bytes->begin(), bytes->end()), jpeg);

  // A handle that is gone.
  Reply gone = submit(channel, {{"type", "COMPRESS_IMAGE"},
                                {"requestId", "compress:3"},
                                {"bytes", {{"$result", source}}},
                                {"extension", "jpg"},
                                {"level", "high"}});
  // The whole message is compared, so an error reply may carry no further fields. The source was
  // consumed by the first request, which is why the same name fails now.
  EXPECT_EQ(gone.message, (json{{"type", "ERROR"},
                                {"requestId", "compress:3"},
                                {"message", "Render result is no longer available"}}));
  // Nothing may pile up in the channel: the first request took the source, the test took the
  // compressed image, and the other two requests left no result behind.
  EXPECT_EQ(channel.results().size(), 0u);
}

}  // namespace
}  // namespace wendelark::engine
