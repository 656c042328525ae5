#include "engine/output/encode.h"

#include <jpeglib.h>
#include <png.h>
#include <webp/encode.h>

#include <algorithm>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "engine/runtime/metadata.h"
#include "engine/runtime/parallel_rows.h"
#include "engine/runtime/png_sink.h"

namespace wendelark::engine {

OrvidImage OrvidImage::from_rgba(RgbaImage pixels, nlohmann::json metadata) {
  OrvidImage image;
  image.width_ = pixels.width;
  image.height_ = pixels.height;
  image.metadata_ = std::move(metadata);
  image.pixels_ = std::make_shared<const RgbaImage>(std::move(pixels));
  return image;
}

std::expected<std::shared_ptr<const RgbaImage>, std::string> OrvidImage::image_data() const {
  if (!pixels_ || pixels_->empty()) return std::unexpected("OrvidImage has no source data");
  return pixels_;
}

OrvidImage OrvidImage::with_metadata(nlohmann::json metadata) const {
  OrvidImage image = *this;
  image.metadata_ = std::move(metadata);
  return image;
}

namespace {

// Why an encode stops where a row source gives no row.
constexpr const char* kRowsStopped = "the image's rows stopped coming";

bool valid_raster(const RgbaImage& image) {
  return !image.empty() && image.pixels.size() == size_t(image.width) * image.height * 4;
}

std::string size_error(const RgbaImage& image) {
  return "Cannot encode an image of " + std::to_string(image.width) + " x " +
         std::to_string(image.height) + " pixels";
}

bool fully_opaque(const RgbaImage& image) {
  const uint8_t* p = image.pixels.data();
  const size_t n = image.pixels.size();
  for (size_t i = 3; i < n; i += 4)
    if (p[i] != 255) return false;
  return true;
}

// --- PNG ---

bool row_opaque(const uint8_t* p, uint32_t width) {
  for (uint32_t x = 0; x < width; ++x)
    if (p[4 * size_t(x) + 3] != 255) return false;
  return true;
}

enum class PngRows { written, failed, not_opaque };

// No C++ object with a destructor may live between setjmp and a longjmp into it. With
// `check_opaque`, a row that is not opaque stops the RGB encoding (not_opaque).
PngRows write_png_rows(png_sink::State* state, uint32_t width, uint32_t height,
                       const ImageRowSource* source, int level, bool opaque, bool check_opaque,
                       png_bytep* rows, uint8_t* rgb_row) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, state, png_sink::fail,
                                            png_sink::ignore_warning);
  if (!png) return PngRows::failed;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return PngRows::failed;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return PngRows::failed;
  }
  png_set_write_fn(png, state, png_sink::write, nullptr);
  png_set_compression_level(png, level);
  png_set_IHDR(png, info, width, height, 8, opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* src = (*source)(y);
    if (!src) {
      std::snprintf(state->error, sizeof state->error, "%s", kRowsStopped);
      png_destroy_write_struct(&png, &info);
      return PngRows::failed;
    }
    if (opaque) {
      if (check_opaque && !row_opaque(src, width)) {
        png_destroy_write_struct(&png, &info);
        return PngRows::not_opaque;
      }
      uint8_t* dst = rgb_row;
      for (uint32_t x = 0; x < width; ++x) {
        dst[3 * x] = src[4 * x];
        dst[3 * x + 1] = src[4 * x + 1];
        dst[3 * x + 2] = src[4 * x + 2];
      }
      rows[0] = dst;
    } else {
      rows[0] = const_cast<png_bytep>(src);
    }
    png_write_row(png, rows[0]);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return PngRows::written;
}

// --- JPEG ---

// Rows of one strip of a tall JPEG: 8 MCU rows of 4:2:0.
constexpr uint32_t kJpegStripRows = 128;

struct JpegErrorState {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void jpeg_error_exit(j_common_ptr cinfo) {
  auto* state = reinterpret_cast<JpegErrorState*>(cinfo->err);
  cinfo->err->format_message(cinfo, state->message);
  std::longjmp(state->jump, 1);
}

void jpeg_no_output(j_common_ptr) {}

// One RGBA row as RGB over white: round((v * a + 255 * (255 - a)) / 255) per channel. Opaque
// runs (where that is v) are copied as they are, eight pixels at a time.
void over_white(const uint8_t* __restrict src, uint32_t width, uint8_t* __restrict row) {
  uint32_t x = 0;
  while (x < width) {
    if (x + 8 <= width) {
      uint64_t words[4];
      std::memcpy(words, src + 4 * size_t(x), sizeof words);
      constexpr uint64_t kAlphas = 0xff000000ff000000ull;
      if ((words[0] & words[1] & words[2] & words[3] & kAlphas) == kAlphas) {
        for (int k = 0; k < 8; ++k) {
          row[3 * (x + k)] = src[4 * (x + k)];
          row[3 * (x + k) + 1] = src[4 * (x + k) + 1];
          row[3 * (x + k) + 2] = src[4 * (x + k) + 2];
        }
        x += 8;
        continue;
      }
    }
    const uint32_t end = std::min(width, x + 8);
    for (; x < end; ++x) {
      const unsigned a = src[4 * x + 3];
      for (int c = 0; c < 3; ++c)
        row[3 * x + c] = uint8_t((src[4 * x + c] * a + 255 * (255 - a) + 127) / 255);
    }
  }
}

// False with err->message set on failure; `source` null ends it the same way.
// `row` null: the source's rows are opaque and given to the compressor as they are (RGBX). A
// restart interval (in MCUs) of 0 has none.
bool write_jpeg_rows(JpegErrorState* err, uint32_t width, uint32_t height,
                     const ImageRowSource* source, int quality, unsigned restart_interval,
                     uint8_t* row, unsigned char** out, unsigned long* out_size) {
  jpeg_compress_struct cinfo;
  cinfo.err = jpeg_std_error(&err->mgr);
  err->mgr.error_exit = jpeg_error_exit;
  err->mgr.output_message = jpeg_no_output;
  if (setjmp(err->jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, out, out_size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = row ? 3 : 4;
  cinfo.in_color_space = row ? JCS_RGB : JCS_EXT_RGBX;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  // 4:2:0: luma at full resolution, both chroma planes halved in each direction.
  cinfo.comp_info[0].h_samp_factor = 2;
  cinfo.comp_info[0].v_samp_factor = 2;
  cinfo.comp_info[1].h_samp_factor = cinfo.comp_info[1].v_samp_factor = 1;
  cinfo.comp_info[2].h_samp_factor = cinfo.comp_info[2].v_samp_factor = 1;
  cinfo.restart_interval = restart_interval;
  jpeg_start_compress(&cinfo, TRUE);
  JSAMPROW rows[1] = {row};
  while (cinfo.next_scanline < cinfo.image_height) {
    const uint8_t* src = (*source)(cinfo.next_scanline);
    if (!src) {
      std::snprintf(err->message, sizeof err->message, "%s", kRowsStopped);
      jpeg_destroy_compress(&cinfo);
      return false;
    }
    if (row)
      over_white(src, width, row);
    else
      rows[0] = const_cast<uint8_t*>(src);
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

// write_jpeg_rows into `jpeg` (the compressor's own buffer copied out and freed).
bool compress_jpeg(JpegErrorState* err, uint32_t width, uint32_t height,
                   const ImageRowSource* source, int quality, unsigned restart_interval,
                   uint8_t* row, std::vector<uint8_t>& jpeg) {
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  const bool ok = write_jpeg_rows(err, width, height, source, quality, restart_interval, row,
                                  &buffer, &size);
  if (ok) jpeg.assign(buffer, buffer + size);
  std::free(buffer);
  return ok;
}

int quality_percent(double quality) {
  if (!(quality >= 0)) quality = 0;  // NaN too
  return std::clamp(int(quality * 100 + 0.5), 0, 100);
}

}  // namespace

std::expected<std::vector<uint8_t>, std::string> encode_png(const RgbaImage& image,
                                                            int zlib_level) {
  if (!valid_raster(image)) return std::unexpected(size_error(image));
  std::vector<uint8_t> out;
  out.reserve(image.pixels.size() / 2);
  png_sink::State state{&out, "PNG encoder could not start"};
  const bool opaque = fully_opaque(image);
  std::vector<uint8_t> rgb_row(opaque ? size_t(image.width) * 3 : 0);
  png_bytep rows[1];
  const ImageRowSource source = [&](uint32_t y) -> const uint8_t* { return image.row(y); };
  if (write_png_rows(&state, image.width, image.height, &source, std::clamp(zlib_level, 0, 9),
                     opaque, false, rows, rgb_row.data()) != PngRows::written)
    return std::unexpected(std::string("PNG encoding failed: ") + state.error);
  return out;
}

std::expected<std::vector<uint8_t>, std::string> encode_png_rows(uint32_t width, uint32_t height,
                                                                 const ImageRowSource& source,
                                                                 int zlib_level) {
  if (width == 0 || height == 0)
    return std::unexpected("Cannot encode an image of " + std::to_string(width) + " x " +
                           std::to_string(height) + " pixels");
  std::vector<uint8_t> out;
  out.reserve(size_t(width) * height * 2);
  png_sink::State state{&out, "PNG encoder could not start"};
  std::vector<uint8_t> rgb_row(size_t(width) * 3);
  png_bytep rows[1];
  const int level = std::clamp(zlib_level, 0, 9);
  // RGB while every row is opaque; the first row that is not starts the encoding over in RGBA
  // (the rows already given can be asked for again), so the bytes are encode_png's.
  PngRows written =
      write_png_rows(&state, width, height, &source, level, true, true, rows, rgb_row.data());
  if (written == PngRows::not_opaque) {
    out.clear();
    written =
        write_png_rows(&state, width, height, &source, level, false, false, rows, rgb_row.data());
  }
  if (written != PngRows::written)
    return std::unexpected(std::string("PNG encoding failed: ") + state.error);
  return out;
}

std::expected<std::vector<uint8_t>, std::string> encode_jpeg(const RgbaImage& image,
                                                             double quality) {
  if (!valid_raster(image)) return std::unexpected(size_error(image));
  return encode_jpeg_rows(image.width, image.height, quality,
                          [&](uint32_t y) -> const uint8_t* { return image.row(y); });
}

namespace {

// Taller images go in strips of whole MCU rows, each compressed on its own (on a spare core)
// and joined as the restart intervals of one image: the same coefficients as one pass, with
// the DC prediction restarting at each strip. The strips are fixed by the size alone, so the
// bytes are the same on any number of threads. A strip keeps its rows' addresses, not a copy:
// the rows stay readable until the encode returns, so its helper reads them where they were
// drawn.
struct JpegStrip {
  std::vector<const uint8_t*> rows;
  std::vector<uint8_t> jpeg;
  JpegErrorState err{};
  bool ok = false;
};

uint32_t jpeg_strip_count(uint32_t height) {
  return (height + kJpegStripRows - 1) / kJpegStripRows;
}

unsigned jpeg_restart_interval(uint32_t width) { return (width + 15) / 16 * (kJpegStripRows / 16); }

std::string jpeg_size_error(uint32_t width, uint32_t height) {
  return "Cannot encode an image of " + std::to_string(width) + " x " + std::to_string(height) +
         " pixels";
}

bool jpeg_size_ok(uint32_t width, uint32_t height) {
  return width > 0 && height > 0 && width <= 65500 && height <= 65500;
}

// An image of one strip's height at most, in one pass.
std::expected<std::vector<uint8_t>, std::string> compress_short_jpeg(uint32_t width,
                                                                     uint32_t height, int percent,
                                                                     const ImageRowSource& source) {
  JpegErrorState err{};
  std::vector<uint8_t> row(size_t(width) * 3), out;
  if (!compress_jpeg(&err, width, height, &source, percent, 0, row.data(), out))
    return std::unexpected(std::string("JPEG encoding failed: ") + err.message);
  return out;
}

void compress_strip(JpegStrip& part, uint32_t width, int percent, unsigned interval) {
  const uint32_t rows = uint32_t(part.rows.size());
  const ImageRowSource strip_rows = [&](uint32_t y) -> const uint8_t* { return part.rows[y]; };
  bool opaque = true;
  for (uint32_t r = 0; r < rows && opaque; ++r) opaque = row_opaque(part.rows[r], width);
  std::vector<uint8_t> row(opaque ? 0 : size_t(width) * 3);
  part.ok = compress_jpeg(&part.err, width, rows, &strip_rows, percent, interval,
                          opaque ? nullptr : row.data(), part.jpeg);
}

// Strip k of an image `height` rows tall: its first row and its row count.
std::pair<uint32_t, uint32_t> strip_rows(uint32_t k, uint32_t height) {
  const uint32_t y0 = k * kJpegStripRows;
  return {y0, std::min(kJpegStripRows, height - y0)};
}

// Strip k's rows from the source; false where one is missing.
bool take_strip_rows(JpegStrip& part, uint32_t k, uint32_t height, const ImageRowSource& source) {
  const auto [y0, count] = strip_rows(k, height);
  part.rows.resize(count);
  for (uint32_t r = 0; r < count; ++r)
    if (!(part.rows[r] = source(y0 + r))) return false;
  return true;
}

// The strip, its rows set, compressed beside the caller.
std::unique_ptr<BesideTask> compress_beside(JpegStrip& part, uint32_t width, int percent,
                                            unsigned interval) {
  return std::make_unique<BesideTask>(
      [&part, width, percent, interval] { compress_strip(part, width, percent, interval); });
}

// The strips' scans as one image of `height` rows.
std::expected<std::vector<uint8_t>, std::string> join_strips(std::vector<JpegStrip>& parts,
                                                             uint32_t height) {
  std::vector<uint8_t> out;
  for (size_t k = 0; k < parts.size(); ++k) {
    JpegStrip& part = parts[k];
    if (!part.ok) return std::unexpected(std::string("JPEG encoding failed: ") + part.err.message);
    const std::vector<uint8_t>& j = part.jpeg;
    // The entropy-coded data follows the start-of-scan segment and ends before EOI.
    size_t at = 2, scan = 0, frame = 0;
    while (at + 4 <= j.size() && j[at] == 0xff) {
      const uint8_t marker = j[at + 1];
      const size_t length = size_t(j[at + 2]) << 8 | j[at + 3];
      if (marker == 0xc0) frame = at;
      at += 2 + length;
      if (marker == 0xda) {
        scan = at;
        break;
      }
    }
    if (scan == 0 || frame == 0 || j.size() < scan + 2)
      return std::unexpected(std::string("JPEG encoding failed: a strip has no scan"));
    if (k == 0) {
      out.reserve(j.size() * parts.size() + 64);
      out.assign(j.begin(), j.begin() + ptrdiff_t(scan));
      out[frame + 5] = uint8_t(height >> 8);  // the frame's height: the whole image's
      out[frame + 6] = uint8_t(height);
    } else {
      out.push_back(0xff);
      out.push_back(uint8_t(0xd0 + (k - 1) % 8));
    }
    out.insert(out.end(), j.begin() + ptrdiff_t(scan), j.end() - 2);
  }
  out.push_back(0xff);
  out.push_back(0xd9);
  return out;
}

}  // namespace

std::expected<std::vector<uint8_t>, std::string> encode_jpeg_rows(uint32_t width, uint32_t height,
                                                                  double quality,
                                                                  const ImageRowSource& source) {
  if (!jpeg_size_ok(width, height)) return std::unexpected(jpeg_size_error(width, height));
  const int percent = quality_percent(quality);
  if (height <= kJpegStripRows) return compress_short_jpeg(width, height, percent, source);
  // Each strip is compressed beside the fetching of the next.
  const uint32_t strips = jpeg_strip_count(height);
  const unsigned interval = jpeg_restart_interval(width);
  std::vector<JpegStrip> parts(strips);
  std::vector<std::unique_ptr<BesideTask>> tasks(strips);  // destroyed (waited for) first
  using Clock = std::chrono::steady_clock;
  // A helper takes a strip within this once one is free.
  constexpr auto kHelperTakes = std::chrono::microseconds(200);
  // Strips waiting at once on the helpers' queue, which other requests' work shares.
  constexpr uint32_t kQueued = 16;
  Clock::time_point posted{};
  for (uint32_t k = 0; k < strips; ++k) {
    if (k >= kQueued) tasks[k - kQueued]->wait();
    JpegStrip& part = parts[k];
    if (!take_strip_rows(part, k, height, source))
      return std::unexpected(std::string("JPEG encoding failed: ") + kRowsStopped);
    tasks[k] = compress_beside(part, width, percent, interval);
    // The strip before, posted a while ago and still not taken (the helpers are all busy,
    // drawing the rows still to come), is compressed here, so no backlog is left for the
    // drawing's end. Rows that are all there come at once and go to the helpers.
    const Clock::time_point now = Clock::now();
    if (k > 0 && now - posted > kHelperTakes && !tasks[k - 1]->started()) tasks[k - 1]->wait();
    posted = now;
  }
  for (auto& task : tasks) task->wait();
  return join_strips(parts, height);
}

struct JpegStrips::State {
  uint32_t width = 0, height = 0;
  int percent = 0;
  unsigned interval = 0;
  ImageRowSource rows;
  std::vector<JpegStrip> parts;
  std::vector<std::unique_ptr<BesideTask>> tasks;  // destroyed (waited for) before the parts
  uint32_t posted = 0;                             // strips handed to the helpers
  std::mutex mutex;
};

JpegStrips::JpegStrips(uint32_t width, uint32_t height, double quality, ImageRowSource rows)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.width = width;
  s.height = height;
  s.percent = quality_percent(quality);
  s.interval = jpeg_restart_interval(width);
  s.rows = std::move(rows);
  // A short image is one pass at the end; a size the encoder refuses fails there.
  if (jpeg_size_ok(width, height) && height > kJpegStripRows) {
    s.parts.resize(jpeg_strip_count(height));
    s.tasks.resize(s.parts.size());
  }
}

JpegStrips::~JpegStrips() = default;

void JpegStrips::rows_final(uint32_t rows) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  for (; s.posted < s.parts.size(); ++s.posted) {
    const auto [y0, count] = strip_rows(s.posted, s.height);
    if (y0 + count > rows) return;
    JpegStrip& part = s.parts[s.posted];
    // A missing row fails the strip, and so the image, at the join.
    if (!take_strip_rows(part, s.posted, s.height, s.rows)) {
      std::snprintf(part.err.message, sizeof(part.err.message), "%s", kRowsStopped);
      continue;
    }
    s.tasks[s.posted] = compress_beside(part, s.width, s.percent, s.interval);
  }
}

std::expected<std::vector<uint8_t>, std::string> JpegStrips::finish() {
  State& s = *state_;
  if (!jpeg_size_ok(s.width, s.height)) return std::unexpected(jpeg_size_error(s.width, s.height));
  if (s.parts.empty()) return compress_short_jpeg(s.width, s.height, s.percent, s.rows);
  rows_final(s.height);
  for (auto& task : s.tasks)
    if (task) task->wait();
  return join_strips(s.parts, s.height);
}

std::expected<std::vector<uint8_t>, std::string> encode_webp(const RgbaImage& image,
                                                             double quality) {
  if (!valid_raster(image)) return std::unexpected(size_error(image));
  if (image.width > WEBP_MAX_DIMENSION || image.height > WEBP_MAX_DIMENSION)
    return std::unexpected(size_error(image));
  uint8_t* output = nullptr;
  size_t size = WebPEncodeRGBA(image.pixels.data(), int(image.width), int(image.height),
                               int(image.width * 4), float(quality_percent(quality)), &output);
  if (size == 0) {
    WebPFree(output);
    return std::unexpected("WebP encoding failed");
  }
  std::vector<uint8_t> out(output, output + size);
  WebPFree(output);
  return out;
}

std::expected<std::vector<uint8_t>, std::string> encode_image(const OrvidImage& image,
                                                              std::string_view extension) {
  auto pixels = image.image_data();
  if (!pixels) return std::unexpected(pixels.error());
  if (is_jpeg(extension)) return encode_jpeg(**pixels, kDefaultImageQuality);
  if (extension == "webp") return encode_webp(**pixels, kDefaultImageQuality);
  return encode_png(**pixels);
}

}  // namespace wendelark::engine
