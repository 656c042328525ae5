/*
 * Turns a layer's stored mask into 8-bit coverage in document pixels, blurring it when the layer
 * asks for a feather. Pixels are taken from the layer or decoded on demand, placed on a frame
 * filled with the default value, then blurred in place by three box passes. Without a feather the
 * stored values pass through unchanged. The cache runs this once per layer that succeeds and hands
 * out pointers to rasters it owns.
 */
#include "engine/pixels/mask.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace wendelark::engine {
namespace {

// Exact halves go up, also below zero: -2.5 gives -2, where std::round gives -3.
double round_half_up(double x) {
  const double f = std::floor(x);
  return f + ((x - f) >= 0.5 ? 1.0 : 0.0);
}

// One running-sum box average of 2r + 1 samples along rows, edges replicated. `div` maps a
// sum to its truncated average.
void box_rows(const uint8_t* in, uint8_t* out, uint32_t w, uint32_t h, int r,
              const std::vector<uint8_t>& div) {
  const int64_t last = int64_t(w) - 1;
  const uint8_t* d = div.data();
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* src = in + size_t(y) * w;
    uint8_t* dst = out + size_t(y) * w;
    // Window of x = 0: positions -r to 0 all read src[0], hence r + 1 copies. For r = 2 and a row
    // 10, 20, 30 the sum is 30 + 20 + 30 = 80, stored as 80 / 5 = 16.
    uint32_t sum = uint32_t(r + 1) * src[0];
    for (int k = 1; k <= r; ++k) sum += src[std::min<int64_t>(k, last)];
    // Edges replicate; in between every index is inside the row, so no clamping there.
    const int64_t mid0 = std::min<int64_t>(r, w), mid1 = std::max<int64_t>(mid0, last - r);
    int64_t x = 0;
    for (; x < mid0; ++x) {
      // The sum is read before it slides, so it covers x - r to x + r here and x + 1's window
      // afterwards.
      dst[x] = d[sum];
      sum += src[std::min<int64_t>(x + r + 1, last)];
      sum -= src[std::max<int64_t>(x - r, 0)];
    }
    for (; x < mid1; ++x) {
      dst[x] = d[sum];
      sum += src[x + r + 1];
      sum -= src[x - r];
    }
    for (; x < int64_t(w); ++x) {
      dst[x] = d[sum];
      sum += src[std::min<int64_t>(x + r + 1, last)];
      sum -= src[std::max<int64_t>(x - r, 0)];
    }
  }
}

// The same along columns, one row of column sums at a time (cache friendly).
void box_columns(const uint8_t* in, uint8_t* out, uint32_t w, uint32_t h, int r,
                 const std::vector<uint8_t>& div, std::vector<uint32_t>& sums) {
  const int64_t last = int64_t(h) - 1;
  // The buffer is shared between passes, so the previous pass's sums must be cleared.
  sums.assign(w, 0);
  auto row = [&](int64_t y) { return in + size_t(std::clamp<int64_t>(y, 0, last)) * w; };
  for (int64_t k = -r; k <= r; ++k) {
    const uint8_t* src = row(k);
    for (uint32_t x = 0; x < w; ++x) sums[x] += src[x];
  }
  for (int64_t y = 0; y < int64_t(h); ++y) {
    uint8_t* dst = out + size_t(y) * w;
    for (uint32_t x = 0; x < w; ++x) dst[x] = div[sums[x]];
    const uint8_t* add = row(y + r + 1);
    const uint8_t* sub = row(y - r);
    // The difference may wrap below zero, but unsigned arithmetic cancels it: 80 + (10 - 30) still
    // ends at 60.
    for (uint32_t x = 0; x < w; ++x) sums[x] += uint32_t(add[x]) - sub[x];
  }
}

// Needs layer.mask to be set; has_usable_mask must have been checked first.
std::expected<std::vector<uint8_t>, std::string> mask_values(const psd::Document& doc,
                                                             const psd::Layer& layer) {
  const psd::LayerMask& m = *layer.mask;
  if (!m.image_data.empty()) return m.image_data;
  // Parsed without pixels: decode just the mask channel.
  psd::Layer only_mask;
  // Decoding goes into a scratch layer holding one channel, so the const layer stays untouched and
  // its colour channels are not decoded.
  only_mask.name = layer.name;
  only_mask.rect = layer.rect;
  for (const auto& ch : layer.channels)
    if (ch.id == m.channel_id) only_mask.channels.push_back(ch);
  only_mask.mask = m;
  if (auto ok = psd::decode_layer_pixels(doc, only_mask); !ok) return std::unexpected(ok.error());
  return std::move(only_mask.mask->image_data);
}

}  // namespace

std::optional<MaskBounds> vector_mask_bounds(const psd::Layer& layer) {
  if (!layer.vector_mask) return std::nullopt;
  double min_x = INFINITY, min_y = INFINITY, max_x = -INFINITY, max_y = -INFINITY;
  bool any = false;
  for (const auto& path : layer.vector_mask->paths)
    for (const auto& knot : path.knots)
      for (int i = 0; i < 6; i += 2) {
        const double x = knot.points[i], y = knot.points[i + 1];
        // One infinite or NaN coordinate would spoil the bounds and make the integer casts below
        // undefined.
        if (!std::isfinite(x) || !std::isfinite(y)) continue;
        any = true;
        min_x = std::min(min_x, x);
        min_y = std::min(min_y, y);
        max_x = std::max(max_x, x);
        max_y = std::max(max_y, y);
      }
  if (!any) return std::nullopt;
  return MaskBounds{int64_t(std::floor(min_x)), int64_t(std::floor(min_y)),
                    int64_t(std::floor(max_x)) + 1, int64_t(std::floor(max_y)) + 1};
}

std::array<int, 3> feather_box_widths(double sigma) {
  // A box of width w has variance (w * w - 1) / 12, and the three must add up to about sigma
  // squared. Widths are odd so that each box has a centre pixel. For sigma 2: s2 = 48, ideal =
  // 4.12, wl = 3, wu = 5, m = 1.5 rounded to 2, giving 3, 3, 5.
  const double s2 = 12 * sigma * sigma;
  const double ideal = std::sqrt(s2 / 3 + 1);
  int wl = int(std::floor(ideal));
  if (wl % 2 == 0) --wl;
  const int wu = wl + 2;
  const double m = round_half_up((s2 - 3.0 * wl * wl - 12.0 * wl - 9) / (-4.0 * wl - 4));
  std::array<int, 3> widths{};
  for (int i = 0; i < 3; ++i) widths[i] = i < m ? wl : wu;
  return widths;
}

void feather_mask(std::vector<uint8_t>& values, uint32_t width, uint32_t height, double sigma) {
  // Written as a negation so that a NaN sigma also leaves the values unchanged.
  if (!(sigma > 0) || width == 0 || height == 0 || values.size() < size_t(width) * height) return;
  // Keeps 2r + 1 within the shorter side: 10 x 7 allows r = 3. A side of 1 or 2 pixels gives 0, so
  // nothing is blurred.
  const int limit = int((std::min(width, height) - 1) / 2);
  std::vector<uint8_t> tmp(values.size());
  std::vector<uint32_t> sums;
  std::vector<uint8_t> div;
  int div_for = -1;
  for (int box : feather_box_widths(sigma)) {
    const int r = std::min(std::max(box - 1, 0) / 2, limit);
    if (r <= 0) continue;
    const int n = 2 * r + 1;
    // Equal widths in a row share the table; widths 3, 3, 5 build it twice.
    if (div_for != n) {
      // Truncated averages by table: exact, and no division per sample.
      div.resize(size_t(255) * n + 1);
      for (size_t s = 0; s < div.size(); ++s) div[s] = uint8_t(s / n);
      div_for = n;
    }
    box_rows(values.data(), tmp.data(), width, height, r, div);
    box_columns(tmp.data(), values.data(), width, height, r, div, sums);
  }
}

bool has_usable_mask(const psd::Layer& layer) {
  return layer.mask && !layer.mask->disabled && layer.mask->has_pixel_data;
}

std::expected<std::optional<MaskRaster>, std::string> layer_mask_raster(const psd::Document& doc,
                                                                        const psd::Layer& layer) {
  if (!has_usable_mask(layer)) return std::optional<MaskRaster>();
  const psd::LayerMask& m = *layer.mask;
  auto values = mask_values(doc, layer);
  if (!values) return std::unexpected(values.error());
  const uint32_t mw = uint32_t(m.rect.width()), mh = uint32_t(m.rect.height());
  // The row copies below index by the mask rectangle, so a shorter buffer would be read past its
  // end.
  if (values->size() != size_t(mw) * mh)
    return std::unexpected("Layer \"" + layer.name + "\": mask data has the wrong size");

  MaskRaster out;
  out.default_value = m.default_color;
  auto finite_or_0 = [](const std::optional<double>& v) {
    return v && std::isfinite(*v) ? *v : 0.0;
  };
  // The larger feather wins; they are not added. Missing or non-finite ones count as 0.
  const double f = std::max(finite_or_0(m.user_mask_feather), finite_or_0(m.vector_mask_feather));
  if (!(f > 0)) {
    out.width = mw;
    out.height = mh;
    out.left = m.rect.left;
    out.top = m.rect.top;
    out.values = std::move(*values);
    return out;
  }

  MaskBounds region{m.rect.left, m.rect.top, m.rect.right, m.rect.bottom};
  // With a feather, a vector mask's bounds replace the pixel rectangle as the area that is grown.
  if (auto vb = vector_mask_bounds(layer)) region = *vb;
  const int64_t e = int64_t(std::ceil(2.6 * f));
  // An edge lying exactly at 0 is not grown, so the blur replicates the mask's own values there
  // instead of fading to the default.
  MaskBounds fr{region.left == 0 ? 0 : region.left - e, region.top == 0 ? 0 : region.top - e,
                region.right + e, region.bottom + e};
  // A region far beyond the document (stray vector points) is cut back to where it can still
  // reach a document pixel through the blur; inside the document nothing changes.
  const int64_t reach = e + int64_t(std::ceil(3 * f)) + 8;
  // For f = 2, e = 6 and reach = 6 + 6 + 8 = 20, so a 100 pixel wide document keeps at most -20 to
  // 120.
  fr.left = std::max(fr.left, -reach);
  fr.top = std::max(fr.top, -reach);
  fr.right = std::min(fr.right, int64_t(doc.width) + reach);
  fr.bottom = std::min(fr.bottom, int64_t(doc.height) + reach);
  if (fr.right <= fr.left || fr.bottom <= fr.top) {
    out.default_value = m.default_color;  // nothing inside: the default everywhere
    return out;
  }
  out.left = int32_t(fr.left);
  out.top = int32_t(fr.top);
  out.width = uint32_t(fr.right - fr.left);
  out.height = uint32_t(fr.bottom - fr.top);
  out.values.assign(size_t(out.width) * out.height, m.default_color);
  // Intersecting region, stored pixels and frame keeps both offsets of the copy inside their
  // buffers.
  const int64_t x0 = std::max({region.left, int64_t(m.rect.left), fr.left});
  const int64_t x1 = std::min({region.right, int64_t(m.rect.right), fr.right});
  const int64_t y0 = std::max({region.top, int64_t(m.rect.top), fr.top});
  const int64_t y1 = std::min({region.bottom, int64_t(m.rect.bottom), fr.bottom});
  // An empty overlap must skip the copy: a negative width cast to size_t would be enormous.
  if (x1 > x0)
    for (int64_t y = y0; y < y1; ++y)
      std::memcpy(out.values.data() + size_t(y - fr.top) * out.width + size_t(x0 - fr.left),
                  values->data() + size_t(y - m.rect.top) * mw + size_t(x0 - m.rect.left),
                  size_t(x1 - x0));
  feather_mask(out.values, out.width, out.height, f);
  return out;
}

// Entries are keyed by the layer's address, so layers must not move while the cache is in use. A
// failure is not stored, and the next call tries again.
std::expected<const MaskRaster*, std::string> MaskCache::get(const psd::Layer& layer) {
  if (!has_usable_mask(layer)) return nullptr;
  if (auto it = masks_.find(&layer); it != masks_.end()) return it->second.get();
  auto raster = layer_mask_raster(*document_, layer);
  if (!raster) return std::unexpected(raster.error());
  ++prepared_;
  auto& slot = masks_[&layer];
  // The raster exists because usability was checked above. It lives on the heap, so pointers
  // already handed out survive a rehash of the map.
  slot = std::make_unique<MaskRaster>(std::move(**raster));
  return slot.get();
}

}  // namespace wendelark::engine
