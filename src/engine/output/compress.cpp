/*
 * Shrinks an encoded image by decoding it and encoding it again at the quality its level stands
 * for, then puts the resolution and the source's colour profile back. serve_compress_image turns a
 * request message into a call of compress_export_image, which copies the bytes unchanged for level
 * "none". PNG goes through palette quantisation and an indexed writer; JPEG and WebP go to the
 * shared encoders. compress_raw enters the same PNG path with bare pixels and JSON settings.
 * Failures travel back as text in std::expected, and the last step before success is a check that
 * the bytes match the extension.
 */
#include "engine/output/compress.h"

#include <libimagequant.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include "engine/design/design_decode.h"
#include "engine/output/encode.h"
#include "engine/runtime/metadata.h"
#include "engine/runtime/png_sink.h"
#include "engine/runtime/reply.h"

namespace wendelark::engine {
namespace {

using nlohmann::json;

constexpr std::array<uint8_t, 8> kPngSignature = {137, 80, 78, 71, 13, 10, 26, 10};
// Quantised PNGs are written to be small: the strongest deflate level (the palette image is a
// quarter of the RGBA bytes, so the cost stays modest; bench/engine/output/compress_bench.cpp).
constexpr int kQuantizedPngZlibLevel = 9;

// Inflates a whole zlib stream through a fixed 16 KiB chunk, appending what each call produced.
// Only a stream that reaches its end marker counts: corrupt or truncated data returns nullopt,
// never a partial result. Bytes after the end marker are ignored.
std::optional<std::vector<uint8_t>> zlib_inflate(std::span<const uint8_t> data) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return std::nullopt;
  std::vector<uint8_t> out;
  std::array<uint8_t, 16384> chunk;
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = uInt(data.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = chunk.data();
    zs.avail_out = uInt(chunk.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.insert(out.end(), chunk.data(), chunk.data() + (chunk.size() - zs.avail_out));
    // Input is used up and the chunk still has room, so inflate has nothing left to give. A full
    // chunk is different: output may still be pending, and another round is needed even with no
    // input left.
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
      rc = Z_DATA_ERROR;  // the stream ends early
      break;
    }
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// Walks the chunks from just after the signature. A colour profile has to precede the image data
// in a PNG, so the first IDAT ends the search. Chunk checksums are not verified.
std::optional<std::vector<uint8_t>> png_icc_profile(std::span<const uint8_t> bytes) {
  if (bytes.size() < 8 || !std::equal(kPngSignature.begin(), kPngSignature.end(), bytes.begin()))
    return std::nullopt;
  size_t offset = 8;
  while (bytes.size() - offset >= 12) {
    const uint64_t length = read_u32be(bytes.data() + offset);
    // Length, type, data and checksum: an IHDR at offset 8 with 13 data bytes ends at 8 + 8 + 13 +
    // 4 = 33. The sum is 64-bit, so a length near 2^32 can't wrap and slip under the size test
    // below. That test also keeps offset within the data, which the unsigned subtraction in the
    // loop condition relies on.
    const uint64_t end = offset + 8 + length + 4;
    if (end > bytes.size()) return std::nullopt;
    const std::string_view type(reinterpret_cast<const char*>(bytes.data() + offset + 4), 4);
    if (type == "IDAT") return std::nullopt;
    if (type == "iCCP") {
      auto data = bytes.subspan(offset + 8, size_t(length));
      auto zero = std::find(data.begin(), data.end(), uint8_t(0));
      // The data is a profile name, a zero byte, a compression method and then the zlib stream.
      // Method 0, deflate, is the one PNG defines. With a three-letter name the zero is at index 3
      // and the stream starts at 5.
      if (zero == data.end() || zero + 1 == data.end() || *(zero + 1) != 0) return std::nullopt;
      return zlib_inflate(data.subspan(size_t(zero - data.begin()) + 2));
    }
    offset = size_t(end);
  }
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> jpeg_icc_profile(std::span<const uint8_t> bytes) {
  std::vector<JpegIccSegment> segments = find_jpeg_icc_segments(bytes);
  if (segments.empty()) return std::nullopt;
  // The first segment's total limits how many segments are joined, and a total of 0 counts as 1.
  // The cut is made in file order, before the sort.
  const size_t count = std::min(segments.size(), size_t(std::max(1, segments.front().total)));
  segments.resize(count);
  // A large profile is split over several segments, and their index gives the order to join them,
  // whatever their order in the file. Equal indices keep file order.
  std::stable_sort(
      segments.begin(), segments.end(),
      [](const JpegIccSegment& a, const JpegIccSegment& b) { return a.index < b.index; });
  std::vector<uint8_t> profile;
  for (const auto& s : segments) profile.insert(profile.end(), s.payload.begin(), s.payload.end());
  return profile;
}

std::string liq_error_text(liq_error e) {
  switch (e) {
    case LIQ_QUALITY_TOO_LOW:
      return "quality too low";
    case LIQ_VALUE_OUT_OF_RANGE:
      return "value out of range";
    case LIQ_OUT_OF_MEMORY:
      return "out of memory";
    case LIQ_ABORTED:
      return "aborted";
    case LIQ_BITMAP_NOT_AVAILABLE:
      return "bitmap not available";
    case LIQ_BUFFER_TOO_SMALL:
      return "buffer too small";
    case LIQ_INVALID_POINTER:
      return "invalid pointer";
    case LIQ_UNSUPPORTED:
      return "unsupported";
    default:
      return "error " + std::to_string(int(e));
  }
}

struct CompressorSettings {
  int png_quality = 80;
  int png_filters = PNG_ALL_FILTERS;  // "adaptive": a filter chosen for each row
};

std::expected<CompressorSettings, std::string> parse_settings(std::string_view text) {
  const std::string invalid = "Invalid compressor settings: ";
  // The final false turns parse exceptions off, so malformed text comes back as a discarded value
  // and is reported like any other bad setting.
  json doc = json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected(invalid + "not a JSON object");
  CompressorSettings settings;
  if (auto it = doc.find("png_quality"); it != doc.end() && !it->is_null()) {
    if (!it->is_number_unsigned()) return std::unexpected(invalid + "png_quality is not 0 to 100");
    // Clamped before narrowing, so a huge number can't wrap into a valid int. Values from 101 up
    // are still let through here and are refused by liq_set_quality. Negative and fractional
    // numbers have already failed the unsigned test.
    settings.png_quality = int(std::min<uint64_t>(it->get<uint64_t>(), 1000));
  }
  if (auto it = doc.find("png_filter"); it != doc.end() && !it->is_null()) {
    // A value that isn't a string becomes empty text and ends in the unknown filter error below.
    const std::string filter = it->is_string() ? it->get<std::string>() : std::string();
    if (filter == "adaptive")
      settings.png_filters = PNG_ALL_FILTERS;
    else if (filter == "none")
      settings.png_filters = PNG_FILTER_NONE;
    else if (filter == "sub")
      settings.png_filters = PNG_FILTER_SUB;
    else if (filter == "up")
      settings.png_filters = PNG_FILTER_UP;
    else if (filter == "average")
      settings.png_filters = PNG_FILTER_AVG;
    else if (filter == "paeth")
      settings.png_filters = PNG_FILTER_PAETH;
    else
      return std::unexpected(invalid + "unknown png_filter \"" + filter + "\"");
  }
  return settings;
}

// --- Indexed PNG ---

// No C++ object with a destructor may live between setjmp and a longjmp into it.
bool write_indexed_png(png_sink::State* state, uint32_t width, uint32_t height,
                       const liq_palette* palette, const uint8_t* indices, int filters) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, state, png_sink::fail,
                                            png_sink::ignore_warning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // The first pass returns 0 and goes on. An error inside a later libpng call jumps back here with
  // a nonzero value, so both structs are released in this one place.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, state, png_sink::write, nullptr);
  png_set_compression_level(png, kQuantizedPngZlibLevel);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, filters);
  const unsigned count = palette->count;
  // Indexed PNG allows 1, 2, 4 or 8 bits a pixel, so the count is rounded up to the next depth
  // that can hold it: 5 colours need 3 bits and get 4.
  const int depth = count <= 2 ? 1 : count <= 4 ? 2 : count <= 16 ? 4 : 8;
  png_set_IHDR(png, info, width, height, depth, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_color colors[256];
  png_byte alphas[256];
  // tRNS may be shorter than the palette, and entries it leaves out are opaque. Alphas 0, 128,
  // 255, 255 give last_translucent = 1 and two bytes written; an opaque palette gets no chunk at
  // all.
  int last_translucent = -1;
  for (unsigned i = 0; i < count; ++i) {
    colors[i] = {palette->entries[i].r, palette->entries[i].g, palette->entries[i].b};
    alphas[i] = palette->entries[i].a;
    if (alphas[i] != 255) last_translucent = int(i);
  }
  png_set_PLTE(png, info, colors, int(count));
  if (last_translucent >= 0) png_set_tRNS(png, info, alphas, last_translucent + 1, nullptr);
  png_write_info(png, info);
  // The indices take one byte each whatever the depth. Packing lets libpng squeeze them into 1, 2
  // or 4 bits; without it the rows would be read as already packed.
  if (depth < 8) png_set_packing(png);
  for (uint32_t y = 0; y < height; ++y)
    png_write_row(png, const_cast<png_bytep>(indices + size_t(y) * width));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// These three holders free the libimagequant handles on every return path of quantize_png. A null
// handle is skipped, which covers a creation that failed.
struct LiqAttr {
  liq_attr* p = liq_attr_create();
  ~LiqAttr() {
    if (p) liq_attr_destroy(p);
  }
};
struct LiqImage {
  liq_image* p = nullptr;
  ~LiqImage() {
    if (p) liq_image_destroy(p);
  }
};
struct LiqResult {
  liq_result* p = nullptr;
  ~LiqResult() {
    if (p) liq_result_destroy(p);
  }
};

// Picks a palette of at most 256 RGBA colours, maps every pixel to an index and writes both as a
// PNG. The error text names the step that failed.
std::expected<std::vector<uint8_t>, std::string> quantize_png(std::span<const uint8_t> rgba,
                                                              uint32_t width, uint32_t height,
                                                              const CompressorSettings& settings) {
  LiqAttr attr;
  if (!attr.p) return std::unexpected("imagequant new_image: " + liq_error_text(LIQ_OUT_OF_MEMORY));
  // A minimum of 0 means the quantiser never gives up for poor quality; png_quality is only the
  // ceiling it aims for.
  if (liq_error e = liq_set_quality(attr.p, 0, settings.png_quality); e != LIQ_OK)
    return std::unexpected("imagequant set_quality: " + liq_error_text(e));
  LiqImage image;
  // The image refers to the caller's pixels instead of copying them, so rgba must stay alive until
  // the handle is destroyed. Gamma 0 selects the library's default.
  image.p = liq_image_create_rgba(attr.p, rgba.data(), int(width), int(height), 0);
  if (!image.p)
    return std::unexpected("imagequant new_image: " + liq_error_text(LIQ_INVALID_POINTER));
  LiqResult result;
  if (liq_error e = liq_image_quantize(image.p, attr.p, &result.p); e != LIQ_OK)
    return std::unexpected("imagequant quantize: " + liq_error_text(e));
  std::vector<uint8_t> indices(size_t(width) * height);
  if (liq_error e = liq_write_remapped_image(result.p, image.p, indices.data(), indices.size());
      e != LIQ_OK)
    return std::unexpected("imagequant remap: " + liq_error_text(e));
  // Fetched after the remap because remapping may still adjust the colours. The palette belongs to
  // the result handle, which therefore has to outlive the write below.
  const liq_palette* palette = liq_get_palette(result.p);
  // 256 is both the PNG palette limit and the size of the fixed arrays in write_indexed_png.
  if (!palette || palette->count == 0 || palette->count > 256)
    return std::unexpected("imagequant remap: " + liq_error_text(LIQ_UNSUPPORTED));
  std::vector<uint8_t> out;
  out.reserve(indices.size() / 2);
  // The preset text gives the caller a message even when the writer stops before libpng has
  // reported an error.
  png_sink::State state{&out, "PNG encoder could not start"};
  if (!write_indexed_png(&state, width, height, palette, indices.data(), settings.png_filters))
    return std::unexpected(std::string("PNG encoding failed: ") + state.error);
  return out;
}

std::string_view mime_of(std::string_view extension) {
  if (extension == "png") return "image/png";
  if (is_jpeg(extension)) return "image/jpeg";
  if (extension == "webp") return "image/webp";
  return {};
}

std::string type_name(std::string_view mime) {
  if (mime == "image/png") return "PNG";
  if (mime == "image/jpeg") return "JPEG";
  return "WebP";
}

}  // namespace

// "none" and an unknown level both give nullopt. Callers that must tell them apart ask
// is_compression_level first, as compress_export_image does.
std::optional<int> compression_quality(std::string_view level) {
  if (level == "low") return 80;
  if (level == "medium") return 60;
  if (level == "high") return 40;
  if (level == "very-high") return 25;
  return std::nullopt;
}

bool is_compression_level(std::string_view level) {
  return level == "none" || compression_quality(level).has_value();
}

// Steps from segment to segment after the start marker and stops at the scan data (0xDA) or the
// end marker (0xD9). A segment that doesn't fit also ends the walk, and what was found before it
// is kept. Payloads are views into bytes, which must outlive the result.
std::vector<JpegIccSegment> find_jpeg_icc_segments(std::span<const uint8_t> bytes) {
  std::vector<JpegIccSegment> out;
  if (bytes.size() < 2 || bytes[0] != 0xFF || bytes[1] != 0xD8) return out;
  size_t pos = 2;
  while (bytes.size() - pos >= 4 && bytes[pos] == 0xFF) {
    const uint8_t marker = bytes[pos + 1];
    if (marker == 0xDA || marker == 0xD9) break;
    const size_t length = (size_t(bytes[pos + 2]) << 8) | bytes[pos + 3];
    // The length counts its own two bytes but not the marker. A length of 100 gives 98 bytes of
    // content and, for a profile segment, 84 of payload after the 12-byte tag, index and total.
    // Refusing lengths below 2 keeps the subtraction below from wrapping.
    if (length < 2 || pos + 2 + length > bytes.size()) break;
    auto content = bytes.subspan(pos + 4, length - 2);
    if (marker == 0xE2 && content.size() > 14 &&
        std::memcmp(content.data(), "ICC_PROFILE\0", 12) == 0) {
      JpegIccSegment s;
      s.start = pos;
      s.end = pos + 2 + length;
      s.index = content[12];
      s.total = content[13];
      s.payload = content.subspan(14);
      out.push_back(s);
    }
    pos += 2 + length;
  }
  return out;
}

// Copies the stretches between the profile segments. This relies on find_jpeg_icc_segments
// returning them in file order without overlap; when there are none, the tail copy takes the whole
// input.
std::vector<uint8_t> strip_jpeg_icc_segments(std::span<const uint8_t> bytes) {
  std::vector<uint8_t> out;
  out.reserve(bytes.size());
  size_t at = 0;
  for (const JpegIccSegment& s : find_jpeg_icc_segments(bytes)) {
    out.insert(out.end(), bytes.begin() + at, bytes.begin() + s.start);
    at = s.end;
  }
  out.insert(out.end(), bytes.begin() + at, bytes.end());
  return out;
}

std::optional<std::vector<uint8_t>> read_embedded_icc_profile(std::span<const uint8_t> bytes,
                                                              std::string_view extension) {
  if (extension == "png") return png_icc_profile(bytes);
  if (is_jpeg(extension)) return jpeg_icc_profile(bytes);
  return std::nullopt;
}

// parse_settings reads only png_quality and png_filter from this text. A level without a quality
// is written as 0.
std::string compressor_settings_json(std::string_view level) {
  nlohmann::ordered_json settings = {{"png_quality", compression_quality(level).value_or(0)},
                                     {"png_force_zopfli", false},
                                     {"png_optimize", false},
                                     {"png_force_rgba", true},
                                     {"png_filter", "adaptive"}};
  return settings.dump();
}

namespace {

std::expected<std::vector<uint8_t>, std::string> compress_png(std::span<const uint8_t> rgba,
                                                              uint32_t width, uint32_t height,
                                                              const CompressorSettings& settings) {
  const uint64_t expected = uint64_t(width) * height * 4;
  // The quantiser gets a bare pointer and trusts width and height, so a short buffer would be read
  // past its end.
  if (rgba.size() != expected)
    return std::unexpected("Invalid RGBA data: expected " + std::to_string(expected) +
                           " bytes, got " + std::to_string(rgba.size()));
  return quantize_png(rgba, width, height, settings);
}

}  // namespace

// Takes pixels that are already decoded, and PNG is the only format accepted. Quality and filter
// come from the JSON, with defaults for missing or null keys.
std::expected<std::vector<uint8_t>, std::string> compress_raw(std::span<const uint8_t> rgba,
                                                              uint32_t width, uint32_t height,
                                                              std::string_view format,
                                                              std::string_view settings_json) {
  if (format != "png") return std::unexpected("Unsupported format: " + std::string(format));
  auto settings = parse_settings(settings_json);
  if (!settings) return std::unexpected(settings.error());
  return compress_png(rgba, width, height, *settings);
}

// Judges the bytes by their content, not their name. It guards the untouched input at level "none"
// and the finished output at the other levels.
std::expected<void, std::string> check_encoded_type(std::span<const uint8_t> bytes,
                                                    std::string_view extension) {
  const std::string_view wanted = mime_of(extension);
  if (wanted.empty()) return std::unexpected("Unsupported format: " + std::string(extension));
  if (sniff_image_type(bytes) == wanted) return {};
  return std::unexpected("The encoded image is not a " + type_name(wanted) +
                         " file, as its extension \"" + std::string(extension) + "\" requires");
}

std::expected<ImageCompressionResult, std::string> compress_export_image(
    const ImageCompressionRequest& request) {
  const std::string& ext = request.extension;
  if (!is_compression_level(request.level))
    return std::unexpected("Unknown compression level \"" + request.level + "\"");
  if (mime_of(ext).empty()) return std::unexpected("Unsupported format: " + ext);
  ImageCompressionResult result;
  result.source_byte_length = request.bytes.size();
  const std::optional<int> quality = compression_quality(request.level);
  // Of the accepted levels only "none" has no quality. Encoder and applied quality stay unset
  // here, and the reply carries them as null.
  if (!quality) {
    if (auto ok = check_encoded_type(request.bytes, ext); !ok) return std::unexpected(ok.error());
    result.bytes.assign(request.bytes.begin(), request.bytes.end());
    result.byte_length = result.bytes.size();
    return result;
  }

  // Lives outside the block so that the decoded pixels, usually far larger than the file, are
  // freed before the metadata steps below.
  std::vector<uint8_t> encoded;
  {
    auto pixels = decode_stored_pixels(request.bytes, mime_of(ext));
    if (!pixels) return std::unexpected(pixels.error());
    std::expected<std::vector<uint8_t>, std::string> made;
    if (ext == "png") {
      // The settings compressor_settings_json(level) writes, without the text between.
      CompressorSettings settings;
      settings.png_quality = *quality;
      settings.png_filters = PNG_ALL_FILTERS;
      made = compress_png(pixels->pixels, pixels->width, pixels->height, settings);
      result.encoder = std::string(kImageCompressorName);
    } else {
      // The other encoders take a fraction where the quantiser takes a whole number: "medium" is
      // 60 for PNG and 0.6 here.
      const double fraction = *quality / 100.0;
      made = ext == "webp" ? encode_webp(*pixels, fraction) : encode_jpeg(*pixels, fraction);
      result.encoder = "canvas";
    }
    if (!made) return std::unexpected(made.error());
    encoded = std::move(*made);
  }
  result.applied_quality = *quality / 100.0;

  // Read from the request's bytes, since the new encoding was made from pixels alone. WebP yields
  // no profile here, so the strip below is reached only for JPEG.
  const std::optional<std::vector<uint8_t>> profile = read_embedded_icc_profile(request.bytes, ext);
  // Has to come before write_icc_profile: segments left by the encoder would otherwise sit beside
  // the source's profile. When the source has none, the encoder's output is left as it is.
  if (profile && ext != "png") encoded = strip_jpeg_icc_segments(encoded);
  encoded = write_dpi(encoded, ext, request.dpi);
  if (profile) encoded = write_icc_profile(encoded, ext, *profile);
  if (auto ok = check_encoded_type(encoded, ext); !ok) return std::unexpected(ok.error());
  result.bytes = std::move(encoded);
  result.byte_length = result.bytes.size();
  return result;
}

json serve_compress_image(const channel::Frame& frame) {
  const json& m = frame.message;
  const json id = m.contains("requestId") ? m["requestId"] : json(nullptr);
  auto error = [&](const std::string& message) { return error_reply(m, message); };
  // A missing or non-string field becomes empty text, which compress_export_image then rejects as
  // an unknown level or unsupported format, so no separate check is needed here.
  auto text = [&](const char* key) {
    auto it = m.find(key);
    return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto ref = m.find("bytes");
  if (ref == m.end()) return error("The request has no \"bytes\" buffer.");
  auto bytes = frame.buffer(*ref);
  if (!bytes) return error("The request's \"bytes\" is " + bytes.error() + ".");
  ImageCompressionRequest request;
  request.bytes = *bytes;
  request.extension = text("extension");
  request.level = text("level");
  // A missing or non-numeric dpi is not an error; the request keeps its default.
  if (auto dpi = m.find("dpi"); dpi != m.end() && dpi->is_number())
    request.dpi = dpi->get<double>();
  auto compressed = compress_export_image(request);
  if (!compressed) return error(compressed.error());
  // Optional values turn into explicit nulls, so the reply has the same keys at every level.
  json result = {{"bytes", json::binary(std::move(compressed->bytes))},
                 {"appliedQuality",
                  compressed->applied_quality ? json(*compressed->applied_quality) : json(nullptr)},
                 {"encoder", compressed->encoder ? json(*compressed->encoder) : json(nullptr)},
                 {"sourceByteLength", compressed->source_byte_length},
                 {"byteLength", compressed->byte_length}};
  return json{{"type", "COMPRESS_IMAGE_RESULT"}, {"requestId", id}, {"result", std::move(result)}};
}

}  // namespace wendelark::engine
