#pragma once
// Helpers shared by the engine tests.
#include <jpeglib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/pixels/mask.h"
#include "engine/runtime/image.h"

namespace wendelark::engine::test {

inline std::filesystem::path psd_fixture_dir() {
  return std::filesystem::path(WENDELARK_FIXTURES_DIR) / "psd";
}

inline std::vector<uint8_t> read_bytes(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), {});
}

inline std::vector<uint8_t> fixture(const std::string& name) {
  return read_bytes(psd_fixture_dir() / name);
}

inline std::vector<std::string> psd_fixture_names() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(psd_fixture_dir())) {
    auto ext = e.path().extension().string();
    if (ext == ".psd" || ext == ".psb") out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A w x h image whose pixels differ in every channel, with some transparency.
inline RgbaImage pattern_image(uint32_t w, uint32_t h, uint32_t seed = 1) {
  RgbaImage img(w, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = img.row(y) + 4 * x;
      p[0] = uint8_t(x * 7 + seed);
      p[1] = uint8_t(y * 13 + seed * 3);
      p[2] = uint8_t((x < w / 2) ? 200 : (x ^ y));  // runs and noise for RLE
      p[3] = uint8_t(x == 0 ? 0 : 255 - (y % 4) * 40);
    }
  return img;
}

// A w x h mask at (left, top): `fill` inside, `outside` beyond it.
inline MaskRaster mask_of(uint32_t w, uint32_t h, int32_t left, int32_t top, uint8_t fill,
                          uint8_t outside) {
  MaskRaster m;
  m.width = w;
  m.height = h;
  m.left = left;
  m.top = top;
  m.default_value = outside;
  m.values.assign(size_t(w) * h, fill);
  return m;
}

// A JPEG in memory opened for reading, its header read; `keep_icc` keeps its ICC markers.
struct JpegReading {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  explicit JpegReading(const std::vector<uint8_t>& bytes, bool keep_icc = false) {
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    if (keep_icc) jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xFFFF);
    jpeg_mem_src(&cinfo, bytes.data(), bytes.size());
    jpeg_read_header(&cinfo, TRUE);
  }
  ~JpegReading() { jpeg_destroy_decompress(&cinfo); }
  JpegReading(const JpegReading&) = delete;
  JpegReading& operator=(const JpegReading&) = delete;
};

// A JPEG in memory decoded to RGBA.
inline RgbaImage decode_jpeg_rgba(const std::vector<uint8_t>& bytes) {
  JpegReading reading(bytes);
  jpeg_decompress_struct& cinfo = reading.cinfo;
  cinfo.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  RgbaImage img(cinfo.output_width, cinfo.output_height);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = img.row(cinfo.output_scanline);
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  return img;
}

}  // namespace wendelark::engine::test
