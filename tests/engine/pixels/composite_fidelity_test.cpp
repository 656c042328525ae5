// Our composite of real documents against the composite their editor stored in the file.
// Each file's bound sits just above the measured difference, so that a regression fails.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "engine/pixels/composite.h"
#include "engine/pixels/scan.h"
#include "psd_test_util.h"

namespace wendelark::engine {
namespace {

struct Difference {
  double mean = 0;          // mean absolute difference per colour channel, 0..255
  double share_over_2 = 0;  // pixels with a channel off by more than 2
};

// Ours composited over white against the stored colours: a document with transparency
// stores its composite's colours already matted with white (and its alpha beside them); an
// opaque one stores alpha 255, where the matte changes nothing.
Difference compare_over_white(const RgbaImage& ours, const RgbaImage& stored) {
  Difference d;
  size_t over = 0;
  const size_t n = size_t(ours.width) * ours.height;
  for (size_t i = 0; i < n; ++i) {
    int worst = 0;
    for (int c = 0; c < 3; ++c) {
      const uint8_t* p = ours.pixels.data() + 4 * i;
      const double flat = std::floor(p[c] * (p[3] / 255.0) + 255 * (1 - p[3] / 255.0) + 0.5);
      const int diff = int(std::abs(flat - stored.pixels[4 * i + c]));
      d.mean += diff;
      worst = std::max(worst, diff);
    }
    over += worst > 2;
  }
  d.mean /= double(n) * 3;
  d.share_over_2 = double(over) / double(n);
  return d;
}

struct FidelityCase {
  const char* file;
  double max_mean;  // bound on the mean absolute difference
};

// Files with a real stored composite that composite without an error (SOURCES.md marks the
// others: no real composite, or a feature the compositor rejects).
const FidelityCase kCases[] = {
    {"agpsd--cylinder-warp.psd", 0.01},
    {"agpsd--mesh-transform.psd", 0.01},
    {"agpsd--psb.psb", 0.01},
    {"agpsd--smart-object-curves.psd", 0.01},
    {"agpsd--smart-object.psd", 0.01},
    {"agpsd--werps.psd", 0.01},
    {"psapi--CMYK_8.psd", 0.03},
    {"psapi--Compression_Mixed_8bit.psd", 0.01},
    {"psapi--Compression_ZipPrediction_16bit.psd", 0.01},
    {"psapi--Grayscale_16.psd", 0.02},
    {"psapi--clipping_masks.psd", 0.01},
    {"psdrb--example.psd", 0.01},
    // A shape whose only mask is a vector mask fills the whole document: vector masks are not
    // drawn (the scan rejects such a layer).
    {"psdtools--32bit.psd", 132.5},
    // Levels act on the colours after the CMYK conversion, not on the inks.
    {"psdtools--adjustments--levels_cmyk.psd", 14.5},
    {"psdtools--adjustments--levels_rgb.psd", 0.35},
    {"psdtools--group-clipping.psd", 0.01},
    // Knockout is not drawn.
    {"psdtools--knockout-isolated-groups.psd", 4.4},
    {"psdtools--layers--gradient-fill.psd", 0.01},
    {"psdtools--layers--pattern-fill.psd", 0.01},
    {"psdtools--passthrough_blendmodes2.psd", 0.04},
    {"psdtools--placedLayer.psd", 0.01},
    {"psdtools--smart-object-slice.psd", 0.01},
};

TEST(CompositeFidelity, RealFilesAgainstTheirStoredComposite) {
  for (const auto& c : kCases) {
    auto bytes = test::fixture(c.file);
    auto stored = read_psd_composite(bytes);
    ASSERT_TRUE(stored) << c.file << ": " << stored.error();
    auto doc = psd::parse_psd(bytes, psd::ParseOptions::structure());
    ASSERT_TRUE(doc) << c.file;
    auto ours = composite_psd(*doc);
    ASSERT_TRUE(ours) << c.file << ": " << ours.error();
    ASSERT_EQ(ours->width(), stored->width) << c.file;
    ASSERT_EQ(ours->height(), stored->height) << c.file;
    Difference d = compare_over_white(ours->image, *stored);
    std::printf("fidelity %-52s MAD %7.3f  >2 %6.2f %%\n", c.file, d.mean, 100 * d.share_over_2);
    EXPECT_LE(d.mean, c.max_mean) << c.file;
  }
}

// Parsed with or without layer pixels, the composite is the same.
TEST(CompositeFidelity, LazyAndEagerPixelsAgree) {
  for (const char* file : {"psdrb--example.psd", "psapi--Grayscale_16.psd",
                           "psdtools--knockout-isolated-groups.psd", "psapi--CMYK_8.psd"}) {
    auto bytes = test::fixture(file);
    auto lazy = psd::parse_psd(bytes, psd::ParseOptions::structure());
    auto eager = psd::parse_psd(bytes, psd::ParseOptions::with_layer_pixels());
    ASSERT_TRUE(lazy && eager) << file;
    auto a = composite_psd(*lazy), b = composite_psd(*eager);
    ASSERT_TRUE(a && b) << file;
    EXPECT_EQ(a->image.pixels, b->image.pixels) << file;
  }
}

}  // namespace
}  // namespace wendelark::engine
