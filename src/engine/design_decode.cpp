/*
 * Turns an encoded image into straight RGBA in two stages. A decoder for the format fills a
 * Decoded record with pixels, colour kind, embedded profile and orientation; then decode_design
 * converts the colours to sRGB, and both entry points turn the pixels upright. Each decoder checks
 * the size before it allocates the raster. Failures travel as message text in std::expected, to
 * which the entry points add the image type. libpng and libjpeg report errors through callbacks,
 * so those two decoders return to their own cleanup by longjmp.
 */
#include "engine/design_decode.h"

#include <cairo.h>
#include <jpeglib.h>
#include <lcms2.h>
#include <librsvg/rsvg.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <optional>
#include <vector>

namespace wendelark::engine {
namespace {

// Decides how convert_to_srgb reads the pixels: a gray profile can only be applied to gray values,
// although the raster is RGBA in both cases.
enum class ColorKind { rgb, gray };

// What a format decoder hands on: pixels plus the colour data it found in the file.
struct Decoded {
  DesignRaster image;
  ColorKind kind = ColorKind::rgb;  // gray: R = G = B hold the gray values
  // Empty when the file carries no profile, or when the decoder has already used it, as
  // decode_jpeg does for CMYK.
  std::vector<uint8_t> icc;
  int orientation = 1;  // EXIF 1..8
};

using DecodeResult = std::expected<Decoded, std::string>;

// Returns the reason for refusal, or nothing when the size is acceptable. The sides are 64-bit so
// that the product of two 32-bit sides cannot wrap and slip under the limit. Exactly 16384 x 16384
// still passes.
std::optional<std::string> check_size(uint64_t w, uint64_t h) {
  if (w == 0 || h == 0) return "image has no pixels";
  if (w * h > kMaxDesignPixels)
    return "image is too large (" + std::to_string(w) + " x " + std::to_string(h) + " pixels)";
  return std::nullopt;
}

// ---- EXIF ----

uint16_t rd16(const uint8_t* p, bool le) {
  // The bytes 01 12 read as 0x0112 in big-endian order and as 0x1201 in little-endian. The caller
  // guarantees that both bytes exist.
  return le ? uint16_t(p[0] | p[1] << 8) : uint16_t(p[0] << 8 | p[1]);
}
uint32_t rd32(const uint8_t* p, bool le) {
  // Each byte is widened to uint32_t before the shift, since a top byte of 0x80 or more shifted by
  // 24 as an int would reach the sign bit.
  return le ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24
            : uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Orientation tag of a TIFF-structured EXIF block (with or without the "Exif\0\0" prefix).
int exif_orientation(const uint8_t* data, size_t size) {
  // JPEG APP1 segments carry this prefix, while the PNG and WebP chunks normally start at the TIFF
  // header. Offsets inside the block count from that header, so the prefix is stripped before
  // anything is read.
  if (size >= 6 && std::memcmp(data, "Exif\0\0", 6) == 0) {
    data += 6;
    size -= 6;
  }
  // The TIFF header takes 8 bytes: byte order, the number 42 and the offset of the first
  // directory. Every malformed block gives 1, meaning upright, so bad metadata never fails a
  // decode.
  if (size < 8) return 1;
  bool le;
  if (data[0] == 'I' && data[1] == 'I')
    le = true;
  else if (data[0] == 'M' && data[1] == 'M')
    le = false;
  else
    return 1;
  if (rd16(data + 2, le) != 42) return 1;
  const uint32_t ifd = rd32(data + 4, le);
  // The directory must start after the header and leave room for its two-byte entry count. The
  // size is at least 8 here, so the subtraction cannot wrap.
  if (ifd > size - 2 || ifd < 8) return 1;
  const uint16_t count = rd16(data + ifd, le);
  for (uint32_t i = 0; i < count; ++i) {
    // Entries are 12 bytes each: tag, type, value count, then a four-byte value field. With the
    // directory at 8, entry 0 starts at 10 and entry 1 at 22. The count comes from the file, so
    // each entry is checked against the real size and a cut-off directory ends the search.
    const size_t at = size_t(ifd) + 2 + size_t(i) * 12;
    if (at + 12 > size) break;
    if (rd16(data + at, le) != 0x0112) continue;
    if (rd16(data + at + 2, le) != 3) return 1;  // SHORT
    // A SHORT sits in the first two bytes of the four-byte value field in either byte order, so it
    // is read with rd16 at offset 8 and not with rd32.
    const int v = rd16(data + at + 8, le);
    return v >= 1 && v <= 8 ? v : 1;
  }
  return 1;
}

// Walks the output and looks up the source pixel for each position, so every output pixel is
// written exactly once. Values outside 2 to 8 hand the raster back untouched, without a copy.
DesignRaster apply_orientation(DesignRaster src, int o) {
  if (o <= 1 || o > 8) return src;
  const uint32_t W = src.width, H = src.height;
  // Orientations 5 to 8 exchange rows and columns, so the output takes the source's height as its
  // width.
  const bool swap = o >= 5;
  DesignRaster out(swap ? H : W, swap ? W : H);
  for (uint32_t y = 0; y < out.height; ++y) {
    uint8_t* row = out.row(y);
    for (uint32_t x = 0; x < out.width; ++x) {
      uint32_t sx = x, sy = y;
      switch (o) {
        case 2:
          sx = W - 1 - x;
          break;
        case 3:
          sx = W - 1 - x;
          sy = H - 1 - y;
          break;
        case 4:
          sy = H - 1 - y;
          break;
        case 5:
          sx = y;
          sy = x;
          break;
        // A quarter turn clockwise. For a source 4 wide and 2 high the output is 2 x 4; its top
        // left pixel comes from source column 0, row 1, the bottom left corner.
        case 6:
          sx = y;
          sy = H - 1 - x;
          break;
        case 7:
          sx = W - 1 - y;
          sy = H - 1 - x;
          break;
        // A quarter turn anticlockwise: the output's top left pixel comes from the source's top
        // right corner.
        case 8:
          sx = W - 1 - y;
          sy = x;
          break;
      }
      std::memcpy(row + size_t(x) * 4, src.row(sy) + size_t(sx) * 4, 4);
    }
  }
  return out;
}

// ---- ICC -> sRGB ----

struct LcmsContext {
  // Each conversion has a context of its own, so the silent log handler set below affects no other
  // use of lcms. Errors then show only as null handles, which the callers test.
  cmsContext ctx = cmsCreateContext(nullptr, nullptr);
  LcmsContext() {
    if (ctx) cmsSetLogErrorHandlerTHR(ctx, [](cmsContext, cmsUInt32Number, const char*) {});
  }
  ~LcmsContext() {
    if (ctx) cmsDeleteContext(ctx);
  }
};

// Closes the profile on scope exit. Declare it after its LcmsContext: locals are destroyed in
// reverse order, and the context must outlive the handles made in it.
struct Profile {
  cmsHPROFILE p = nullptr;
  explicit Profile(cmsHPROFILE h) : p(h) {}
  ~Profile() {
    if (p) cmsCloseProfile(p);
  }
};

// Same ownership rule as Profile: declared after the context and the profiles, so it is deleted
// first.
struct Transform {
  cmsHTRANSFORM t = nullptr;
  explicit Transform(cmsHTRANSFORM h) : t(h) {}
  ~Transform() {
    if (t) cmsDeleteTransform(t);
  }
};

// A profile that cannot be read or does not fit the pixels is ignored, as the platform
// decoder does: the pixels are then taken as sRGB.
void convert_to_srgb(Decoded& d) {
  if (d.icc.empty()) return;
  LcmsContext lc;
  if (!lc.ctx) return;
  Profile in(cmsOpenProfileFromMemTHR(lc.ctx, d.icc.data(), cmsUInt32Number(d.icc.size())));
  Profile out(cmsCreate_sRGBProfileTHR(lc.ctx));
  if (!in.p || !out.p) return;
  const cmsColorSpaceSignature space = cmsGetColorSpace(in.p);
  DesignRaster& img = d.image;
  // Gray pixels need only 256 different conversions, so one table is built and every pixel looks
  // up its red byte, which equals the other two. Alpha is not touched. Gray pixels with an RGB
  // profile fall through to the RGB path below.
  if (d.kind == ColorKind::gray && space == cmsSigGrayData) {
    Transform t(
        cmsCreateTransformTHR(lc.ctx, in.p, TYPE_GRAY_8, out.p, TYPE_RGB_8, INTENT_PERCEPTUAL, 0));
    if (!t.t) return;
    uint8_t gray[256], rgb[256 * 3];
    for (int i = 0; i < 256; ++i) gray[i] = uint8_t(i);
    cmsDoTransform(t.t, gray, rgb, 256);
    for (size_t i = 0; i < img.pixels.size(); i += 4) {
      const uint8_t* c = rgb + size_t(img.pixels[i]) * 3;
      img.pixels[i] = c[0];
      img.pixels[i + 1] = c[1];
      img.pixels[i + 2] = c[2];
    }
    return;
  }
  // Catches a profile for another colour space, such as a gray one on colour pixels; the pixels
  // stay as they are.
  if (space != cmsSigRgbData) return;
  // Input and output share one four-byte layout, so each row can be converted in place. The flag
  // carries alpha across unchanged.
  Transform t(cmsCreateTransformTHR(lc.ctx, in.p, TYPE_RGBA_8, out.p, TYPE_RGBA_8,
                                    INTENT_PERCEPTUAL, cmsFLAGS_COPY_ALPHA));
  if (!t.t) return;
  for (uint32_t y = 0; y < img.height; ++y) cmsDoTransform(t.t, img.row(y), img.row(y), img.width);
}

// ---- PNG ----

struct PngState {
  // Reading position for png_read_bytes; pos never exceeds bytes.size().
  std::span<const uint8_t> bytes;
  size_t pos = 0;
  std::string error;
  jmp_buf jump;
};

// libpng requires that its error handler does not return. The text is copied into PngState first,
// because decode_png reads it after the jump.
void png_fail(png_structp png, png_const_charp msg) {
  auto* st = static_cast<PngState*>(png_get_error_ptr(png));
  st->error = msg ? msg : "PNG decoder error";
  longjmp(st->jump, 1);
}
void png_ignore_warning(png_structp, png_const_charp) {}

void png_read_bytes(png_structp png, png_bytep out, png_size_t n) {
  auto* st = static_cast<PngState*>(png_get_io_ptr(png));
  // Comparing against the bytes left, rather than adding n to pos, cannot overflow. png_error does
  // not return, so the copy below runs only when all n bytes are there.
  if (st->bytes.size() - st->pos < n) png_error(png, "PNG data ends unexpectedly");
  std::memcpy(out, st->bytes.data() + st->pos, n);
  st->pos += n;
}

DecodeResult decode_png(std::span<const uint8_t> bytes) {
  PngState st;
  st.bytes = bytes;
  Decoded d;
  std::vector<png_bytep> rows;
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, &st, png_fail, png_ignore_warning);
  if (!png) return std::unexpected(std::string("PNG decoder could not start"));
  png_infop info = png_create_info_struct(png);
  // Every later libpng error lands here through png_fail. A null info takes the same way out with
  // no message set, hence the general text.
  if (!info || setjmp(st.jump)) {
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    return std::unexpected(st.error.empty() ? std::string("PNG decoder error") : st.error);
  }
  png_set_read_fn(png, &st, png_read_bytes);
  // Limits each side to 1048576, apart from the limit on the area. A strip of 1048576 x 256 has
  // exactly kMaxDesignPixels and passes; a longer one is refused by libpng even if its area would
  // fit.
  png_set_user_limits(png, 1u << 20, 1u << 20);
  png_read_info(png, info);
  const png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  if (auto bad = check_size(w, h)) png_error(png, bad->c_str());
  // Has to be asked before png_read_update_info, after which the info describes the converted RGBA
  // rows and a gray file could no longer be told from a colour one.
  const int color = png_get_color_type(png, info);
  if (!(color & PNG_COLOR_MASK_COLOR) && color != PNG_COLOR_TYPE_PALETTE) d.kind = ColorKind::gray;
  // These requests bring every PNG layout to 8-bit RGBA: palettes become RGB, low-depth grays 8
  // bits, a tRNS chunk alpha, 16-bit samples 8 bits and gray three channels. The 0xff filler goes
  // only to images that have no alpha by then.
  png_set_expand(png);
  png_set_scale_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // The rows are written straight into the raster, so a row of any other length would run past its
  // place.
  if (png_get_rowbytes(png, info) != size_t(w) * 4) png_error(png, "unexpected PNG row layout");
  // Every row is written whole (each interlace pass fills its own pixels); a PNG that ends
  // early fails the decode, so no row is left unset.
  d.image = DesignRaster::uninitialized(w, h);
  rows.resize(h);
  for (png_uint_32 y = 0; y < h; ++y) rows[y] = d.image.row(y);
  png_read_image(png, rows.data());
  png_read_end(png, info);  // an eXIf chunk may follow the image data
  png_charp icc_name = nullptr;
  int compression = 0;
  png_bytep icc = nullptr;
  png_uint_32 icc_len = 0;
  // The profile and EXIF pointers belong to libpng and die with the info struct, so both are used
  // before png_destroy_read_struct.
  if (png_get_iCCP(png, info, &icc_name, &compression, &icc, &icc_len) && icc && icc_len)
    d.icc.assign(icc, icc + icc_len);
  png_bytep exif = nullptr;
  png_uint_32 exif_len = 0;
  if (png_get_eXIf_1(png, info, &exif_len, &exif) && exif && exif_len)
    d.orientation = exif_orientation(exif, exif_len);
  png_destroy_read_struct(&png, &info, nullptr);
  return d;
}

// ---- JPEG ----

struct JpegError {
  // Must stay the first member: libjpeg knows only this part, and jpeg_fail casts its address back
  // to the whole JpegError.
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
};

// Called for fatal errors only. Like png_fail it must not return, so it formats the message into
// JpegError and jumps to the cleanup in decode_jpeg.
void jpeg_fail(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  cinfo->err->format_message(cinfo, err->message);
  longjmp(err->jump, 1);
}
// Corrupt-data warnings keep the image decoded so far, as the platform decoder does.
void jpeg_quiet(j_common_ptr, int) {}

DecodeResult decode_jpeg(std::span<const uint8_t> bytes) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  Decoded d;
  std::vector<uint8_t> line;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.emit_message = jpeg_quiet;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return std::unexpected(std::string(err.message));
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, bytes.data(), (unsigned long)bytes.size());
  // libjpeg discards APP markers unless told to keep them, so this has to come before
  // jpeg_read_header. APP1 holds EXIF and APP2 the ICC profile; 0xffff covers the longest possible
  // segment.
  jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xffff);
  jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xffff);
  jpeg_read_header(&cinfo, TRUE);
  if (auto bad = check_size(cinfo.image_width, cinfo.image_height)) {
    std::snprintf(err.message, sizeof err.message, "%s", bad->c_str());
    longjmp(err.jump, 1);
  }
  // libjpeg turns YCCK into CMYK itself but offers no RGB output for either, so both are read as
  // CMYK and converted further down. Other colour files are written as RGBA at once, with alpha
  // 255.
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  const bool gray = cinfo.jpeg_color_space == JCS_GRAYSCALE;
  cinfo.out_color_space = cmyk ? JCS_CMYK : gray ? JCS_GRAYSCALE : JCS_EXT_RGBA;
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next)
    if (m->marker == JPEG_APP0 + 1 && m->data_length >= 6 &&
        std::memcmp(m->data, "Exif\0\0", 6) == 0) {
      d.orientation = exif_orientation(m->data, m->data_length);
      break;
    }
  JOCTET* icc = nullptr;
  unsigned int icc_len = 0;
  // The profile may be split over several APP2 segments. libjpeg joins them in a malloc'd block
  // that the caller has to free.
  if (jpeg_read_icc_profile(&cinfo, &icc, &icc_len) && icc) {
    d.icc.assign(icc, icc + icc_len);
    free(icc);
  }
  jpeg_start_decompress(&cinfo);
  const uint32_t w = cinfo.output_width, h = cinfo.output_height;
  d.image = DesignRaster(w, h);
  line.resize(size_t(w) * 4);
  while (cinfo.output_scanline < h) {
    const uint32_t y = cinfo.output_scanline;
    uint8_t* out = d.image.row(y);
    // Colour rows go straight into the raster. Gray rows hold one byte per pixel and must be
    // spread to four; CMYK also takes four, so the line buffer of 4 x w bytes serves both.
    JSAMPROW row = cmyk || gray ? line.data() : out;
    jpeg_read_scanlines(&cinfo, &row, 1);
    if (gray) {
      for (uint32_t x = 0; x < w; ++x) {
        out[4 * x] = out[4 * x + 1] = out[4 * x + 2] = line[x];
        out[4 * x + 3] = 255;
      }
    } else if (cmyk) {
      std::memcpy(out, line.data(), size_t(w) * 4);  // converted below
    }
  }
  // Files with an Adobe marker are taken to store ink inverted, 255 meaning no ink. The flag
  // selects the reversed lcms layout below, or skips the inversion in the plain formula.
  const bool adobe_inverted = cinfo.saw_Adobe_marker;
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  if (gray) d.kind = ColorKind::gray;
  if (cmyk) {
    // CMYK through its profile when it has one, else the plain ink formula.
    bool done = false;
    if (!d.icc.empty()) {
      LcmsContext lc;
      Profile in(lc.ctx
                     ? cmsOpenProfileFromMemTHR(lc.ctx, d.icc.data(), cmsUInt32Number(d.icc.size()))
                     : nullptr);
      Profile out(lc.ctx ? cmsCreate_sRGBProfileTHR(lc.ctx) : nullptr);
      if (in.p && out.p && cmsGetColorSpace(in.p) == cmsSigCmykData) {
        Transform t(cmsCreateTransformTHR(lc.ctx, in.p,
                                          adobe_inverted ? TYPE_CMYK_8_REV : TYPE_CMYK_8, out.p,
                                          TYPE_RGB_8, INTENT_PERCEPTUAL, 0));
        if (t.t) {
          // The transform writes three bytes per pixel against four read, so each row goes through
          // a buffer before it is spread back with opaque alpha.
          std::vector<uint8_t> rgb(size_t(w) * 3);
          for (uint32_t y = 0; y < h; ++y) {
            uint8_t* p = d.image.row(y);
            cmsDoTransform(t.t, p, rgb.data(), w);
            for (uint32_t x = 0; x < w; ++x) {
              p[4 * x] = rgb[3 * x];
              p[4 * x + 1] = rgb[3 * x + 1];
              p[4 * x + 2] = rgb[3 * x + 2];
              p[4 * x + 3] = 255;
            }
          }
          done = true;
        }
      }
    }
    // Reached without a profile, and also when the profile is unreadable, not CMYK or yields no
    // transform.
    if (!done) {
      for (size_t i = 0; i < d.image.pixels.size(); i += 4) {
        uint8_t* p = d.image.pixels.data() + i;
        int c = p[0], m = p[1], yy = p[2], k = p[3];
        if (!adobe_inverted) {
          c = 255 - c;
          m = 255 - m;
          yy = 255 - yy;
          k = 255 - k;
        }
        // (255 - ink) x (255 - black) / 255 on the "no ink" values, rounded.
        p[0] = uint8_t((c * k + 127) / 255);
        p[1] = uint8_t((m * k + 127) / 255);
        p[2] = uint8_t((yy * k + 127) / 255);
        p[3] = 255;
      }
    }
    // The pixels are RGB now. A profile left here could be applied to them again by
    // convert_to_srgb.
    d.icc.clear();
  }
  return d;
}

// ---- WebP ----

std::string webp_status_text(VP8StatusCode s) {
  switch (s) {
    case VP8_STATUS_OUT_OF_MEMORY:
      return "WebP decoder ran out of memory";
    case VP8_STATUS_INVALID_PARAM:
      return "WebP decoder was given an invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR:
      return "WebP bitstream is invalid";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return "WebP file uses an unsupported feature";
    case VP8_STATUS_SUSPENDED:
      return "WebP decoding was suspended";
    case VP8_STATUS_USER_ABORT:
      return "WebP decoding was aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA:
      return "WebP data ends unexpectedly";
    default:
      return "WebP decoder error";
  }
}

DecodeResult decode_webp(std::span<const uint8_t> bytes) {
  // The length test comes first so that both comparisons stay inside the data; bytes 4 to 7 hold
  // the RIFF size and are not compared.
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(bytes.data() + 8, "WEBP", 4) != 0)
    return std::unexpected(std::string("Not a WebP file: no RIFF WEBP header"));
  WebPBitstreamFeatures features;
  VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), &features);
  if (status != VP8_STATUS_OK) return std::unexpected(webp_status_text(status));
  if (auto bad = check_size(uint64_t(features.width), uint64_t(features.height)))
    return std::unexpected(*bad);
  Decoded d;
  WebPData data{bytes.data(), bytes.size()};
  // Only metadata is read here. If the demuxer refuses the file, decoding goes on without a
  // profile and with orientation 1.
  if (WebPDemuxer* demux = WebPDemux(&data)) {
    WebPChunkIterator it;
    if (WebPDemuxGetChunk(demux, "ICCP", 1, &it)) {
      d.icc.assign(it.chunk.bytes, it.chunk.bytes + it.chunk.size);
      WebPDemuxReleaseChunkIterator(&it);
    }
    if (WebPDemuxGetChunk(demux, "EXIF", 1, &it)) {
      d.orientation = exif_orientation(it.chunk.bytes, it.chunk.size);
      WebPDemuxReleaseChunkIterator(&it);
    }
    WebPDemuxDelete(demux);
  }
  d.image = DesignRaster(uint32_t(features.width), uint32_t(features.height));
  if (features.has_animation) {
    // The first frame, as the platform decoder shows an animated image.
    WebPAnimDecoderOptions opts;
    WebPAnimDecoderOptionsInit(&opts);
    opts.color_mode = MODE_RGBA;
    WebPAnimDecoder* dec = WebPAnimDecoderNew(&data, &opts);
    if (!dec) return std::unexpected(std::string("WebP animation could not be decoded"));
    uint8_t* frame = nullptr;
    int timestamp = 0;
    // The frame is a full canvas owned by the decoder, so it is copied before
    // WebPAnimDecoderDelete. Its size matches the raster, since for an animation the features give
    // the canvas size.
    const bool ok = WebPAnimDecoderGetNext(dec, &frame, &timestamp) && frame;
    if (ok) std::memcpy(d.image.pixels.data(), frame, d.image.pixels.size());
    WebPAnimDecoderDelete(dec);
    if (!ok) return std::unexpected(std::string("WebP animation could not be decoded"));
    return d;
  }
  if (!WebPDecodeRGBAInto(bytes.data(), bytes.size(), d.image.pixels.data(), d.image.pixels.size(),
                          int(d.image.width * 4)))
    return std::unexpected(std::string("WebP bitstream is invalid"));
  return d;
}

// ---- SVG ----

// A length in pixels, NaN for percentages (they depend on a viewport the design has not got).
double absolute_length(const RsvgLength& l) {
  constexpr double dpi = 96;
  switch (l.unit) {
    case RSVG_UNIT_PX:
      return l.length;
    case RSVG_UNIT_IN:
      return l.length * dpi;
    case RSVG_UNIT_CM:
      return l.length * dpi / 2.54;
    case RSVG_UNIT_MM:
      return l.length * dpi / 25.4;
    case RSVG_UNIT_PT:
      return l.length * dpi / 72;
    case RSVG_UNIT_PC:
      return l.length * dpi / 6;
    case RSVG_UNIT_EM:
      return l.length * 16;
    case RSVG_UNIT_EX:
      return l.length * 8;
    default:
      return NAN;
  }
}

// Also turns away NaN, so a missing or percentage length is handled like a zero or negative one.
bool usable_length(double v) { return std::isfinite(v) && v > 0; }

DecodeResult decode_svg(std::span<const uint8_t> bytes) {
  GError* error = nullptr;
  // No base file: the handle cannot load anything beside the bytes it was given.
  RsvgHandle* handle = rsvg_handle_new_from_data(bytes.data(), gsize(bytes.size()), &error);
  if (!handle) {
    std::string msg = error && error->message ? error->message : "SVG data could not be parsed";
    if (error) g_error_free(error);
    return std::unexpected(msg);
  }
  rsvg_handle_set_dpi(handle, 96);
  gboolean has_w = FALSE, has_h = FALSE, has_vb = FALSE;
  RsvgLength lw{}, lh{};
  RsvgRectangle vb{};
  rsvg_handle_get_intrinsic_dimensions(handle, &has_w, &lw, &has_h, &lh, &has_vb, &vb);
  double w = has_w ? absolute_length(lw) : NAN;
  double h = has_h ? absolute_length(lh) : NAN;
  // The viewBox supplies what the sizes lack. Width 200 alone with a viewBox of 100 x 50 gives
  // height 200 x 50 / 100 = 100; with neither side usable, the viewBox size itself is taken.
  // Without a viewBox both sides must be usable.
  if (has_vb && usable_length(vb.width) && usable_length(vb.height)) {
    if (usable_length(w) && !usable_length(h)) h = w * vb.height / vb.width;
    if (usable_length(h) && !usable_length(w)) w = h * vb.width / vb.height;
    if (!usable_length(w) && !usable_length(h)) {
      w = vb.width;
      h = vb.height;
    }
  }
  if (!usable_length(w) || !usable_length(h)) {
    g_object_unref(handle);
    return std::unexpected(std::string("SVG has neither an intrinsic size nor a viewBox"));
  }
  // Whole pixels, rounded up so nothing of the drawing is cut off.
  const double pw = std::ceil(w), ph = std::ceil(h);
  // Compared as doubles, before the casts to int, so an enormous size is refused rather than
  // overflowing. The cap of 1e15 in the message keeps the conversion to uint64_t in range.
  if (pw * ph > double(kMaxDesignPixels)) {
    g_object_unref(handle);
    return std::unexpected("image is too large (" + std::to_string(uint64_t(std::min(pw, 1e15))) +
                           " x " + std::to_string(uint64_t(std::min(ph, 1e15))) + " pixels)");
  }
  const int iw = int(pw), ih = int(ph);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, iw, ih);
  // A long, thin drawing can pass the pixel limit and still exceed the side length cairo allows.
  // cairo then returns a surface in an error state, not null, and that still has to be destroyed.
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    g_object_unref(handle);
    return std::unexpected(std::string("SVG canvas could not be created"));
  }
  cairo_t* cr = cairo_create(surface);
  // The document is fitted to the rounded canvas: a width of 100.2 is drawn into 101 pixels.
  RsvgRectangle viewport{0, 0, double(iw), double(ih)};
  const gboolean ok = rsvg_handle_render_document(handle, cr, &viewport, &error);
  cairo_destroy(cr);
  g_object_unref(handle);
  if (!ok) {
    std::string msg = error && error->message ? error->message : "SVG could not be drawn";
    if (error) g_error_free(error);
    cairo_surface_destroy(surface);
    return std::unexpected(msg);
  }
  // Pending drawing must reach the memory before the pixels are read directly. Rows are then
  // stepped by cairo's stride, which may be wider than the image.
  cairo_surface_flush(surface);
  Decoded d;
  d.image = DesignRaster(uint32_t(iw), uint32_t(ih));
  const int stride = cairo_image_surface_get_stride(surface);
  const uint8_t* data = cairo_image_surface_get_data(surface);
  for (int y = 0; y < ih; ++y) {
    const uint32_t* src = reinterpret_cast<const uint32_t*>(data + size_t(y) * stride);
    uint8_t* out = d.image.row(uint32_t(y));
    for (int x = 0; x < iw; ++x) {
      const uint32_t p = src[x];  // premultiplied ARGB in native order
      const uint32_t a = p >> 24;
      out[4 * x + 3] = uint8_t(a);
      // A fully transparent pixel has no colour to recover, and the division below would be by
      // zero.
      if (a == 0) continue;
      for (int c = 0; c < 3; ++c) {
        const uint32_t v = (p >> (16 - 8 * c)) & 0xff;
        // Undoes the premultiplication with rounding: v = 64 at a = 128 gives (16320 + 64) / 128 =
        // 128. The cap covers a channel larger than its alpha, which would not fit a byte.
        out[4 * x + c] = uint8_t(std::min<uint32_t>(255, (v * 255 + a / 2) / a));
      }
    }
  }
  cairo_surface_destroy(surface);
  return d;
}

// Drops parameters, outer spaces and case, so " Image/PNG ; q=1" becomes "image/png". Without a
// semicolon find returns npos and the whole label is kept.
std::string normalized_mime(std::string_view mime) {
  std::string m(mime.substr(0, mime.find(';')));
  while (!m.empty() && std::isspace(static_cast<unsigned char>(m.back()))) m.pop_back();
  size_t start = 0;
  while (start < m.size() && std::isspace(static_cast<unsigned char>(m[start]))) ++start;
  m.erase(0, start);
  std::transform(m.begin(), m.end(), m.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return m;
}

}  // namespace

// An unsupported type is quoted as the caller wrote it, while a decoder failure names the
// normalized one. Colours are converted before the turn, which moves whole pixels and so does not
// affect them.
std::expected<DesignRaster, std::string> decode_design(std::span<const uint8_t> bytes,
                                                       std::string_view mime_type,
                                                       std::string_view name) {
  const std::string mime = normalized_mime(mime_type);
  DecodeResult r;
  if (mime == "image/png")
    r = decode_png(bytes);
  else if (mime == "image/jpeg" || mime == "image/jpg" || mime == "image/pjpeg")
    r = decode_jpeg(bytes);
  else if (mime == "image/webp")
    r = decode_webp(bytes);
  else if (mime == "image/svg+xml")
    r = decode_svg(bytes);
  else
    return std::unexpected("Design \"" + std::string(name) + "\" has an unsupported image type \"" +
                           std::string(mime_type) + "\"");
  if (!r)
    return std::unexpected("Design \"" + std::string(name) + "\" could not be decoded as " + mime +
                           ": " + r.error());
  convert_to_srgb(*r);
  return apply_orientation(std::move(r->image), r->orientation);
}

// Runs the same decoders but leaves out convert_to_srgb and drops the profile found. It takes no
// SVG, which has no stored pixels, and of the JPEG labels only "image/jpeg".
std::expected<DesignRaster, std::string> decode_stored_pixels(std::span<const uint8_t> bytes,
                                                              std::string_view mime_type) {
  const std::string mime = normalized_mime(mime_type);
  DecodeResult r;
  if (mime == "image/png")
    r = decode_png(bytes);
  else if (mime == "image/jpeg")
    r = decode_jpeg(bytes);
  else if (mime == "image/webp")
    r = decode_webp(bytes);
  else
    return std::unexpected("Unsupported image type \"" + std::string(mime_type) + "\"");
  if (!r) return std::unexpected("Image could not be decoded as " + mime + ": " + r.error());
  return apply_orientation(std::move(r->image), r->orientation);
}

}  // namespace wendelark::engine
