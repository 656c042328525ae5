// libFuzzer target: the PSD reader in every parse mode, and the scan, on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/psd/psd.h"
#include "engine/scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wendelark::engine;
  std::span<const uint8_t> bytes(data, size);
  (void)scan_psd(bytes, "fuzz.psd", "fuzz");
  (void)psd::parse_psd(bytes, psd::ParseOptions::with_layer_pixels());
  (void)read_psd_composite(bytes);
  return 0;
}
