#include "engine/design/design_decode.h"

#include <cairo.h>
#include <jpeglib.h>
#include <lcms2.h>
#include <libdeflate.h>
#include <librsvg/rsvg.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include "engine/runtime/target_clones.h"
#if WENDELARK_TARGET_CLONES
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "engine/runtime/fast_inflate.h"
#include "engine/runtime/parallel_rows.h"
#include "engine/runtime/metadata.h"

namespace wendelark::engine {
namespace {

enum class ColorKind { rgb, gray };

// What a format decoder hands on: pixels plus the colour data it found in the file.
struct Decoded {
  DesignRaster image;
  ColorKind kind = ColorKind::rgb;  // gray: R = G = B hold the gray values
  std::vector<uint8_t> icc;
  int orientation = 1;  // EXIF 1..8
};

using DecodeResult = std::expected<Decoded, std::string>;

std::optional<std::string> check_size(uint64_t w, uint64_t h) {
  if (w == 0 || h == 0) return "image has no pixels";
  if (w * h > kMaxDesignPixels)
    return "image is too large (" + std::to_string(w) + " x " + std::to_string(h) + " pixels)";
  return std::nullopt;
}

// ---- EXIF ----

uint16_t rd16(const uint8_t* p, bool le) {
  return le ? uint16_t(p[0] | p[1] << 8) : uint16_t(p[0] << 8 | p[1]);
}
uint32_t rd32(const uint8_t* p, bool le) {
  return le ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24
            : uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Orientation tag of a TIFF-structured EXIF block (with or without the "Exif\0\0" prefix).
int exif_orientation(const uint8_t* data, size_t size) {
  if (size >= 6 && std::memcmp(data, "Exif\0\0", 6) == 0) {
    data += 6;
    size -= 6;
  }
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
  if (ifd > size - 2 || ifd < 8) return 1;
  const uint16_t count = rd16(data + ifd, le);
  for (uint32_t i = 0; i < count; ++i) {
    const size_t at = size_t(ifd) + 2 + size_t(i) * 12;
    if (at + 12 > size) break;
    if (rd16(data + at, le) != 0x0112) continue;
    if (rd16(data + at + 2, le) != 3) return 1;  // SHORT
    const int v = rd16(data + at + 8, le);
    return v >= 1 && v <= 8 ? v : 1;
  }
  return 1;
}

DesignRaster apply_orientation(DesignRaster src, int o) {
  if (o <= 1 || o > 8) return src;
  const uint32_t W = src.width, H = src.height;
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
        case 6:
          sx = y;
          sy = H - 1 - x;
          break;
        case 7:
          sx = W - 1 - y;
          sy = H - 1 - x;
          break;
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
  cmsContext ctx = cmsCreateContext(nullptr, nullptr);
  LcmsContext() {
    if (ctx) cmsSetLogErrorHandlerTHR(ctx, [](cmsContext, cmsUInt32Number, const char*) {});
  }
  ~LcmsContext() {
    if (ctx) cmsDeleteContext(ctx);
  }
};

struct Profile {
  cmsHPROFILE p = nullptr;
  explicit Profile(cmsHPROFILE h) : p(h) {}
  ~Profile() {
    if (p) cmsCloseProfile(p);
  }
};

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
  if (space != cmsSigRgbData) return;
  Transform t(cmsCreateTransformTHR(lc.ctx, in.p, TYPE_RGBA_8, out.p, TYPE_RGBA_8,
                                    INTENT_PERCEPTUAL, cmsFLAGS_COPY_ALPHA));
  if (!t.t) return;
  for (uint32_t y = 0; y < img.height; ++y) cmsDoTransform(t.t, img.row(y), img.row(y), img.width);
}

// ---- PNG ----

struct PngState {
  std::span<const uint8_t> bytes;
  size_t pos = 0;
  std::string error;
  jmp_buf jump;
};

void png_fail(png_structp png, png_const_charp msg) {
  auto* st = static_cast<PngState*>(png_get_error_ptr(png));
  st->error = msg ? msg : "PNG decoder error";
  longjmp(st->jump, 1);
}
void png_ignore_warning(png_structp, png_const_charp) {}

void png_read_bytes(png_structp png, png_bytep out, png_size_t n) {
  auto* st = static_cast<PngState*>(png_get_io_ptr(png));
  if (st->bytes.size() - st->pos < n) png_error(png, "PNG data ends unexpectedly");
  std::memcpy(out, st->bytes.data() + st->pos, n);
  st->pos += n;
}

DecodeResult decode_png_libpng(std::span<const uint8_t> bytes) {
  PngState st;
  st.bytes = bytes;
  Decoded d;
  std::vector<png_bytep> rows;
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, &st, png_fail, png_ignore_warning);
  if (!png) return std::unexpected(std::string("PNG decoder could not start"));
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(st.jump)) {
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    return std::unexpected(st.error.empty() ? std::string("PNG decoder error") : st.error);
  }
  png_set_read_fn(png, &st, png_read_bytes);
  png_set_user_limits(png, 1u << 20, 1u << 20);
  png_read_info(png, info);
  const png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  if (auto bad = check_size(w, h)) png_error(png, bad->c_str());
  const int color = png_get_color_type(png, info);
  if (!(color & PNG_COLOR_MASK_COLOR) && color != PNG_COLOR_TYPE_PALETTE) d.kind = ColorKind::gray;
  png_set_expand(png);
  png_set_scale_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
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
  if (png_get_iCCP(png, info, &icc_name, &compression, &icc, &icc_len) && icc && icc_len)
    d.icc.assign(icc, icc + icc_len);
  png_bytep exif = nullptr;
  png_uint_32 exif_len = 0;
  if (png_get_eXIf_1(png, info, &exif_len, &exif) && exif && exif_len)
    d.orientation = exif_orientation(exif, exif_len);
  png_destroy_read_struct(&png, &info, nullptr);
  return d;
}

// ---- PNG: the common case without libpng's row loop ----
// Non-interlaced 8-bit RGB or RGBA (no tRNS) whose chunks are all sound is inflated at once
// with libdeflate (about twice as fast as zlib) and unfiltered here (Paeth four bytes at a
// time; libpng's is a byte loop). Anything else, or anything this path does not like, goes to
// libpng unchanged, so its results and messages stay the only ones.

inline uint8_t paeth(int a, int b, int c) {
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  return uint8_t(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

#if defined(__SSE2__)
// Four bytes read also for three (the rows are padded); the fourth lane is never stored.
inline __m128i load_px(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return _mm_unpacklo_epi8(_mm_cvtsi32_si128(int(v)), _mm_setzero_si128());
}
template <int bpp>
inline void store_px(uint8_t* p, __m128i v) {
  const uint32_t w = uint32_t(_mm_cvtsi128_si32(_mm_packus_epi16(v, v)));
  std::memcpy(p, &w, bpp);
}
inline __m128i abs16(__m128i x) { return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x)); }
inline __m128i pick(__m128i mask, __m128i yes, __m128i no) {
  return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}

// Bytes [from, to) of k consecutive Paeth rows (from `first`, `stride` apart) below the
// unfiltered row `above`, a pixel of each row in turn: their chains from left to right then
// overlap. The scalar filter's branches become lane masks, ties broken in its order (a, b, c).
// Bytes before `from` are unfiltered already: each row's left neighbours are read from them.
template <int bpp, int k>
void paeth_rows(uint8_t* first, size_t stride, const uint8_t* above, size_t from, size_t to,
                uint8_t* out = nullptr, size_t out_stride = 0) {
  __m128i a[k], c[k];
  for (int r = 0; r < k; ++r) {
    const uint8_t* upper = r == 0 ? above : first + stride * size_t(r - 1);
    // A lane past the pixel's bytes takes part in no other lane's arithmetic and is never
    // stored, so what it starts from does not matter.
    a[r] = from ? load_px(first + stride * size_t(r) + from - bpp) : _mm_setzero_si128();
    c[r] = from ? load_px(upper + from - bpp) : _mm_setzero_si128();
  }
  for (size_t i = from; i < to; i += size_t(bpp)) {
    __m128i b = load_px(above + i);
    for (int r = 0; r < k; ++r) {
      uint8_t* row = first + stride * size_t(r);
      const __m128i pa0 = _mm_sub_epi16(b, c[r]), pb0 = _mm_sub_epi16(a[r], c[r]);
      const __m128i pa = abs16(pa0), pb = abs16(pb0), pc = abs16(_mm_add_epi16(pa0, pb0));
      const __m128i least = _mm_min_epi16(pc, _mm_min_epi16(pa, pb));
      const __m128i pred =
          pick(_mm_cmpeq_epi16(least, pa), a[r], pick(_mm_cmpeq_epi16(least, pb), b, c[r]));
      // Both high bytes are zero, so a byte add is the sum modulo 256 in each lane.
      const __m128i x = _mm_add_epi8(load_px(row + i), pred);
      store_px<bpp>(row + i, x);
      // The RGBA row too, so it needs no pass of its own (byte 3 is alpha: little-endian).
      if (out) {
        uint32_t px = uint32_t(_mm_cvtsi128_si32(_mm_packus_epi16(x, x)));
        if (bpp == 3) px |= 0xff000000u;
        std::memcpy(out + out_stride * size_t(r) + i / bpp * 4, &px, 4);
      }
      c[r] = b;
      a[r] = x;
      b = x;
    }
  }
}
#endif

#if WENDELARK_TARGET_CLONES
// paeth_rows of 4 x V rows in V AVX2 vectors: the rows run skewed, each a pixel behind the one
// above, so at every step each row's left, upper and upper-left pixels are known already and
// four rows' predictions are the same lane-wise operations on one vector (a row a quarter, a
// channel a 16-bit lane). Row 0's upper pixels come from `above`, row r's are row r - 1's
// results of the step before. Of the filtered rows only the last is written back unfiltered.
// Steps [t0, t1) of the pixels + 4 V - 1; `state` (64 V bytes, 32-aligned, zeros before the
// first step) carries the vectors from one range of steps to the next.
template <int bpp, int V>
__attribute__((target("avx2"))) void paeth_skewed_rows_avx2(uint8_t* first, size_t stride,
                                                             const uint8_t* above, size_t n,
                                                             uint8_t* out, size_t out_stride,
                                                             size_t t0, size_t t1,
                                                             uint8_t* state) {
  constexpr size_t kRows = 4 * V;
  const size_t pixels = n / size_t(bpp);
  __m256i left[V], upper_left[V];  // each row's last result; the upper pixels of the step before
  auto* kept = reinterpret_cast<__m256i*>(state);
  for (int v = 0; v < V; ++v) {
    left[v] = _mm256_load_si256(kept + v);
    upper_left[v] = _mm256_load_si256(kept + V + v);
  }
  for (size_t t = t0; t < t1; ++t) {
    __m128i in[kRows];
    for (size_t r = 0; r < kRows; ++r) {
      const size_t i = t - r;  // wraps past the end before the row starts
      in[r] = i < pixels ? load_px(first + stride * r + i * bpp) : _mm_setzero_si128();
    }
    const __m128i top = t < pixels ? load_px(above + t * bpp) : _mm_setzero_si128();
    __m256i upper[V];
    upper[0] = _mm256_blend_epi32(_mm256_permute4x64_epi64(left[0], 0x90),
                                  _mm256_castsi128_si256(top), 0x03);
    for (int v = 1; v < V; ++v)
      upper[v] = _mm256_blend_epi32(_mm256_permute4x64_epi64(left[v], 0x90),
                                    _mm256_permute4x64_epi64(left[v - 1], 0xff), 0x03);
    alignas(32) uint32_t words[kRows];
    for (int v = 0; v < V; ++v) {
      const __m256i pa0 = _mm256_sub_epi16(upper[v], upper_left[v]);
      const __m256i pb0 = _mm256_sub_epi16(left[v], upper_left[v]);
      const __m256i pa = _mm256_abs_epi16(pa0), pb = _mm256_abs_epi16(pb0);
      const __m256i pc = _mm256_abs_epi16(_mm256_add_epi16(pa0, pb0));
      const __m256i least = _mm256_min_epi16(pc, _mm256_min_epi16(pa, pb));
      // Ties in the scalar filter's order: a, then b, then c.
      const __m256i pred = _mm256_blendv_epi8(
          _mm256_blendv_epi8(upper_left[v], upper[v], _mm256_cmpeq_epi16(least, pb)), left[v],
          _mm256_cmpeq_epi16(least, pa));
      const __m128i* q = in + 4 * v;
      // A row not started yet reads zeros and so holds zeros (Paeth of zeros is zero): its
      // first pixel's left and upper-left neighbours.
      const __m256i x = _mm256_add_epi8(
          _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_unpacklo_epi64(q[0], q[1])),
                                  _mm_unpacklo_epi64(q[2], q[3]), 1),
          pred);
      _mm_store_si128(reinterpret_cast<__m128i*>(words + 4 * v),
                      _mm_packus_epi16(_mm256_castsi256_si128(x), _mm256_extracti128_si256(x, 1)));
      upper_left[v] = upper[v];
      left[v] = x;
    }
    for (size_t r = 0; r < kRows; ++r) {
      const size_t i = t - r;
      if (i >= pixels) continue;
      // Only the last row is read again, as the next rows' upper row.
      if (r == kRows - 1) std::memcpy(first + stride * r + i * bpp, &words[r], bpp);
      // The RGBA row (byte 3 is alpha: little-endian).
      const uint32_t px = bpp == 3 ? words[r] | 0xff000000u : words[r];
      std::memcpy(out + out_stride * r + i * 4, &px, 4);
    }
  }
  for (int v = 0; v < V; ++v) {
    _mm256_store_si256(kept + v, left[v]);
    _mm256_store_si256(kept + V + v, upper_left[v]);
  }
}
#endif

#if WENDELARK_TARGET_CLONES
// RGB bytes to opaque RGBA, four pixels a shuffle. Reads 16 bytes for every 12 it uses, so it
// stops four bytes short of the row's end and leaves the rest to the caller.
__attribute__((target("avx2"))) uint32_t expand_rgb_avx2(const uint8_t* in, uint32_t width,
                                                         uint8_t* out) {
  const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m128i alpha = _mm_set1_epi32(int32_t(0xff000000u));
  uint32_t x = 0;
  for (; x + 6 <= width; x += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 3 * size_t(x)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * size_t(x)),
                     _mm_or_si128(_mm_shuffle_epi8(v, spread), alpha));
  }
  return x;
}
#endif

// Bytes [from, to) of one row in place (those before are unfiltered already); prev is the row
// above, unfiltered (zeros for the first).
template <int bpp>
void unfilter_row(int filter, uint8_t* __restrict row, const uint8_t* __restrict prev,
                  size_t from, size_t to) {
  const size_t second = std::max(from, size_t(bpp));  // the first byte with a left neighbour
  switch (filter) {
    case 1:
      for (size_t i = second; i < to; ++i) row[i] = uint8_t(row[i] + row[i - bpp]);
      break;
    case 2:
      for (size_t i = from; i < to; ++i) row[i] = uint8_t(row[i] + prev[i]);
      break;
    case 3:
      for (size_t i = from; i < std::min(to, size_t(bpp)); ++i)
        row[i] = uint8_t(row[i] + (prev[i] >> 1));
      for (size_t i = second; i < to; ++i)
        row[i] = uint8_t(row[i] + ((row[i - bpp] + prev[i]) >> 1));
      break;
    case 4:
#if defined(__SSE2__)
      paeth_rows<bpp, 1>(row, 0, prev, from, to);
#else
      for (size_t i = from; i < std::min(to, size_t(bpp)); ++i)
        row[i] = uint8_t(row[i] + prev[i]);
      for (size_t i = second; i < to; ++i)
        row[i] = uint8_t(row[i] + paeth(row[i - bpp], prev[i], prev[i - bpp]));
#endif
      break;
    default:
      break;
  }
}

#if defined(__SSE2__)
template <int bpp>
void paeth_group(uint32_t k, uint8_t* first, size_t stride, const uint8_t* above, size_t from,
                 size_t to, uint8_t* out, size_t out_stride) {
  if (k == 4)
    paeth_rows<bpp, 4>(first, stride, above, from, to, out, out_stride);
  else if (k == 3)
    paeth_rows<bpp, 3>(first, stride, above, from, to, out, out_stride);
  else
    paeth_rows<bpp, 2>(first, stride, above, from, to, out, out_stride);
}
#endif

// Chunks of a sound file, for the fast path: nullopt sends the file to libpng.
struct PngLayout {
  uint32_t width = 0, height = 0;
  int bpp = 0;
  std::vector<std::span<const uint8_t>> idat;
  std::vector<uint8_t> meta;  // the file with a 1 x 1 image, for libpng to read iCCP and eXIf
};

// Inflated rows held at once: beyond this the libpng path's row buffers are kinder.
constexpr uint64_t kFastPngMaxBytes = uint64_t(256) << 20;

std::optional<PngLayout> png_layout(std::span<const uint8_t> bytes) {
  static constexpr uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  if (bytes.size() < 8 || std::memcmp(bytes.data(), kSignature, 8) != 0) return std::nullopt;
  PngLayout l;
  l.meta.assign(bytes.begin(), bytes.begin() + 8);
  size_t pos = 8;
  bool ended = false, idat_done = false;
  for (int index = 0; !ended; ++index) {
    if (bytes.size() - pos < 12) return std::nullopt;
    const uint8_t* head = bytes.data() + pos;
    const uint32_t n = read_u32be(head);
    if (n > 0x7fffffffu || bytes.size() - pos - 12 < n) return std::nullopt;
    const uint8_t* data = head + 8;
    if (libdeflate_crc32(0, head + 4, size_t(n) + 4) != read_u32be(data + n)) return std::nullopt;
    const std::string_view type(reinterpret_cast<const char*>(head + 4), 4);
    const bool is_idat = type == "IDAT";
    if (index == 0) {
      if (type != "IHDR" || n != 13) return std::nullopt;
      l.width = read_u32be(data);
      l.height = read_u32be(data + 4);
      const int depth = data[8], color = data[9];
      if (depth != 8 || (color != 2 && color != 6) || data[10] || data[11] || data[12])
        return std::nullopt;
      if (l.width == 0 || l.height == 0 || l.width > (1u << 20) || l.height > (1u << 20) ||
          check_size(l.width, l.height))
        return std::nullopt;
      l.bpp = color == 6 ? 4 : 3;
      if (uint64_t(l.height) * (1 + uint64_t(l.width) * l.bpp) > kFastPngMaxBytes)
        return std::nullopt;
      uint8_t ihdr[13];
      std::memcpy(ihdr, data, 13);
      const uint8_t one[8] = {0, 0, 0, 1, 0, 0, 0, 1};
      std::memcpy(ihdr, one, 8);
      append_png_chunk(l.meta, "IHDR", ihdr);
    } else if (is_idat) {
      if (idat_done) return std::nullopt;
      if (l.idat.empty()) {
        // A stored block of one row of one zero pixel, filter None.
        const uint8_t len = uint8_t(1 + l.bpp);
        const uint8_t stored[7] = {0x78, 0x01, 0x01, len, 0, uint8_t(~len), 0xff};
        std::vector<uint8_t> z(sizeof stored + len, 0);
        std::memcpy(z.data(), stored, sizeof stored);
        put_u32be(z, uint32_t(libdeflate_adler32(1, z.data() + 7, len)));
        append_png_chunk(l.meta, "IDAT", z);
      }
      l.idat.emplace_back(data, n);
    } else {
      if (type == "tRNS") return std::nullopt;
      if (!l.idat.empty()) idat_done = true;
      ended = type == "IEND";
      l.meta.insert(l.meta.end(), head, data + n + 4);
    }
    pos += size_t(n) + 12;
  }
  if (l.idat.empty()) return std::nullopt;
  return l;
}

// Waits for another thread's count to reach `target`; the run it waits on is always running
// (runs are handed out in order), so the wait is short.
void wait_until(const std::atomic<uint32_t>& count, uint32_t target) {
  for (unsigned spins = 0; count.load(std::memory_order_acquire) < target; ++spins) {
    if (spins < 64) {
#if defined(__SSE2__)
      _mm_pause();
#endif
    } else {
      std::this_thread::yield();
    }
  }
}

std::optional<Decoded> decode_png_fast(std::span<const uint8_t> bytes) {
  auto layout = png_layout(bytes);
  if (!layout) return std::nullopt;
  const PngLayout& l = *layout;
  // The scratch buffers come from the pixel pool: a print-size design's run to a few hundred
  // megabytes, and fresh pages for them cost about as much as the inflating.
  PixelBuffer joined;
  std::span<const uint8_t> z = l.idat[0];
  if (l.idat.size() > 1) {
    size_t size = 0;
    for (auto part : l.idat) size += part.size();
    joined.resize(size);  // uninitialised: copied over whole
    uint8_t* at = joined.data();
    for (auto part : l.idat) at = std::copy(part.begin(), part.end(), at);
    z = std::span<const uint8_t>(joined.data(), joined.size());
  }
  const size_t stride = 1 + size_t(l.width) * l.bpp;
  const size_t total = stride * l.height;
  if (!zlib_window_covers(z, total)) return std::nullopt;
  libdeflate_decompressor* inflater = thread_inflater();
  if (!inflater) return std::nullopt;
  PixelBuffer raw_buffer;
  raw_buffer.resize(total + 4);  // uninitialised: inflated over whole
  uint8_t* const raw = raw_buffer.data();
  std::memset(raw + total, 0, 4);
  size_t used = 0, made = 0;
  const libdeflate_result r =
      libdeflate_zlib_decompress_ex(inflater, z.data(), z.size(), raw, total, &used, &made);
  if (r != LIBDEFLATE_SUCCESS || used != z.size() || made != total) return std::nullopt;

  auto meta = decode_png_libpng(l.meta);
  if (!meta) return std::nullopt;
  Decoded d;
  d.icc = std::move(meta->icc);
  d.orientation = meta->orientation;
  d.image = DesignRaster::uninitialized(l.width, l.height);
  const size_t n = stride - 1;
  const std::vector<uint8_t> zeros(n + 4, 0);
  for (uint32_t y = 0; y < l.height; ++y)
    if (raw[stride * y] > 4) return std::nullopt;
  // RGBA pixels [x0, x1) of row y, from its unfiltered bytes.
  auto expand = [&](uint32_t y, uint32_t x0, uint32_t x1) {
    const uint8_t* in = raw + stride * y + 1;
    uint8_t* out = d.image.row(y);
    if (l.bpp == 4) {
      std::memcpy(out + 4 * size_t(x0), in + 4 * size_t(x0), 4 * size_t(x1 - x0));
      return;
    }
    uint32_t x = x0;
#if WENDELARK_TARGET_CLONES
    if (cpu_has_avx2()) x += expand_rgb_avx2(in + 3 * size_t(x0), x1 - x0, out + 4 * size_t(x0));
#endif
    for (; x < x1; ++x) {
      out[4 * x] = in[3 * x];
      out[4 * x + 1] = in[3 * x + 1];
      out[4 * x + 2] = in[3 * x + 2];
      out[4 * x + 3] = 0xff;
    }
  };
  // The rows in runs unfiltered together: four or eight Paeth rows side by side (two to four
  // without AVX2), else one row. Each run reads only the last row of the run before.
  struct Run {
    uint32_t y, rows;
    bool skewed;
  };
  std::vector<Run> runs;
  for (uint32_t y = 0; y < l.height;) {
    const uint8_t* row = raw + stride * y;
    uint32_t k = 1;
#if defined(__SSE2__)
    while (row[0] == 4 && k < 8 && y + k < l.height && row[stride * k] == 4) ++k;
#if WENDELARK_TARGET_CLONES
    if (k >= 4 && cpu_has_avx2()) {
      k = k == 8 ? 8 : 4;
      runs.push_back({y, k, true});
      y += k;
      continue;
    }
#endif
    k = std::min<uint32_t>(k, 4);
#endif
    runs.push_back({y, k, false});
    y += k;
  }
  // A run goes from left to right in parts: steps of the skewed rows (the last row is
  // pixels + rows - 1 steps in), else pixels.
  const uint32_t pixels = l.width;
  auto steps_of = [&](const Run& run) {
    return size_t(pixels) + (run.skewed ? run.rows - 1 : 0);
  };
  auto pixels_done = [&](const Run& run, size_t steps) {
    const size_t lag = run.skewed ? run.rows - 1 : 0;
    return uint32_t(steps > lag ? std::min<size_t>(pixels, steps - lag) : 0);
  };
  // Steps [a, b) of a run below `prev`; `state` carries the skewed rows' vectors between parts.
  auto run_part = [&](const Run& run, const uint8_t* prev, size_t a, size_t b, uint8_t* state) {
    uint8_t* row = raw + stride * run.y;
    uint8_t* out = d.image.row(run.y);
    const size_t out_stride = size_t(l.width) * 4;
#if WENDELARK_TARGET_CLONES
    if (run.skewed) {
      auto skewed = run.rows == 8 ? (l.bpp == 4 ? paeth_skewed_rows_avx2<4, 2>
                                                : paeth_skewed_rows_avx2<3, 2>)
                                  : (l.bpp == 4 ? paeth_skewed_rows_avx2<4, 1>
                                                : paeth_skewed_rows_avx2<3, 1>);
      skewed(row + 1, stride, prev, n, out, out_stride, a, b, state);
      return;
    }
#endif
    const size_t from = a * size_t(l.bpp), to = b * size_t(l.bpp);
#if defined(__SSE2__)
    if (run.rows > 1) {
      auto rows = l.bpp == 4 ? paeth_group<4> : paeth_group<3>;
      rows(run.rows, row + 1, stride, prev, from, to, out, out_stride);
      return;
    }
#endif
    if (l.bpp == 4)
      unfilter_row<4>(row[0], row + 1, prev, from, to);
    else
      unfilter_row<3>(row[0], row + 1, prev, from, to);
    expand(run.y, uint32_t(a), uint32_t(b));
  };
  auto prev_of = [&](size_t i) {
    return i ? raw + stride * (runs[i].y - 1) + 1 : zeros.data();
  };
  constexpr size_t kStateBytes = 128;  // the skewed kernel's vectors for eight rows
  // A large image's runs go over the spare cores as a wavefront: a run's part starts once the
  // run above has made the pixels it reads, so every byte is what the rows one after another
  // give.
  const unsigned slots = uint64_t(l.width) * l.height >= (uint64_t(1) << 18) && runs.size() >= 8
                             ? parallel_slots(runs.size(), 1)
                             : 1;
  if (slots <= 1) {
    for (size_t i = 0; i < runs.size(); ++i) {
      alignas(32) uint8_t state[kStateBytes] = {};
      run_part(runs[i], prev_of(i), 0, steps_of(runs[i]), state);
    }
    return d;
  }
  constexpr size_t kPart = 128;
  // Per run: the pixels of its last row made so far.
  const std::unique_ptr<std::atomic<uint32_t>[]> ready(new std::atomic<uint32_t>[runs.size()]());
  parallel_rows(runs.size(), 1, slots, [&](unsigned, size_t first, size_t end) {
    for (size_t i = first; i < end; ++i) {
      const Run& run = runs[i];
      alignas(32) uint8_t state[kStateBytes] = {};
      const size_t total = steps_of(run);
      for (size_t a = 0; a < total; a += kPart) {
        const size_t b = std::min(total, a + kPart);
        // The pixels read above: up to step b, and a byte of the next for three-byte loads.
        if (i) wait_until(ready[i - 1], uint32_t(std::min<size_t>(pixels, b + 1)));
        run_part(run, prev_of(i), a, b, state);
        ready[i].store(pixels_done(run, b), std::memory_order_release);
      }
    }
  });
  return d;
}

DecodeResult decode_png(std::span<const uint8_t> bytes) {
  if (auto fast = decode_png_fast(bytes)) return std::move(*fast);
  return decode_png_libpng(bytes);
}

// ---- JPEG ----

struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
};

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
  jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xffff);
  jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xffff);
  jpeg_read_header(&cinfo, TRUE);
  if (auto bad = check_size(cinfo.image_width, cinfo.image_height)) {
    std::snprintf(err.message, sizeof err.message, "%s", bad->c_str());
    longjmp(err.jump, 1);
  }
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
  if (pw * ph > double(kMaxDesignPixels)) {
    g_object_unref(handle);
    return std::unexpected("image is too large (" + std::to_string(uint64_t(std::min(pw, 1e15))) +
                           " x " + std::to_string(uint64_t(std::min(ph, 1e15))) + " pixels)");
  }
  const int iw = int(pw), ih = int(ph);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, iw, ih);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    g_object_unref(handle);
    return std::unexpected(std::string("SVG canvas could not be created"));
  }
  cairo_t* cr = cairo_create(surface);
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
      if (a == 0) continue;
      for (int c = 0; c < 3; ++c) {
        const uint32_t v = (p >> (16 - 8 * c)) & 0xff;
        out[4 * x + c] = uint8_t(std::min<uint32_t>(255, (v * 255 + a / 2) / a));
      }
    }
  }
  cairo_surface_destroy(surface);
  return d;
}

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

std::expected<PngDecodeCheck, std::string> decode_png_for_check(std::span<const uint8_t> bytes,
                                                                bool libpng_only) {
  std::optional<Decoded> fast;
  if (!libpng_only) fast = decode_png_fast(bytes);
  DecodeResult r = fast ? std::move(*fast) : decode_png_libpng(bytes);
  if (!r) return std::unexpected(r.error());
  return PngDecodeCheck{std::move(r->image), std::move(r->icc), r->orientation, bool(fast)};
}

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
