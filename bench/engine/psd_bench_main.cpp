// psd_bench: command-line timing of the PSD reader and scan.
//   psd_bench scan FILE    prints the scan result as JSON
//   psd_bench decode FILE  decodes every layer's pixels
//   psd_bench composite FILE OUT.png  composites the layers (no designs) at full size, as PNG
// The last line on stderr is ms=<milliseconds of the work>; a failure exits non-zero with its text.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/composite.h"
#include "engine/encode.h"
#include "engine/psd/psd.h"
#include "engine/scan.h"

using namespace wendelark::engine;

// The plain composite: parse (structure; pixels are decoded as layers are drawn), composite,
// encode and write the PNG. ms= covers all of it but reading the input.
int composite(const std::vector<uint8_t>& bytes, const char* out_path) {
  auto start = std::chrono::steady_clock::now();
  auto doc = psd::parse_psd(bytes, psd::ParseOptions::structure());
  std::expected<LayerRaster, std::string> raster =
      doc ? composite_psd(*doc) : std::unexpected(doc.error());
  std::expected<std::vector<uint8_t>, std::string> png =
      raster ? encode_png(raster->image) : std::unexpected(raster.error());
  if (png) {
    std::ofstream out(out_path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
    if (!out) png = std::unexpected("Cannot write " + std::string(out_path));
  }
  double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!png) {
    std::cerr << png.error() << "\n";
    std::cerr << "ms=" << ms << "\n";
    return 1;
  }
  std::cerr << "size=" << doc->width << "x" << doc->height << "\n";
  std::cerr << "ms=" << ms << "\n";
  return 0;
}

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  const bool ok = ((command == "scan" || command == "decode") && argc == 3) ||
                  (command == "composite" && argc == 4);
  if (!ok) {
    std::cerr << "usage: psd_bench scan|decode FILE | psd_bench composite FILE OUT.png\n";
    return 2;
  }
  std::ifstream f(argv[2], std::ios::binary);
  if (!f) {
    std::cerr << "Cannot read " << argv[2] << "\n";
    return 1;
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), {});
  if (command == "composite") return composite(bytes, argv[3]);
  auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
  };
  if (std::string(argv[1]) == "scan") {
    PsdScanResult r = scan_psd(bytes, argv[2], "");
    double ms = elapsed();
    std::cout << to_json(r).dump() << "\n";
    std::cerr << "ms=" << ms << "\n";
    return 0;
  }
  auto doc = psd::parse_psd(bytes, psd::ParseOptions::with_layer_pixels());
  double ms = elapsed();
  if (!doc) {
    std::cerr << doc.error() << "\n";
    std::cerr << "ms=" << ms << "\n";
    return 1;
  }
  size_t layers = 0, pixels = 0;
  auto walk = [&](auto& self, const std::vector<psd::Layer>& list) -> void {
    for (const auto& l : list) {
      ++layers;
      if (l.image_data) pixels += size_t(l.image_data->width) * l.image_data->height;
      self(self, l.children);
    }
  };
  walk(walk, doc->children);
  std::cerr << "layers=" << layers << " pixels=" << pixels << "\n";
  std::cerr << "ms=" << ms << "\n";
  return 0;
}
