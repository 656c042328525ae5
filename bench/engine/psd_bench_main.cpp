// psd_bench: command-line timing of the PSD reader and scan.
//   psd_bench scan FILE    prints the scan result as JSON
//   psd_bench decode FILE  decodes every layer's pixels
// The last line on stderr is ms=<milliseconds of the work>; a failure exits non-zero with its text.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/psd/psd.h"
#include "engine/scan.h"

using namespace wendelark::engine;

int main(int argc, char** argv) {
  if (argc != 3 || (std::string(argv[1]) != "scan" && std::string(argv[1]) != "decode")) {
    std::cerr << "usage: psd_bench scan|decode FILE\n";
    return 2;
  }
  std::ifstream f(argv[2], std::ios::binary);
  if (!f) {
    std::cerr << "Cannot read " << argv[2] << "\n";
    return 1;
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), {});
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
