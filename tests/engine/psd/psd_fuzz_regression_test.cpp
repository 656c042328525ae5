#include <gtest/gtest.h>

#include <filesystem>

#include "engine/pixels/scan.h"
#include "engine/psd/psd.h"
#include "engine/psd/writer.h"
#include "psd_test_util.h"

namespace wendelark::engine {
namespace {

// Inputs that once broke the reader (kept from fuzzing) and hand-made hostile documents:
// each must give a result or an error, within bounded memory.
TEST(PsdFuzzRegressions, SavedInputsParseWithoutCrashing) {
  auto dir = std::filesystem::path(__FILE__).parent_path().parent_path() / "fuzz-regressions";
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (!e.is_regular_file() || e.path().filename().string().starts_with(".")) continue;
    SCOPED_TRACE(e.path().filename().string());
    auto bytes = test::read_bytes(e.path());
    auto scan = scan_psd(bytes);
    EXPECT_FALSE(scan.status.empty());
    (void)psd::parse_psd(bytes, psd::ParseOptions::with_layer_pixels());
    (void)read_psd_composite(bytes);
    ++n;
  }
  EXPECT_GT(n, 0u);
}

TEST(PsdFuzzRegressions, HugeClaimedLayersAreRefusedBeforeAllocating) {
  using namespace psd;
  WriterDocument d;
  d.width = d.height = 10;
  WriterLayer l;
  l.name = "big";
  l.pixels = RgbaImage(4, 4);
  d.children = {l};
  auto bytes = write_psd(d);
  // Find the layer rectangle (bottom, right) right after the layer count and blow it up.
  size_t p = 26;
  auto be32 = [&](size_t o) {
    return uint32_t(bytes[o]) << 24 | bytes[o + 1] << 16 | bytes[o + 2] << 8 | bytes[o + 3];
  };
  p += 4 + be32(p);
  p += 4 + be32(p);
  size_t rect = p + 4 + 4 + 2;
  for (int k : {8, 12}) {  // bottom and right = 250000
    bytes[rect + k] = 0x00;
    bytes[rect + k + 1] = 0x03;
    bytes[rect + k + 2] = 0xd0;
    bytes[rect + k + 3] = 0x90;
  }
  auto doc = parse_psd(bytes, ParseOptions::with_layer_pixels());
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error(), "Layer \"big\": RLE row counts run past the channel data");
  // The structure alone still reads: no pixels are touched.
  EXPECT_TRUE(parse_psd(bytes, ParseOptions::structure()));
}

}  // namespace
}  // namespace wendelark::engine
