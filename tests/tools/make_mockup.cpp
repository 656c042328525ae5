// Writes a PSD mockup with our own PSD writer, for the end-to-end tests and the batch
// benchmark: a photographic background and smart-object placements.
//
//   make_mockup OUT.psd SIDE KIND[,KIND...] [--icc]
//   make_mockup --design OUT.png WIDTH HEIGHT SEED
//
// KIND is "plain" (an axis-aligned placement), "perspective" or "warped"; the placements are
// laid out side by side. --icc embeds an sRGB colour profile.
#include <lcms2.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/output/encode.h"
#include "engine/psd/writer.h"

using namespace wendelark::engine;

namespace {

// The picture depends only on size and seed, so repeated runs give the same pixels. Red stays
// within 28 to 228 and green within 38 to 218, so neither cast can overflow. Blue wraps: x = 100,
// y = 20, seed = 1 gives 407, stored as 151.
RgbaImage photo(uint32_t w, uint32_t h, uint32_t seed) {
  RgbaImage img(w, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = img.row(y) + 4 * size_t(x);
      p[0] = uint8_t(128 + 100 * std::sin(x * 0.01 + seed));
      p[1] = uint8_t(128 + 90 * std::cos(y * 0.013 + seed));
      p[2] = uint8_t((x * 3 + y * 5 + seed * 7) & 0xff);
      p[3] = 255;
    }
  return img;
}

std::vector<uint8_t> srgb_profile() {
  cmsHPROFILE profile = cmsCreate_sRGBProfile();
  cmsUInt32Number size = 0;
  // With a null buffer this call only reports the size needed; the second call fills the buffer
  // allocated from it.
  cmsSaveProfileToMem(profile, nullptr, &size);
  std::vector<uint8_t> bytes(size);
  cmsSaveProfileToMem(profile, bytes.data(), &size);
  cmsCloseProfile(profile);
  return bytes;
}

psd::WriterLayer placement(const std::string& kind, int index, double x0, double y0, double w,
                           double h) {
  // The source picture is a square on the shorter edge, at least 8 pixels wide, even where the
  // placement is not square. A 400 by 500 placement gets a 400-pixel source, which the transform
  // stretches.
  const uint32_t side = uint32_t(std::max(8.0, std::min(w, h)));
  psd::WriterLayer layer;
  layer.name = "Design " + std::to_string(index + 1);
  layer.left = int32_t(x0);
  layer.top = int32_t(y0);
  layer.pixels = photo(side, side, 40 + index);
  psd::PlacedLayerSpec spec;
  spec.id = "placement-" + std::to_string(index + 1);
  spec.transform = std::array<double, 8>{x0, y0, x0 + w, y0, x0 + w, y0 + h, x0, y0 + h};
  spec.width = side;
  spec.height = side;
  if (kind == "perspective") {
    // Corners run clockwise from the top left. With x0 = 550, y0 = 250, w = 400 and h = 500 they
    // become (582, 250), (918, 280), (950, 750) and (550, 725).
    spec.non_affine_transform = std::array<double, 8>{
        x0 + 0.08 * w, y0, x0 + 0.92 * w, y0 + 0.06 * h, x0 + w, y0 + h, x0, y0 + 0.95 * h};
  } else if (kind == "warped") {
    std::vector<std::array<double, 2>> points;
    // Builds a 4 by 4 grid row by row, spaced a third of the side apart. Inner rows move right and
    // inner columns move down, so the four corners stay put. For a side of 300, the point at row
    // 1, column 1 is (112, 118).
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c)
        points.push_back({c * side / 3.0 + (r == 1 || r == 2 ? 0.04 * side : 0),
                          r * side / 3.0 + (c == 1 || c == 2 ? 0.06 * side : 0)});
    spec.warp = psd::custom_warp(points, 0, 0, side, side);
  }
  layer.blocks.push_back(psd::placed_layer_block(spec));
  return layer;
}

}  // namespace

bool write_file(const char* path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return bool(out);
}

int main(int argc, char** argv) {
  // Tested first, since otherwise "--design" would be taken as the output path.
  if (argc == 6 && std::string(argv[1]) == "--design") {
    auto png = encode_png(photo(uint32_t(std::stoul(argv[3])), uint32_t(std::stoul(argv[4])),
                                uint32_t(std::stoul(argv[5]))));
    return png && write_file(argv[2], *png) ? 0 : 1;
  }
  if (argc < 4) {
    std::fprintf(stderr, "usage: make_mockup OUT.psd SIDE KIND[,KIND...] [--icc]\n");
    return 2;
  }
  const uint32_t side = uint32_t(std::stoul(argv[2]));
  std::vector<std::string> kinds;
  std::stringstream list(argv[3]);
  for (std::string kind; std::getline(list, kind, ',');) kinds.push_back(kind);
  bool icc = argc > 4 && std::string(argv[4]) == "--icc";

  psd::WriterDocument doc;
  doc.width = doc.height = side;
  psd::WriterLayer background;
  background.name = "Background";
  background.pixels = photo(side, side, 1);
  doc.children.push_back(std::move(background));
  // Each kind gets an equal column and fills its middle 80 percent. With a side of 1000 and two
  // kinds, the second placement starts at 550 and is 400 wide.
  const double cell = double(side) / double(kinds.size());
  for (size_t i = 0; i < kinds.size(); ++i) {
    doc.children.push_back(
        placement(kinds[i], int(i), i * cell + 0.1 * cell, 0.25 * side, 0.8 * cell, 0.5 * side));
  }
  if (icc) doc.icc_profile = srgb_profile();
  return write_file(argv[1], psd::write_psd(doc)) ? 0 : 1;
}
