// A flat file with an empty layer and mask section is a valid PSD.
#include <gtest/gtest.h>

#include <vector>

#include "engine/pixels/scan.h"
#include "engine/psd/psd.h"

namespace wendelark::engine {
namespace {

void be16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void be32(std::vector<uint8_t>& b, uint32_t v) {
  be16(b, uint16_t(v >> 16));
  be16(b, uint16_t(v));
}

// 2 x 1 RGB, raw image data, every optional section empty.
std::vector<uint8_t> flat_psd() {
  std::vector<uint8_t> b = {'8', 'B', 'P', 'S'};
  be16(b, 1);
  b.insert(b.end(), 6, 0);
  be16(b, 3);  // channels
  be32(b, 1);  // height
  be32(b, 2);  // width
  be16(b, 8);
  be16(b, 3);  // RGB
  be32(b, 0);  // colour mode data
  be32(b, 0);  // image resources
  be32(b, 0);  // layer and mask information
  be16(b, 0);  // raw
  for (uint8_t v : {10, 20, 30, 40, 50, 60}) b.push_back(v);  // R R G G B B
  return b;
}

TEST(PsdFlatFile, EmptyLayerAndMaskSectionReads) {
  auto bytes = flat_psd();
  auto doc = psd::parse_psd(bytes, psd::ParseOptions::with_layer_pixels());
  ASSERT_TRUE(doc.has_value()) << doc.error();
  EXPECT_TRUE(doc->children.empty());

  auto composite = read_psd_composite(bytes);
  ASSERT_TRUE(composite.has_value()) << composite.error();
  ASSERT_EQ(composite->width, 2u);
  EXPECT_EQ(std::vector<uint8_t>(composite->pixels.begin(), composite->pixels.end()),
            (std::vector<uint8_t>{10, 30, 50, 255, 20, 40, 60, 255}));
}

}  // namespace
}  // namespace wendelark::engine
