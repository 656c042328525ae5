#pragma once
// Recompression of an encoded export image at a compression level, before it is written: JPEG
// and WebP re-encoded at a lower quality, PNG quantised to a palette with libimagequant; the
// DPI is written again and the source's colour profile carried over, since neither encoder
// keeps them. Also the reading of a profile back out of PNG and JPEG bytes, the stripping of
// JPEG profile segments, the compressor's raw entry point, and COMPRESS_IMAGE, the request of
// the engine channel that serves it all.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/runtime/frame.h"

namespace wendelark::engine {

// Quality percent of a compression level: "low" 80, "medium" 60, "high" 40, "very-high" 25;
// nothing for "none" and for any other text.
std::optional<int> compression_quality(std::string_view level);
bool is_compression_level(std::string_view level);

// The compressor's short name, reported as the encoder of PNG output.
inline constexpr std::string_view kImageCompressorName = "imagequant";

struct ImageCompressionRequest {
  std::span<const uint8_t> bytes;  // the encoded image
  std::string extension;           // "png", "jpg", "jpeg" or "webp"
  std::optional<double> dpi;
  std::string level;  // one of the compression levels
};

struct ImageCompressionResult {
  std::vector<uint8_t> bytes;
  std::optional<double> applied_quality;  // 0.8, 0.6, 0.4 or 0.25; none for "none"
  std::optional<std::string> encoder;     // "canvas" (JPEG, WebP), "imagequant" (PNG), none
  size_t source_byte_length = 0;
  size_t byte_length = 0;
};

// Decode once (stored values, no colour conversion), encode once, then DPI and the source's
// profile. Level "none" answers the input unchanged. The result must hold the image type its
// extension names; anything else fails rather than be written under a wrong name.
std::expected<ImageCompressionResult, std::string> compress_export_image(
    const ImageCompressionRequest& request);

// The ICC profile embedded in PNG (first iCCP before IDAT) or JPEG (APP2 ICC_PROFILE segments
// joined in index order) bytes; nothing for other extensions or a profile that cannot be read.
std::optional<std::vector<uint8_t>> read_embedded_icc_profile(std::span<const uint8_t> bytes,
                                                              std::string_view extension);

struct JpegIccSegment {
  size_t start = 0, end = 0;  // [start, end) in the file, from the marker's FF
  int index = 1, total = 1;
  std::span<const uint8_t> payload;
};

// The APP2 ICC_PROFILE segments before the first SOS or EOI, in file order.
std::vector<JpegIccSegment> find_jpeg_icc_segments(std::span<const uint8_t> bytes);
// The bytes without those segments (unchanged when there are none).
std::vector<uint8_t> strip_jpeg_icc_segments(std::span<const uint8_t> bytes);

// The compressor settings text for a level: {"png_quality":q,"png_force_zopfli":false,
// "png_optimize":false,"png_force_rgba":true,"png_filter":"adaptive"}.
std::string compressor_settings_json(std::string_view level);

// The compressor's raw entry point: RGBA bytes of width x height encoded in `format` with the
// settings text. Only "png" is known: a palette quantised with libimagequant (minimum quality
// 0, target png_quality), written as an indexed PNG with the rows filtered as png_filter says.
std::expected<std::vector<uint8_t>, std::string> compress_raw(std::span<const uint8_t> rgba,
                                                              uint32_t width, uint32_t height,
                                                              std::string_view format,
                                                              std::string_view settings_json);

// Fails with a sentence unless the bytes begin with the signature of the extension's type.
std::expected<void, std::string> check_encoded_type(std::span<const uint8_t> bytes,
                                                    std::string_view extension);

// COMPRESS_IMAGE {requestId, bytes, extension, dpi, level}: exactly one reply,
// COMPRESS_IMAGE_RESULT {requestId, result: {bytes (binary), appliedQuality, encoder,
// sourceByteLength, byteLength}} or ERROR.
nlohmann::json serve_compress_image(const channel::Frame& request);

}  // namespace wendelark::engine
