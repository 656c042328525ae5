#pragma once
// The engine's resampler for drawing an image at another size (thumbnails): area averaging in
// premultiplied alpha, so transparent pixels leave no dark halo; straight RGBA in and out.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/runtime/image.h"

namespace wendelark::engine {

// The whole image scaled to width x height. Each destination pixel averages the source area
// it covers, with fractional coverage at its edges (enlarging replicates pixels).
RgbaImage resize_rgba(const RgbaImage& source, uint32_t width, uint32_t height);

// A transparent width x height image with `source` drawn into the fractional rectangle
// (x, y, draw_width, draw_height), as a canvas draws with high-quality smoothing: separable
// Lanczos-3 in premultiplied alpha (widened by the scale when shrinking, so downscaling
// filters rather than skips), edge pixels covered in part weighted by their coverage, source
// edges replicated. A rectangle that is not finite or not above 0 in size draws nothing.
RgbaImage draw_scaled(const RgbaImage& source, uint32_t width, uint32_t height, double x, double y,
                      double draw_width, double draw_height);

// Told while a drawing is made that every destination row above `rows` is final: counts that
// grow, the last the height, from whichever thread finished them (one call at a time).
using RowsFinished = std::function<void(uint32_t rows)>;

// draw_scaled into `canvas` (its size is the destination's; every byte is written, so its
// bytes need not be set), telling `finished` of the rows as they are done: a reader may take
// them meanwhile, as an encoder does.
void draw_scaled_into(RgbaImage& canvas, const RgbaImage& source, double x, double y,
                      double draw_width, double draw_height, const RowsFinished& finished = {});

// draw_scaled_into made in parts while the source is still being made: each part draws the
// destination rows not drawn yet whose source rows are all final by then. The parts together
// write every byte draw_scaled_into writes, as it writes it. One part at a time.
class ScaledDrawing {
 public:
  ScaledDrawing(RgbaImage& canvas, double x, double y, double draw_width, double draw_height);
  ~ScaledDrawing();
  ScaledDrawing(const ScaledDrawing&) = delete;
  ScaledDrawing& operator=(const ScaledDrawing&) = delete;
  // The rows whose source rows all have final_rows[row] != 0 (one per source row); every row
  // left with null. `finished` as draw_scaled_into's, counting the rows of earlier parts.
  void draw(const RgbaImage& source, const std::vector<uint8_t>* final_rows,
            const RowsFinished& finished = {});
  // Destination rows from the top that are final.
  uint32_t rows_done() const;

  struct Parts;  // what is drawn so far

 private:
  RgbaImage& canvas_;
  double x_, y_, draw_width_, draw_height_;
  std::unique_ptr<Parts> parts_;
};

// The editor's shrinking of placed content before it transforms it: `design` at width x height
// (each at least 1) through a separable sharp cubic (Keys, a = -1.5) widened by the scale, on
// straight colour and alpha alike. Against the editor's cached pixels this beats box,
// bilinear, Lanczos and premultiplied filtering (rubber ducks shrunk 8.5x: 1.3 MAD against
// 2.1-2.7). An empty design gives an empty image.
// Only the part [0, source_width) x [0, source_height) of `design` is drawn when given.
RgbaImage shrink_design(const RgbaImage& design, uint32_t width, uint32_t height,
                        double source_width = 0, double source_height = 0);

// Thumbnail size for the longest side `max_size`: scale = min(1, max_size / longest side),
// each side max(1, round(side x scale)) with halves rounded up. Never enlarges.
void thumbnail_size(uint32_t width, uint32_t height, double max_size, uint32_t& out_width,
                    uint32_t& out_height);

}  // namespace wendelark::engine
