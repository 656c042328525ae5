/*
 * Checks decode_design on PNG, JPEG, WebP and SVG bytes: the pixels, size, orientation, colour
 * conversion and error text it gives back. Raster fixtures are built in memory: write_png and
 * write_jpeg turn a spec into a file through libpng and libjpeg, and add_webp_chunks puts metadata
 * into a WebP that encode_webp made. The tests pass the bytes with a MIME label to decode_design
 * and compare the result, either whole or at single pixels through expect_near_pixel with a
 * tolerance. The spec structs are often filled by position, so reordering their fields changes
 * what the fixtures contain.
 */
#include "engine/design/design_decode.h"

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <lcms2.h>
#include <png.h>
#include <webp/mux.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/output/encode.h"
#include "engine/placement/geometry.h"  // Rgba8

namespace wendelark::engine {
namespace {

using Bytes = std::vector<uint8_t>;

// ---- Fixture writers ----

// An RGB profile with sRGB primaries and a linear tone curve: stored 128 is sRGB ~188.
Bytes linear_rgb_profile() {
  cmsCIExyY white;
  cmsWhitePointFromTemp(&white, 6504);
  const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1}, {0.30, 0.60, 1}, {0.15, 0.06, 1}};
  cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
  // All three channels share one curve object, so it is freed once, after the profile has been
  // saved and closed.
  cmsToneCurve* curves[3] = {linear, linear, linear};
  cmsHPROFILE p = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsUInt32Number size = 0;
  // With a null buffer lcms only reports the size needed; the second call then fills a buffer of
  // exactly that size.
  cmsSaveProfileToMem(p, nullptr, &size);
  Bytes out(size);
  cmsSaveProfileToMem(p, out.data(), &size);
  cmsCloseProfile(p);
  cmsFreeToneCurve(linear);
  return out;
}

// The one-channel counterpart of linear_rgb_profile, with the same white point and linear curve,
// so a stored grey of 128 must also come out as about 188.
Bytes linear_gray_profile() {
  cmsCIExyY white;
  cmsWhitePointFromTemp(&white, 6504);
  cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
  cmsHPROFILE p = cmsCreateGrayProfile(&white, linear);
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(p, nullptr, &size);
  Bytes out(size);
  cmsSaveProfileToMem(p, out.data(), &size);
  cmsCloseProfile(p);
  cmsFreeToneCurve(linear);
  return out;
}

// A little-endian TIFF block with one IFD entry: Orientation.
Bytes exif_block(int orientation, bool with_prefix) {
  Bytes b;
  // A JPEG APP1 segment marks its Exif data with these six bytes; the PNG and WebP fixtures carry
  // the bare TIFF block instead.
  if (with_prefix) b = {'E', 'x', 'i', 'f', 0, 0};
  // The entry is tag 0x0112, type 3 (16-bit), count 1. Its value sits in the first bytes of the
  // four-byte value field, low byte first because of "II", so writing the orientation as one byte
  // is enough for 1 to 8.
  const uint8_t tiff[] = {'I',  'I',  42, 0, 8, 0, 0, 0,  // header, IFD at 8
                          1,    0,                        // one entry
                          0x12, 0x01, 3,  0, 1, 0, 0, 0, uint8_t(orientation),
                          0,    0,    0,  0, 0, 0, 0};  // no next IFD
  b.insert(b.end(), tiff, tiff + sizeof tiff);
  return b;
}

// The samples must already be in the layout that color_type and bit_depth describe: write_png
// converts nothing and finds the row length by dividing their size by the height, so height must
// not be 0 and the rows must be complete.
struct PngSpec {
  uint32_t width = 0, height = 0;
  int color_type = PNG_COLOR_TYPE_RGBA;
  int bit_depth = 8;
  Bytes samples;  // row-major, big-endian for 16-bit
  Bytes icc;
  Bytes exif;  // without prefix
  bool interlaced = false;
};

Bytes write_png(const PngSpec& s) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        // The pointer is the &out given to png_set_write_fn, so libpng's output is appended piece
        // by piece to the result.
        auto* o = static_cast<Bytes*>(png_get_io_ptr(p));
        o->insert(o->end(), data, data + n);
      },
      nullptr);
  png_set_IHDR(png, info, s.width, s.height, s.bit_depth, s.color_type,
               s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Profile and Exif have to be set on info before png_write_info, which writes the chunks that
  // stand ahead of the image data. Empty fields leave the chunk out altogether.
  if (!s.icc.empty()) png_set_iCCP(png, info, "test", 0, s.icc.data(), png_uint_32(s.icc.size()));
  if (!s.exif.empty())
    png_set_eXIf_1(png, info, png_uint_32(s.exif.size()), const_cast<png_bytep>(s.exif.data()));
  png_write_info(png, info);
  // For Adam7 libpng answers 7 passes and expects every full row again in each of them, picking
  // out the pixels of that pass itself. Without interlacing one pass is enough.
  const int passes = s.interlaced ? png_set_interlace_handling(png) : 1;
  // Bytes per row, whatever the pixel format: the 13 x 11 RGB image has 429 samples, so 39 per
  // row.
  const size_t row = s.samples.size() / s.height;
  for (int pass = 0; pass < passes; ++pass)
    for (uint32_t y = 0; y < s.height; ++y)
      png_write_row(png, const_cast<png_bytep>(s.samples.data() + y * row));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

struct JpegSpec {
  uint32_t width = 0, height = 0;
  int components = 3;  // 3 RGB, 1 gray or 4 CMYK (written with the Adobe marker: inverted)
  Bytes samples;
  Bytes icc;
  Bytes exif;  // with prefix
};

// Compresses at quality 100, so that flat 8 x 8 blocks come back within a few steps of their
// input. The samples hold width * components bytes per row without padding.
Bytes write_jpeg(const JpegSpec& s) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  // Starting from a null buffer makes libjpeg allocate one and grow it as needed. It belongs to
  // this function, which copies it and then frees it with free.
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = s.width;
  c.image_height = s.height;
  c.input_components = s.components;
  // This only names the layout of the input; jpeg_set_defaults derives the stored colour space
  // from it, so it must be set first.
  c.in_color_space = s.components == 1 ? JCS_GRAYSCALE : s.components == 4 ? JCS_CMYK : JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 100, TRUE);
  jpeg_start_compress(&c, TRUE);
  // Extra markers are accepted only between jpeg_start_compress and the first scanline. The Exif
  // block goes into APP1.
  if (!s.exif.empty()) jpeg_write_marker(&c, JPEG_APP0 + 1, s.exif.data(), unsigned(s.exif.size()));
  if (!s.icc.empty()) jpeg_write_icc_profile(&c, s.icc.data(), unsigned(s.icc.size()));
  while (c.next_scanline < s.height) {
    JSAMPROW row =
        const_cast<JSAMPROW>(s.samples.data() + size_t(c.next_scanline) * s.width * s.components);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  // mem and size are final only after jpeg_finish_compress has flushed the last bytes, so the copy
  // cannot be made earlier.
  Bytes out(mem, mem + size);
  free(mem);
  return out;
}

// Puts the given metadata into an existing WebP file by rebuilding its container; the compressed
// image itself is not encoded again. An empty argument adds no chunk.
Bytes add_webp_chunks(const Bytes& webp, const Bytes& icc, const Bytes& exif) {
  WebPData in{webp.data(), webp.size()};
  WebPMux* mux = WebPMuxCreate(&in, 1);
  if (!icc.empty()) {
    WebPData d{icc.data(), icc.size()};
    WebPMuxSetChunk(mux, "ICCP", &d, 1);
  }
  if (!exif.empty()) {
    WebPData d{exif.data(), exif.size()};
    WebPMuxSetChunk(mux, "EXIF", &d, 1);
  }
  WebPData out;
  WebPMuxAssemble(mux, &out);
  // The assembled bytes belong to out, so they are copied before WebPDataClear releases them.
  Bytes b(out.bytes, out.bytes + out.size);
  WebPDataClear(&out);
  WebPMuxDelete(mux);
  return b;
}

// 16 x 8: left 8 x 8 block red, right block blue (JPEG-friendly: whole blocks).
RgbaImage red_blue() {
  RgbaImage img(16, 8);
  for (uint32_t y = 0; y < 8; ++y)
    for (uint32_t x = 0; x < 16; ++x) {
      // Green is not written here: the fixture counts on a new RgbaImage being zero-filled.
      uint8_t* p = img.row(y) + x * 4;
      p[0] = x < 8 ? 255 : 0;
      p[2] = x < 8 ? 0 : 255;
      p[3] = 255;
    }
  return img;
}

Bytes rgb_samples(const RgbaImage& img) {
  Bytes b;
  for (size_t i = 0; i < img.pixels.size(); i += 4)
    b.insert(b.end(), {img.pixels[i], img.pixels[i + 1], img.pixels[i + 2]});
  return b;
}

// The ASSERTs leave only this helper, not the calling test; they keep the pointer below from being
// formed outside the raster. The tolerance applies to each channel, alpha included.
void expect_near_pixel(const DesignRaster& d, uint32_t x, uint32_t y, Rgba8 want, int tol,
                       const std::string& what) {
  ASSERT_LT(x, d.width) << what;
  ASSERT_LT(y, d.height) << what;
  const uint8_t* p = d.row(y) + x * 4;
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(p[k], want[k], tol) << what << " channel " << k;
}

Bytes as_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// ---- Tests ----

TEST(DecodeDesign, EachFormatDecodesToStraightRgba) {
  RgbaImage img(3, 2);
  // Alphas of 128, 0 and 1 are here to expose premultiplying: {40, 50, 60, 1} would collapse to
  // zeros, and the blue under alpha 0 would be lost. Since the PNG round trip is lossless, all 24
  // bytes must match.
  const uint8_t px[] = {255, 0,  0,  255, 0,  255, 0,  128, 0,   0,   255, 0,
                        10,  20, 30, 255, 40, 50,  60, 1,   200, 100, 0,   255};
  std::memcpy(img.pixels.data(), px, sizeof px);
  auto png = encode_png(img);
  ASSERT_TRUE(png);
  auto d = decode_design(*png, "image/png", "a.png");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->width, 3u);
  EXPECT_EQ(d->height, 2u);
  EXPECT_EQ(d->pixels, img.pixels);

  // 16-bit grey with alpha: round(v / 257) per sample.
  PngSpec g16{
      2,  1, PNG_COLOR_TYPE_GRAY_ALPHA, 16, {0x80, 0x80, 0xff, 0xff, 0x01, 0x01, 0x00, 0x00},
      {}, {}};
  // The sample 0x8080 is 32896, and 32896 / 257 is 128; 0x0101 gives 1. The grey value is repeated
  // over R, G and B, and the second sample becomes alpha.
  auto grey = decode_design(write_png(g16), "image/png", "g.png");
  ASSERT_TRUE(grey) << grey.error();
  EXPECT_EQ(Bytes(grey->pixels.begin(), grey->pixels.end()),
            (Bytes{128, 128, 128, 255, 1, 1, 1, 0}));

  const RgbaImage rb = red_blue();
  auto jpg = decode_design(write_jpeg({16, 8, 3, rgb_samples(rb), {}, {}}), "image/jpeg", "a.jpg");
  ASSERT_TRUE(jpg) << jpg.error();
  // Both probes lie inside an 8 x 8 block, away from the edge between red and blue, where
  // compression smears the colours.
  expect_near_pixel(*jpg, 2, 4, {255, 0, 0, 255}, 4, "jpeg red");
  expect_near_pixel(*jpg, 13, 4, {0, 0, 255, 255}, 4, "jpeg blue");

  auto webp = encode_webp(rb, 1.0);
  ASSERT_TRUE(webp);
  auto w = decode_design(*webp, "image/webp", "a.webp");
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(w->width, 16u);
  expect_near_pixel(*w, 2, 4, {255, 0, 0, 255}, 12, "webp red");

  // CMYK without a profile: the plain ink formula. Stored inverted (255 = no ink): full cyan.
  Bytes cmyk;
  // In each pixel C is 0, which is full ink when stored inverted, while M, Y and K are 255, no
  // ink. Cyan ink removes red only, hence the expected {0, 255, 255}.
  for (int i = 0; i < 64; ++i) cmyk.insert(cmyk.end(), {0, 255, 255, 255});
  auto c = decode_design(write_jpeg({8, 8, 4, cmyk, {}, {}}), "image/jpeg", "c.jpg");
  ASSERT_TRUE(c) << c.error();
  expect_near_pixel(*c, 4, 4, {0, 255, 255, 255}, 3, "cmyk cyan");

  // The MIME label may carry parameters and any case.
  auto labelled = decode_design(*png, " Image/PNG; charset=binary", "a.png");
  EXPECT_TRUE(labelled);
}

// Every pass of an interlaced file lands in its own pixels: the whole raster is the image, and
// a file cut short fails instead of leaving pixels unset.
TEST(DecodeDesign, InterlacedPngFillsEveryPixel) {
  PngSpec spec;
  spec.width = 13;
  spec.height = 11;
  spec.color_type = PNG_COLOR_TYPE_RGB;
  spec.interlaced = true;
  Bytes want;
  for (uint32_t y = 0; y < spec.height; ++y)
    for (uint32_t x = 0; x < spec.width; ++x) {
      // Red depends on x alone and green on y alone, and neither wraps (at most 229 and 232), so
      // each pixel's colour tells its position and a pixel written to the wrong place cannot go
      // unnoticed.
      const uint8_t rgb[3] = {uint8_t(x * 19 + 1), uint8_t(y * 23 + 2), uint8_t(x * y + 3)};
      spec.samples.insert(spec.samples.end(), rgb, rgb + 3);
      // RGB files have no alpha, so the decoder is expected to fill in 255.
      want.insert(want.end(), {rgb[0], rgb[1], rgb[2], 255});
    }
  const Bytes png = write_png(spec);
  auto d = decode_design(png, "image/png", "i.png");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(Bytes(d->pixels.begin(), d->pixels.end()), want);
  // Dropping the last third removes the end of the file and part of the image chunk, while the
  // signature and header stay intact, so the failure has to come from reading the pixels.
  const Bytes cut(png.begin(), png.begin() + ptrdiff_t(png.size() * 2 / 3));
  EXPECT_FALSE(decode_design(cut, "image/png", "i.png"));
}

TEST(DecodeDesign, ExifOrientationIsApplied) {
  const RgbaImage rb = red_blue();
  struct Case {
    // The width, height and probe points are those of the decoded image, after turning.
    // Orientations 5 to 8 swap the sides, so 16 x 8 becomes 8 x 16. As the rows of the stored
    // image are all alike, pairs such as 1 and 4, or 5 and 6, expect the same values.
    int orientation;
    uint32_t width, height;
    uint32_t red_x, red_y, blue_x, blue_y;
  };
  // Red is the left half of the stored image.
  const Case cases[] = {
      {1, 16, 8, 2, 4, 13, 4}, {2, 16, 8, 13, 4, 2, 4},
      {3, 16, 8, 13, 4, 2, 4}, {6, 8, 16, 4, 2, 4, 13},  // turned clockwise: left goes to the top
      {8, 8, 16, 4, 13, 4, 2}, {5, 8, 16, 4, 2, 4, 13},
      {7, 8, 16, 4, 13, 4, 2}, {4, 16, 8, 2, 4, 13, 4},
  };
  for (const Case& c : cases) {
    const std::string what = "orientation " + std::to_string(c.orientation);
    // The same image and orientation go into three containers, so a wrong result in just one of
    // them points to how that format's metadata is read rather than to the turning.
    const Bytes jpeg = write_jpeg({16, 8, 3, rgb_samples(rb), {}, exif_block(c.orientation, true)});
    PngSpec ps{16,
               8,
               PNG_COLOR_TYPE_RGBA,
               8,
               Bytes(rb.pixels.begin(), rb.pixels.end()),
               {},
               exif_block(c.orientation, false)};
    auto webp = encode_webp(rb, 1.0);
    ASSERT_TRUE(webp);
    const Bytes webp_exif = add_webp_chunks(*webp, {}, exif_block(c.orientation, false));
    const std::pair<const Bytes, const char*> files[] = {
        {jpeg, "image/jpeg"}, {write_png(ps), "image/png"}, {webp_exif, "image/webp"}};
    for (const auto& [bytes, mime] : files) {
      auto d = decode_design(bytes, mime, "x");
      ASSERT_TRUE(d) << what << " " << mime << ": " << d.error();
      EXPECT_EQ(d->width, c.width) << what << " " << mime;
      EXPECT_EQ(d->height, c.height) << what << " " << mime;
      // One tolerance serves all three formats and is set by the lossy ones.
      expect_near_pixel(*d, c.red_x, c.red_y, {255, 0, 0, 255}, 12, what + " " + mime + " red");
      expect_near_pixel(*d, c.blue_x, c.blue_y, {0, 0, 255, 255}, 12, what + " " + mime + " blue");
    }
  }
}

TEST(DecodeDesign, EmbeddedProfilesAreConvertedToSrgb) {
  const Bytes rgb_icc = linear_rgb_profile();
  const Bytes gray_icc = linear_gray_profile();
  RgbaImage mid(8, 8);
  for (size_t i = 0; i < mid.pixels.size(); i += 4) {
    // Mid grey shifts clearly under a linear profile, where 0 or 255 would not move. The alpha of
    // 200 must survive unchanged, as alpha is no colour and takes no part in the conversion.
    mid.pixels[i] = mid.pixels[i + 1] = mid.pixels[i + 2] = 128;
    mid.pixels[i + 3] = 200;
  }
  // Linear 128/255 is sRGB 188 (to within a step).
  struct Case {
    const char* what;
    Bytes bytes;
    const char* mime;
    // The 188 comes from the sRGB curve: 128/255 is 0.502, 1.055 * 0.502^(1/2.4) - 0.055 is about
    // 0.737, and times 255 that gives 188. A result of 128 means that no conversion took place.
    int expect;
    int alpha;
  };
  PngSpec with_icc{8,       8, PNG_COLOR_TYPE_RGBA, 8, Bytes(mid.pixels.begin(), mid.pixels.end()),
                   rgb_icc, {}};
  PngSpec without{8,  8, PNG_COLOR_TYPE_RGBA, 8, Bytes(mid.pixels.begin(), mid.pixels.end()),
                  {}, {}};
  PngSpec gray_png{8, 8, PNG_COLOR_TYPE_GRAY, 8, Bytes(64, 128), gray_icc, {}};
  auto webp = encode_webp(mid, 1.0);
  ASSERT_TRUE(webp);
  // A grey profile on an RGB image and a profile that cannot be parsed both leave the samples at
  // 128: the design still decodes and its values are taken as sRGB. Files without alpha expect
  // 255.
  const Case cases[] = {
      {"png iCCP", write_png(with_icc), "image/png", 188, 200},
      {"png without profile", write_png(without), "image/png", 128, 200},
      {"png grey profile", write_png(gray_png), "image/png", 188, 255},
      {"profile of another colour space ignored",
       write_jpeg({8, 8, 3, Bytes(192, 128), gray_icc, {}}), "image/jpeg", 128, 255},
      {"jpeg ICC", write_jpeg({8, 8, 3, Bytes(192, 128), rgb_icc, {}}), "image/jpeg", 188, 255},
      {"jpeg grey ICC", write_jpeg({8, 8, 1, Bytes(64, 128), gray_icc, {}}), "image/jpeg", 188,
       255},
      {"jpeg broken ICC ignored",
       write_jpeg({8, 8, 3, Bytes(192, 128), as_bytes("not a profile"), {}}), "image/jpeg", 128,
       255},
      {"webp ICCP", add_webp_chunks(*webp, rgb_icc, {}), "image/webp", 188, 200},
  };
  for (const Case& c : cases) {
    auto d = decode_design(c.bytes, c.mime, c.what);
    ASSERT_TRUE(d) << c.what << ": " << d.error();
    // The MIME type is compared as a std::string because == on the two char pointers would compare
    // addresses, not text.
    expect_near_pixel(*d, 4, 4,
                      {uint8_t(c.expect), uint8_t(c.expect), uint8_t(c.expect), uint8_t(c.alpha)},
                      c.mime == std::string("image/webp") ? 4 : 2, c.what);
  }
}

TEST(DecodeDesign, SvgSizes) {
  // The rectangle covers whatever size the decoder settles on, so the centre pixel must be pure
  // red in each successful case.
  const std::string red = R"(<rect width="100%" height="100%" fill="#ff0000"/>)";
  struct Case {
    const char* what;
    std::string svg;
    uint32_t width, height;  // 0: an error
  };
  // Lengths are CSS units: 1in is 96 px and 72pt is also 96 px. With only a width, the viewBox
  // gives the ratio: 40 * 10 / 20 is 20. Percentages count as no size at all, so they need a
  // viewBox to fall back on.
  const Case cases[] = {
      {"intrinsic size",
       R"(<svg xmlns="http://www.w3.org/2000/svg" width="40" height="30">)" + red + "</svg>", 40,
       30},
      {"fractional size rounds up",
       R"(<svg xmlns="http://www.w3.org/2000/svg" width="10.2" height="5">)" + red + "</svg>", 11,
       5},
      {"units",
       R"(<svg xmlns="http://www.w3.org/2000/svg" width="1in" height="72pt">)" + red + "</svg>", 96,
       96},
      {"viewBox only",
       R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 20 10">)" + red + "</svg>", 20, 10},
      {"width and viewBox",
       R"(<svg xmlns="http://www.w3.org/2000/svg" width="40" viewBox="0 0 20 10">)" + red +
           "</svg>",
       40, 20},
      {"percentages and viewBox",
       R"(<svg xmlns="http://www.w3.org/2000/svg" width="50%" height="50%" viewBox="0 0 8 6">)" +
           red + "</svg>",
       8, 6},
      {"neither", R"(<svg xmlns="http://www.w3.org/2000/svg">)" + red + "</svg>", 0, 0},
      {"percentages only",
       R"(<svg xmlns="http://www.w3.org/2000/svg" width="50%" height="20%">)" + red + "</svg>", 0,
       0},
  };
  for (const Case& c : cases) {
    auto d = decode_design(as_bytes(c.svg), "image/svg+xml", "s.svg");
    if (c.width == 0) {
      ASSERT_FALSE(d) << c.what;
      // The whole sentence is compared, so the design's name, the MIME type and the reason are all
      // fixed by this test.
      EXPECT_EQ(d.error(),
                "Design \"s.svg\" could not be decoded as image/svg+xml: SVG has neither an "
                "intrinsic size nor a viewBox")
          << c.what;
      continue;
    }
    ASSERT_TRUE(d) << c.what << ": " << d.error();
    EXPECT_EQ(d->width, c.width) << c.what;
    EXPECT_EQ(d->height, c.height) << c.what;
    expect_near_pixel(*d, d->width / 2, d->height / 2, {255, 0, 0, 255}, 0, c.what);
  }
  // Transparent areas stay transparent; partly covered edges are unpremultiplied.
  auto half = decode_design(
      as_bytes(
          R"(<svg xmlns="http://www.w3.org/2000/svg" width="4" height="2"><rect width="2" height="2" fill="#00ff00" fill-opacity="0.5"/></svg>)"),
      "image/svg+xml", "h.svg");
  ASSERT_TRUE(half) << half.error();
  // Half opacity stores green premultiplied as about 128; dividing by the alpha brings it back to
  // 255 with alpha 128. A result of {0, 128, 0, 128} would mean that step was skipped.
  expect_near_pixel(*half, 0, 0, {0, 255, 0, 128}, 1, "half green");
  expect_near_pixel(*half, 3, 0, {0, 0, 0, 0}, 0, "clear");
}

TEST(DecodeDesign, MismatchedOrBrokenBytesGiveTheDecodersMessage) {
  auto png = encode_png(red_blue());
  ASSERT_TRUE(png);
  const Bytes jpeg = write_jpeg({16, 8, 3, rgb_samples(red_blue()), {}, {}});
  // Half the file still starts with a proper PNG signature, so this case gets past the type check
  // and fails later than "jpeg as png" does.
  Bytes truncated(png->begin(), png->begin() + png->size() / 2);
  // A PNG header claiming 100000 x 100000 pixels.
  PngSpec tiny{1, 1, PNG_COLOR_TYPE_RGBA, 8, {1, 2, 3, 4}, {}, {}};
  Bytes huge = write_png(tiny);
  struct Case {
    const char* what;
    Bytes bytes;
    const char* mime;
    std::string message;  // the full sentence, or a part of it
  };
  // Messages ending in a space stop where the decoder's own words begin, because that text comes
  // from a library. The others pin the wording, including the first two bytes found.
  const Case cases[] = {
      {"png as jpeg", *png, "image/jpeg",
       "Design \"d\" could not be decoded as image/jpeg: Not a JPEG file: starts with 0x89 0x50"},
      {"jpeg as png", jpeg, "image/png",
       "Design \"d\" could not be decoded as image/png: Not a PNG file"},
      {"png as webp", *png, "image/webp",
       "Design \"d\" could not be decoded as image/webp: Not a WebP file: no RIFF WEBP header"},
      {"png as svg", *png, "image/svg+xml", "Design \"d\" could not be decoded as image/svg+xml: "},
      {"truncated png", truncated, "image/png", "Design \"d\" could not be decoded as image/png: "},
      {"empty", {}, "image/jpeg", "Design \"d\" could not be decoded as image/jpeg: "},
      {"unknown type", *png, "image/gif",
       "Design \"d\" has an unsupported image type \"image/gif\""},
  };
  for (const Case& c : cases) {
    auto d = decode_design(c.bytes, c.mime, "d");
    ASSERT_FALSE(d) << c.what;
    EXPECT_EQ(d.error().substr(0, c.message.size()), c.message) << c.what << ": " << d.error();
    // For a message that ends in a space the error must be longer than the prefix, so the decoder
    // did add a reason. For the others equal length is enough, since the sentence may be complete.
    EXPECT_GT(d.error().size(), c.message.size() - (c.message.back() == ' ' ? 0 : 1)) << c.what;
  }
  // Patch the IHDR size to 100000 x 100000: refused before any allocation.
  const uint8_t big[4] = {0x00, 0x01, 0x86, 0xa0};
  // Width and height are big-endian at offsets 16 and 20: 8 bytes of signature, 4 of chunk length
  // and 4 of chunk type come first. 0x000186a0 is 100000.
  std::memcpy(huge.data() + 16, big, 4);
  std::memcpy(huge.data() + 20, big, 4);
  auto refused = decode_design(huge, "image/png", "big.png");
  ASSERT_FALSE(refused);
  // The wording of the refusal is left open; it only has to name the design.
  EXPECT_NE(refused.error().find("big.png"), std::string::npos);
}

}  // namespace
}  // namespace wendelark::engine
