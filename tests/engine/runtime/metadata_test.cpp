/*
 * Checks that resolution and ICC profiles are written into finished PNG and JPEG bytes, and that a
 * profile is read out of a PSD. Small builders assemble input files byte by byte, the functions
 * under test transform them, and separate walkers take the result apart again, so a test does not
 * rely on the writer to check itself. The image data is filler, because the writers work on chunks
 * and segments and do not decode pixels. Where resolution and profile are both written, the
 * resolution goes first and the profile is added to its output. Damaged input must come back byte
 * for byte from the writers, and as no profile from the PSD reader.
 */
#include "engine/runtime/metadata.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <limits>
#include <string>

namespace wendelark::engine {
namespace {

using Bytes = std::vector<uint8_t>;

// Text with zero bytes inside has to arrive with its length, as std::string("ICC profile\0\0", 13)
// does, because a bare literal is measured up to its first zero.
Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Big-endian, as PNG and PSD both store their numbers: 0x01020304 is appended as 01 02 03 04. The
// shift counter is signed because the loop ends when it drops to -8.
void put_u32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
// Reads four bytes without a bounds check; the caller makes sure that at + 3 is inside the buffer.
uint32_t get_u32(const Bytes& b, size_t at) {
  return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) |
         b[at + 3];
}

void add_chunk(Bytes& png, std::string_view type, const Bytes& data) {
  put_u32(png, uint32_t(data.size()));
  // Taken after the length is written, because a PNG chunk's CRC covers the type and data but not
  // the length.
  size_t type_at = png.size();
  png.insert(png.end(), type.begin(), type.end());
  png.insert(png.end(), data.begin(), data.end());
  put_u32(png, crc32(std::span(png).subspan(type_at)));
}

Bytes png_signature() { return {137, 80, 78, 71, 13, 10, 26, 10}; }

// A PNG as an encoder might write it; `extra` chunks come between IHDR and IDAT.
Bytes make_png(const std::vector<std::string>& extra) {
  Bytes png = png_signature();
  // The 13 bytes are width 1, height 1, 8 bits per channel, colour type 6 (RGBA), and zeros for
  // compression, filter and interlace.
  add_chunk(png, "IHDR", {0, 0, 0, 1, 0, 0, 0, 1, 8, 6, 0, 0, 0});
  for (const auto& type : extra) add_chunk(png, type, text_bytes("old " + type));
  add_chunk(png, "IDAT", {1, 2, 3});
  add_chunk(png, "IEND", {});
  return png;
}

struct Chunk {
  std::string type;
  Bytes data;
  bool crc_ok;
};

// Walks the chunks independently of the writers. A chunk has 12 bytes around its data: length,
// type and CRC at 4 bytes each. The CRC result is stored for the caller to check, while the final
// comparison fails if the last chunk does not end exactly at the end of the file.
std::vector<Chunk> chunks_of(const Bytes& png) {
  std::vector<Chunk> out;
  EXPECT_TRUE(std::equal(png.begin(), png.begin() + 8, png_signature().begin()));
  size_t at = 8;
  while (at + 12 <= png.size()) {
    uint32_t len = get_u32(png, at);
    Chunk c;
    c.type.assign(png.begin() + at + 4, png.begin() + at + 8);
    c.data.assign(png.begin() + at + 8, png.begin() + at + 8 + len);
    c.crc_ok = get_u32(png, at + 8 + len) == crc32(std::span(png).subspan(at + 4, 4 + len));
    out.push_back(std::move(c));
    at += 12 + len;
  }
  EXPECT_EQ(at, png.size());
  return out;
}

std::vector<std::string> types_of(const Bytes& png) {
  std::vector<std::string> t;
  for (auto& c : chunks_of(png)) t.push_back(c.type);
  return t;
}

// The pattern repeats after 256 bytes. JPEG pieces of 65519 bytes are not a multiple of that, so
// pieces joined in the wrong order would not match the original.
Bytes make_profile(size_t n) {
  Bytes p(n);
  for (size_t i = 0; i < n; ++i) p[i] = uint8_t(i * 7 + 3);
  return p;
}

Bytes inflate_all(const Bytes& z, size_t expected) {
  // The 16 spare bytes let a stream that inflates slightly too long show up as a size difference;
  // one that is longer still fails in uncompress itself.
  Bytes out(expected + 16);
  uLongf size = uLongf(out.size());
  EXPECT_EQ(uncompress(out.data(), &size, z.data(), uLong(z.size())), Z_OK);
  out.resize(size);
  return out;
}

// The calls with one or two arguments reach the engine's crc32, not the three-argument zlib
// function of the same name. Empty input returns the starting value, 0.
TEST(Crc32, MatchesKnownValues) {
  EXPECT_EQ(crc32(text_bytes("123456789")), 0xCBF43926u);
  EXPECT_EQ(crc32(text_bytes("IEND")), 0xAE426082u);
  EXPECT_EQ(crc32({}), 0u);
  // A running value continues across pieces.
  EXPECT_EQ(crc32(text_bytes("6789"), crc32(text_bytes("12345"))), 0xCBF43926u);
}

TEST(PngMetadata, DpiAndProfileReplaceOldChunksRightAfterIhdr) {
  Bytes profile = make_profile(3000);
  for (auto extra : std::vector<std::vector<std::string>>{
           {}, {"sRGB"}, {"iCCP"}, {"pHYs"}, {"sRGB", "pHYs", "iCCP", "pHYs"}, {"gAMA", "sRGB"}}) {
    Bytes out = write_icc_profile(write_dpi(make_png(extra), "png", 300.0), "png", profile);
    // Both writers insert directly after IHDR, so the profile, written second, ends up in front of
    // pHYs. Old sRGB, iCCP and pHYs chunks go, duplicates included, while others such as gAMA keep
    // their place before IDAT.
    std::vector<std::string> expected = {"IHDR", "iCCP", "pHYs"};
    for (auto& t : extra)
      if (t != "sRGB" && t != "iCCP" && t != "pHYs") expected.push_back(t);
    expected.push_back("IDAT");
    expected.push_back("IEND");
    EXPECT_EQ(types_of(out), expected);
    auto chunks = chunks_of(out);
    for (auto& c : chunks) EXPECT_TRUE(c.crc_ok) << c.type;
    // 300 / 0.0254 = 11811.02 rounds to 11811, or 0x2E23, stored once for x and once for y. The
    // closing 1 sets the unit to the metre.
    EXPECT_EQ(chunks[2].data, (Bytes{0, 0, 0x2E, 0x23, 0, 0, 0x2E, 0x23, 1}));  // 11811 px/m
    const Bytes& iccp = chunks[1].data;
    ASSERT_GT(iccp.size(), 13u);
    // Eleven characters of profile name, the zero that ends it and a zero for the compression
    // method make 13 bytes, so the zlib stream starts at offset 13.
    EXPECT_EQ(Bytes(iccp.begin(), iccp.begin() + 13),
              text_bytes(std::string("ICC profile\0\0", 13)));
    EXPECT_EQ(iccp[13], 0x78);  // zlib header
    EXPECT_EQ(inflate_all(Bytes(iccp.begin() + 13, iccp.end()), profile.size()), profile);
  }
}

// Writing a resolution replaces pHYs alone. sRGB and iCCP describe colour and are dropped when a
// new profile is written, not here. 72 / 0.0254 = 2834.6 rounds to 2835, or 0x0B13.
TEST(PngMetadata, DpiAloneKeepsColourChunks) {
  Bytes out = write_dpi(make_png({"sRGB", "pHYs"}), "png", 72.0);
  EXPECT_EQ(types_of(out), (std::vector<std::string>{"IHDR", "pHYs", "sRGB", "IDAT", "IEND"}));
  EXPECT_EQ(chunks_of(out)[1].data, (Bytes{0, 0, 0x0B, 0x13, 0, 0, 0x0B, 0x13, 1}));  // 2835
  Bytes kept = write_dpi(make_png({"iCCP"}), "png", 72.0);
  EXPECT_EQ(types_of(kept), (std::vector<std::string>{"IHDR", "pHYs", "iCCP", "IDAT", "IEND"}));
}

TEST(PngMetadata, LargeDpiIsNotClampedToJfifRange) {
  // pHYs has 32 bits for each axis, so the 65535 limit of the 16-bit JFIF density must not be
  // applied to PNG.
  Bytes out = write_dpi(make_png({}), "png", 70000.0);
  EXPECT_EQ(get_u32(chunks_of(out)[1].data, 0), 2755906u);  // round(70000 / 0.0254)
}

TEST(PngMetadata, MalformedInputComesBackUnchanged) {
  Bytes profile = make_profile(100);
  Bytes wrong_signature = make_png({});
  wrong_signature[1] = 'Q';
  Bytes truncated = make_png({});
  // IEND takes 12 bytes, so cutting 13 removes it and the last byte of the chunk before it.
  truncated.resize(truncated.size() - 13);  // IDAT's CRC runs past the end
  Bytes no_ihdr = png_signature();
  add_chunk(no_ihdr, "IDAT", {1});
  add_chunk(no_ihdr, "IEND", {});
  Bytes huge_length = make_png({});
  huge_length[8] = 0xFF;  // IHDR length near 4 GiB
  for (const Bytes* in : {&wrong_signature, &truncated, &no_ihdr, &huge_length}) {
    EXPECT_EQ(write_dpi(*in, "png", 300.0), *in);
    EXPECT_EQ(write_icc_profile(*in, "png", profile), *in);
  }
  // Two bytes are fewer than the 8-byte signature, so the length has to be tested before the
  // signature is compared.
  EXPECT_EQ(write_dpi(Bytes{137, 80}, "png", 300.0), (Bytes{137, 80}));
}

TEST(PngMetadata, BytesAfterTheLastWholeChunkAreDropped) {
  Bytes in = make_png({});
  Bytes with_tail = in;
  // Three bytes are too few for even an empty chunk of 12. Such a tail is dropped and the rest is
  // still processed, unlike a chunk that has begun but whose length runs past the end.
  with_tail.insert(with_tail.end(), {9, 9, 9});
  EXPECT_EQ(write_dpi(with_tail, "png", 300.0), write_dpi(in, "png", 300.0));
}

TEST(Metadata, InvalidDpiOrEmptyProfileChangesNothing) {
  Bytes png = make_png({"pHYs"});
  Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xDB, 0, 2, 0xFF, 0xD9};
  // Missing, zero, negative, NaN and infinite values all mean that no resolution is written. NaN
  // needs care, since a plain dpi <= 0 test is false for it.
  for (std::optional<double> dpi :
       {std::optional<double>{}, std::optional(0.0), std::optional(-72.0),
        std::optional(std::numeric_limits<double>::quiet_NaN()),
        std::optional(std::numeric_limits<double>::infinity())}) {
    EXPECT_EQ(write_dpi(png, "png", dpi), png);
    EXPECT_EQ(write_dpi(jpeg, "jpg", dpi), jpeg);
  }
  EXPECT_EQ(write_icc_profile(png, "png", {}), png);
  EXPECT_EQ(write_icc_profile(jpeg, "jpeg", {}), jpeg);
}

TEST(Metadata, WebpAndOtherExtensionsAreUntouched) {
  Bytes webp = text_bytes("RIFF\x10\0\0\0WEBPVP8 ");
  Bytes profile = make_profile(10);
  for (auto ext : {"webp", "gif", "PNG", ""}) {
    EXPECT_EQ(write_dpi(webp, ext, 300.0), webp);
    EXPECT_EQ(write_icc_profile(webp, ext, profile), webp);
  }
  Bytes png = make_png({});
  // The extension decides, not the content: real PNG bytes labelled webp are left alone.
  EXPECT_EQ(write_dpi(png, "webp", 300.0), png);
}

// An 18-byte segment: the length field of 16 counts itself but not the two marker bytes. The minor
// version sits at offset 10, the units at 11 and the two big-endian densities at 12 and 14; the
// tests patch bytes by these offsets.
Bytes jfif_app0(uint8_t units, uint16_t x, uint16_t y) {
  return {0xFF,
          0xE0,
          0,
          16,
          'J',
          'F',
          'I',
          'F',
          0,
          1,
          1,
          units,
          uint8_t(x >> 8),
          uint8_t(x),
          uint8_t(y >> 8),
          uint8_t(y),
          0,
          0};
}

// A quantization table segment, a start of scan with one data byte, and the end marker. It
// contains no APP segment, so whatever stands before it comes from the test's `head` or from the
// writer.
Bytes jpeg_body() { return {0xFF, 0xDB, 0, 4, 7, 7, 0xFF, 0xDA, 0, 2, 0x55, 0xFF, 0xD9}; }

Bytes jpeg_with(const Bytes& head) {
  Bytes out = {0xFF, 0xD8};
  out.insert(out.end(), head.begin(), head.end());
  Bytes body = jpeg_body();
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(JpegMetadata, ExistingJfifDensityIsPatched) {
  Bytes in = jpeg_with(jfif_app0(0, 1, 1));
  struct Case {
    double dpi;
    uint16_t density;
  } cases[] = {{300, 300}, {72.5, 73}, {0.2, 1}, {70000, 65535}, {65535.4, 65535}};
  for (auto c : cases) {
    // The existing segment is changed in place: units go from 0 to 1 (dots per inch) and both
    // densities are set, while the version stays 1.01 and the file keeps its length.
    EXPECT_EQ(write_dpi(in, "jpg", c.dpi), jpeg_with(jfif_app0(1, c.density, c.density))) << c.dpi;
  }
}

TEST(JpegMetadata, MissingJfifGetsANewSegmentAfterStartMarker) {
  Bytes exif = {0xFF, 0xE1, 0, 4, 'E', 'x'};
  Bytes not_jfif = jfif_app0(0, 1, 1);
  not_jfif[4] = 'X';  // APP0 that is not JFIF
  // The new segment goes directly after FF D8 in all three cases, ahead of Exif and of an APP0
  // with another identifier, and the old head is kept behind it.
  for (const Bytes& head : {Bytes{}, exif, not_jfif}) {
    Bytes expected = jfif_app0(1, 300, 300);
    expected[10] = 2;  // version 1.02
    expected.insert(expected.end(), head.begin(), head.end());
    EXPECT_EQ(write_dpi(jpeg_with(head), "jpeg", 300.0), jpeg_with(expected));
  }
}

// Parses the APP2 ICC segments that start at `at`.
struct IccSegment {
  size_t length;
  uint8_t seq, count;
  Bytes piece;
};
// The 18 bytes before a piece are marker 2, length 2, identifier 12, sequence 1 and count 1.
// `most` stops the walk early, for files where an older APP2 without the ICC identifier follows
// the new segments and would fail the identifier check.
std::vector<IccSegment> icc_segments_at(const Bytes& b, size_t at, size_t most = 255) {
  std::vector<IccSegment> out;
  while (out.size() < most && at + 18 <= b.size() && b[at] == 0xFF && b[at + 1] == 0xE2) {
    size_t len = (size_t(b[at + 2]) << 8) | b[at + 3];
    EXPECT_EQ(Bytes(b.begin() + at + 4, b.begin() + at + 16),
              text_bytes(std::string("ICC_PROFILE\0", 12)));
    out.push_back(
        {len, b[at + 16], b[at + 17], Bytes(b.begin() + at + 18, b.begin() + at + 2 + len)});
    at += 2 + len;
  }
  return out;
}

TEST(JpegMetadata, ProfileSegmentsFollowTheApp0) {
  struct Case {
    size_t profile_size;
    std::vector<size_t> pieces;
  } cases[] = {
      {3000, {3000}}, {65519, {65519}}, {65520, {65519, 1}}, {140000, {65519, 65519, 8962}}};
  for (const auto& c : cases) {
    Bytes profile = make_profile(c.profile_size);
    // Both writers, the new JFIF segment first, then the profile after it.
    Bytes out = write_icc_profile(write_dpi(jpeg_with({}), "jpg", 96.0), "jpg", profile);
    Bytes app0 = jfif_app0(1, 96, 96);
    app0[10] = 2;
    // The new APP0 fills bytes 2 to 19, right after FF D8, which is why the profile segments are
    // looked for from offset 20.
    ASSERT_EQ(Bytes(out.begin() + 2, out.begin() + 20), app0);
    auto segments = icc_segments_at(out, 20);
    ASSERT_EQ(segments.size(), c.pieces.size());
    Bytes joined;
    for (size_t i = 0; i < segments.size(); ++i) {
      EXPECT_EQ(segments[i].length, 16 + c.pieces[i]);
      EXPECT_EQ(segments[i].seq, i + 1);
      EXPECT_EQ(segments[i].count, c.pieces.size());
      joined.insert(joined.end(), segments[i].piece.begin(), segments[i].piece.end());
    }
    EXPECT_EQ(joined, profile);
    size_t rest = 20;
    // Skips the segments by their own lengths, plus 2 for each marker, to show that the original
    // body follows them unchanged.
    for (auto& s : segments) rest += 2 + s.length;
    EXPECT_EQ(Bytes(out.begin() + rest, out.end()), jpeg_body());
  }
}

TEST(JpegMetadata, ProfileInsertionPoint) {
  Bytes profile = make_profile(5);
  Bytes app2_old = {0xFF, 0xE2, 0, 3, 1};
  struct Case {
    const char* name;
    Bytes head;
    // Offset 2 is right after FF D8; offset 20 is after that and an 18-byte APP0.
    size_t at;  // where the new segments go
  } cases[] = {
      {"no APP0", {}, 2},
      {"APP0 first", jfif_app0(1, 72, 72), 20},
      {"APP0 then old APP2",
       [&] {
         Bytes h = jfif_app0(1, 72, 72);
         h.insert(h.end(), app2_old.begin(), app2_old.end());
         return h;
       }(),
       20},
      {"old APP2 first", app2_old, 2},
      // The length field claims more bytes than the file has: insert after FF D8.
      {"APP0 running past the end", {0xFF, 0xE0, 0x7F, 0xFF, 'J', 'F', 'I', 'F', 0}, 2},
  };
  for (const auto& c : cases) {
    Bytes in = jpeg_with(c.head);
    Bytes out = write_icc_profile(in, "jpg", profile);
    // A 5-byte profile fits one segment and adds 18 + 5 = 23 bytes. The exact growth shows that an
    // old APP2 is neither removed nor rewritten.
    ASSERT_EQ(out.size(), in.size() + 18 + 5) << c.name;
    EXPECT_EQ(Bytes(out.begin(), out.begin() + c.at), Bytes(in.begin(), in.begin() + c.at))
        << c.name;
    auto seg = icc_segments_at(out, c.at, 1);
    ASSERT_GE(seg.size(), 1u) << c.name;
    EXPECT_EQ(seg[0].piece, profile) << c.name;
    EXPECT_EQ(Bytes(out.begin() + c.at + 23, out.end()), Bytes(in.begin() + c.at, in.end()))
        << c.name;
  }
  // Just FF D8 FF E0 with a length that points past the end.
  Bytes tiny = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x40};
  Bytes out = write_icc_profile(tiny, "jpg", profile);
  // The segment goes in at offset 2 and takes 23 bytes, so the original tail resumes at 25.
  EXPECT_EQ(Bytes(out.begin() + 25, out.end()), (Bytes{0xFF, 0xE0, 0x00, 0x40}));
}

TEST(JpegMetadata, MalformedOrOversizedInputComesBackUnchanged) {
  Bytes not_jpeg = {0x89, 'P', 'N', 'G', 0, 0, 0, 0};
  EXPECT_EQ(write_dpi(not_jpeg, "jpg", 300.0), not_jpeg);
  EXPECT_EQ(write_icc_profile(not_jpeg, "jpg", make_profile(10)), not_jpeg);
  EXPECT_EQ(write_dpi(Bytes{0xFF}, "jpg", 300.0), Bytes{0xFF});
  // 256 segments would not fit the one-byte counters.
  Bytes in = jpeg_with({});
  // 255 full segments hold 255 * 65519 = 16,707,345 bytes; one more byte needs a 256th, and the
  // file is returned without a profile rather than with a partial one.
  EXPECT_EQ(write_icc_profile(in, "jpg", Bytes(255 * 65519 + 1, 1)), in);
  // The largest profile that still fits: a full segment takes 65535 bytes plus its 2-byte marker,
  // hence 65537 for each.
  EXPECT_EQ(write_icc_profile(in, "jpg", Bytes(255 * 65519, 1)).size(), in.size() + 255 * 65537);
}

// --- ICC profile of a PSD ---

struct Resource {
  uint16_t id;
  std::string name;
  Bytes data;
};

// The name is a length byte plus text, padded with a zero to an even total: an empty name takes 2
// bytes, "x" takes 2 and "ab" takes 4. Data is padded to even as well, but the size field holds
// the unpadded size, so a reader has to add the padding itself.
Bytes resource_block(const Resource& r) {
  Bytes b = text_bytes("8BIM");
  b.reserve(14 + r.name.size() + r.data.size());
  b.push_back(uint8_t(r.id >> 8));
  b.push_back(uint8_t(r.id));
  b.push_back(uint8_t(r.name.size()));
  b.insert(b.end(), r.name.begin(), r.name.end());
  if ((1 + r.name.size()) % 2) b.push_back(0);
  put_u32(b, uint32_t(r.data.size()));
  b.insert(b.end(), r.data.begin(), r.data.end());
  if (r.data.size() % 2) b.push_back(0);
  return b;
}

// The header is 26 bytes, so the colour mode length is at 26. With no mode data, the resource
// section's length is at 30 and its first block at 34; the malformed-input tests depend on these
// offsets.
Bytes make_psd(const Bytes& resources, size_t mode_data = 0) {
  Bytes psd = text_bytes("8BPS");
  psd.insert(psd.end(), {0, 1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 1, 0, 8, 0, 3});
  put_u32(psd, uint32_t(mode_data));
  psd.insert(psd.end(), mode_data, 0xAB);
  put_u32(psd, uint32_t(resources.size()));
  psd.insert(psd.end(), resources.begin(), resources.end());
  put_u32(psd, 0);  // layer and mask info
  psd.insert(psd.end(), {0, 0});
  return psd;
}

Bytes blocks(std::initializer_list<Resource> rs) {
  Bytes out;
  for (auto& r : rs) {
    Bytes b = resource_block(r);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

TEST(IccProfileFromPsd, FindsTheFirstProfileBlock) {
  Bytes icc = make_profile(301);
  struct Case {
    const char* name;
    Bytes psd;
    std::optional<Bytes> expected;
  } cases[] = {
      {"alone", make_psd(blocks({{1039, "", icc}})), icc},
      {"after odd name and odd data", make_psd(blocks({{1005, "ab", {1, 2, 3}}, {1039, "x", icc}})),
       icc},
      {"after colour mode data", make_psd(blocks({{1039, "", icc}}), 768), icc},
      {"first of two", make_psd(blocks({{1039, "", icc}, {1039, "", {9, 9}}})), icc},
      {"none", make_psd(blocks({{1005, "", {1, 2, 3, 4}}})), std::nullopt},
      {"size 0", make_psd(blocks({{1039, "", {}}, {1039, "", icc}})), std::nullopt},
      {"non-8BIM block first",
       [&] {
         Bytes b = blocks({{1005, "", {1, 2}}, {1039, "", icc}});
         b[0] = 'X';
         return make_psd(b);
       }(),
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(icc_profile_from_psd(c.psd), c.expected) << c.name;
}

TEST(IccProfileFromPsd, MalformedInputGivesNoProfile) {
  Bytes icc = make_profile(40);
  Bytes good = make_psd(blocks({{1039, "", icc}}));
  ASSERT_EQ(icc_profile_from_psd(good), icc);

  // The resource section's length occupies bytes 30 to 33, so 33 bytes of file end one short of
  // it.
  Bytes short_file(good.begin(), good.begin() + 33);
  Bytes wrong_signature = good;
  wrong_signature[3] = 'B';
  // The section length cuts the profile's data short.
  Bytes data_past_section = good;
  // Offset 33 is the low byte of the section length. The block takes 12 + 40 = 52 bytes, and a
  // section of 50 no longer holds the last two bytes of the profile.
  data_past_section[33] -= 2;
  // The file ends inside the profile's data.
  Bytes data_past_file(good.begin(), good.begin() + 34 + 12 + 30);
  // The colour mode data length points past the file.
  Bytes mode_data_past_file = good;
  // Setting the top byte makes the length 0x7F000000, about 2.1 billion, so it has to be checked
  // against the file before it is used as an offset.
  mode_data_past_file[26] = 0x7F;
  for (const Bytes* psd :
       {&short_file, &wrong_signature, &data_past_section, &data_past_file, &mode_data_past_file}) {
    EXPECT_EQ(icc_profile_from_psd(*psd), std::nullopt);
  }
  // The walk over the section alone.
  EXPECT_EQ(icc_profile_from_image_resources(blocks({{1039, "n", icc}})), icc);
  EXPECT_EQ(icc_profile_from_image_resources({}), std::nullopt);
}

}  // namespace
}  // namespace wendelark::engine
