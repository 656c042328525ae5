/*
 * Encodes small synthetic images to PNG, JPEG and WebP, reads the bytes back through libpng,
 * libjpeg and libwebp, and compares pixels, sampling factors and metadata. decode_png and
 * decode_jpeg bring their formats back to RGBA so results can be held against the input. PNG must
 * match exactly; JPEG and WebP are lossy and get a tolerance, with over_white giving what a
 * flattened JPEG should show. The row and strip encoders must repeat the bytes of the whole-image
 * call, and one_pass_jpeg with jpeg_coefficients supplies a reference made by libjpeg directly.
 * One test toggles set_row_helpers and leaves it on.
 */
#include "engine/output/encode.h"

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

#include <cstdlib>
#include <cstring>

#include "engine/runtime/metadata.h"
#include "engine/runtime/parallel_rows.h"
#include "psd_test_util.h"

namespace wendelark::engine {
namespace {

using Bytes = std::vector<uint8_t>;

// 64 x 48: a smooth colour ramp with a transparent left band and a half-transparent middle.
RgbaImage sample_image(bool with_alpha) {
  // No channel wraps: red ends at 63 * 4 = 252, green at 47 * 5 = 235, and blue falls from 200 to
  // 137. Neighbouring pixels stay close, which suits the tolerances of the lossy tests.
  RgbaImage img(64, 48);
  for (uint32_t y = 0; y < img.height; ++y) {
    for (uint32_t x = 0; x < img.width; ++x) {
      uint8_t* p = img.row(y) + 4 * x;
      p[0] = uint8_t(x * 4);
      p[1] = uint8_t(y * 5);
      p[2] = uint8_t(200 - x);
      // Colour is written under alpha 0 too, so the lossless test also notices an encoder that
      // clears hidden pixels.
      p[3] = !with_alpha ? 255 : x < 16 ? 0 : x < 32 ? 128 : 255;
    }
  }
  return img;
}

// color_type is the type stored in the file, which image cannot show because it is widened to
// RGBA. ppm stays empty when there is no pHYs chunk.
struct DecodedPng {
  RgbaImage image;
  int color_type = -1;
  std::optional<uint32_t> ppm;
  Bytes icc;
};

// Reads from memory and widens RGB to RGBA, so one pixel comparison serves both colour types. A
// libpng error becomes a test failure, and the caller still gets a result to go on with.
DecodedPng decode_png(const Bytes& bytes) {
  DecodedPng out;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  struct Reader {
    const Bytes* b;
    size_t at;
  } reader{&bytes, 0};
  // libpng takes a plain return as n bytes delivered, so running short has to go through
  // png_error, which does not return. The lambda captures nothing because it must convert to a
  // function pointer; the reader arrives through the io pointer.
  png_set_read_fn(png, &reader, [](png_structp p, png_bytep data, png_size_t n) {
    auto* r = static_cast<Reader*>(png_get_io_ptr(p));
    if (r->at + n > r->b->size()) png_error(p, "short");
    std::memcpy(data, r->b->data() + r->at, n);
    r->at += n;
  });
  // libpng reports errors by jumping back to this point, so it has to be set before the first call
  // that parses data.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    ADD_FAILURE() << "PNG does not decode";
    return out;
  }
  png_read_info(png, info);
  out.color_type = png_get_color_type(png, info);
  png_uint_32 xr, yr;
  int unit;
  if (png_get_pHYs(png, info, &xr, &yr, &unit)) out.ppm = xr;
  png_charp name;
  int compression;
  png_bytep profile;
  png_uint_32 profile_len;
  // The profile belongs to libpng and goes away with the read struct, so it is copied out here.
  if (png_get_iCCP(png, info, &name, &compression, &profile, &profile_len))
    out.icc.assign(profile, profile + profile_len);
  // Without the filler a row would hold 3 bytes a pixel and not line up with the 4 of RgbaImage.
  // It has to be requested before png_read_update_info, which puts the transforms into effect.
  if (out.color_type == PNG_COLOR_TYPE_RGB) png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  png_read_update_info(png, info);
  out.image = RgbaImage(png_get_image_width(png, info), png_get_image_height(png, info));
  for (uint32_t y = 0; y < out.image.height; ++y) png_read_row(png, out.image.row(y), nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return out;
}

// The density fields keep -1 and 0 when no JFIF marker was seen, which tells an absent marker from
// a stored value.
struct DecodedJpeg {
  RgbaImage image;  // alpha 255
  int luma_h = 0, luma_v = 0, chroma_h = 0, chroma_v = 0;
  int density_unit = -1, x_density = 0;
  Bytes icc;
};

DecodedJpeg decode_jpeg(const Bytes& bytes) {
  DecodedJpeg out;
  test::JpegReading reading(bytes, true);
  jpeg_decompress_struct& cinfo = reading.cinfo;
  out.luma_h = cinfo.comp_info[0].h_samp_factor;
  out.luma_v = cinfo.comp_info[0].v_samp_factor;
  out.chroma_h = cinfo.comp_info[1].h_samp_factor;
  out.chroma_v = cinfo.comp_info[1].v_samp_factor;
  if (cinfo.saw_JFIF_marker) {
    out.density_unit = cinfo.density_unit;
    out.x_density = cinfo.X_density;
  }
  JOCTET* icc = nullptr;
  unsigned int icc_len = 0;
  // libjpeg joins the profile's segments into one malloc block, and the caller has to free it.
  if (jpeg_read_icc_profile(&cinfo, &icc, &icc_len)) {
    out.icc.assign(icc, icc + icc_len);
    std::free(icc);
  }
  // The output format must be chosen before jpeg_start_decompress. This libjpeg-turbo format has 4
  // bytes a pixel, so scanlines land directly in the image's rows.
  cinfo.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  out.image = RgbaImage(cinfo.output_width, cinfo.output_height);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.image.row(cinfo.output_scanline);
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  return out;
}

// Largest per-channel difference; colour only where `alpha_matters` says the pixel shows.
int max_difference(const RgbaImage& a, const RgbaImage& b, bool compare_alpha) {
  // EXPECT is used because googletest's ASSERT macros need a function that returns void.
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  int worst = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) {
    if (!compare_alpha && i % 4 == 3) continue;
    worst = std::max(worst, std::abs(int(a.pixels[i]) - int(b.pixels[i])));
  }
  return worst;
}

// Blends each colour channel with white, adding 127 to round to nearest, then makes the pixel
// opaque. Red 80 at alpha 128 gives (10240 + 32385 + 127) / 255 = 167, and alpha 0 gives 255
// whatever the colour. The image is taken by value, so the caller's copy keeps its alpha.
RgbaImage over_white(RgbaImage img) {
  for (size_t i = 0; i < img.pixels.size(); i += 4) {
    unsigned a = img.pixels[i + 3];
    for (int c = 0; c < 3; ++c)
      img.pixels[i + c] = uint8_t((img.pixels[i + c] * a + 255 * (255 - a) + 127) / 255);
    img.pixels[i + 3] = 255;
  }
  return img;
}

TEST(EncodePng, IsLossless) {
  for (bool alpha : {true, false}) {
    RgbaImage img = sample_image(alpha);
    auto bytes = encode_png(img);
    ASSERT_TRUE(bytes) << bytes.error();
    DecodedPng d = decode_png(*bytes);
    // An opaque image is expected to be stored without an alpha channel.
    EXPECT_EQ(d.color_type, alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB);
    EXPECT_EQ(d.image.pixels, img.pixels);
  }
  // Every level gives the same pixels.
  RgbaImage img = sample_image(true);
  for (int level : {0, 1, 9})
    EXPECT_EQ(decode_png(*encode_png(img, level)).image.pixels, img.pixels);
}

TEST(EncodeJpeg, FlattensOverWhiteWithHalvedChroma) {
  RgbaImage img = sample_image(true);
  auto bytes = encode_jpeg(img, 0.92);
  ASSERT_TRUE(bytes) << bytes.error();
  DecodedJpeg d = decode_jpeg(*bytes);
  // Luma sampled 2 x 2 against chroma 1 x 1 means one chroma sample for every four pixels.
  EXPECT_EQ(d.luma_h, 2);
  EXPECT_EQ(d.luma_v, 2);
  EXPECT_EQ(d.chroma_h, 1);
  EXPECT_EQ(d.chroma_v, 1);
  // The bound leaves room for quantisation and for chroma smeared across the edges of the alpha
  // bands.
  EXPECT_LE(max_difference(d.image, over_white(img), true), 24);
  // The fully transparent band comes out white, not black.
  for (uint32_t y = 4; y < 44; ++y)
    for (int c = 0; c < 3; ++c) EXPECT_GE(d.image.row(y)[4 * 4 + c], 245);
  // Lower quality, smaller file.
  EXPECT_LT(encode_jpeg(img, 0.5)->size(), bytes->size());
}

// Rows handed over one at a time, in order, give the bytes of the whole image; rows that
// stop coming fail the encode.
TEST(EncodeJpeg, RowsAsTheyComeGiveTheBytesOfTheWholeImage) {
  const RgbaImage img = sample_image(true);
  // Records the row numbers requested, to show that each row is fetched once and in ascending
  // order.
  std::vector<uint32_t> asked;
  auto streamed = encode_jpeg_rows(img.width, img.height, 0.92, [&](uint32_t y) {
    asked.push_back(y);
    return img.row(y);
  });
  ASSERT_TRUE(streamed) << streamed.error();
  EXPECT_EQ(*streamed, *encode_jpeg(img, 0.92));
  ASSERT_EQ(asked.size(), img.height);
  for (uint32_t y = 0; y < img.height; ++y) EXPECT_EQ(asked[y], y);
  // Here rows 0 to 23 arrive and row 24 is the first null.
  auto cut = encode_jpeg_rows(img.width, img.height, 0.92, [&](uint32_t y) -> const uint8_t* {
    return y < img.height / 2 ? img.row(y) : nullptr;
  });
  EXPECT_FALSE(cut);
  EXPECT_FALSE(encode_jpeg_rows(0, 10, 0.92, [](uint32_t) { return nullptr; }));
}

// The whole image in one pass with the encoder's settings (quality, 4:2:0), over white.
Bytes one_pass_jpeg(const RgbaImage& img, int quality) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  // The standard error handler ends the process on a libjpeg error, so no return codes are checked
  // below.
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = img.width;
  cinfo.image_height = img.height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  // jpeg_set_defaults fills in the component table, so the sampling factors have to be set after
  // it or they would be overwritten.
  cinfo.comp_info[0].h_samp_factor = cinfo.comp_info[0].v_samp_factor = 2;
  cinfo.comp_info[1].h_samp_factor = cinfo.comp_info[1].v_samp_factor = 1;
  cinfo.comp_info[2].h_samp_factor = cinfo.comp_info[2].v_samp_factor = 1;
  jpeg_start_compress(&cinfo, TRUE);
  const RgbaImage flat = over_white(img);
  std::vector<uint8_t> rgb(size_t(img.width) * 3);
  while (cinfo.next_scanline < cinfo.image_height) {
    const uint8_t* p = flat.row(cinfo.next_scanline);
    for (uint32_t x = 0; x < img.width; ++x) std::memcpy(&rgb[3 * x], p + 4 * x, 3);
    JSAMPROW row = rgb.data();
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // The buffer pointer and size are final only after jpeg_finish_compress. jpeg_mem_dest allocated
  // the buffer with malloc, so it is copied and then freed here.
  Bytes out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

// Every quantised DCT coefficient of every component, in block order.
std::vector<JCOEF> jpeg_coefficients(const Bytes& bytes) {
  test::JpegReading reading(bytes);
  jpeg_decompress_struct& cinfo = reading.cinfo;
  jvirt_barray_ptr* arrays = jpeg_read_coefficients(&cinfo);
  std::vector<JCOEF> out;
  for (int c = 0; c < cinfo.num_components; ++c) {
    const jpeg_component_info& comp = cinfo.comp_info[c];
    for (JDIMENSION y = 0; y < comp.height_in_blocks; ++y) {
      JBLOCKARRAY row = cinfo.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&cinfo),
                                                      arrays[c], y, 1, FALSE);
      for (JDIMENSION x = 0; x < comp.width_in_blocks; ++x)
        out.insert(out.end(), row[0][x], row[0][x] + DCTSIZE2);
    }
  }
  jpeg_finish_decompress(&cinfo);
  return out;
}

// 301 x 1000, opaque or with its lower rows partly transparent.
RgbaImage tall_image(bool opaque) {
  RgbaImage img(301, 1000);
  for (uint32_t y = 0; y < img.height; ++y)
    for (uint32_t x = 0; x < img.width; ++x) {
      uint8_t* p = img.row(y) + 4 * x;
      // The sums exceed a byte and wrap, which puts sharp jumps into the picture, unlike the
      // smooth ramp of sample_image.
      p[0] = uint8_t(x * 7 + y);
      p[1] = uint8_t((x * x + 3 * y) >> 3);
      p[2] = uint8_t(y * 5 - x);
      // The first 300 rows are opaque in both variants, so transparency first turns up well down
      // the image.
      p[3] = opaque || y < 300 ? 255 : x < 100 ? 0 : 90;
    }
  return img;
}

// A tall image is compressed in strips on the spare cores, joined as restart intervals: the
// coefficients of one pass over the whole image, the same bytes on one thread or many, and
// streamed rows give the bytes of the whole image.
TEST(EncodeJpeg, TallImagesInStripsHoldTheCoefficientsOfOnePass) {
  for (const bool opaque : {true, false}) {
    const RgbaImage img = tall_image(opaque);
    // This switch outlives the call, so it is turned back on before the second encode and stays on
    // for later tests.
    set_row_helpers(false);
    auto alone = encode_jpeg(img, 0.92);
    set_row_helpers(true);
    auto spread = encode_jpeg(img, 0.92);
    ASSERT_TRUE(alone && spread);
    EXPECT_EQ(*alone, *spread);
    auto streamed = encode_jpeg_rows(img.width, img.height, 0.92,
                                     [&](uint32_t y) -> const uint8_t* { return img.row(y); });
    ASSERT_TRUE(streamed);
    EXPECT_EQ(*streamed, *spread);
    // The 0.92 passed to the encoder corresponds to libjpeg quality 92.
    EXPECT_EQ(jpeg_coefficients(*spread), jpeg_coefficients(one_pass_jpeg(img, 92)));
    EXPECT_EQ(decode_jpeg(*spread).image.pixels, decode_jpeg(one_pass_jpeg(img, 92)).image.pixels);
  }
}

// Strips compressed as a drawing tells of its final rows (in uneven steps: none, short of a
// strip, a strip's last row, the same count again, past several) give encode_jpeg's bytes,
// for a tall image and for one of a single strip; a size the encoder refuses fails.
TEST(EncodeJpeg, StripsToldOfFinalRowsGiveTheBytesOfTheWholeImage) {
  for (const RgbaImage& img : {tall_image(true), tall_image(false), sample_image(true)}) {
    JpegStrips strips(img.width, img.height, 0.92,
                      [&](uint32_t y) -> const uint8_t* { return img.row(y); });
    // The clamp matters for the 48-row sample, where the steps become 0, 48, 48, 48, 48. For the
    // tall images the last 300 rows are never announced, so finish has to deal with them.
    for (uint32_t rows : {0u, 100u, 128u, 128u, 700u})
      strips.rows_final(std::min(rows, img.height));
    auto told = strips.finish();
    ASSERT_TRUE(told) << told.error();
    EXPECT_EQ(*told, *encode_jpeg(img, 0.92)) << img.width << " x " << img.height;
  }
  // The constructor has no result to return, so the refusal is reported by finish.
  JpegStrips refused(0, 10, 0.92, [](uint32_t) -> const uint8_t* { return nullptr; });
  auto none = refused.finish();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Cannot encode an image of 0 x 10 pixels");
  // A row the source no longer has fails the image, as it does for rows fetched in turn.
  const RgbaImage tall = tall_image(true);
  const auto cut = [&](uint32_t y) -> const uint8_t* { return y == 200 ? nullptr : tall.row(y); };
  JpegStrips missing(tall.width, tall.height, 0.92, cut);
  // Row 200 lies beyond the 150 announced, so the gap concerns rows left to finish.
  missing.rows_final(150);
  auto failed = missing.finish();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "JPEG encoding failed: the image's rows stopped coming");
  auto fetched = encode_jpeg_rows(tall.width, tall.height, 0.92, cut);
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error(), failed.error());
}

// PNG rows as they come give encode_png's bytes: RGB while every row is opaque, RGBA from the
// start when a row that is not turns up, first or last.
TEST(EncodePng, RowsAsTheyComeGiveTheBytesOfTheWholeImage) {
  RgbaImage opaque = sample_image(false);
  for (int transparent_row : {-1, 0, int(opaque.height) - 1}) {
    RgbaImage img = opaque;
    // Sets the alpha of pixel 5 in that row. The last row is the hard case: a PNG header states
    // the colour type ahead of all pixel data.
    if (transparent_row >= 0) img.row(uint32_t(transparent_row))[4 * 5 + 3] = 17;
    auto streamed = encode_png_rows(img.width, img.height,
                                    [&](uint32_t y) -> const uint8_t* { return img.row(y); });
    ASSERT_TRUE(streamed) << streamed.error();
    EXPECT_EQ(*streamed, *encode_png(img)) << "transparent row " << transparent_row;
    EXPECT_EQ(decode_png(*streamed).image.pixels, img.pixels);
  }
  auto cut = encode_png_rows(opaque.width, opaque.height, [&](uint32_t y) -> const uint8_t* {
    return y < 3 ? opaque.row(y) : nullptr;
  });
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "PNG encoding failed: the image's rows stopped coming");
}

TEST(EncodeWebp, KeepsAlpha) {
  RgbaImage img = sample_image(true);
  auto bytes = encode_webp(img, 0.92);
  ASSERT_TRUE(bytes) << bytes.error();
  WebPBitstreamFeatures features;
  ASSERT_EQ(WebPGetFeatures(bytes->data(), bytes->size(), &features), VP8_STATUS_OK);
  EXPECT_TRUE(features.has_alpha);
  RgbaImage d(img.width, img.height);
  ASSERT_NE(WebPDecodeRGBAInto(bytes->data(), bytes->size(), d.pixels.data(), d.pixels.size(),
                               int(d.width * 4)),
            nullptr);
  // Starts at the first alpha byte and steps a pixel at a time; i / 4 is the pixel number shown on
  // failure.
  for (size_t i = 3; i < d.pixels.size(); i += 4)
    EXPECT_NEAR(d.pixels[i], img.pixels[i], 2) << i / 4;
  // Colour is compared where the pixel is opaque.
  RgbaImage visible = img, decoded_visible = d;
  for (size_t i = 0; i < img.pixels.size(); i += 4) {
    // Clearing the same pixels in both images makes them compare equal, so only opaque ones count
    // towards the difference.
    if (img.pixels[i + 3] != 255) {
      std::memset(&visible.pixels[i], 0, 4);
      std::memset(&decoded_visible.pixels[i], 0, 4);
    }
  }
  EXPECT_LE(max_difference(decoded_visible, visible, false), 24);
}

TEST(EncodeImage, ChoosesTheFormatByExtension) {
  OrvidImage image = OrvidImage::from_rgba(sample_image(true));
  struct Case {
    const char* ext;
    Bytes head;
  } cases[] = {{"png", {0x89, 'P', 'N', 'G'}},
               {"jpg", {0xFF, 0xD8, 0xFF, 0xE0}},
               {"jpeg", {0xFF, 0xD8, 0xFF, 0xE0}},
               {"webp", {'R', 'I', 'F', 'F'}},
               {"gif", {0x89, 'P', 'N', 'G'}}};
  // The gif entry expects the same head as png: an extension with no encoder of its own falls back
  // to PNG.
  for (auto& c : cases) {
    auto bytes = encode_image(image, c.ext);
    ASSERT_TRUE(bytes) << c.ext;
    EXPECT_EQ(Bytes(bytes->begin(), bytes->begin() + 4), c.head) << c.ext;
  }
}

TEST(EncodeImage, FailsWithoutPixels) {
  EXPECT_EQ(encode_image(OrvidImage(), "png").error(), "OrvidImage has no source data");
  OrvidImage image = OrvidImage::from_rgba(sample_image(false));
  image.dispose();
  EXPECT_EQ(encode_image(image, "jpg").error(), "OrvidImage has no source data");
  RgbaImage broken(4, 4);
  // A 4 x 4 image needs 64 bytes, so the buffer no longer agrees with the stated size.
  broken.pixels.resize(10);
  EXPECT_FALSE(encode_png(broken));
  EXPECT_FALSE(encode_jpeg(broken, 0.9));
}

TEST(OrvidImage, WithMetadataSharesThePixels) {
  OrvidImage image = OrvidImage::from_rgba(sample_image(false));
  OrvidImage tagged =
      image.with_metadata({{"sourceFile", {{"name", "a"}, {"mimeType", "image/png"}}}});
  EXPECT_EQ(tagged.width(), 64u);
  EXPECT_EQ(tagged.height(), 48u);
  EXPECT_TRUE(image.metadata().empty());
  EXPECT_EQ(tagged.metadata()["sourceFile"]["name"], "a");
  // Equal addresses show that the pixels are shared and not copied.
  EXPECT_EQ(image.image_data()->get(), tagged.image_data()->get());
  // Disposing one keeps the other's hold.
  image.dispose();
  EXPECT_TRUE(tagged.image_data());
}

TEST(EncodedMetadata, DecodersReadWhatTheWritersPut) {
  RgbaImage img = sample_image(true);
  // Two JPEG segments' worth, with a header that libpng accepts as a display profile.
  Bytes profile(70000);
  // The repeat length of 251 does not divide a JPEG segment's profile capacity, so segments joined
  // in the wrong order would show as a mismatch.
  for (size_t i = 0; i < profile.size(); ++i) profile[i] = uint8_t(i % 251);
  auto put = [&](size_t at, std::string_view text) { std::memcpy(&profile[at], text.data(), 4); };
  // Writes the high byte first, as ICC headers require: 70000 becomes 00 01 11 70.
  auto put_u32 = [&](size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) profile[at + k] = uint8_t(v >> (24 - 8 * k));
  };
  // libpng compares this field with the actual length and rejects a profile where they disagree.
  put_u32(0, uint32_t(profile.size()));
  put_u32(8, 0x02100000);
  put(12, "mntr");
  put(16, "RGB ");
  put(20, "XYZ ");
  put(36, "acsp");
  put_u32(64, 0);
  put_u32(68, 0x0000F6D6);
  put_u32(72, 0x00010000);
  put_u32(76, 0x0000D32D);
  put_u32(128, 0);  // no tags

  Bytes png = write_icc_profile(write_dpi(*encode_png(img), "png", 300.0), "png", profile);
  DecodedPng p = decode_png(png);
  // PNG stores pixels per metre: 300 / 0.0254 = 11811.02, rounded to 11811. JPEG can hold the 300
  // directly, with unit 1 for dots per inch.
  EXPECT_EQ(p.ppm, 11811u);
  EXPECT_EQ(p.icc, profile);
  EXPECT_EQ(p.image.pixels, img.pixels);

  Bytes jpg = write_icc_profile(write_dpi(*encode_jpeg(img, 0.92), "jpg", 300.0), "jpg", profile);
  DecodedJpeg j = decode_jpeg(jpg);
  EXPECT_EQ(j.density_unit, 1);
  EXPECT_EQ(j.x_density, 300);
  EXPECT_EQ(j.icc, profile);
  EXPECT_EQ(j.image.width, img.width);
}

}  // namespace
}  // namespace wendelark::engine
