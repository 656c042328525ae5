#pragma once
// The image that engine stages hand each other (`OrvidImage`: an RGBA raster plus a free
// metadata record) and its encoding into PNG, JPEG or WebP file bytes. Metadata (DPI, ICC)
// is written afterwards by engine/runtime/metadata.h.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "engine/runtime/image.h"

namespace wendelark::engine {

// Natively the only backing is the raster; copies of an image share it (no pixel copy).
class OrvidImage {
 public:
  OrvidImage() = default;
  static OrvidImage from_rgba(RgbaImage pixels, nlohmann::json metadata = nlohmann::json::object());

  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  const nlohmann::json& metadata() const { return metadata_; }

  // The raster, or "OrvidImage has no source data" after dispose or for an empty image.
  std::expected<std::shared_ptr<const RgbaImage>, std::string> image_data() const;

  // Same size and pixels (shared), other metadata.
  OrvidImage with_metadata(nlohmann::json metadata) const;

  // Drops this image's hold on the pixels.
  void dispose() { pixels_.reset(); }

 private:
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  nlohmann::json metadata_ = nlohmann::json::object();
  std::shared_ptr<const RgbaImage> pixels_;
};

// zlib level of PNG output: the fastest level whose output stays within 3 % of level 6's size
// on a photographic 6000 x 4000 mockup render (bench/engine/output/encode_bench.cpp): level 3 is
// 2.4 % larger there at 3.3 x the speed (on noisier photos it is even smaller than level 6).
inline constexpr int kPngCompressionLevel = 3;
// Quality of every lossy output but the thumbnails (0..1, as the canvas encoder takes it).
inline constexpr double kDefaultImageQuality = 0.92;

// PNG, 8-bit RGBA (RGB when every pixel is opaque).
std::expected<std::vector<uint8_t>, std::string> encode_png(const RgbaImage& image,
                                                            int zlib_level = kPngCompressionLevel);
// Row y (width x 4 bytes of straight RGBA) once it may be read, asked for in order (a row
// already given may be asked for again); null when the rows stop coming (the encode then fails).
using ImageRowSource = std::function<const uint8_t*(uint32_t y)>;
// encode_png of a width x height image whose rows come as they are made. The same bytes.
std::expected<std::vector<uint8_t>, std::string> encode_png_rows(
    uint32_t width, uint32_t height, const ImageRowSource& source,
    int zlib_level = kPngCompressionLevel);
// Baseline JPEG, 4:2:0, transparent pixels composited over white; quality in 0..1.
std::expected<std::vector<uint8_t>, std::string> encode_jpeg(const RgbaImage& image,
                                                             double quality);
// encode_jpeg of a width x height image whose rows come as they are made, so the encoding can
// follow the drawing row by row. The same bytes as encode_jpeg of the whole image. Each row
// given must stay readable, unchanged, until it returns.
std::expected<std::vector<uint8_t>, std::string> encode_jpeg_rows(uint32_t width, uint32_t height,
                                                                  double quality,
                                                                  const ImageRowSource& source);
// encode_jpeg of a width x height image whose rows become final from the top while it is
// drawn: the strips whose rows are all final are compressed on spare cores as they are told,
// with no thread waiting for the rows meanwhile. The same bytes as encode_jpeg. rows(y) gives
// row y once it is final; it stays readable, unchanged, until finish() returns.
class JpegStrips {
 public:
  JpegStrips(uint32_t width, uint32_t height, double quality, ImageRowSource rows);
  ~JpegStrips();  // waits for the strips under way
  JpegStrips(const JpegStrips&) = delete;
  JpegStrips& operator=(const JpegStrips&) = delete;
  // Rows [0, rows) are final; from any thread.
  void rows_final(uint32_t rows);
  // Every row is final: the image.
  std::expected<std::vector<uint8_t>, std::string> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Lossy WebP with alpha; quality in 0..1.
std::expected<std::vector<uint8_t>, std::string> encode_webp(const RgbaImage& image,
                                                             double quality);

// Encodes as the export extension asks: "png", "jpg"/"jpeg", "webp" at quality 0.92; any other
// extension gives PNG, as the canvas encoder does for a type it cannot write.
std::expected<std::vector<uint8_t>, std::string> encode_image(const OrvidImage& image,
                                                              std::string_view extension);

}  // namespace wendelark::engine
