/*
 * Draws a design into a placed layer's position in document coordinates, and measures how closely
 * that drawing matches pixels already stored. The layer's transform and warp give the geometry,
 * the pasting mode and the mask decide which measurements go into one raster request, and the
 * rasteriser turns that request into pixels. An optional colour underlay passes through the same
 * geometry and receives the design on top. The row bound derives its range from the same quad and
 * warp without drawing. The fidelity check feeds a layer's own embedded image through the ordinary
 * replacement, with no mask, and averages the differences.
 */
#include "engine/placement/smart_object.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstring>

#include "engine/placement/rasterize.h"

namespace wendelark::engine {
namespace {

// The offsets are copied out before the image part is moved, so the unspecified evaluation order
// of the call's arguments cannot matter.
LayerRaster to_layer_raster(PlacementLayerRaster raster) {
  const int32_t left = raster.left, top = raster.top;
  return LayerRaster::from_image(std::move(static_cast<RgbaImage&>(raster)), left, top);
}

std::string missing_transform_text(const psd::Layer& layer) {
  return "Smart object \"" + (layer.name.empty() ? std::string("layer") : layer.name) +
         "\" has no usable transform for replacement";
}

// A side that is absent, infinite, not a number, zero or negative gives the design's side: a
// placed width of 0 with a 600 pixel design yields 600. Later divisions by the container can count
// on a positive side as long as the design has one.
double container_side(const std::optional<double>& placed, uint32_t design_side) {
  return placed && std::isfinite(*placed) && *placed > 0 ? *placed : double(design_side);
}

}  // namespace

uint8_t underlay_component(double value) {
  // Tested first because clamp passes a NaN through and converting it to an integer is undefined.
  // Other values saturate: 300 gives 255, -4 gives 0.
  if (std::isnan(value)) return 0;
  // nearbyint under the default rounding mode: halves go to the even neighbour.
  return uint8_t(std::nearbyint(std::clamp(value, 0.0, 255.0)));
}

// The returned test holds the mask pointer, not a copy of the mask, so the mask must outlive it.
// Without a mask every point inside the document is visible.
std::function<bool(double, double)> doc_point_visible(const MaskRaster* mask, uint32_t doc_width,
                                                      uint32_t doc_height, int threshold) {
  return [=](double x, double y) {
    if (!(x >= 0 && y >= 0 && x <= doc_width && y <= doc_height)) return false;  // NaN too
    if (!mask) return true;
    // With a zero side the clamps below would get an upper limit of -1 under a lower limit of 0,
    // which is undefined.
    if (doc_width == 0 || doc_height == 0) return false;
    // The range check lets the far edge through, so the pixel index is pulled back inside: in a
    // document 800 wide, x = 800 floors to 800 and reads column 799.
    const int64_t px = std::clamp<int64_t>(int64_t(std::floor(x)), 0, int64_t(doc_width) - 1);
    const int64_t py = std::clamp<int64_t>(int64_t(std::floor(y)), 0, int64_t(doc_height) - 1);
    return mask->at(px, py) >= threshold;
  };
}

DocumentRect mask_visible_bounds(const MaskRaster* mask, uint32_t doc_width, uint32_t doc_height) {
  const DocumentRect whole{0, 0, double(doc_width), double(doc_height)};
  // A default above 0 leaves the area outside the mask's own pixels at least partly visible, so
  // those pixels cannot bound anything.
  if (!mask || mask->default_value > 0) return whole;
  // The limits start inverted so that the first painted pixel sets all four; `right` still at its
  // start value afterwards means nothing was painted.
  int64_t left = INT64_MAX, top = INT64_MAX, right = INT64_MIN, bottom = INT64_MIN;
  for (uint32_t y = 0; y < mask->height; ++y) {
    const uint8_t* row = mask->values.data() + size_t(y) * mask->width;
    for (uint32_t x = 0; x < mask->width; ++x) {
      // Any value from 1 up counts as visible, the same limit the warped cover box uses.
      if (row[x] < 1) continue;
      left = std::min<int64_t>(left, x);
      right = std::max<int64_t>(right, x + 1);
      top = std::min<int64_t>(top, y);
      // Rows are visited from the top down, so the latest painted row is the lowest and needs no
      // max.
      bottom = y + 1;
    }
  }
  if (right == INT64_MIN) return {};
  // Mask columns become document columns and are cut to the document: a mask at left -10 whose
  // first painted column is 4 starts at -6, which becomes 0. A painted area wholly outside leaves
  // r <= l or b <= t and returns the default rectangle.
  const int64_t l = std::max<int64_t>(0, mask->left + left);
  const int64_t t = std::max<int64_t>(0, mask->top + top);
  const int64_t r = std::min<int64_t>(doc_width, mask->left + right);
  const int64_t b = std::min<int64_t>(doc_height, mask->top + bottom);
  if (r <= l || b <= t) return {};
  return {double(l), double(t), double(r), double(b)};
}

std::optional<std::pair<uint32_t, uint32_t>> placement_document_rows(const psd::Layer& layer,
                                                                     uint32_t doc_height) {
  // The dereference of placed_layer below relies on a quad having been found.
  const std::optional<Quad> quad = quad_from_placed_layer(layer);
  if (!quad) return std::nullopt;
  // Two levels to tell apart: an empty outer value is a warp that could not be parsed, an empty
  // inner one is a placement without a warp.
  auto warp = parse_warp(layer.placed_layer->warp);
  if (!warp) return std::nullopt;
  double top = INFINITY, bottom = -INFINITY;
  auto add = [&](const Point& p) {
    // Rejected explicitly because std::min and std::max would silently drop a NaN here and the
    // bound would then be too narrow.
    if (!std::isfinite(p.y)) return false;
    top = std::min(top, p.y);
    bottom = std::max(bottom, p.y);
    return true;
  };
  if (!*warp) {
    // The quad path's raster is the box of these very corners.
    for (const Point& p : *quad)
      if (!add(p)) return std::nullopt;
  } else {
    auto h = homography_from_quad(*quad);
    if (!h) return std::nullopt;
    const WarpUnitMapping unit(**warp);
    for (const Point& control : (*warp)->points) {
      const Point p = unit.unit(control);
      // On the horizon's near side throughout, the net's hull maps onto the hull of its
      // mapped points, and the surface lies in the net's hull.
      if (!(h->g * p.x + h->h * p.y + 1 > 0)) return std::nullopt;
      if (!add(apply_homography(*h, p.x, p.y))) return std::nullopt;
    }
  }
  // Clamped while still floating point, since converting an out-of-range double to an unsigned
  // integer is undefined. Corners from y = 10.4 to 20.2 give rows [9, 22); a placement starting at
  // y = 1000 in a document 800 high gives the empty range [800, 800).
  const double first = std::clamp(std::floor(top) - 1, 0.0, double(doc_height));
  const double end = std::clamp(std::ceil(bottom) + 1, 0.0, double(doc_height));
  return std::pair<uint32_t, uint32_t>{uint32_t(first), uint32_t(std::max(first, end))};
}

// Builds one raster request in stages: geometry, mode, surface detection, visible boxes. Any stage
// that fails returns its own text before anything is drawn. The request points at `design` and at
// a cached pyramid, so both must stay alive until the rasteriser returns.
std::expected<LayerRaster, std::string> replace_smart_object(const psd::Layer& layer,
                                                             const DesignRaster& design,
                                                             const std::string& placement_id,
                                                             const SmartObjectContext& context,
                                                             const MaskRaster* mask) {
  const std::optional<Quad> quad = quad_from_placed_layer(layer);
  if (!quad) return std::unexpected(missing_transform_text(layer));
  const psd::PlacedLayer& placed = *layer.placed_layer;

  auto warp = parse_warp(placed.warp);
  if (!warp) return std::unexpected(warp.error().message);
  // `envelope` and `mesh` both refer into the local `warp`, which must therefore stay unmoved;
  // `mesh` is null exactly when the placement has no warp.
  const std::optional<WarpMesh>& envelope = *warp;
  const WarpMesh* mesh = envelope ? &*envelope : nullptr;

  const double container_width = container_side(placed.width, design.width);
  const double container_height = container_side(placed.height, design.height);

  // Precedence runs from the placement's own entry in the table, to the request's default, to a
  // default-constructed mode.
  PlacementMode mode = context.placement_mode.value_or(PlacementMode{});
  if (context.placement_modes) {
    if (auto it = context.placement_modes->find(placement_id); it != context.placement_modes->end())
      mode = it->second;
  }
  // The normalised mode only steers the choices in this function; the request receives `mode` as
  // it was chosen.
  const PastingMode pasting = parse_pasting_mode(normalize_placement_mode(mode).pasting_mode);

  // The design and its underlay go through the same placement.
  auto placement_request = [&](const DesignRaster& content, const PlacementMode& content_mode) {
    PlacementRasterRequest r;
    r.design = &content;
    r.quad = *quad;
    r.envelope = envelope;
    r.doc_width = context.doc_width;
    r.doc_height = context.doc_height;
    r.container_width = container_width;
    r.container_height = container_height;
    r.placement_mode = content_mode;
    return r;
  };
  PlacementRasterRequest request = placement_request(design, mode);
  if (context.content_boxes && pasting != PastingMode::full_bleed)
    request.source_box = context.content_boxes->get(design);
  if (context.pyramids) request.design_pyramid = &context.pyramids->get(design);

  // A mask that hides everything outside its painted area makes that area the placement's
  // visible shape; only then is there a surface to measure.
  if (!envelope && mask && mask->default_value == 0) {
    const ConformInput input{
        *quad, mask, context.doc_width, context.doc_height, container_width, container_height};
    switch (pasting) {
      case PastingMode::stretch:
      case PastingMode::preserve:
      case PastingMode::width_lock:
      case PastingMode::height_lock: {
        // A successful detection may still hold no profile, in which case the request simply goes
        // without one.
        auto profile = detect_conform_profile(input);
        if (!profile) return std::unexpected(profile.error());
        request.conform_profile = std::move(*profile);
        break;
      }
      case PastingMode::content_fit:
      case PastingMode::content_fill: {
        // The content modes try three descriptions in turn: a quad region, then a profile for a
        // curved region, then an orientation frame. A curved region whose profile comes back empty
        // also falls through to the frame.
        auto region = detect_placement_region(input);
        if (!region) return std::unexpected(region.error());
        if (*region && (*region)->kind == PlacementRegion::Kind::quad) {
          request.region_quad = (*region)->quad;
        } else if (*region && (*region)->kind == PlacementRegion::Kind::curved) {
          auto profile = detect_conform_profile(input);
          if (!profile) return std::unexpected(profile.error());
          if (*profile)
            request.flat_conform_profile = pasting == PastingMode::content_fit
                                               ? smooth_conform_profile(std::move(**profile))
                                               : std::move(**profile);
        }
        if (!request.region_quad && !request.flat_conform_profile) {
          auto frame = detect_orientation_frame(input, kConformThreshold, 0.6, 0.0);
          if (!frame) return std::unexpected(frame.error());
          request.orientation_frame = *frame;
        }
        break;
      }
      case PastingMode::full_bleed:
        break;
    }
  }

  // A warp's paste box and cover box read one mapping of its surface.
  std::vector<DocPointVisible> tests{
      doc_point_visible(mask, context.doc_width, context.doc_height, 128)};
  // Grids come back in the order of the tests: index 0 asks for mask values of at least 128 and
  // index 1 for at least 1. A pixel masked at 40 therefore lies outside the paste box's grid but
  // inside the cover box's. The second test is added only for a warp, because without one the
  // cover box comes from the mask's bounds.
  if (mesh) tests.push_back(doc_point_visible(mask, context.doc_width, context.doc_height, 1));
  auto grids = placement_visibility_grids(*quad, mesh, tests);
  if (!grids) return std::unexpected(grids.error());
  request.paste_box = largest_visible_rectangle((*grids)[0], container_width, container_height);

  // Index 1 may be read only when `mesh` is set. The unwarped branch maps the mask's document
  // rectangle back into the container instead of sampling a grid.
  auto cover_box =
      mesh ? std::expected<std::optional<Box>, std::string>(
                 visible_bounds_box((*grids)[1], container_width, container_height))
           : container_box_of_document_rect(
                 *quad, mask_visible_bounds(mask, context.doc_width, context.doc_height),
                 container_width, container_height);
  if (!cover_box) return std::unexpected(cover_box.error());
  request.cover_box = *cover_box;

  auto raster = rasterize_placement(request);
  if (!raster) return std::unexpected(raster.error());
  if (!context.placement_underlay) return to_layer_raster(std::move(*raster));

  // The underlay: an opaque swatch of the colour through the same placement, full bleed, with
  // the design painted over it.
  const UnderlayColor& colour = *context.placement_underlay;
  DesignRaster swatch(8, 8);
  const uint8_t rgba[4] = {underlay_component(colour.r), underlay_component(colour.g),
                           underlay_component(colour.b), 255};
  for (size_t i = 0; i < swatch.pixels.size(); ++i) swatch.pixels[i] = rgba[i % 4];
  // No paste or cover box is set for the swatch, so the colour is not confined to the part of the
  // placement chosen for the design.
  auto under_raster = rasterize_placement(placement_request(swatch, {"fullBleed", "center"}));
  if (!under_raster) return std::unexpected(under_raster.error());
  LayerRaster result = to_layer_raster(std::move(*under_raster));
  const LayerRaster design_raster = to_layer_raster(std::move(*raster));
  // The painter works in the result's own pixels, so document positions are shifted by its origin:
  // with both rasters starting at column 40, the offset of -40 puts the design at column 0.
  paint_layer_raster(result, design_raster, BlendMode::normal, 1.0, -int64_t(result.left),
                     -int64_t(result.top), false);
  return result;
}

}  // namespace wendelark::engine

namespace wendelark::engine {

// The returned bytes are a view into the document, which must outlive them. The type is judged by
// leading bytes alone, whatever the file's name says.
std::optional<EmbeddedContent> embedded_content(const psd::Document& document,
                                                const psd::Layer& layer) {
  if (!layer.placed_layer || !layer.placed_layer->id) return std::nullopt;
  for (const psd::LinkedFile& file : document.linked_files) {
    // An entry with the right id but no bytes is passed over and the search goes on; one with
    // bytes of an unknown kind ends it.
    if (file.id != *layer.placed_layer->id || file.data.empty()) continue;
    const auto b = file.data;
    auto starts = [&](std::string_view sig, size_t at = 0) {
      // The length is checked before the comparison, so short files never cause a read past their
      // end. WEBP is looked for at 8 because a RIFF header is a 4-byte tag and a 4-byte size
      // before the form name.
      return b.size() >= at + sig.size() && std::memcmp(b.data() + at, sig.data(), sig.size()) == 0;
    };
    std::string mime;
    if (starts("\x89PNG"))
      mime = "image/png";
    else if (starts("\xFF\xD8\xFF"))
      mime = "image/jpeg";
    else if (starts("RIFF") && starts("WEBP", 8))
      mime = "image/webp";
    else if (starts("8BPS"))
      mime = "image/vnd.adobe.photoshop";
    else
      return std::nullopt;
    return EmbeddedContent{b, mime, file.name};
  }
  return std::nullopt;
}

std::expected<DesignRaster, std::string> decode_embedded_content(const EmbeddedContent& content) {
  if (content.mime_type == "image/vnd.adobe.photoshop") return read_psd_composite(content.bytes);
  return decode_design(content.bytes, content.mime_type, content.name);
}

// One layer that fails to decode or draw ends the whole measurement, with its name in front of the
// error; layers without readable embedded content are merely skipped.
std::expected<std::vector<FidelityRow>, std::string> measure_embedded_fidelity(
    const psd::Document& document) {
  std::vector<FidelityRow> rows;
  const auto layers = find_placement_layers(document);
  for (size_t i = 0; i < layers.size(); ++i) {
    const psd::Layer& layer = *layers[i];
    auto content = embedded_content(document, layer);
    if (!content) continue;
    auto design = decode_embedded_content(*content);
    if (!design) return std::unexpected(layer.name + ": " + design.error());
    FidelityRow row;
    // Numbered by position among all placement layers, skipped ones included: if the first has no
    // content, the first row is "placement-2".
    row.placement_id = "placement-" + std::to_string(i + 1);
    row.layer_name = layer.name;
    row.content_type = content->mime_type;
    const psd::PlacedLayer& placed = *layer.placed_layer;
    row.warp_kind = placed.warp && !placed.warp->style.empty() ? placed.warp->style : "none";
    // Added only when the two transforms differ exactly, so an unwarped layer can read
    // "none+perspective".
    if (placed.non_affine_transform && placed.transform &&
        *placed.non_affine_transform != *placed.transform)
      row.warp_kind += "+perspective";

    SmartObjectContext context;
    context.doc_width = document.width;
    context.doc_height = document.height;
    context.placement_mode = PlacementMode{"fullBleed", "center"};
    // The stored pixels are the content before the layer's mask, so none is given here.
    auto raster = replace_smart_object(layer, *design, row.placement_id, context, nullptr);
    if (!raster) return std::unexpected(layer.name + ": " + raster.error());
    row.width = raster->width();
    row.height = raster->height();
    const RgbaImage empty;
    const RgbaImage& stored = layer.image_data ? *layer.image_data : empty;
    double total = 0;
    for (uint32_t y = 0; y < raster->height(); ++y) {
      for (uint32_t x = 0; x < raster->width(); ++x) {
        const uint8_t* ours = raster->image.row(y) + 4 * size_t(x);
        // Goes from raster column to document column to stored column: raster left 100, x = 5 and
        // layer left 90 give 15. Signed 64-bit arithmetic keeps positions left of or above the
        // layer negative, and those compare with transparent black.
        const int64_t sx = int64_t(raster->left) + x - layer.rect.left;
        const int64_t sy = int64_t(raster->top) + y - layer.rect.top;
        const uint8_t zero[4] = {0, 0, 0, 0};
        const uint8_t* theirs =
            sx >= 0 && sy >= 0 && sx < int64_t(stored.width) && sy < int64_t(stored.height)
                ? stored.row(uint32_t(sy)) + 4 * size_t(sx)
                : zero;
        // Colours are weighted by alpha first, so differing colours under zero alpha add nothing.
        for (int c = 0; c < 3; ++c)
          total += std::fabs(ours[c] * ours[3] / 255.0 - theirs[c] * theirs[3] / 255.0);
        total += std::abs(int(ours[3]) - int(theirs[3]));
      }
    }
    // Four samples per pixel: a single opaque black pixel against a transparent one gives 255 / 4
    // = 63.75. Stored pixels outside the raster are not counted, and an empty raster reports 0
    // instead of dividing by zero.
    const double samples = double(raster->width()) * raster->height() * 4;
    row.mean_absolute_difference = samples > 0 ? total / samples : 0;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace wendelark::engine
