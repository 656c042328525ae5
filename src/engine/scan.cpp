/*
 * Judges whether a PSD uses only supported features and, if so, lists its visible smart-object
 * layers as placements. scan_psd reads the header, parses the bytes and hands the document to
 * scan_psd_document, where a first walk over the layer tree gathers reasons for refusal. One
 * reason is enough to refuse the whole file. Only a file without reasons goes on to have its
 * placement layers collected in tree order and given a number, quad, label and colour.
 */
#include "engine/scan.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include "engine/blend.h"

namespace wendelark::engine {

namespace {

using psd::Layer;

struct EffectLabel {
  const char* key;
  const char* label;
};
// Labels come out in this table's order, whatever the order of a layer's entries. An effect whose
// key is not listed yields no label and so does not block a file.
constexpr EffectLabel LAYER_EFFECT_LABELS[] = {
    {"dropShadow", "drop shadow"},
    {"innerShadow", "inner shadow"},
    {"outerGlow", "outer glow"},
    {"innerGlow", "inner glow"},
    {"bevel", "bevel/emboss"},
    {"solidFill", "color overlay"},
    {"satin", "satin"},
    {"stroke", "stroke"},
    {"gradientOverlay", "gradient overlay"},
    {"patternOverlay", "pattern overlay"},
};

// Numbers in messages read as the page would print them: integers without a fraction.
std::string number_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  if (v == std::floor(v) && std::fabs(v) < 1e21) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, int64_t(v));
    return std::string(buf, r.ptr);
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Accepts opacities on either scale: up to 1 is taken as a fraction, above 1 as a byte value. So
// 128 gives 128 / 255, about 0.502, while 300 gives 1.18 and is clamped to 1. Negative values
// become 0, and a value that is not finite counts as fully opaque.
double fraction(double v) {
  if (!std::isfinite(v)) return 1;
  if (v > 1) v /= 255;
  return std::clamp(v, 0.0, 1.0);
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(uint8_t(s[b]))) ++b;
  while (e > b && std::isspace(uint8_t(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string_view path_name(const Layer& l) {
  return l.name.empty() ? std::string_view("Untitled layer") : std::string_view(l.name);
}

// The path of the layer being visited, kept in one buffer: entering a layer appends its name,
// leaving cuts it off again.
struct LayerPath {
  std::string text;

  // Returns the length before the append, which leave needs back in reverse order of entry. With
  // text "Group", entering "Shirt" returns 5 and makes "Group/Shirt"; leave(5) restores "Group".
  // path_name is never empty, so a zero mark means the top level and no slash is added.
  size_t enter(const Layer& l) {
    const size_t mark = text.size();
    if (mark) text += '/';
    text += path_name(l);
    return mark;
  }
  void leave(size_t mark) { text.resize(mark); }
};

struct Walk {
  std::string reasons;  // joined with "; "
  LayerPath path;
  // Most layers of a file share their blend mode: the last answer is kept.
  std::string last_mode;
  bool last_mode_supported = false;

  void add(std::string_view text) {
    if (reasons.empty()) reasons.reserve(256);
    if (!reasons.empty()) reasons += "; ";
    reasons += path.text;
    reasons += ": ";
    reasons += text;
  }

  void list(const std::vector<Layer>& layers) {
    for (size_t i = 0; i < layers.size(); ++i) {
      const Layer& l = layers[i];
      const size_t mark = path.enter(l);
      // Tested here rather than in visit because it needs the next sibling, which clips to this
      // layer. Hidden or fully transparent adjustments are let through.
      if (!l.clipping && is_adjustment_layer(l) && !l.hidden && l.opacity > 0 &&
          i + 1 < layers.size() && layers[i + 1].clipping)
        add("adjustment layer used as a clipping base is not supported");
      visit(l);
      path.leave(mark);
    }
  }

  bool supported_blend_mode(const std::string& mode) {
    if (mode != last_mode || last_mode.empty()) {
      last_mode = mode;
      last_mode_supported = is_supported_blend_mode(std::string_view(mode));
    }
    return last_mode_supported;
  }

  // `path` holds the layer's own path.
  void visit(const Layer& l) {
    // What is not drawn cannot block the file. For a hidden or transparent group this returns
    // before its children are reached, so the whole subtree goes unchecked.
    if (l.hidden || !(l.opacity > 0)) return;
    // Effects are tested before fill opacity, since a layer with zero fill still shows its
    // effects. The early return leaves one reason from this visit and skips the children.
    if (l.effects && !l.effects->disabled) {
      auto labels = enabled_effect_labels(l);
      if (!labels.empty()) {
        std::string joined;
        for (const auto& s : labels) joined += (joined.empty() ? "" : ", ") + s;
        add("layer effects are not supported (" + joined + ")");
        return;
      }
    }
    if (!(l.fill_opacity > 0)) return;
    if (!supported_blend_mode(l.blend_mode)) add("unsupported blend mode \"" + l.blend_mode + "\"");
    if (is_adjustment_layer(l))
      if (auto text = check_adjustment(&*l.adjustment)) add(*text);
    if (l.vector_fill && l.vector_fill->type != "color") {
      const auto& f = *l.vector_fill;
      // Type "solid" is handled as a gradient: a missing style counts as linear, and a linear or
      // radial one without colour stops is refused with the same message.
      if (f.type == "solid") {
        std::string style = f.style.value_or("linear");
        if ((style != "linear" && style != "radial") || f.color_stops.empty())
          add("gradient fill style \"" + style + "\" is not supported");
      } else {
        add("fill layer type \"" + (f.type.empty() ? std::string("unknown") : f.type) +
            "\" is not supported");
      }
    }
    if (l.text) add("live text layers are not supported");
    if (l.vector_mask && !(l.mask && l.mask->has_pixel_data))
      add("vector mask without a raster mask is not supported");
    if (l.placed_layer) {
      auto warp = parse_warp(l.placed_layer->warp);
      if (!warp) add(warp.error().message);
      if (!placement_quad(l)) add("missing bounds or transform");
    }
    if (l.is_group) list(l.children);
  }
};

// Works in clipping runs: layer i is the base and [i, end) adds the clipping layers that follow
// it. A skipped base drops its whole run, since layers clipped to it have nothing to show in; a
// skipped clipping layer drops only itself and its children. For a hidden base followed by two
// clipping layers and a plain one, end is 3 and none of the first three is collected.
void collect_placements(const std::vector<Layer>& layers, std::vector<const Layer*>& out) {
  for (size_t i = 0; i < layers.size(); ++i) {
    size_t end = i + 1;
    while (end < layers.size() && layers[end].clipping) ++end;
    if (!is_layer_skipped(layers[i])) {
      for (size_t j = i; j < end; ++j) {
        const Layer& l = layers[j];
        if (j > i && is_layer_skipped(l)) continue;
        if (l.is_group)
          collect_placements(l.children, out);
        else if (l.placed_layer)
          out.push_back(&l);
      }
    }
    // The loop's own ++i then lands on end, the next base.
    i = end - 1;
  }
}

PsdScanResult unsupported(PsdScanResult r, std::string reason) {
  r.status = "unsupported";
  r.unsupported_reason = std::move(reason);
  r.placements.clear();
  return r;
}

// Takes the first eight numbers as four x, y pairs and ignores the rest. One coordinate that is
// not finite rejects the whole quad, so callers can try another source.
std::optional<Quad> quad_from_list(const std::optional<std::vector<double>>& list) {
  if (!list || list->size() < 8) return std::nullopt;
  Quad q;
  for (int i = 0; i < 4; ++i) {
    double x = (*list)[2 * i], y = (*list)[2 * i + 1];
    if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
    q[i] = {x, y};
  }
  return q;
}

}  // namespace

std::optional<PsdHeaderSize> read_psd_header(std::span<const uint8_t> b) {
  if (b.size() < 26 || b[0] != '8' || b[1] != 'B' || b[2] != 'P' || b[3] != 'S')
    return std::nullopt;
  auto be32 = [&](size_t o) {
    // Shifted bytes are widened first, which keeps a high first byte out of an int's sign bit.
    // Bytes 00 00 07 80 give 7 * 256 + 128 = 1920.
    return uint32_t(b[o]) << 24 | uint32_t(b[o + 1]) << 16 | uint32_t(b[o + 2]) << 8 | b[o + 3];
  };
  PsdHeaderSize h{be32(18), be32(14)};
  if (h.width == 0 || h.height == 0) return std::nullopt;
  return h;
}

// An empty result means the adjustment is supported; otherwise the text is the reason.
std::optional<std::string> check_adjustment(const psd::Adjustment* a) {
  if (!a || a->type.empty()) return std::string("adjustment layer (unknown) is not supported");
  if (a->type == "levels") return std::nullopt;
  if (a->type == "brightness/contrast") {
    if (a->lab_color_only)
      return std::string(
          "adjustment layer (brightness/contrast) with labColorOnly is not supported");
    if (a->use_legacy) {
      bool in_range = a->brightness >= -100 && a->brightness <= 100 && a->contrast >= -100 &&
                      a->contrast <= 100;
      if (!in_range)
        return std::string(
            "adjustment layer (brightness/contrast) with out-of-range legacy values is not "
            "supported");
      return std::nullopt;
    }
    // With both at zero the adjustment changes nothing, so the mode does not matter.
    if (a->brightness == 0 && a->contrast == 0) return std::nullopt;
    return std::string(
        "adjustment layer (brightness/contrast) with non-legacy nonzero values is not supported");
  }
  std::string text;
  text.reserve(a->type.size() + 36);
  text += "adjustment layer (";
  text += a->type;
  text += ") is not supported";
  return text;
}

std::vector<std::string> enabled_effect_labels(const Layer& l) {
  std::vector<std::string> out;
  if (!l.effects || l.effects->disabled) return out;
  for (const auto& el : LAYER_EFFECT_LABELS) {
    // One label per key, however many entries share it: a single set flag is enough.
    bool counts = false;
    for (const auto& e : l.effects->entries)
      if (e.key == el.key)
        for (bool on : e.enabled) counts |= on;
    if (counts) out.push_back(el.label);
  }
  return out;
}

double layer_opacity(const Layer& l) { return fraction(l.opacity) * fraction(l.fill_opacity); }
// Zero in either opacity skips the layer, as the two are multiplied.
bool is_layer_skipped(const Layer& l) { return l.hidden || layer_opacity(l) <= 0; }
bool is_adjustment_layer(const Layer& l) { return l.adjustment.has_value() && !l.is_group; }

// The pointers lead into doc's own layer vectors, so doc must outlive them and keep its layers
// unchanged.
std::vector<const Layer*> find_placement_layers(const psd::Document& doc) {
  std::vector<const Layer*> out;
  collect_placements(doc.children, out);
  return out;
}

// Default names such as "Layer 12" become "Placement n"; "Layer 2 copy" is kept because of what
// follows the digit. The length test ensures there is at least one character to check, as all_of
// over nothing would be true.
std::string placement_label(const Layer& l, int n) {
  std::string t = trim(l.name);
  bool generic = t.empty();
  if (!generic && t.size() > 6) {
    std::string head = t.substr(0, 6);
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char ch) { return char(std::tolower(ch)); });
    generic = head == "layer " && std::all_of(t.begin() + 6, t.end(),
                                              [](unsigned char ch) { return std::isdigit(ch); });
  }
  return generic ? "Placement " + std::to_string(n) : t;
}

std::optional<Quad> quad_from_placed_layer(const Layer& l) {
  if (!l.placed_layer) return std::nullopt;
  const auto& p = *l.placed_layer;
  // The non-affine corners win when complete and finite; otherwise transform is tried.
  if (p.non_affine_transform && p.non_affine_transform->size() >= 8) {
    if (auto q = quad_from_list(p.non_affine_transform)) return q;
  }
  return quad_from_list(p.transform);
}

std::optional<Quad> placement_quad(const Layer& l) {
  if (auto q = quad_from_placed_layer(l)) return q;
  const auto& r = l.rect;
  // Without a usable stored quad the layer's rectangle serves, its corners listed clockwise from
  // the top left.
  if (r.right > r.left && r.bottom > r.top) {
    double L = r.left, T = r.top, R = r.right, B = r.bottom;
    return Quad{Point{L, T}, Point{R, T}, Point{R, B}, Point{L, B}};
  }
  return std::nullopt;
}

namespace {

// The stored quilt slices as patch boundaries in fractions of the bounds. The first and last
// slices stand for the content's edges (the editor writes them 0.6 outside); slices that do
// not match the grid or do not rise strictly inside the bounds mean equal divisions.
std::vector<double> quilt_slices(const std::optional<std::vector<double>>& stored, int patches,
                                 double start, double length) {
  if (!stored || patches < 2 || stored->size() != size_t(patches) + 1) return {};
  std::vector<double> out(size_t(patches) + 1);
  out.front() = 0;
  out.back() = 1;
  for (int k = 1; k < patches; ++k) {
    // With start 0, length 300 and stored slices -0.6, 100, 300.6, the one inner boundary becomes
    // 100 / 300 and the result is 0, 0.333, 1. length is above zero here because parse_warp
    // refuses other bounds first.
    const double f = ((*stored)[size_t(k)] - start) / length;
    if (!std::isfinite(f) || !(f > out[size_t(k) - 1]) || !(f < 1)) return {};
    out[size_t(k)] = f;
  }
  return out;
}

}  // namespace

// Three outcomes: an empty optional for no warp, a mesh for a custom one, an error for anything
// else.
std::expected<std::optional<WarpMesh>, WarpError> parse_warp(const std::optional<psd::Warp>& warp) {
  if (!warp || warp->style.empty() || warp->style == "none") return std::optional<WarpMesh>();
  if (warp->style != "custom")
    return std::unexpected(
        WarpError{"unsupported smart-object warp style \"" + warp->style + "\""});
  if (!warp->mesh_points || warp->mesh_points->size() < 16)
    return std::unexpected(WarpError{"custom warp is missing its envelope mesh"});
  const auto& pts = *warp->mesh_points;
  double n = double(pts.size());
  double cols = warp->deform_num_cols.value_or(4);
  // A missing row count follows from the points: 28 points in 7 columns give 4 rows. Zero columns
  // give infinity, which grid_ok refuses before the casts to int.
  double rows = warp->deform_num_rows.value_or(n / cols);
  // Neighbouring cubic patches share an edge, so a side has 3 * patches + 1 points: 4, 7, 10 and
  // so on.
  auto grid_ok = [](double v) {
    return std::isfinite(v) && v == std::floor(v) && v >= 4 && std::fmod(v - 1, 3) == 0;
  };
  if (!grid_ok(rows) || !grid_ok(cols) || rows * cols != n)
    return std::unexpected(WarpError{"custom warp mesh has an unsupported grid (" + number_text(n) +
                                     " points, " + number_text(rows) + "x" + number_text(cols) +
                                     ")"});
  WarpMesh mesh;
  mesh.rows = int(rows);
  mesh.cols = int(cols);
  psd::WarpBounds b = warp->bounds.value_or(psd::WarpBounds{});
  // A number that is not finite counts as absent, like a missing entry.
  auto val = [](const std::optional<double>& v) { return v && std::isfinite(*v) ? *v : 0.0; };
  double left = val(b.left), top = val(b.top), right = val(b.right), bottom = val(b.bottom);
  mesh.bounds = {left, top, right - left, bottom - top};
  if (!(mesh.bounds.width > 0) || !(mesh.bounds.height > 0))
    return std::unexpected(WarpError{"custom warp bounds are invalid"});
  mesh.points.reserve(pts.size());
  // A coordinate that is not finite becomes 0 rather than an error, so the point count still
  // matches the grid.
  for (const auto& p : pts)
    mesh.points.push_back({std::isfinite(p[0]) ? p[0] : 0.0, std::isfinite(p[1]) ? p[1] : 0.0});
  mesh.slices_u = quilt_slices(warp->quilt_slice_x, (mesh.cols - 1) / 3, left, mesh.bounds.width);
  mesh.slices_v = quilt_slices(warp->quilt_slice_y, (mesh.rows - 1) / 3, top, mesh.bounds.height);
  return std::optional<WarpMesh>(std::move(mesh));
}

PsdScanResult scan_psd_document(const psd::Document& doc, std::string_view path,
                                std::string_view name) {
  PsdScanResult r;
  r.path = std::string(path);
  r.name = std::string(name);
  r.width = doc.width;
  r.height = doc.height;
  Walk walk;
  walk.list(doc.children);
  if (!walk.reasons.empty()) return unsupported(std::move(r), std::move(walk.reasons));
  // Paths of the placement layers, found by the same walk as the validation.
  std::vector<std::pair<const Layer*, std::string>> paths;
  LayerPath walked;
  // Visits hidden layers too, so each layer that find_placement_layers returns has its path here.
  // The lambda takes itself as an argument because it cannot name itself in its own body.
  auto remember = [&](auto& self, const std::vector<Layer>& list) -> void {
    for (const auto& l : list) {
      const size_t mark = walked.enter(l);
      if (l.placed_layer) paths.emplace_back(&l, walked.text);
      self(self, l.children);
      walked.leave(mark);
    }
  };
  remember(remember, doc.children);
  for (const Layer* l : find_placement_layers(doc)) {
    auto quad = placement_quad(*l);
    if (!quad) continue;
    // Counts the placements kept so far, so ids run from 1 without gaps even when a layer is
    // passed over.
    int n = int(r.placements.size()) + 1;
    PsdPlacement p;
    p.id = "placement-" + std::to_string(n);
    p.label = placement_label(*l, n);
    p.color = PLACEMENT_COLORS[(n - 1) % PLACEMENT_COLORS.size()];
    // Matched by address, as names and paths may repeat; both walks point into the same doc.
    for (const auto& [layer, lp] : paths)
      if (layer == l) p.source_layer_path = lp;
    p.target_quad = *quad;
    p.opacity = fraction(l->opacity);
    p.blend_mode = normalize_blend_mode(std::string_view(l->blend_mode));
    if (l->placed_layer->id) p.content_linked_file_id = *l->placed_layer->id;
    r.placements.push_back(std::move(p));
  }
  if (r.placements.empty())
    return unsupported(std::move(r), "No supported smart-object placements detected");
  r.status = "usable";
  return r;
}

PsdScanResult scan_psd(std::span<const uint8_t> bytes, std::string_view path,
                       std::string_view name) {
  auto failed = [&](std::string reason, std::optional<PsdHeaderSize> size) {
    PsdScanResult r;
    r.path = std::string(path);
    r.name = std::string(name);
    if (size) {
      r.width = size->width;
      r.height = size->height;
    }
    return unsupported(std::move(r), std::move(reason));
  };
  // The header is read first so that a file the parser rejects still reports its width and height.
  auto header = read_psd_header(bytes);
  if (!header) return failed("File is not a valid PSD", std::nullopt);
  auto doc = psd::parse_psd(bytes, psd::ParseOptions::scan());
  if (!doc) return failed("PSD parser failed: " + doc.error(), header);
  PsdScanResult out = scan_psd_document(*doc, path, name);
  // A document that lacks a dimension takes both from the header, which read_psd_header has
  // checked to be nonzero.
  if (out.width == 0 || out.height == 0) {
    out.width = header->width;
    out.height = header->height;
  }
  return out;
}

// The two optional keys are left out when unset, not written as null; placements is present even
// when empty.
nlohmann::json to_json(const PsdScanResult& r) {
  nlohmann::json j = {{"path", r.path},
                      {"name", r.name},
                      {"width", r.width},
                      {"height", r.height},
                      {"status", r.status}};
  if (r.unsupported_reason) j["unsupportedReason"] = *r.unsupported_reason;
  nlohmann::json list = nlohmann::json::array();
  for (const auto& p : r.placements) {
    nlohmann::json quad = nlohmann::json::array();
    for (const auto& pt : p.target_quad) quad.push_back({{"x", pt.x}, {"y", pt.y}});
    nlohmann::json e = {{"id", p.id},
                        {"label", p.label},
                        {"color", p.color},
                        {"sourceLayerPath", p.source_layer_path},
                        {"targetQuad", quad},
                        {"opacity", p.opacity},
                        {"blendMode", p.blend_mode}};
    if (p.content_linked_file_id) e["contentLinkedFileId"] = *p.content_linked_file_id;
    list.push_back(std::move(e));
  }
  j["placements"] = std::move(list);
  return j;
}

std::expected<RgbaImage, std::string> read_psd_composite(std::span<const uint8_t> bytes) {
  auto doc = psd::parse_psd(bytes, psd::ParseOptions::composite_only());
  if (!doc) return std::unexpected(doc.error());
  if (!doc->composite) return std::unexpected(std::string("PSD composite image data is missing"));
  return std::move(*doc->composite);
}

}  // namespace wendelark::engine
