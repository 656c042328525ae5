// The filtered draws (export resize, placed-content shrink) pinned to their bytes case by case:
// odd sizes, fractional rectangles that contain or cover, enlargements, one-row and
// one-column sources, every kind of alpha and edge. How the work is split or vectorised for
// speed must never show in them, with helper threads or without.
#include "engine/pixels/resample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/runtime/parallel_rows.h"

namespace wendelark::engine {
namespace {

uint64_t fnv(const RgbaImage& img) {
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : img.pixels) h = (h ^ b) * 1099511628211ull;
  h = (h ^ img.width) * 1099511628211ull;
  return (h ^ img.height) * 1099511628211ull;
}

enum class Alpha { opaque, mixed, edges, transparent };

// Colour that varies at every pixel; alpha opaque, in cells of 0, ramps and 255, a frame of
// soft edges around opaque pixels, or 0 everywhere (with colour under it).
RgbaImage source(uint32_t w, uint32_t h, Alpha alpha) {
  RgbaImage src(w, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = src.row(y) + 4 * size_t(x);
      p[0] = uint8_t(x * 3 + y);
      p[1] = uint8_t((x * x + 7 * y) >> 3);
      p[2] = uint8_t(x ^ (y * 5));
      const uint32_t cell = (x / 23 + y / 17) % 4;
      const uint32_t edge = std::min(std::min(x, w - 1 - x), std::min(y, h - 1 - y));
      switch (alpha) {
        case Alpha::opaque:
          p[3] = 255;
          break;
        case Alpha::mixed:
          p[3] = cell == 0 ? 0 : cell == 1 ? uint8_t(x + y) : 255;
          break;
        case Alpha::edges:
          p[3] = edge >= 8 ? 255 : uint8_t(edge * 32);
          break;
        case Alpha::transparent:
          p[3] = 0;
          break;
      }
    }
  return src;
}

struct Case {
  const char* name;
  uint32_t sw, sh;
  Alpha alpha;
  bool shrink;  // shrink_design (x, y unused; draw_width/height the source part) or draw_scaled
  uint32_t w, h;
  double x, y, dw, dh;
  uint64_t digest;
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Digests of the bytes as the resampler has always drawn them.
const Case kCases[] = {
    {"shrink 2.5x opaque", 1000, 700, Alpha::opaque, false, 400, 280, 0, 0, 400, 280,
     11460589616192888840ull},
    {"shrink 2.5x mixed", 1000, 700, Alpha::mixed, false, 400, 280, 0, 0, 400, 280,
     906453908628594582ull},
    {"contain fractional", 1000, 700, Alpha::mixed, false, 400, 300, 50.5, 0, 299.25, 209.475,
     10008741403611287949ull},
    {"contain fractional opaque", 1000, 700, Alpha::opaque, false, 401, 300, 0, 14.75, 401, 280.7,
     8135302316167544416ull},
    {"cover, offset before the canvas", 1000, 700, Alpha::edges, false, 400, 300, -37.3, -12.1,
     480.2, 336.1, 12698409868150045166ull},
    {"past the right and bottom", 613, 305, Alpha::mixed, false, 301, 203, 120.6, 80.2, 300.1,
     150.3, 8485632271888641566ull},
    {"odd sizes", 1237, 611, Alpha::mixed, false, 497, 263, 3.25, 1.5, 490.4, 250.1,
     2967062318190734765ull},
    {"odd sizes, edges", 1237, 611, Alpha::edges, false, 503, 251, 0.5, 0.25, 501.9, 249.9,
     3588833933416468014ull},
    {"many strips per tap", 1237, 611, Alpha::mixed, false, 13, 7, 0.1, 0.2, 12.7, 6.6,
     14567426231213350578ull},
    {"square", 500, 500, Alpha::edges, false, 200, 200, 0.5, 0.5, 199, 199,
     13669579152463222882ull},
    {"to one pixel", 1237, 611, Alpha::mixed, false, 1, 1, 0, 0, 1, 1, 17324658137982517807ull},
    {"same size", 97, 300, Alpha::mixed, false, 97, 300, 0, 0, 97, 300, 14621249993075147773ull},
    {"same size, shifted", 97, 300, Alpha::edges, false, 99, 301, 0.5, 0.5, 97, 300,
     16863544644466503778ull},
    {"enlarge", 97, 53, Alpha::mixed, false, 300, 200, 0.3, 0.7, 291.1, 160.9,
     15015406572346372297ull},
    {"enlarge one axis", 97, 300, Alpha::edges, false, 250, 150, -3, 0, 256, 150,
     13775376385536854032ull},
    {"small fractional", 1237, 611, Alpha::mixed, false, 24, 13, 0.3, 0.2, 19.1, 10.4,
     11205516287422280174ull},
    {"under one pixel", 50, 40, Alpha::opaque, false, 9, 9, 3.2, 4.6, 0.4, 0.3,
     10031672046679597258ull},
    {"one-row source", 83, 1, Alpha::mixed, false, 50, 10, 1.5, 2.5, 40.2, 5.1,
     4666042876806617034ull},
    {"one-column source", 1, 57, Alpha::edges, false, 10, 30, 2.5, 1.5, 5.1, 20.2,
     9330776460938258223ull},
    {"one-pixel source", 1, 1, Alpha::opaque, false, 7, 5, 0.5, 0.5, 6, 4, 17970729674220543894ull},
    {"one-row destination", 300, 200, Alpha::mixed, false, 150, 1, 0, 0, 150, 1,
     430625773832187500ull},
    {"one-column destination", 300, 200, Alpha::mixed, false, 1, 100, 0, 0, 1, 100,
     6004859142473261519ull},
    {"transparent source", 300, 200, Alpha::transparent, false, 120, 80, 0, 0, 120, 80,
     5926772207790457891ull},
    {"outside the canvas", 300, 200, Alpha::opaque, false, 120, 80, 130, 0, 50, 80,
     5926772207790457891ull},
    {"zero width", 300, 200, Alpha::opaque, false, 20, 10, 0, 0, 0, 10, 9718017034517121709ull},
    {"not finite", 300, 200, Alpha::opaque, false, 20, 10, kNaN, 0, 20, 10, 9718017034517121709ull},
    {"design shrink", 1237, 611, Alpha::mixed, true, 300, 200, 0, 0, 0, 0, 17148491545314794764ull},
    {"design shrink, opaque", 1000, 700, Alpha::opaque, true, 333, 217, 0, 0, 0, 0,
     473322829459254686ull},
    {"design shrink of a part", 1237, 611, Alpha::edges, true, 613, 305, 0, 0, 1200, 600,
     8144966592217788516ull},
    {"design enlarge", 97, 53, Alpha::mixed, true, 211, 111, 0, 0, 0, 0, 9905538354386711730ull},
    {"design to one row", 300, 200, Alpha::edges, true, 77, 1, 0, 0, 0, 0, 2323686416692347897ull},
};

RgbaImage draw(const Case& c, const RgbaImage& src) {
  if (c.shrink) return shrink_design(src, c.w, c.h, c.dw, c.dh);
  return draw_scaled(src, c.w, c.h, c.x, c.y, c.dw, c.dh);
}

TEST(Resample, FilteredDrawsKeepTheirBytes) {
  for (bool helpers : {true, false}) {
    set_row_helpers(helpers);
    for (const Case& c : kCases) {
      const RgbaImage src = source(c.sw, c.sh, c.alpha);
      const RgbaImage out = draw(c, src);
      ASSERT_EQ(out.width, c.w) << c.name;
      EXPECT_EQ(fnv(out), c.digest) << c.name << " (helpers " << helpers << ")";
    }
  }
  set_row_helpers(true);
}

// Drawn into a canvas that held other bytes, told row by row: the same bytes as a fresh draw.
TEST(Resample, DrawnIntoAUsedCanvasKeepsTheBytes) {
  for (const Case& c : kCases) {
    if (c.shrink) continue;
    const RgbaImage src = source(c.sw, c.sh, c.alpha);
    RgbaImage canvas = RgbaImage::uninitialized(c.w, c.h);
    std::fill(canvas.pixels.begin(), canvas.pixels.end(), uint8_t(0xab));
    uint32_t told = 0;
    draw_scaled_into(canvas, src, c.x, c.y, c.dw, c.dh, [&](uint32_t rows) { told = rows; });
    EXPECT_EQ(fnv(canvas), c.digest) << c.name;
    EXPECT_EQ(told, c.h) << c.name;
  }
}

// Drawn in parts as the source's rows become final (a third, two thirds, all): the same bytes.
TEST(Resample, DrawnInPartsKeepsTheBytes) {
  for (const Case& c : kCases) {
    if (c.shrink) continue;
    const RgbaImage src = source(c.sw, c.sh, c.alpha);
    RgbaImage canvas = RgbaImage::uninitialized(c.w, c.h);
    std::fill(canvas.pixels.begin(), canvas.pixels.end(), uint8_t(0xcd));
    ScaledDrawing drawing(canvas, c.x, c.y, c.dw, c.dh);
    std::vector<uint8_t> final_rows(c.sh, 0);
    for (uint32_t part = 1; part <= 3; ++part) {
      std::fill(final_rows.begin(), final_rows.begin() + c.sh * part / 3, uint8_t(1));
      drawing.draw(src, &final_rows);
    }
    EXPECT_EQ(fnv(canvas), c.digest) << c.name;
    EXPECT_EQ(drawing.rows_done(), c.h) << c.name;
  }
}

}  // namespace
}  // namespace wendelark::engine
