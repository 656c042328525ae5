// Writes mockup PSDs with our writer for library tests and benchmarks: a background and two
// smart-object placements each.
//   mockup_gen OUT_DIR COUNT [WIDTH HEIGHT] [NAME_PREFIX]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/psd/writer.h"

using namespace wendelark::engine;
using namespace wendelark::engine::psd;

namespace {

// Red rises from left to right and green from top to bottom, while seed sets a constant blue.
// Since x stays below w, red stops short of 255: at w = 400 the last column gets 399 * 255 / 400 =
// 254.
RgbaImage gradient(uint32_t w, uint32_t h, uint8_t seed) {
  RgbaImage image(w, h);
  for (uint32_t y = 0; y < h; ++y) {
    uint8_t* row = image.row(y);
    for (uint32_t x = 0; x < w; ++x) {
      row[x * 4] = static_cast<uint8_t>(x * 255 / (w ? w : 1));
      row[x * 4 + 1] = static_cast<uint8_t>(y * 255 / (h ? h : 1));
      row[x * 4 + 2] = seed;
      row[x * 4 + 3] = 255;
    }
  }
  return image;
}

WriterLayer placement(const std::string& name, int32_t left, int32_t top, uint32_t w, uint32_t h,
                      uint8_t seed) {
  WriterLayer l;
  l.name = name;
  l.left = left;
  l.top = top;
  l.pixels = gradient(w, h, seed);
  // Widening to double before adding keeps a negative left from wrapping in unsigned arithmetic.
  // The corners run clockwise from the top left and match the pixel rectangle, so the content is
  // placed unscaled.
  double x0 = left, y0 = top, x1 = left + double(w), y1 = top + double(h);
  l.blocks.push_back(
      placed_layer_block({"id-" + name, std::array<double, 8>{x0, y0, x1, y0, x1, y1, x0, y1},
                          std::nullopt, double(w), double(h), std::nullopt}));
  return l;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: mockup_gen OUT_DIR COUNT [WIDTH HEIGHT] [NAME_PREFIX]\n");
    return 2;
  }
  std::filesystem::path out = argv[1];
  int count = std::atoi(argv[2]);
  // The size counts only as a pair: a lone WIDTH is ignored and 400 x 300 is used. A prefix
  // therefore needs both before it.
  uint32_t width = argc > 4 ? static_cast<uint32_t>(std::atoi(argv[3])) : 400;
  uint32_t height = argc > 4 ? static_cast<uint32_t>(std::atoi(argv[4])) : 300;
  std::string prefix = argc > 5 ? argv[5] : "mockup";
  std::filesystem::create_directories(out);
  for (int i = 1; i <= count; ++i) {
    WriterDocument doc;
    doc.width = width;
    doc.height = height;
    WriterLayer background;
    background.name = "Background";
    // The cast wraps at 256, so file 7 gets 259 - 256 = 3. As 37 is odd, 256 files pass before a
    // blue repeats.
    background.pixels = gradient(width, height, static_cast<uint8_t>(i * 37));
    doc.children.push_back(std::move(background));
    // At 400 x 300 each placement is 120 x 90 with its top at 60. Front spans x 40 to 160 and Back
    // 240 to 360, so they do not overlap.
    uint32_t pw = width * 3 / 10, ph = height * 3 / 10;
    doc.children.push_back(
        placement("Front", int32_t(width / 10), int32_t(height / 5), pw, ph, 40));
    doc.children.push_back(
        placement("Back", int32_t(width * 6 / 10), int32_t(height / 5), pw, ph, 200));
    std::vector<uint8_t> bytes = write_psd(doc);
    std::filesystem::path file = out / (prefix + "-" + std::to_string(i) + ".psd");
    std::ofstream stream(file, std::ios::binary);
    stream.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // A failed open ends up here too, because writing to a failed stream leaves it failed. Files
    // from earlier passes stay on disk.
    if (!stream) {
      std::fprintf(stderr, "cannot write %s\n", file.c_str());
      return 1;
    }
  }
  return 0;
}
