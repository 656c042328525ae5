// The PNG fast path against libpng alone: the same pixels, profile and orientation, or the same
// error, for every file; and the fast path taken where it should be.
#include <gtest/gtest.h>
#include <lcms2.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/design/design_decode.h"
#include "psd_test_util.h"

namespace wendelark::engine {
namespace {

using Bytes = std::vector<uint8_t>;

// PNG stores its integers with the highest byte first, so the shifts run 24, 16, 8, 0.
void put32(Bytes& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}

// Appends one PNG chunk. The length counts only the data, while the CRC covers type and data.
// bad_crc flips the lowest CRC bit, which makes the checksum wrong but leaves the chunk's layout
// readable.
void chunk(Bytes& out, const char* type, const Bytes& data, bool bad_crc = false) {
  put32(out, uint32_t(data.size()));
  Bytes body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  out.insert(out.end(), body.begin(), body.end());
  put32(out, uint32_t(crc32(0, body.data(), uInt(body.size()))) ^ (bad_crc ? 1u : 0u));
}

// The cases fill this by position, so a new field belongs at the end, or each long initializer
// shifts. expect_fast matters only when decoding succeeds: expect_same returns before looking at
// it if both decoders fail.
struct PngSpec {
  const char* name;
  uint32_t width, height;
  int bpp;                   // 3: RGB, 4: RGBA
  std::vector<int> filters;  // per row, repeated; 5 is not a filter
  int idat_parts = 1;        // the zlib stream split over this many chunks (one left empty)
  int window_bits = 15;
  bool bad_idat_crc = false;
  bool bad_text_crc = false;  // an ancillary chunk's CRC: libpng warns and reads on
  size_t cut = 0;             // bytes dropped from the end
  bool trns = false;
  bool iccp = false;
  int exif_orientation = 0;
  bool expect_fast = true;
};

// A deterministic byte for one channel of one pixel. The image is tiled in cells 5 pixels wide and
// 3 rows high that take turns between the three patterns, so the patterns also meet at cell edges.
uint8_t pixel_byte(uint32_t x, uint32_t y, int c, uint32_t w) {
  // Flat runs, ramps and noise, so every Paeth branch and its ties come up.
  const uint32_t band = (y / 3 + x / 5) % 3;
  if (band == 0) return uint8_t(40 * c + 7);
  if (band == 1) return uint8_t(x * (c + 1) + y * 3);
  uint32_t h = (x * 73856093u) ^ (y * 19349663u) ^ (uint32_t(c) * 83492791u) ^ w;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  return uint8_t(h >> 11);
}

Bytes rgb_profile() {
  cmsHPROFILE p = cmsCreate_sRGBProfile();
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(p, nullptr, &size);
  Bytes out(size);
  cmsSaveProfileToMem(p, out.data(), &size);
  cmsCloseProfile(p);
  return out;
}

// Builds the file by hand rather than with libpng, because the cases need control over the filter
// of each row, the IDAT split, the zlib window and damaged CRCs.
Bytes make_png(const PngSpec& s) {
  const size_t n = size_t(s.width) * s.bpp;
  std::vector<Bytes> rows(s.height, Bytes(n));
  for (uint32_t y = 0; y < s.height; ++y)
    for (uint32_t x = 0; x < s.width; ++x)
      for (int c = 0; c < s.bpp; ++c) rows[y][x * s.bpp + c] = pixel_byte(x, y, c, s.width);
  Bytes raw;
  const Bytes zero(n, 0);
  for (uint32_t y = 0; y < s.height; ++y) {
    const int f = s.filters[y % s.filters.size()];
    const Bytes& cur = rows[y];
    // The row above the first one counts as zeros, as the PNG filters define it.
    const Bytes& up = y ? rows[y - 1] : zero;
    raw.push_back(uint8_t(f));
    for (size_t i = 0; i < n; ++i) {
      // a is the byte one pixel to the left, b the one above and c the one above a; to the left of
      // the image they are 0. All come from the unfiltered rows, since that is what a decoder has
      // at this point.
      const int a = i >= size_t(s.bpp) ? cur[i - s.bpp] : 0, b = up[i];
      const int c = i >= size_t(s.bpp) ? up[i - s.bpp] : 0;
      int pred = 0;
      if (f == 1) pred = a;
      if (f == 2) pred = b;
      if (f == 3) pred = (a + b) / 2;
      if (f == 4) {
        // The distances of a, b and c from a + b - c, simplified. With a = 10, b = 20, c = 15 they
        // are 5, 5 and 0, so c is chosen. On ties a goes before b and b before c; a decoder with
        // another order would restore different bytes.
        const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
        pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      // The difference wraps modulo 256: 5 with a prediction of 10 is stored as 251. For filter 5
      // the prediction stays 0, and only the filter byte makes the row invalid.
      raw.push_back(uint8_t(cur[i] - pred));
    }
  }
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, s.window_bits, 8, Z_DEFAULT_STRATEGY);
  // deflateBound leaves room for the worst case, so a single deflate call with Z_FINISH completes
  // the stream; it is then cut to its real length.
  Bytes z(deflateBound(&zs, uLong(raw.size())));
  zs.next_in = raw.data();
  zs.avail_in = uInt(raw.size());
  zs.next_out = z.data();
  zs.avail_out = uInt(z.size());
  deflate(&zs, Z_FINISH);
  z.resize(zs.total_out);
  deflateEnd(&zs);

  Bytes out = {137, 80, 78, 71, 13, 10, 26, 10};
  Bytes ihdr;
  put32(ihdr, s.width);
  put32(ihdr, s.height);
  // Bit depth 8, colour type 6 for RGBA or 2 for RGB, then the standard compression and filter
  // methods and no interlacing.
  ihdr.insert(ihdr.end(), {8, uint8_t(s.bpp == 4 ? 6 : 2), 0, 0, 0});
  chunk(out, "IHDR", ihdr);
  if (s.iccp) {
    const Bytes profile = rgb_profile();
    uLongf size = compressBound(uLong(profile.size()));
    Bytes packed(size);
    compress(packed.data(), &size, profile.data(), uLong(profile.size()));
    // The profile name, its terminating zero and compression method 0 come before the zlib stream.
    Bytes data = {'s', 'R', 'G', 'B', 0, 0};
    data.insert(data.end(), packed.begin(), packed.begin() + long(size));
    chunk(out, "iCCP", data);
  }
  // As 16-bit samples this is the colour 7, 47, 87, which pixel_byte gives in its flat cells.
  // Those pixels therefore have to turn transparent, so ignoring the chunk would show.
  if (s.trns) chunk(out, "tRNS", {0, 7, 0, 47, 0, 87});
  chunk(out, "tEXt", {'a', 0, 'b'}, s.bad_text_crc);
  // The extra 1 makes sure the pieces reach the end of the stream: 103 bytes in 5 parts gives
  // pieces of 21, and the last one holds 19. The min calls below leave later pieces short or empty
  // for tiny streams.
  const size_t part = z.size() / size_t(s.idat_parts) + 1;
  for (int i = 0; i < s.idat_parts; ++i) {
    const size_t from = std::min(z.size(), part * size_t(i)), to = std::min(z.size(), from + part);
    chunk(out, "IDAT", Bytes(z.begin() + long(from), z.begin() + long(to)), s.bad_idat_crc);
    if (i == 0 && s.idat_parts > 1) chunk(out, "IDAT", {});
  }
  if (s.exif_orientation) {
    Bytes exif = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1};
    exif.insert(exif.end(), {0, uint8_t(s.exif_orientation), 0, 0, 0, 0, 0, 0});
    // Stands after the image data, so the orientation is found only if reading goes on past the
    // last IDAT.
    chunk(out, "eXIf", exif);
  }
  chunk(out, "IEND", {});
  // IEND takes 12 bytes, so a cut of 12 removes exactly that chunk, while 60 reaches into the IDAT
  // before it.
  out.resize(out.size() - s.cut);
  return out;
}

// Decodes the file twice, the second time with libpng alone, which serves as the reference.
// Failures have to agree down to the error text. Passing nullopt for fast compares the results
// without asking which path was taken.
void expect_same(const Bytes& png, const std::string& what, std::optional<bool> fast) {
  SCOPED_TRACE(what);
  const auto ours = decode_png_for_check(png, false);
  const auto ref = decode_png_for_check(png, true);
  ASSERT_EQ(ours.has_value(), ref.has_value()) << (ours ? ref.error() : ours.error());
  if (!ref) {
    EXPECT_EQ(ours.error(), ref.error());
    return;
  }
  if (fast) {
    EXPECT_EQ(ours->fast, *fast);
  }
  EXPECT_FALSE(ref->fast);
  EXPECT_EQ(ours->image.width, ref->image.width);
  EXPECT_EQ(ours->image.height, ref->image.height);
  EXPECT_TRUE(ours->image.pixels == ref->image.pixels);
  EXPECT_EQ(ours->icc, ref->icc);
  EXPECT_EQ(ours->orientation, ref->orientation);
}

TEST(PngFastPath, GivesLibpngsResultForEveryFilterAndFault) {
  const std::vector<int> mixed = {4, 4, 1, 0, 4, 4, 4, 2, 3, 4, 4, 4, 4, 4, 0, 3};
  // Where the window matters: the 9 x 4 RGB image unpacks to 4 * 28 = 112 bytes, which fits a
  // 512-byte window, while 300 x 20 RGBA unpacks to 20 * 1201 = 24020 bytes and is expected to go
  // to libpng. A profile and an orientation alone do not rule out the fast path.
  const std::vector<PngSpec> cases = {
      {"none rgb", 7, 5, 3, {0}},
      {"sub rgb", 7, 5, 3, {1}},
      {"up rgb", 7, 5, 3, {2}},
      {"average rgb", 7, 5, 3, {3}},
      {"paeth rgb", 7, 5, 3, {4}},
      {"none rgba", 7, 5, 4, {0}},
      {"sub rgba", 7, 5, 4, {1}},
      {"up rgba", 7, 5, 4, {2}},
      {"average rgba", 7, 5, 4, {3}},
      {"paeth rgba", 7, 5, 4, {4}},
      {"mixed rgb odd width", 33, 23, 3, mixed},
      {"mixed rgba odd width", 33, 23, 4, mixed},
      {"paeth rgb tall", 61, 41, 3, {4}},
      {"paeth rgba tall", 61, 41, 4, {4}},
      // Rows narrower than the groups of rows unfiltered side by side.
      {"paeth rgb narrow", 2, 19, 3, {4}},
      {"paeth rgba narrow", 3, 13, 4, {4}},
      {"one pixel rgb", 1, 1, 3, {4}},
      {"one pixel rgba", 1, 1, 4, {1}},
      {"one column", 1, 9, 4, mixed},
      {"one row", 19, 1, 3, {3}},
      {"many IDAT chunks", 33, 23, 3, mixed, 5},
      {"small window, small image", 9, 4, 3, {4}, 1, 9},
      {"small window, large image", 300, 20, 4, {4}, 1, 9, false, false, 0, false, false, 0, false},
      {"bad IDAT CRC", 9, 4, 3, {4}, 2, 15, true, false, 0, false, false, 0, false},
      {"bad ancillary CRC", 9, 4, 3, {4}, 1, 15, false, true, 0, false, false, 0, false},
      {"truncated in IDAT", 33, 23, 3, mixed, 1, 15, false, false, 60, false, false, 0, false},
      {"no IEND", 9, 4, 4, {4}, 1, 15, false, false, 12, false, false, 0, false},
      {"filter 5", 9, 4, 3, {4, 5}, 1, 15, false, false, 0, false, false, 0, false},
      {"tRNS", 9, 4, 3, {4}, 1, 15, false, false, 0, true, false, 0, false},
      {"iCCP and eXIf", 9, 4, 3, {4}, 1, 15, false, false, 0, false, true, 6},
      // Large enough that the runs of rows go over several threads at once, each waiting on
      // the run above: every filter after every other, runs of four and eight Paeth rows, and
      // a width that ends inside a part.
      {"large mixed rgb", 1031, 333, 3, mixed},
      {"large mixed rgba", 1031, 333, 4, mixed},
      {"large paeth rgb", 777, 400, 3, {4}},
      {"large paeth rgba", 777, 400, 4, {4, 4, 4, 4, 4, 1}},
  };
  for (const PngSpec& s : cases) expect_same(make_png(s), s.name, s.expect_fast);
}

TEST(PngFastPath, GivesLibpngsResultForTheFixtures) {
  int seen = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(test::psd_fixture_dir())) {
    if (entry.path().extension() != ".png") continue;
    expect_same(test::read_bytes(entry.path()), entry.path().filename().string(), std::nullopt);
    ++seen;
  }
  // Without this the test would pass on a fixture directory that holds no PNG at all.
  EXPECT_GT(seen, 0);
}

}  // namespace
}  // namespace wendelark::engine
