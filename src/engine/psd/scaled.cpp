/*
 * Shrinks a copy of a document layer by layer down the tree. The stored colour planes, then the
 * raster mask, are read row by row and summed into cells of s x s pixels, and each finished cell
 * row becomes one output row. Cells are aligned to multiples of s in document coordinates, not to
 * a layer's own corner, so layers keep their places relative to one another. Decoding needs the
 * source sizes, so a rectangle is replaced only after its pixels have been read. The first failure
 * ends the whole run and is returned with the name of the layer it came from.
 */
#include "engine/psd/scaled.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "engine/psd/channels.h"
#include "engine/runtime/parallel_rows.h"

namespace wendelark::engine::psd {

namespace {

// Rounds towards minus infinity, where plain C++ division rounds towards zero; b must be positive.
// For -5 and 4 it gives -((5 + 3) / 4) = -2. Layers may start left of or above the canvas, and
// truncation would merge the cells on either side of zero into one.
int64_t floor_div(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
int64_t ceil_div(int64_t a, int64_t b) { return -floor_div(-a, b); }

// Rounds outwards, so that every source pixel falls in some cell: with s = 4, a left of -3 and a
// right of 9 become -1 and 3. The scaled size therefore depends on the position as well as on the
// width.
Rect scaled_rect(const Rect& r, uint32_t s) {
  // An empty rectangle must stay empty. With left = right = 5 and s = 4, rounding outwards would
  // give 1 and 2, a column of cells with no source pixels.
  if (r.empty()) {
    const int32_t left = int32_t(floor_div(r.left, s)), top = int32_t(floor_div(r.top, s));
    return {top, left, top, left};
  }
  return {int32_t(floor_div(r.top, s)), int32_t(floor_div(r.left, s)),
          int32_t(ceil_div(r.bottom, s)), int32_t(ceil_div(r.right, s))};
}

using detail::cmyk_mix;
using detail::plane_of;

// Rows of the source rectangle summed into cells of s x s pixels; a cell row is handed on once
// its last source row is in.
struct CellRows {
  uint32_t s;
  int64_t left, top;                 // source rectangle
  int64_t cell_left;                 // of the scaled rectangle
  uint32_t cells;                    // its width
  std::vector<int64_t> column_cell;  // source column -> cell column
  // Kept from one band of rows to the next, because a cell row can straddle them: with top 0 and s
  // = 10, source rows 30 to 39 lie on both sides of row 32.
  std::vector<uint64_t> sums;        // `per` sums per cell
  size_t per;

  CellRows(uint32_t s_, const Rect& source, const Rect& scaled, size_t per_)
      : s(s_),
        left(source.left),
        top(source.top),
        cell_left(scaled.left),
        cells(uint32_t(scaled.width())),
        per(per_) {
    column_cell.resize(size_t(source.width()));
    // Maps each source column to a cell counted from the left of the scaled rectangle. With left =
    // -3, s = 4 and cell_left = -1, columns 0 to 2 go to cell 0 and column 3 to cell 1, so the
    // first cell can be narrower than s.
    for (size_t x = 0; x < column_cell.size(); ++x)
      column_cell[x] = floor_div(left + int64_t(x), s) - cell_left;
    sums.assign(size_t(cells) * per, 0);
  }
  // True when source row y is the last one of its cell row (or of the rectangle).
  bool ends_cell(uint32_t y, uint32_t rows) const {
    // The test against `rows` hands on a last cell row that the rectangle cuts short; without it
    // those sums would never be written out.
    return y + 1 == rows || floor_div(top + y + 1, s) != floor_div(top + y, s);
  }
  // Counted in document cells, so callers subtract the scaled rectangle's top to get an output
  // row.
  int64_t cell_row(uint32_t y) const { return floor_div(top + y, s); }
};

// The source columns [first, last) of each cell column.
std::vector<std::pair<uint32_t, uint32_t>> cell_columns(const CellRows& cells) {
  std::vector<std::pair<uint32_t, uint32_t>> spans(cells.cells, {0, 0});
  for (size_t x = 0; x < cells.column_cell.size(); ++x) {
    auto& span = spans[size_t(cells.column_cell[x])];
    // Equal ends mean that the span has not started yet; after its first column, second is always
    // greater than first.
    if (span.first == span.second) span.first = uint32_t(x);
    span.second = uint32_t(x + 1);
  }
  return spans;
}

// Replaces the layer's pixels with the reduced image. L.rect must still be the source rectangle
// here, since it gives the planes' row length and row count.
std::expected<void, std::string> scale_colour(const Document& doc, Layer& L, uint32_t s,
                                              const Rect& scaled) {
  const int depth = doc.depth;
  const bool large = doc.header.large();
  const int ncolor = detail::color_channels(doc.color_mode);
  const uint32_t w = uint32_t(L.rect.width()), h = uint32_t(L.rect.height());
  struct Plane {
    std::unique_ptr<detail::PlaneStream> stream;
    // Index of the plane's slot in the band buffer. Alpha has slot 4 in every colour mode, so slot
    // 3 is free for black in CMYK.
    int row;  // colour 0..3 (CMYK 0..3), 4 alpha
    // One per plane, because planes are decoded at the same time.
    detail::Scratch scratch;
  };
  std::vector<Plane> planes;
  bool has_alpha = false;
  for (const auto& ch : L.channels) {
    // Keeps alpha (-1) and the mode's own colour channels; mask channels and extra channels are
    // passed over.
    if (ch.id < -1 || ch.id >= ncolor) continue;
    auto [counts, payload] = plane_of(ch, h, large);
    if (auto ok = detail::check_plane(ch.compression, counts, payload, w, h, depth, large); !ok)
      return std::unexpected(ok.error());
    has_alpha |= ch.id == -1;
    planes.push_back(
        {std::make_unique<detail::PlaneStream>(ch.compression, counts, payload, w, depth, large),
         ch.id < 0 ? 4 : ch.id,
         {}});
  }
  const bool cmyk = doc.color_mode == ColorMode::Cmyk;
  // Bands of rows: each plane decodes its rows of a band on a core of its own (a ZIP plane is
  // one stream, read in order), then the cells of the band's rows are summed by column ranges.
  constexpr uint32_t kBand = 32;
  const size_t plane_band = size_t(kBand) * w;
  std::vector<uint8_t> band(5 * plane_band);
  CellRows cells(s, L.rect, scaled, 4);
  const auto spans = cell_columns(cells);
  RgbaImage out(uint32_t(scaled.width()), uint32_t(scaled.height()));
  const uint64_t area = uint64_t(s) * s;
  // Each worker writes only the entries of its own planes, so no lock is needed, and the
  // lowest-numbered failing plane is the one reported.
  std::vector<std::string> failures(planes.size());
  for (uint32_t y0 = 0; y0 < h; y0 += kBand) {
    const uint32_t rows = std::min(kBand, h - y0);
    // What a pixel has where no plane gives it: no colour (CMYK: no ink), full alpha.
    std::fill(band.begin(), band.begin() + 4 * plane_band, uint8_t(cmyk ? 255 : 0));
    std::fill(band.begin() + 4 * plane_band, band.end(), uint8_t(255));
    parallel_rows(planes.size(), 1, parallel_slots(planes.size(), 1),
                  [&](unsigned, size_t p0, size_t p1) {
                    for (size_t p = p0; p < p1; ++p) {
                      Plane& plane = planes[p];
                      uint8_t* dst = band.data() + size_t(plane.row) * plane_band;
                      // A plane stops at its first failed row. Its stream carries on from where
                      // the last call ended, so rows must be asked for in order and none skipped.
                      for (uint32_t r = 0; r < rows && failures[p].empty(); ++r)
                        if (auto ok = plane.stream->next(dst + size_t(r) * w, plane.scratch); !ok)
                          failures[p] = ok.error();
                    }
                  });
    for (const std::string& failure : failures)
      if (!failure.empty()) return std::unexpected(failure);
    // Work is split by cell columns rather than by rows: rows of one cell add to the same sums,
    // while column ranges share neither sums nor output pixels. Both parallel steps must be
    // complete on return, since the summing reads what the planes decoded.
    parallel_rows(cells.cells, 256, parallel_slots(cells.cells, 256),
                  [&](unsigned, size_t c0, size_t c1) {
                    for (uint32_t r = 0; r < rows; ++r) {
                      const uint32_t y = y0 + r;
                      const uint8_t* p0 = band.data() + size_t(r) * w;
                      const uint8_t* c[5];
                      for (int k = 0; k < 5; ++k) c[k] = p0 + size_t(k) * plane_band;
                      for (size_t cell = c0; cell < c1; ++cell) {
                        uint64_t sr = 0, sg = 0, sb = 0, sa = 0;
                        for (uint32_t x = spans[cell].first; x < spans[cell].second; ++x) {
                          uint32_t red, green, blue;
                          if (cmyk) {
                            red = cmyk_mix(c[0][x], c[3][x]);
                            green = cmyk_mix(c[1][x], c[3][x]);
                            blue = cmyk_mix(c[2][x], c[3][x]);
                          } else if (ncolor == 1) {
                            red = green = blue = c[0][x];
                          } else {
                            red = c[0][x];
                            green = c[1][x];
                            blue = c[2][x];
                          }
                          const uint32_t a = has_alpha ? c[4][x] : 255;
                          // Weighting by alpha keeps the colour of clear pixels out of the
                          // average. An opaque 255 beside a fully clear 0 gives 65025 / 255 = 255,
                          // where a plain mean would darken the edge to about 128.
                          sr += red * a;
                          sg += green * a;
                          sb += blue * a;
                          sa += a;
                        }
                        uint64_t* sum = &cells.sums[cell * 4];
                        sum[0] += sr;
                        sum[1] += sg;
                        sum[2] += sb;
                        sum[3] += sa;
                      }
                      if (!cells.ends_cell(y, h)) continue;
                      uint8_t* dst = out.row(uint32_t(cells.cell_row(y) - scaled.top));
                      for (size_t cell = c0; cell < c1; ++cell) {
                        uint64_t* sum = &cells.sums[cell * 4];
                        // A wholly clear cell is skipped, which also avoids a division by zero.
                        // Colour is divided by the alpha sum but alpha by the full cell area, so
                        // pixels outside the layer count as clear: with s = 2 and a single opaque
                        // pixel, alpha is (255 + 2) / 4 = 64.
                        if (sum[3] > 0) {
                          for (int k = 0; k < 3; ++k)
                            dst[4 * cell + k] = uint8_t((sum[k] + sum[3] / 2) / sum[3]);
                          dst[4 * cell + 3] = uint8_t((sum[3] + area / 2) / area);
                        }
                        // Clears this worker's cells only, ready for the next cell row.
                        std::fill_n(sum, 4, 0);
                      }
                    }
                  });
  }
  L.image_data = std::move(out);
  // Averaging can leave partly clear cells, above all along the edges, so nothing is promised
  // about them.
  L.image_has_no_clear_pixel = false;
  return {};
}

// Reads m.rect as the source rectangle, so the caller must not replace it until this returns. A
// mask without a matching channel, or with an empty rectangle, is left as it is and counts as
// success.
std::expected<void, std::string> scale_mask(const Document& doc, Layer& L, uint32_t s,
                                            const Rect& scaled, detail::Scratch& scratch) {
  LayerMask& m = *L.mask;
  const int depth = doc.depth;
  const bool large = doc.header.large();
  const uint32_t w = uint32_t(m.rect.width()), h = uint32_t(m.rect.height());
  const ChannelInfo* channel = nullptr;
  for (const auto& ch : L.channels)
    if (ch.id == m.channel_id) {
      channel = &ch;
      break;
    }
  if (!channel || w == 0 || h == 0) return {};
  auto [counts, payload] = plane_of(*channel, h, large);
  if (auto ok = detail::check_plane(channel->compression, counts, payload, w, h, depth, large); !ok)
    return std::unexpected("mask " + ok.error());
  detail::PlaneStream stream(channel->compression, counts, payload, w, depth, large);
  // A cell partly outside the mask's rectangle takes the value beyond it there.
  const uint64_t area = uint64_t(s) * s;
  CellRows cells(s, m.rect, scaled, 1);
  std::vector<uint8_t> values(size_t(scaled.width()) * size_t(scaled.height()), 0);
  std::vector<uint8_t> row(w);
  // Sums start from the outside value over the whole cell; each pixel inside replaces its share.
  std::vector<int64_t> sums(cells.cells, int64_t(m.default_color) * int64_t(area));
  for (uint32_t y = 0; y < h; ++y) {
    if (auto ok = stream.next(row.data(), scratch); !ok)
      return std::unexpected("mask " + ok.error());
    for (uint32_t x = 0; x < w; ++x)
      sums[size_t(cells.column_cell[x])] += int64_t(row[x]) - int64_t(m.default_color);
    if (!cells.ends_cell(y, h)) continue;
    uint8_t* dst = values.data() + size_t(cells.cell_row(y) - scaled.top) * cells.cells;
    for (uint32_t c = 0; c < cells.cells; ++c)
      dst[c] = uint8_t(std::clamp<int64_t>((sums[c] + int64_t(area) / 2) / int64_t(area), 0, 255));
    std::fill(sums.begin(), sums.end(), int64_t(m.default_color) * int64_t(area));
  }
  m.image_data = std::move(values);
  return {};
}

// Scales one layer and then its children. On failure the layer may be half scaled, so the caller
// has to discard the tree.
std::expected<void, std::string> scale_layer(const Document& doc, Layer& L, uint32_t s,
                                             detail::Scratch& scratch) {
  auto where = [&](const std::string& msg) { return "Layer \"" + L.name + "\": " + msg; };
  const Rect scaled = scaled_rect(L.rect, s);
  if (L.has_color_data()) {
    if (auto ok = scale_colour(doc, L, s, scaled); !ok) return std::unexpected(where(ok.error()));
  }
  // Set for layers without pixels too, and only after scale_colour has used the old rectangle.
  L.rect = scaled;
  if (L.mask) {
    const Rect mask_rect = scaled_rect(L.mask->rect, s);
    if (L.mask->has_pixel_data) {
      if (auto ok = scale_mask(doc, L, s, mask_rect, scratch); !ok)
        return std::unexpected(where(ok.error()));
    }
    L.mask->rect = mask_rect;
    for (auto* feather : {&L.mask->user_mask_feather, &L.mask->vector_mask_feather})
      if (*feather) **feather /= s;
  }
  if (L.vector_mask)
    for (auto& path : L.vector_mask->paths)
      for (auto& knot : path.knots)
        for (double& v : knot.points) v /= s;
  // A child's error already names the child, so it is passed up without the parent's name added.
  for (Layer& child : L.children)
    if (auto ok = scale_layer(doc, child, s, scratch); !ok) return ok;
  return {};
}

}  // namespace

std::expected<Document, std::string> scaled_document(const Document& doc, uint32_t factor) {
  if (factor < 2)
    return std::unexpected(std::string("A scaled document needs a factor of 2 or more"));
  // Every change is made to this copy, while `doc` goes on supplying the depth, colour mode and
  // header that decoding needs.
  Document out = doc;
  // The flattened image is still at full size and would not match the new dimensions.
  out.composite.reset();
  // Rounds up so that a partial last cell is kept: a width of 1001 at factor 4 gives 251.
  out.width = uint32_t(ceil_div(doc.width, factor));
  out.height = uint32_t(ceil_div(doc.height, factor));
  out.header.width = out.width;
  out.header.height = out.height;
  detail::Scratch scratch;
  for (Layer& layer : out.children)
    if (auto ok = scale_layer(doc, layer, factor, scratch); !ok) return std::unexpected(ok.error());
  return out;
}

}  // namespace wendelark::engine::psd
