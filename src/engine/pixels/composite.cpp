#include "engine/pixels/composite.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/pixels/fill.h"
#include "engine/pixels/scan.h"
#include "engine/runtime/parallel_rows.h"

namespace wendelark::engine {
namespace {

using psd::Layer;

double round_half_up(double x) {
  const double f = std::floor(x);
  return f + ((x - f) >= 0.5 ? 1.0 : 0.0);
}

// round_half_up and the clamp; in 0..255 the truncation is the floor.
[[gnu::always_inline]] inline uint8_t to_byte(double v) {
  if (v >= 0 && v < 255) {
    const int i = int(v);
    return uint8_t(i + ((v - double(i)) >= 0.5 ? 1 : 0));
  }
  return uint8_t(std::clamp(round_half_up(v), 0.0, 255.0));
}

// v / 255.0 for every byte (the same quotients, computed once).
const std::array<double, 256>& unit_table() {
  static const std::array<double, 256> table = [] {
    std::array<double, 256> t{};
    for (int i = 0; i < 256; ++i) t[i] = i / 255.0;
    return t;
  }();
  return table;
}

// The mask values of document pixels (x0 .. x0 + n, y): MaskRaster::at for each.
void mask_values_of_row(const MaskRaster& m, int64_t x0, int64_t y, size_t n, uint8_t* out) {
  const int64_t my = y - m.top;
  if (my < 0 || my >= int64_t(m.height)) {
    std::memset(out, m.default_value, n);
    return;
  }
  const uint8_t* row = m.values.data() + size_t(my) * m.width;
  // Columns before, inside and after the mask's rectangle.
  const int64_t in0 = std::clamp<int64_t>(m.left - x0, 0, int64_t(n));
  const int64_t in1 = std::clamp<int64_t>(int64_t(m.left) + m.width - x0, in0, int64_t(n));
  std::memset(out, m.default_value, size_t(in0));
  if (in1 > in0) std::memcpy(out + in0, row + (x0 + in0 - m.left), size_t(in1 - in0));
  std::memset(out + in1, m.default_value, size_t(int64_t(n) - in1));
}

// round(alpha x v / 255), exact for all bytes: a table of them cost a fresh process more than
// a small masked file's whole composite.
[[gnu::always_inline]] inline uint8_t mask_product(unsigned a, unsigned v) {
  const unsigned t = a * v + 128;
  return uint8_t((t + (t >> 8)) >> 8);
}

// Pixels of alpha 0 become transparent black (all four bytes 0). Runs without such a pixel
// (a photo, most of a layer) are only read: writing them back would double what the pass
// moves through memory.
void clear_transparent(uint8_t* __restrict p, size_t n) {
  constexpr size_t kRun = 16;
  auto clear = [](uint8_t* __restrict q, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      const uint8_t keep = q[4 * i + 3] != 0 ? 0xff : 0;
      q[4 * i] &= keep;
      q[4 * i + 1] &= keep;
      q[4 * i + 2] &= keep;
    }
  };
  size_t i = 0;
  for (; i + kRun <= n; i += kRun) {
    bool any = false;
    for (size_t k = 0; k < kRun; ++k) any |= p[4 * (i + k) + 3] == 0;
    if (any) clear(p + 4 * i, kRun);
  }
  clear(p + 4 * i, n - i);
}

// Each channel of n pixels through its table, but for pixels of alpha 0. A pixel is read and
// written whole: byte stores could alias the tables, which made every channel reload.
void tables_over_run(uint8_t* __restrict p, size_t n, const uint8_t* r, const uint8_t* g,
                     const uint8_t* b) {
  for (size_t i = 0; i < n; ++i, p += 4) {
    uint32_t px;
    std::memcpy(&px, p, 4);
    const uint32_t mapped = uint32_t(r[px & 0xff]) | uint32_t(g[(px >> 8) & 0xff]) << 8 |
                            uint32_t(b[(px >> 16) & 0xff]) << 16 | (px & 0xff000000u);
    px = (px >> 24) != 0 ? mapped : px;
    std::memcpy(p, &px, 4);
  }
}

// The end of the run of values[i]'s value in values[i .. n), eight at a time where it can.
size_t run_end(const uint8_t* values, size_t i, size_t n) {
  const uint8_t v = values[i];
  const uint64_t all = 0x0101010101010101u * v;
  size_t end = i + 1;
  for (uint64_t word; end + 8 <= n; end += 8) {
    std::memcpy(&word, values + end, 8);
    if (word != all) break;
  }
  while (end < n && values[end] == v) ++end;
  return end;
}

PixelBox full_box(const LayerRaster& r) { return {0, 0, int64_t(r.width()), int64_t(r.height())}; }

PixelBox intersect(PixelBox a, PixelBox b) {
  return {std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}

PixelBox unite(PixelBox a, PixelBox b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

std::string effects_text(const Layer& l, const std::vector<std::string>& labels) {
  std::string joined;
  for (const auto& s : labels) joined += (joined.empty() ? "" : ", ") + s;
  return "Layer \"" + (l.name.empty() ? std::string("layer") : l.name) +
         "\": layer effects are not supported (" + joined + ")";
}

// The effects rule: visible, opacity above 0 (fill opacity aside), enabled effects.
std::optional<std::string> effects_failure(const Layer& l) {
  if (l.hidden || !(l.opacity > 0)) return std::nullopt;
  auto labels = enabled_effect_labels(l);
  if (labels.empty()) return std::nullopt;
  return effects_text(l, labels);
}

bool is_pass_through(const Layer& group) {
  return group.blend_mode.empty() || group.blend_mode == "pass through" ||
         group.blend_key == "pass";
}

// The layer's stored pixels as a raster at its place, decoded now when the document was
// parsed without them.
std::expected<std::optional<LayerRaster>, std::string> stored_pixels(const psd::Document& doc,
                                                                     const Layer& l) {
  auto raster = [&](RgbaImage image, bool no_clear_pixel) {
    LayerRaster r = LayerRaster::from_image(std::move(image), l.rect.left, l.rect.top);
    r.no_clear_pixel = no_clear_pixel;
    return std::optional<LayerRaster>(std::move(r));
  };
  if (l.image_data) return raster(*l.image_data, l.image_has_no_clear_pixel);
  if (!l.has_color_data()) return std::optional<LayerRaster>();
  Layer colour;
  colour.name = l.name;
  colour.rect = l.rect;
  colour.channels = l.channels;
  if (auto ok = psd::decode_layer_pixels(doc, colour); !ok) return std::unexpected(ok.error());
  if (!colour.image_data) return std::optional<LayerRaster>();
  return raster(std::move(*colour.image_data), colour.image_has_no_clear_pixel);
}

struct Compositor {
  const psd::Document& doc;
  MaskCache& masks;
  const CompositeOptions& options;
  std::unordered_map<const Layer*, std::string> ids;

  // A document-sized raster nothing was painted on yet: its pixels (all zero) are allocated
  // only when something needs them, so the first paint may take a layer's pixels instead.
  LayerRaster document_raster() const {
    LayerRaster r;
    r.image.width = doc.width;
    r.image.height = doc.height;
    return r;
  }
  static void materialise(LayerRaster& r) {
    if (r.image.pixels.empty() && !r.image.empty())
      r.image.pixels.assign(size_t(r.image.width) * r.image.height * 4, 0);
  }

  // The first paint onto a raster without pixels yet, in normal mode at full strength, of a
  // layer raster in the same place and size leaves exactly the layer's pixels with the
  // transparent ones cleared; the target takes those over instead of a copy.
  static bool take_over(LayerRaster& target, LayerRaster& r, BlendMode mode, double opacity) {
    if (!target.image.pixels.empty() || r.image.pixels.empty()) return false;
    if (mode != BlendMode::normal || opacity != 1) return false;
    if (r.left != target.left || r.top != target.top || r.width() != target.width() ||
        r.height() != target.height())
      return false;
    const PixelBox box = intersect(r.content, full_box(r));
    const size_t w = r.width();
    // Rows are independent: spread over the spare cores; a branch-free pass per row.
    constexpr size_t kRows = 64;
    parallel_rows(r.height(), kRows, parallel_slots(r.height(), kRows),
                  [&](unsigned, size_t y0, size_t y1) {
                    for (size_t y = y0; y < y1; ++y) {
                      uint8_t* row = r.image.row(uint32_t(y));
                      if (box.empty() || int64_t(y) < box.y0 || int64_t(y) >= box.y1) {
                        std::memset(row, 0, 4 * w);
                        continue;
                      }
                      std::memset(row, 0, 4 * size_t(box.x0));
                      std::memset(row + 4 * box.x1, 0, 4 * (w - size_t(box.x1)));
                      if (!r.no_clear_pixel)
                        clear_transparent(row + 4 * box.x0, size_t(box.x1 - box.x0));
                    }
                  });
    target.image = std::move(r.image);
    target.content = box.empty() ? PixelBox{} : box;
    return true;
  }

  std::expected<const MaskRaster*, std::string> mask_of(const Layer& l) { return masks.get(l); }

  // Rows [first, end) of the document a top-level layer, with the layers clipped to it, can
  // change: its own raster's rows, any row for what may paint everywhere.
  std::pair<int64_t, int64_t> reach(const Layer& l) const {
    const std::pair<int64_t, int64_t> any{0, int64_t(doc.height)}, none{0, 0};
    if (is_layer_skipped(l)) return none;
    if (is_adjustment_layer(l) || l.is_group || l.vector_fill) return any;
    std::pair<int64_t, int64_t> rows =
        l.rect.empty() ? none : std::pair<int64_t, int64_t>{l.rect.top, l.rect.bottom};
    if (l.placed_layer && options.replace_smart_object && ids.contains(&l)) {
      const auto placed = options.placement_rows ? options.placement_rows(l) : std::nullopt;
      if (!placed) return any;
      if (placed->first < placed->second)
        rows = rows.first < rows.second
                   ? std::pair<int64_t, int64_t>{std::min<int64_t>(rows.first, placed->first),
                                                 std::max<int64_t>(rows.second, placed->second)}
                   : std::pair<int64_t, int64_t>{placed->first, placed->second};
    }
    return rows;
  }

  // Before list[index] (top level): the rows no layer from it on can change.
  void tell_final_rows(const LayerRaster& target, const std::vector<Layer>& list,
                       const std::vector<std::pair<int64_t, int64_t>>& reaches, size_t index) {
    if (!options.rows_final || target.image.pixels.empty() || doc.height == 0) return;
    const int64_t height = int64_t(doc.height);
    std::vector<int32_t> starts(size_t(height) + 1, 0);
    for (size_t j = index; j < list.size(); ++j) {
      const int64_t a = std::clamp<int64_t>(reaches[j].first, 0, height);
      const int64_t b = std::clamp<int64_t>(reaches[j].second, 0, height);
      if (a >= b) continue;
      ++starts[size_t(a)];
      --starts[size_t(b)];
    }
    std::vector<uint8_t> final_rows(static_cast<size_t>(height));
    int32_t covering = 0;
    for (int64_t y = 0; y < height; ++y) {
      covering += starts[size_t(y)];
      final_rows[size_t(y)] = covering == 0;
    }
    options.rows_final(target.image, final_rows);
  }

  std::expected<void, std::string> walk(LayerRaster& target, const std::vector<Layer>& list,
                                        bool top_level) {
    const size_t n = list.size();
    // A clipped layer paints inside its base's raster: only bases (a first layer is one, clipped
    // or not) reach rows.
    std::vector<std::pair<int64_t, int64_t>> reaches;
    if (top_level && options.rows_final) {
      reaches.resize(n);
      for (size_t i = 0; i < n; ++i)
        if (i == 0 || !list[i].clipping) reaches[i] = reach(list[i]);
    }
    for (size_t i = 0; i < n; ++i) {
      if (!reaches.empty()) tell_final_rows(target, list, reaches, i);
      auto last = step(target, list, i);
      if (!last) return std::unexpected(last.error());
      i = *last;
      if (top_level && options.report_progress)
        options.report_progress(int(round_half_up(double(i + 1) / double(n) * 100)));
    }
    return {};
  }

  // Handles list[index] and the clipped layers above it; gives the last index consumed.
  std::expected<size_t, std::string> step(LayerRaster& target, const std::vector<Layer>& list,
                                          size_t index) {
    const Layer& l = list[index];
    size_t end = index + 1;
    while (end < list.size() && list[end].clipping) ++end;
    const size_t last = end - 1;
    if (auto text = effects_failure(l)) return std::unexpected(*text);
    if (is_layer_skipped(l)) return last;
    if (is_adjustment_layer(l)) {
      if (end > index + 1)
        return std::unexpected("Adjustment layer \"" + l.name +
                               "\" used as a clipping base is not supported");
      if (auto ok = apply_adjustment_layer(target, l, masks, 0, 0); !ok)
        return std::unexpected(ok.error());
      return last;
    }
    if (l.is_group && is_pass_through(l) && end == index + 1) {
      if (auto ok = pass_through(target, l); !ok) return std::unexpected(ok.error());
      return last;
    }
    auto raster = render(l);
    if (!raster) return std::unexpected(raster.error());
    // A group none of whose layers painted is transparent: with its mask and the layers
    // clipped to it it shows nothing, so neither is read.
    if (!*raster || (*raster)->image.pixels.empty()) return last;
    LayerRaster& r = **raster;
    auto mask = mask_of(l);
    if (!mask) return std::unexpected(mask.error());
    if (*mask) apply_layer_mask(r, **mask);
    for (size_t j = index + 1; j < end; ++j)
      if (auto ok = clipped(r, list[j]); !ok) return std::unexpected(ok.error());
    auto mode = paint_mode(l);
    if (!mode) return std::unexpected(mode.error());
    if (take_over(target, r, *mode, layer_opacity(l))) return last;
    materialise(target);
    paint_layer_raster(target, r, *mode, layer_opacity(l), -int64_t(target.left),
                       -int64_t(target.top), quantise_flag(l));
    return last;
  }

  std::expected<void, std::string> clipped(LayerRaster& base, const Layer& c) {
    if (auto text = effects_failure(c)) return std::unexpected(*text);
    if (is_layer_skipped(c)) return {};
    if (is_adjustment_layer(c)) return apply_adjustment_layer(base, c, masks, base.left, base.top);
    auto raster = render(c);
    if (!raster) return std::unexpected(raster.error());
    if (!*raster || (*raster)->image.pixels.empty()) return {};
    LayerRaster& r = **raster;
    auto mask = mask_of(c);
    if (!mask) return std::unexpected(mask.error());
    if (*mask) apply_layer_mask(r, **mask);
    auto mode = paint_mode(c);
    if (!mode) return std::unexpected(mode.error());
    paint_clipped_raster(base, r, *mode, layer_opacity(c), -int64_t(base.left), -int64_t(base.top),
                         quantise_flag(c));
    return {};
  }

  std::expected<void, std::string> pass_through(LayerRaster& target, const Layer& group) {
    auto mask = mask_of(group);
    if (!mask) return std::unexpected(mask.error());
    const double opacity = layer_opacity(group);
    std::optional<LayerRaster> snapshot;
    if (opacity < 1 || *mask) {
      materialise(target);
      snapshot = target;
    }
    if (auto ok = walk(target, group.children, false); !ok) return ok;
    if (snapshot) mix_pass_through(target, *snapshot, opacity, *mask);
    return {};
  }

  // The area a fill needs to cover: the document, or only the mask's rectangle when the mask
  // hides everything outside it.
  std::expected<PixelBox, std::string> fill_area(const Layer& l) {
    PixelBox area{0, 0, int64_t(doc.width), int64_t(doc.height)};
    auto mask = mask_of(l);
    if (!mask) return std::unexpected(mask.error());
    if (*mask && (*mask)->default_value == 0) {
      const MaskRaster& m = **mask;
      area = intersect(area, {m.left, m.top, int64_t(m.left) + m.width, int64_t(m.top) + m.height});
    }
    return area;
  }

  std::expected<std::optional<LayerRaster>, std::string> render(const Layer& l) {
    using Result = std::optional<LayerRaster>;
    if (l.is_group) {
      LayerRaster group = document_raster();
      if (auto ok = walk(group, l.children, false); !ok) return std::unexpected(ok.error());
      return Result(std::move(group));
    }
    if (l.placed_layer && options.replace_smart_object) {
      if (auto it = ids.find(&l); it != ids.end()) {
        auto replaced = options.replace_smart_object(l, it->second, masks);
        if (!replaced) return std::unexpected(replaced.error());
        if (*replaced) return replaced;
      }
    }
    auto pixels = stored_pixels(doc, l);
    if (!pixels) return std::unexpected(pixels.error());
    if (*pixels) return std::move(*pixels);
    if (l.vector_fill) {
      const psd::VectorFill& fill = *l.vector_fill;
      if (fill.type != "color" && fill.type != "solid")
        return std::unexpected("Fill layer \"" + l.name + "\" uses unsupported fill type \"" +
                               (fill.type.empty() ? std::string("unknown") : fill.type) + "\"");
      auto area = fill_area(l);
      if (!area) return std::unexpected(area.error());
      if (area->empty()) return Result();
      const uint32_t w = uint32_t(area->x1 - area->x0), h = uint32_t(area->y1 - area->y0);
      if (fill.type == "color") {
        LayerRaster r(w, h, int32_t(area->x0), int32_t(area->y0));
        const auto px = solid_fill_pixel(fill.color);
        uint8_t* p = r.image.pixels.data();
        for (size_t i = 0, count = size_t(w) * h; i < count; ++i)
          std::memcpy(p + 4 * i, px.data(), 4);
        r.content = full_box(r);
        return Result(std::move(r));
      }
      auto gradient =
          render_gradient_fill_area(fill, doc.width, doc.height, area->x0, area->y0, w, h);
      if (!gradient) return std::unexpected(gradient.error());
      return Result(
          LayerRaster::from_image(std::move(*gradient), int32_t(area->x0), int32_t(area->y0)));
    }
    return Result();
  }
};

}  // namespace

LayerRaster LayerRaster::from_image(RgbaImage image, int32_t left, int32_t top) {
  LayerRaster r;
  r.image = std::move(image);
  r.left = left;
  r.top = top;
  r.content = full_box(r);
  return r;
}

std::unordered_map<const psd::Layer*, std::string> placement_ids(const psd::Document& document) {
  std::unordered_map<const psd::Layer*, std::string> ids;
  int n = 0;
  for (const Layer* l : find_placement_layers(document))
    ids.emplace(l, "placement-" + std::to_string(++n));
  return ids;
}

bool quantise_flag(const psd::Layer& l) {
  if (!l.vector_fill || l.vector_fill->type != "color") return false;
  if (!has_usable_mask(l) || l.vector_mask) return false;
  auto above_0 = [](const std::optional<double>& f) { return f && *f > 0; };
  return !above_0(l.mask->user_mask_feather) && !above_0(l.mask->vector_mask_feather);
}

std::expected<BlendMode, std::string> paint_mode(const psd::Layer& l) {
  return parse_blend_mode(l.blend_mode.empty() ? std::string_view(l.blend_key)
                                               : std::string_view(l.blend_mode));
}

void paint_layer_raster(LayerRaster& t, const LayerRaster& s, BlendMode mode, double opacity,
                        int64_t offset_x, int64_t offset_y, bool quantise) {
  if (!(opacity > 0)) return;
  const int64_t dx = s.left + offset_x, dy = s.top + offset_y;
  const PixelBox box =
      intersect(s.content, {-dx, -dy, int64_t(t.width()) - dx, int64_t(t.height()) - dy});
  if (box.empty()) return;
  const int64_t pixels = (box.x1 - box.x0) * (box.y1 - box.y0);
  const size_t n = size_t(box.x1 - box.x0);
  const size_t rows = size_t(box.y1 - box.y0);
  // Normal paints (placements, photos) spread their rows over the spare cores, a painter per
  // thread; the other modes build lookup tables as they go and stay on one painter.
  constexpr size_t kRows = 64;
  const unsigned slots = mode == BlendMode::normal ? parallel_slots(rows, kRows) : 1;
  std::vector<std::unique_ptr<RowPainter>> painters(slots);
  parallel_rows(rows, kRows, slots, [&](unsigned slot, size_t r0, size_t r1) {
    if (!painters[slot])
      painters[slot] = std::make_unique<RowPainter>(mode, opacity, quantise, pixels);
    for (size_t r = r0; r < r1; ++r) {
      const int64_t y = box.y0 + int64_t(r);
      painters[slot]->source_over(t.image.row(uint32_t(y + dy)) + 4 * (box.x0 + dx),
                                  s.image.row(uint32_t(y)) + 4 * box.x0, n);
    }
  });
  t.content = unite(t.content, {box.x0 + dx, box.y0 + dy, box.x1 + dx, box.y1 + dy});
}

std::expected<void, std::string> paint_layer_raster(LayerRaster& target, const LayerRaster& source,
                                                    std::string_view mode, double opacity,
                                                    int64_t offset_x, int64_t offset_y,
                                                    bool quantise) {
  if (!(opacity > 0)) return {};
  auto m = parse_blend_mode(mode);
  if (!m) return std::unexpected(m.error());
  paint_layer_raster(target, source, *m, opacity, offset_x, offset_y, quantise);
  return {};
}

void paint_clipped_raster(LayerRaster& base, const LayerRaster& s, BlendMode mode, double opacity,
                          int64_t offset_x, int64_t offset_y, bool quantise) {
  if (!(opacity > 0)) return;
  const int64_t dx = s.left + offset_x, dy = s.top + offset_y;
  PixelBox box =
      intersect(s.content, {-dx, -dy, int64_t(base.width()) - dx, int64_t(base.height()) - dy});
  box = intersect(box, {base.content.x0 - dx, base.content.y0 - dy, base.content.x1 - dx,
                        base.content.y1 - dy});
  if (box.empty()) return;
  RowPainter painter(mode, opacity, quantise, (box.x1 - box.x0) * (box.y1 - box.y0));
  const size_t n = size_t(box.x1 - box.x0);
  for (int64_t y = box.y0; y < box.y1; ++y)
    painter.clipped(base.image.row(uint32_t(y + dy)) + 4 * (box.x0 + dx),
                    s.image.row(uint32_t(y)) + 4 * box.x0, n);
}

void apply_layer_mask(LayerRaster& r, const MaskRaster& m) {
  r.no_clear_pixel = false;  // the mask may clear pixels
  const PixelBox box = r.content;
  if (!box.empty()) {
    const size_t n = size_t(box.x1 - box.x0);
    std::vector<uint8_t> values(n);
    for (int64_t y = box.y0; y < box.y1; ++y) {
      mask_values_of_row(m, r.left + box.x0, r.top + y, n, values.data());
      uint8_t* p = r.image.row(uint32_t(y)) + 4 * box.x0 + 3;
      for (size_t i = 0; i < n; ++i, p += 4) *p = mask_product(*p, values[i]);
    }
  }
  // With default 0 nothing outside the mask's rectangle stays visible.
  if (m.default_value == 0)
    r.content = intersect(r.content,
                          {int64_t(m.left) - r.left, int64_t(m.top) - r.top,
                           int64_t(m.left) + m.width - r.left, int64_t(m.top) + m.height - r.top});
}

void apply_adjustment_lut(LayerRaster& t, const AdjustmentLut& lut, BlendMode mode, double strength,
                          const MaskRaster* mask, int64_t offset_x, int64_t offset_y) {
  PixelBox box = t.content;
  // Outside the rectangle of a mask with default 0 the strength is 0: nothing there changes.
  if (mask && mask->default_value == 0)
    box = intersect(box, {int64_t(mask->left) - offset_x, int64_t(mask->top) - offset_y,
                          int64_t(mask->left) + mask->width - offset_x,
                          int64_t(mask->top) + mask->height - offset_y});
  if (box.empty()) return;
  const bool normal = mode == BlendMode::normal;
  const uint8_t* table[3] = {lut.r.data(), lut.g.data(), lut.b.data()};
  const auto& unit = unit_table();
  // f for each mask value: strength x coverage (x 1.0 without a mask).
  double f_of[256];
  for (int v = 0; v < 256; ++v) f_of[v] = strength * (mask ? unit[v] : 1.0);
  // In normal mode the result of a channel depends on its value and f alone: one row of
  // results per mask value, made when the value first turns up.
  const auto mix = [&](int c, uint8_t x, double f) -> uint8_t {
    return f >= 1 ? table[c][x] : to_byte(x + (double(table[c][x]) - x) * f);
  };
  std::vector<std::array<std::array<uint8_t, 256>, 3>> mixed;
  std::array<int16_t, 256> mixed_slot;
  mixed_slot.fill(-1);
  auto mixed_for = [&](uint8_t v) -> const std::array<std::array<uint8_t, 256>, 3>& {
    if (mixed_slot[v] < 0) {
      const double f = f_of[v];
      auto& m = mixed.emplace_back();
      for (int c = 0; c < 3; ++c)
        for (int x = 0; x < 256; ++x) m[c][x] = mix(c, uint8_t(x), f);
      mixed_slot[v] = int16_t(mixed.size() - 1);
    }
    return mixed[size_t(mixed_slot[v])];
  };
  // Grown as values turn up (read by index): a masked layer at full strength may make none.
  const size_t n = size_t(box.x1 - box.x0);
  if (normal && !mask) {
    if (!(f_of[255] > 0)) return;
    const auto& m = mixed_for(255);
    for (int64_t y = box.y0; y < box.y1; ++y)
      tables_over_run(t.image.row(uint32_t(y)) + 4 * box.x0, n, m[0].data(), m[1].data(),
                      m[2].data());
    return;
  }
  // A mask value's row of results costs about as much as working out this many of its
  // pixels one by one: a value that turns up less often is not worth one (soft mask edges).
  constexpr uint32_t kBuildAfter = 256;
  std::array<uint32_t, 256> seen{};
  std::vector<uint8_t> values(mask ? n : 0);
  if (normal) {
    for (int64_t y = box.y0; y < box.y1; ++y) {
      uint8_t* row = t.image.row(uint32_t(y)) + 4 * box.x0;
      mask_values_of_row(*mask, offset_x + box.x0, offset_y + y, n, values.data());
      // Masks are mostly runs of one value: a run at no strength is passed over, one at full
      // strength or with its row of results made goes through the tables in one loop.
      for (size_t i = 0; i < n;) {
        const uint8_t v = values[i];
        const size_t end = run_end(values.data(), i, n);
        const double f = f_of[v];
        if (!(f > 0)) {
          i = end;
          continue;
        }
        if (f >= 1 || mixed_slot[v] >= 0) {
          const uint8_t* r = table[0];
          const uint8_t* g = table[1];
          const uint8_t* b = table[2];
          if (f < 1) {
            const auto& m = mixed[size_t(mixed_slot[v])];
            r = m[0].data();
            g = m[1].data();
            b = m[2].data();
          }
          tables_over_run(row + 4 * i, end - i, r, g, b);
          i = end;
          continue;
        }
        uint8_t* p = row + 4 * i;
        for (; i < end; ++i, p += 4) {
          if (p[3] == 0) continue;
          const auto* m = mixed_slot[v] >= 0 ? &mixed[size_t(mixed_slot[v])] : nullptr;
          if (!m) {
            if (++seen[v] < kBuildAfter) {
              for (int c = 0; c < 3; ++c) p[c] = mix(c, p[c], f);
              continue;
            }
            m = &mixed_for(v);
          }
          p[0] = (*m)[0][p[0]];
          p[1] = (*m)[1][p[1]];
          p[2] = (*m)[2][p[2]];
        }
      }
    }
    return;
  }
  for (int64_t y = box.y0; y < box.y1; ++y) {
    uint8_t* p = t.image.row(uint32_t(y)) + 4 * box.x0;
    if (mask) mask_values_of_row(*mask, offset_x + box.x0, offset_y + y, n, values.data());
    for (size_t i = 0; i < n; ++i, p += 4) {
      if (p[3] == 0) continue;
      const uint8_t v = mask ? values[i] : 255;
      const double f = f_of[v];
      if (!(f > 0)) continue;
      double adjusted[3] = {double(lut.r[p[0]]), double(lut.g[p[1]]), double(lut.b[p[2]])};
      const Rgb B = blend_colors(mode, {unit[p[0]], unit[p[1]], unit[p[2]]},
                                 {adjusted[0] / 255, adjusted[1] / 255, adjusted[2] / 255});
      adjusted[0] = B.r * 255;
      adjusted[1] = B.g * 255;
      adjusted[2] = B.b * 255;
      for (int c = 0; c < 3; ++c)
        p[c] = f >= 1 ? to_byte(adjusted[c]) : to_byte(p[c] + (adjusted[c] - p[c]) * f);
    }
  }
}

std::expected<void, std::string> apply_adjustment_layer(LayerRaster& target,
                                                        const psd::Layer& layer, MaskCache& masks,
                                                        int64_t offset_x, int64_t offset_y) {
  const psd::Adjustment* a = layer.adjustment ? &*layer.adjustment : nullptr;
  if (auto text = check_adjustment(a))
    return std::unexpected("Adjustment layer \"" +
                           (layer.name.empty() ? std::string("layer") : layer.name) +
                           "\": " + *text);
  auto lut = build_adjustment_lut(*a);
  if (!lut) return {};
  auto mode = paint_mode(layer);
  if (!mode) return std::unexpected(mode.error());
  auto mask = masks.get(layer);
  if (!mask) return std::unexpected(mask.error());
  apply_adjustment_lut(target, *lut, *mode, layer_opacity(layer), *mask, offset_x, offset_y);
  return {};
}

namespace {

// One channel of the premultiplied pass-through mix.
[[gnu::always_inline]] inline uint8_t pass_through_channel(int q, int p, double ab, double aa,
                                                           double f, double alpha) {
  if (alpha == 1) return to_byte(q * ab + (p * aa - q * ab) * f);  // x / 1 is x
  if (alpha > 0) return to_byte((q * ab + (p * aa - q * ab) * f) / alpha);
  return to_byte(q + (p - q) * f);
}

}  // namespace

void mix_pass_through(LayerRaster& t, const LayerRaster& before, double opacity,
                      const MaskRaster* mask) {
  const PixelBox box = intersect(unite(t.content, before.content), full_box(t));
  if (box.empty()) return;
  const auto& unit = unit_table();
  // f for each mask value (opacity x 1.0 without a mask).
  double f_of[256];
  for (int v = 0; v < 256; ++v) f_of[v] = opacity * (mask ? unit[v] : 1.0);
  // At full mask coverage a channel's result depends on (before, after) once the alpha pair
  // is fixed: alpha pairs that keep coming back get the exact mix as a 256 x 256 table.
  constexpr uint32_t kBuildAfter = 16384;
  constexpr size_t kMaxTables = 32;
  const size_t n = size_t(box.x1 - box.x0);
  const bool use_tables = f_of[255] < 1 && int64_t(n) * (box.y1 - box.y0) >= (int64_t(1) << 16);
  std::vector<uint16_t> slot(use_tables ? 65536 : 0);
  std::vector<uint32_t> misses(use_tables ? 65536 : 0);
  std::vector<std::unique_ptr<uint8_t[]>> tables;
  std::vector<uint8_t> table_alpha;
  auto build = [&](uint8_t qa, uint8_t pa) {
    const double f = f_of[255], ab = unit[qa], aa = unit[pa];
    const double alpha = ab + (aa - ab) * f;
    auto table = std::make_unique<uint8_t[]>(65536);
    for (int q = 0; q < 256; ++q)
      for (int p = 0; p < 256; ++p)
        table[q * 256 + p] = pass_through_channel(q, p, ab, aa, f, alpha);
    tables.push_back(std::move(table));
    table_alpha.push_back(to_byte(qa + (pa - qa) * f));
    slot[size_t(qa) << 8 | pa] = uint16_t(tables.size());
  };
  std::vector<uint8_t> mask_row;
  for (int64_t y = box.y0; y < box.y1; ++y) {
    uint8_t* p = t.image.row(uint32_t(y)) + 4 * box.x0;
    const uint8_t* q = before.image.row(uint32_t(y)) + 4 * box.x0;
    const uint8_t* m = nullptr;
    if (mask) {
      mask_row.resize(n);
      mask_values_of_row(*mask, t.left + box.x0, t.top + y, n, mask_row.data());
      m = mask_row.data();
    }
    for (size_t i = 0; i < n; ++i, p += 4, q += 4) {
      if (std::memcmp(p, q, 4) == 0) continue;
      const uint8_t v = m ? m[i] : 255;
      const double f = f_of[v];
      if (f >= 1) continue;
      if (use_tables && v == 255) {
        const size_t key = size_t(q[3]) << 8 | p[3];
        if (!slot[key] && ++misses[key] >= kBuildAfter && tables.size() < kMaxTables)
          build(q[3], p[3]);
        if (const uint16_t k = slot[key]) {
          const uint8_t* tab = tables[k - 1].get();
          p[0] = tab[q[0] * 256 + p[0]];
          p[1] = tab[q[1] * 256 + p[1]];
          p[2] = tab[q[2] * 256 + p[2]];
          p[3] = table_alpha[k - 1];
          continue;
        }
      }
      // Premultiplied: a transparent backdrop contributes no colour. Where both are opaque
      // this is exactly before + (after - before) x f.
      const double ab = unit[q[3]], aa = unit[p[3]];
      const double alpha = ab + (aa - ab) * f;
      uint8_t out[4];
      for (int c = 0; c < 3; ++c) out[c] = pass_through_channel(q[c], p[c], ab, aa, f, alpha);
      out[3] = to_byte(q[3] + (p[3] - q[3]) * f);
      std::memcpy(p, out, 4);
    }
  }
}

namespace {

// Below this many pixels (the document's and every layer's) a plain composite runs on its
// caller alone: a 300 x 200 file's takes about 0.2 ms there, less than starting the helpers
// in a fresh process (or waking them later). Placements drawn anew (designs to shrink) keep
// them.
constexpr uint64_t kCallerOnlyPixels = uint64_t(1) << 19;

uint64_t layer_pixels(const std::vector<psd::Layer>& layers) {
  uint64_t n = 0;
  for (const psd::Layer& l : layers) {
    if (!l.rect.empty()) n += uint64_t(l.rect.width()) * uint64_t(l.rect.height());
    n += layer_pixels(l.children);
  }
  return n;
}

}  // namespace

std::expected<LayerRaster, std::string> composite_psd(const psd::Document& document,
                                                      const CompositeOptions& options) {
  std::optional<CallerOnlyScope> alone;
  if (!options.replace_smart_object &&
      uint64_t(document.width) * document.height + layer_pixels(document.children) <=
          kCallerOnlyPixels)
    alone.emplace();
  std::optional<MaskCache> own;
  MaskCache* masks = options.masks;
  if (!masks) masks = &own.emplace(document);
  Compositor c{document, *masks, options, {}};
  if (options.replace_smart_object) c.ids = placement_ids(document);
  LayerRaster out = c.document_raster();
  // Before `out` moves or goes, on every way out.
  struct LetGo {
    const CompositeOptions& options;
    const LayerRaster& out;
    bool told = false;
    void now() {
      if (!told && options.rows_final) options.rows_final(out.image, {});
      told = true;
    }
    ~LetGo() { now(); }
  } let_go{options, out};
  if (auto ok = c.walk(out, document.children, true); !ok) return std::unexpected(ok.error());
  let_go.now();
  Compositor::materialise(out);
  return out;
}

}  // namespace wendelark::engine
