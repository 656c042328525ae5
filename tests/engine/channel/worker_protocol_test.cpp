/*
 * Sends scan and thumbnail requests to the worker protocol as a client would and checks the
 * progress messages, replies and error texts. The requests go through an encoded and decoded frame
 * into serve_worker_message; one goes through EngineChannel instead and names its buffer by file
 * reference. Expected scan results come from calling scan_psd directly on the same bytes, so those
 * tests check the protocol around the scanner and not the scan itself. The last two tests call
 * thumbnail_size and resize_rgba with sizes and pixels worked out by hand.
 */
#include "engine/channel/worker_protocol.h"

#include <gtest/gtest.h>
#include <jpeglib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "engine/channel/engine_channel.h"
#include "engine/pixels/resample.h"
#include "engine/pixels/scan.h"
#include "psd_test_util.h"

namespace wendelark::engine {
namespace {

using nlohmann::json;
using Bytes = std::vector<uint8_t>;

// A missing fixture records a failure but does not stop the test: the caller then gets an empty
// vector.
Bytes read_fixture(const std::string& name) {
  std::ifstream in(std::string(WENDELARK_FIXTURES_DIR) + "/psd/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Big-endian, as PSD stores its numbers: 600 is 0x258 and becomes 0, 0, 2, 88.
void put_u32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}

// A flat 8-bit RGB PSD whose stored composite is raw, one colour; without_composite stops
// after the layer and mask section.
Bytes flat_psd(uint32_t width, uint32_t height, bool with_composite = true) {
  // Signature, version 1, six reserved zero bytes, then the channel count 3.
  Bytes psd = {'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0, 0, 3};
  // The PSD header has the height before the width, the reverse of the parameter order.
  put_u32(psd, height);
  put_u32(psd, width);
  // Depth 8, then colour mode 3, which is RGB.
  psd.insert(psd.end(), {0, 8, 0, 3});
  put_u32(psd, 0);  // colour mode data
  put_u32(psd, 0);  // image resources
  // The length 8 covers the two empty lengths written next, so it must change if either of them
  // gains content.
  put_u32(psd, 8);  // layer and mask information: empty layer info and global mask info
  put_u32(psd, 0);
  put_u32(psd, 0);
  if (with_composite) {
    psd.insert(psd.end(), {0, 0});  // raw
    // Raw composite data is planar: the whole red plane, then green, then blue. The cast makes the
    // product size_t before it can wrap at 32 bits.
    for (uint8_t value : {200, 100, 50}) psd.insert(psd.end(), size_t(width) * height, value);
  }
  return psd;
}

// The decoded frame is dereferenced unchecked, so pass messages that the codec accepts.
channel::Frame frame_with(const json& message) {
  return std::move(*channel::decode_frame(channel::encode_frame(message)));
}

struct Served {
  std::vector<json> progress;
  std::optional<json> reply;
};

// The callback holds a reference to the local out, so progress has to arrive before
// serve_worker_message returns.
Served serve(const json& message) {
  Served out;
  channel::Frame frame = frame_with(message);
  out.reply = serve_worker_message(frame, [&](json p) { out.progress.push_back(std::move(p)); });
  return out;
}

// Reads the size out of the JPEG itself, independently of the width and height the reply states.
std::pair<int, int> jpeg_size(const std::vector<uint8_t>& bytes) {
  const test::JpegReading reading(bytes);
  return {int(reading.cinfo.image_width), int(reading.cinfo.image_height)};
}

// The request ID is part of the comparison, so a test that expects this message must send
// "scan:1".
const json kParse = {
    {"type", "PROGRESS"}, {"requestId", "scan:1"}, {"percent", 10}, {"stage", "parse"}};

TEST(WorkerProtocol, ScanPsdPostsParseThenTheScanResult) {
  Bytes psd = read_fixture("psdtools--placedLayer.psd");
  Served s = serve({{"type", "SCAN_PSD"},
                    {"requestId", "scan:1"},
                    {"path", "/m/placed.psd"},
                    {"name", "placed"},
                    {"buffer", json::binary(psd)}});
  EXPECT_EQ(s.progress, std::vector<json>{kParse});
  ASSERT_TRUE(s.reply);
  EXPECT_EQ((*s.reply)["type"], "SCAN_PSD_RESULT");
  EXPECT_EQ((*s.reply)["requestId"], "scan:1");
  // The bytes travel in the buffer, so the path is just text that comes back in the result.
  // Comparing the whole JSON covers the fields not named here.
  EXPECT_EQ((*s.reply)["result"], to_json(scan_psd(psd, "/m/placed.psd", "placed")));
}

// Bytes that are not a PSD are an answer and not an error: the parse progress is still posted, and
// the result carries a status, a zero size and a reason.
TEST(WorkerProtocol, ScanOfTextIsAnUnsupportedResult) {
  std::string text = "just some text, not a PSD";
  Served s = serve({{"type", "SCAN_PSD"},
                    {"requestId", "scan:1"},
                    {"path", "/t.txt"},
                    {"name", "t"},
                    {"buffer", json::binary(Bytes(text.begin(), text.end()))}});
  EXPECT_EQ(s.progress, std::vector<json>{kParse});
  ASSERT_TRUE(s.reply);
  EXPECT_EQ((*s.reply)["type"], "SCAN_PSD_RESULT");
  const json& result = (*s.reply)["result"];
  EXPECT_EQ(result["status"], "unsupported");
  EXPECT_EQ(result["width"], 0);
  EXPECT_EQ(result["height"], 0);
  EXPECT_EQ(result["unsupportedReason"], "File is not a valid PSD");
}

// The longer side is brought down to maxSize. 600 x 900 at 100 scales by 1/9, and 66.7 rounds to
// 67; 200 x 100 is already below 320 and keeps its size.
TEST(WorkerProtocol, ThumbPsdScalesTheStoredComposite) {
  struct Case {
    uint32_t w, h;
    double max_size;
    int tw, th;
  } cases[] = {{1200, 600, 320, 320, 160}, {200, 100, 320, 200, 100}, {600, 900, 100, 67, 100}};
  for (auto c : cases) {
    Served s = serve({{"type", "THUMB_PSD"},
                      {"requestId", "thumb:1"},
                      {"path", "x.psd"},
                      {"maxSize", c.max_size},
                      {"buffer", json::binary(flat_psd(c.w, c.h))}});
    EXPECT_TRUE(s.progress.empty());
    ASSERT_TRUE(s.reply);
    // An error reply has no result to read, so the test stops here and prints the reply.
    ASSERT_EQ((*s.reply)["type"], "THUMB_PSD_RESULT") << s.reply->dump();
    const json& result = (*s.reply)["result"];
    EXPECT_EQ(result["width"], c.tw);
    EXPECT_EQ(result["height"], c.th);
    ASSERT_TRUE(result["bytes"].is_binary());
    EXPECT_EQ(jpeg_size(result["bytes"].get_binary()), std::pair(c.tw, c.th));
  }
}

TEST(WorkerProtocol, ThumbPsdOfAFixture) {
  Bytes psd = read_fixture("psdtools--placedLayer.psd");
  Served s = serve({{"type", "THUMB_PSD"},
                    {"requestId", "thumb:2"},
                    {"maxSize", 64},
                    {"buffer", json::binary(psd)}});
  ASSERT_EQ((*s.reply)["type"], "THUMB_PSD_RESULT") << s.reply->dump();
  auto size = jpeg_size((*s.reply)["result"]["bytes"].get_binary());
  // Thumbnails are not enlarged, so this holds because the fixture's composite is at least 64
  // pixels on its longer side.
  EXPECT_EQ(std::max(size.first, size.second), 64);
}

TEST(WorkerProtocol, ThumbPsdWithoutCompositeIsAnError) {
  Served s = serve({{"type", "THUMB_PSD"},
                    {"requestId", "thumb:3"},
                    {"maxSize", 320},
                    {"buffer", json::binary(flat_psd(10, 10, false))}});
  EXPECT_EQ(*s.reply, (json{{"type", "ERROR"},
                            {"requestId", "thumb:3"},
                            {"message", "PSD composite image data is missing"}}));
}

// Types the worker does not serve get no reply at all, while a known type with missing fields gets
// an ERROR.
TEST(WorkerProtocol, MessagesWithoutReplyAndBadRequests) {
  for (const char* type : {"CLEAR", "HELLO", ""}) {
    Served s = serve({{"type", type}, {"requestId", "x"}});
    EXPECT_TRUE(s.progress.empty());
    EXPECT_FALSE(s.reply) << type;
  }
  Served no_buffer = serve({{"type", "SCAN_PSD"}, {"requestId", "scan:9"}});
  EXPECT_EQ((*no_buffer.reply)["type"], "ERROR");
  EXPECT_EQ((*no_buffer.reply)["requestId"], "scan:9");
  // The missing buffer is noticed before the parse stage is announced.
  EXPECT_TRUE(no_buffer.progress.empty());
  Served render = serve({{"type", "RENDER_PSD"}, {"requestId", "render:1"}});
  EXPECT_EQ((*render.reply)["type"], "ERROR");
}

TEST(WorkerProtocol, ChannelServesScanOfAFixtureByFileReference) {
  const std::string path = std::string(WENDELARK_FIXTURES_DIR) + "/psd/psdtools--placedLayer.psd";
  auto time = std::filesystem::last_write_time(path);
  // The file clock may have its own epoch, so the time is converted to the system clock before it
  // is cut to milliseconds.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::file_clock::to_sys(time).time_since_epoch())
                .count();
  json request = {
      {"type", "SCAN_PSD"},
      {"requestId", "scan:1"},
      {"path", "placed.psd"},
      {"name", "placed"},
      {"buffer",
       {{"$file",
         {{"path", path}, {"size", std::filesystem::file_size(path)}, {"modifiedMs", ms}}}}}};
  channel::EngineChannel channel;
  std::promise<std::vector<std::pair<json, bool>>> done;
  std::vector<std::pair<json, bool>> replies;
  // A promise takes one value, so it is set on the final frame, with the progress frames collected
  // before it.
  channel.submit(channel::encode_frame(request), [&](std::vector<uint8_t> frame, bool final) {
    replies.emplace_back(channel::decode_frame(std::move(frame))->message, final);
    if (final) done.set_value(replies);
  });
  // Taking the future after submit loses nothing: the promise keeps a value that was set earlier.
  auto got = done.get_future();
  // The time limit turns a lost final reply into a failure instead of a hang.
  ASSERT_EQ(got.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto all = got.get();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], std::pair(kParse, false));
  EXPECT_EQ(all[1].first["type"], "SCAN_PSD_RESULT");
  EXPECT_TRUE(all[1].second);
  EXPECT_EQ(all[1].first["result"],
            to_json(scan_psd(read_fixture("psdtools--placedLayer.psd"), "placed.psd", "placed")));
}

// 3000 x 2000 gives 213.3, hence 213. 5000 x 5 would give a height of 0.32 and is held at 1.
TEST(Thumbnail, SizeNeverEnlargesNorDropsBelowOne) {
  struct Case {
    uint32_t w, h;
    double max;
    uint32_t tw, th;
  } cases[] = {{6000, 3000, 320, 320, 160}, {200, 100, 320, 200, 100}, {3000, 2000, 320, 320, 213},
               {5000, 5, 320, 320, 1},      {320, 320, 320, 320, 320}, {1000, 999, 1, 1, 1},
               {640, 427, 320, 320, 214}};  // 213.5 rounds up
  for (auto c : cases) {
    uint32_t w = 0, h = 0;
    thumbnail_size(c.w, c.h, c.max, w, h);
    EXPECT_EQ(w, c.tw) << c.w << "x" << c.h;
    EXPECT_EQ(h, c.th) << c.w << "x" << c.h;
  }
}

TEST(Resample, AveragesInPremultipliedAlpha) {
  // Opaque red next to transparent black: half-covered red, not dark red.
  RgbaImage two(2, 1);
  // Premultiplied, red averages to 127.5 over an alpha of 127.5, which is full red again; the
  // alpha rounds to 128. A straight average would halve the red.
  two.pixels = {255, 0, 0, 255, 0, 0, 0, 0};
  RgbaImage one = resize_rgba(two, 1, 1);
  EXPECT_EQ(std::vector<uint8_t>(one.pixels.begin(), one.pixels.end()),
            (std::vector<uint8_t>{255, 0, 0, 128}));
  // A uniform image stays uniform at any size; fractional coverage at the edges.
  RgbaImage flat(7, 5);
  for (size_t i = 0; i < flat.pixels.size(); i += 4) {
    flat.pixels[i] = 10;
    flat.pixels[i + 1] = 20;
    flat.pixels[i + 2] = 30;
    flat.pixels[i + 3] = 200;
  }
  // A strip over 4096 times wider than its thumbnail goes there in two steps.
  RgbaImage strip(9000, 2);
  for (size_t i = 0; i < strip.pixels.size(); i += 4)
    std::copy(flat.pixels.begin(), flat.pixels.begin() + 4, strip.pixels.begin() + i);
  for (auto [w, h] :
       {std::pair(3u, 2u), std::pair(7u, 5u), std::pair(10u, 9u), std::pair(2u, 1u)}) {
    // Width 2 selects the strip, a reduction of 9000 / 2 = 4500 times.
    RgbaImage r = resize_rgba(w == 2 ? strip : flat, w, h);
    for (size_t i = 0; i < r.pixels.size(); i += 4)
      EXPECT_EQ(std::vector<uint8_t>(r.pixels.begin() + i, r.pixels.begin() + i + 4),
                (std::vector<uint8_t>{10, 20, 30, 200}));
  }
  // 3 -> 2: the middle source pixel is split between both outputs.
  RgbaImage row(3, 1);
  row.pixels = {0, 0, 0, 255, 90, 90, 90, 255, 180, 180, 180, 255};
  const RgbaImage resized = resize_rgba(row, 2, 1);
  // An output pixel covers 1.5 source pixels: (0 + 90 / 2) / 1.5 = 30 and (90 / 2 + 180) / 1.5 =
  // 150.
  EXPECT_EQ(std::vector<uint8_t>(resized.pixels.begin(), resized.pixels.end()),
            (std::vector<uint8_t>{30, 30, 30, 255, 150, 150, 150, 255}));
}

}  // namespace
}  // namespace wendelark::engine
