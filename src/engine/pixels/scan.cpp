/*
 * Decides whether a PSD can take placed content and lists where that content goes. Layers arrive
 * either from a parsed document through add_records or straight from the file's bytes, and both
 * become the same psd::ScanLayers records, so one walk serves both. scan_records first lets Walk
 * gather the reasons for refusal; when there are none it collects the placed layers in compositing
 * order and turns them into numbered placements with a quad, label and colour. An unsupported
 * result carries no placements. Text, records and id lists live in per-thread storage reused
 * between scans, and the records view the scanned bytes or document, which must outlive the scan.
 */
#include "engine/pixels/scan.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>

#include "engine/pixels/blend.h"
#include "engine/psd/scan_layers.h"
#include "engine/runtime/memory_budget.h"

namespace wendelark::engine {

namespace {

using namespace std::string_view_literals;
using psd::Layer;

// In the order of the reader's effects table.
constexpr const char* LAYER_EFFECT_LABELS[] = {
    "drop shadow",   "inner shadow", "outer glow", "inner glow",       "bevel/emboss",
    "color overlay", "satin",        "stroke",     "gradient overlay", "pattern overlay",
};
// An effect's position serves both as its bit in effect_bits and as its index here, so the two
// tables must agree in length and order; only the length is checked.
static_assert(std::size(LAYER_EFFECT_LABELS) == std::size(psd::kEffectKeyNames));

// The parts appended to `out` (a lone refusal's text).
template <class... Parts>
inline void put(std::string& out, const Parts&... parts) {
  (out.append(std::string_view(parts)), ...);
}

// Text written in place into a buffer kept per thread: the scan of a file that fails writes
// many short parts, each a copy with no growth of a string. A writer made while another one
// holds the thread's buffer writes into one of its own.
class Writer {
 public:
  // Borrows the thread's buffer when it is free. The string's size is the room available, while
  // used_ is the length of the text, so a warm buffer takes short parts without resizing.
  Writer() {
    Kept& kept = thread_kept();
    // A writer of its own (a short path while the thread's buffer is held) grows from empty.
    if (!kept.busy) {
      // Held until the destructor runs. A second writer on the thread in the meantime sees the
      // flag and keeps to own_, so the two texts cannot overwrite each other.
      kept.busy = true;
      buf_ = &kept.text;
      if (buf_->size() < 4096) buf_->resize(4096);
    }
  }
  // buf_ may point at the object's own member and the destructor releases the thread's buffer, so
  // a copied writer would write into another's string and release a buffer twice.
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  size_t size() const { return used_; }
  bool empty() const { return used_ == 0; }
  // `mark` is an earlier size(). The bytes after it stay in the buffer and are overwritten by the
  // next write.
  void rewind(size_t mark) { used_ = mark; }
  // Room for `n` more bytes, written by the caller and then taken with `advance`.
  [[gnu::always_inline]] char* room(size_t n) {
    // used_ never exceeds the buffer's size, so the subtraction cannot wrap, where used_ + n
    // could. The returned pointer holds only until the next growth.
    if (n > buf_->size() - used_) [[unlikely]]
      grow(n);
    return buf_->data() + used_;
  }
  // `end` must derive from the pointer room() returned last, with no other write in between, since
  // growing can move the buffer.
  void advance(char* end) { used_ = size_t(end - buf_->data()); }
  [[gnu::always_inline]] void put(std::string_view s) {
    char* d = room(s.size());
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!s.empty()) std::memcpy(d, s.data(), s.size());
    used_ += s.size();
  }
  void put(char ch) { *room(1) = ch, ++used_; }
  std::string_view view() const { return std::string_view(buf_->data(), used_); }
  std::string text() const { return std::string(view()); }
  ~Writer() {
    if (buf_ != &own_) {
      // A large file's text is let go rather than kept for the thread's life.
      if (buf_->size() > 65536) std::string().swap(*buf_);
      thread_kept().busy = false;
    }
  }

 private:
  struct Kept {
    std::string text;
    bool busy = false;
  };
  static Kept& thread_kept() {
    thread_local Kept kept;
    return kept;
  }
  // Doubling keeps repeated small writes cheap; the second term covers a part larger than that and
  // a buffer starting from empty. With 4096 bytes, 4000 used and 5000 wanted, the new size is 9000
  // rather than 8192.
  [[gnu::noinline]] void grow(size_t n) { buf_->resize(std::max(buf_->size() * 2, used_ + n)); }
  std::string own_;
  std::string* buf_ = &own_;
  size_t used_ = 0;
};

template <class... Parts>
[[gnu::always_inline]] inline void put(Writer& out, const Parts&... parts) {
  (out.put(std::string_view(parts)), ...);
}

// Numbers in messages read as the page would print them: integers without a fraction.
std::string number_text(double v) {
  // to_chars would spell these values "nan" and "inf", so they are written out by hand.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  if (v == std::floor(v) && std::fabs(v) < 1e21) {
    char buf[32];
    // Going through an integer prints 4.0 as "4" and negative zero as "0".
    auto r = std::to_chars(buf, buf + sizeof buf, int64_t(v));
    return std::string(buf, r.ptr);
  }
  // Without a precision, to_chars gives the shortest text that reads back as the same double, such
  // as "3.2".
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

double fraction(double v) {
  if (!std::isfinite(v)) return 1;
  if (v > 1) v /= 255;
  return std::clamp(v, 0.0, 1.0);
}

// The high byte comes first, as in the file: 0x6E6F726D gives "norm".
std::string key_text(uint32_t key) {
  const char s[4] = {char(key >> 24), char(key >> 16), char(key >> 8), char(key)};
  return std::string(s, 4);
}

// Bit k: effect k of the table has an enabled record.
uint16_t effect_bits(const psd::LayerEffects& fx) {
  // An effect may have several records under one key; one enabled record is enough to set its bit.
  // Keys outside the table add nothing.
  uint16_t bits = 0;
  for (const auto& e : fx.entries)
    for (size_t k = 0; k < std::size(psd::kEffectKeyNames); ++k)
      if (e.key == psd::kEffectKeyNames[k])
        for (bool on : e.enabled)
          if (on) bits |= uint16_t(1u << k);
  return bits;
}

// The facts of an adjustment the engine cannot apply, as its refusal appended to `out`; false
// (nothing appended) when the engine applies it.
template <class Out>
bool append_adjustment_refusal(Out& out, std::string_view type, double brightness, double contrast,
                               bool use_legacy, bool lab_color_only) {
  // check_adjustment passes an empty type for a null adjustment, so that case is refused here as
  // well.
  if (type.empty()) {
    put(out, "adjustment layer (unknown) is not supported"sv);
    return true;
  }
  if (type == "levels") return false;
  if (type == "brightness/contrast") {
    // Tested before the values, so labColorOnly is refused even when brightness and contrast are
    // both zero.
    if (lab_color_only) {
      put(out, "adjustment layer (brightness/contrast) with labColorOnly is not supported"sv);
      return true;
    }
    // Legacy values from -100 to 100 are accepted, ends included. A NaN fails the comparisons and
    // is refused.
    if (use_legacy) {
      bool in_range =
          brightness >= -100 && brightness <= 100 && contrast >= -100 && contrast <= 100;
      if (in_range) return false;
      put(out,
          "adjustment layer (brightness/contrast) with out-of-range legacy values is not "
          "supported"sv);
      return true;
    }
    // Without the legacy flag only an adjustment with both values at zero passes: brightness 10
    // with contrast 0 is accepted as legacy and refused otherwise.
    if (brightness == 0 && contrast == 0) return false;
    put(out,
        "adjustment layer (brightness/contrast) with non-legacy nonzero values is not supported"sv);
    return true;
  }
  put(out, "adjustment layer ("sv, type, ") is not supported"sv);
  return true;
}

// Gradients the engine draws are linear or radial with colour stops; colour fills always.
// The refusal is appended to `out`; false (nothing appended) when the engine draws the fill.
bool append_fill_refusal(Writer& out, std::string_view type, const std::string* style, bool stops) {
  if (type == "color") return false;
  if (type == "solid") {
    // A missing style counts as linear, but the fill still needs colour stops to be accepted.
    std::string_view s = style ? std::string_view(*style) : "linear"sv;
    if ((s == "linear" || s == "radial") && stops) return false;
    put(out, "gradient fill style \""sv, s, "\" is not supported"sv);
    return true;
  }
  put(out, "fill layer type \""sv, type.empty() ? "unknown"sv : type, "\" is not supported"sv);
  return true;
}

// Reads the first eight numbers as four x, y pairs and keeps their order. One number that is not
// finite rejects the whole quad, so no caller gets a partly filled one.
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

// The non-affine corners win when they are complete and finite; otherwise the plain transform is
// tried.
std::optional<Quad> quad_of(const psd::PlacedLayer& p) {
  if (p.non_affine_transform && p.non_affine_transform->size() >= 8) {
    if (auto q = quad_from_list(p.non_affine_transform)) return q;
  }
  return quad_from_list(p.transform);
}

// The layer's rectangle is the last resort, for a layer without a usable transform. Its corners
// run top left, top right, bottom right, bottom left: 10,20 to 110,70 gives (10,20), (110,20),
// (110,70), (10,70). An empty or inverted rectangle gives no quad.
std::optional<Quad> quad_of(const psd::PlacedLayer* placed, const psd::Rect& r) {
  if (placed)
    if (auto q = quad_of(*placed)) return q;
  if (r.right > r.left && r.bottom > r.top) {
    double L = r.left, T = r.top, R = r.right, B = r.bottom;
    return Quad{Point{L, T}, Point{R, T}, Point{R, B}, Point{L, B}};
  }
  return std::nullopt;
}

// Replaces names that say nothing, using the placement's number: with n = 3, "Layer 12" and a
// blank name become "Placement 3", while "Layer 12 copy" and "Layer" are kept, trimmed of outer
// spaces.
std::string label_of(std::string_view name, int n) {
  size_t b = 0, e = name.size();
  while (b < e && std::isspace(uint8_t(name[b]))) ++b;
  while (e > b && std::isspace(uint8_t(name[e - 1]))) --e;
  const std::string_view t = name.substr(b, e - b);
  bool generic = t.empty();
  // More than six characters means at least one follows the prefix, so the digit test below never
  // passes on an empty tail.
  if (!generic && t.size() > 6) {
    char head[6];
    for (size_t i = 0; i < 6; ++i) head[i] = char(std::tolower(uint8_t(t[i])));
    generic =
        std::string_view(head, 6) == "layer " &&
        std::all_of(t.begin() + 6, t.end(), [](unsigned char ch) { return std::isdigit(ch); });
  }
  return generic ? "Placement " + std::to_string(n) : std::string(t);
}

// The compositor's placement order: a skipped base skips its clipping run, skipped clipped
// layers are passed over, groups are entered.
template <class Tree>
void collect_placements(const Tree& tree, typename Tree::List list,
                        std::vector<typename Tree::Id>& out) {
  for (size_t i = 0; i < list.size(); ++i) {
    // A run is one base and the clipping layers directly after it. A clipping layer at the start
    // of a list has no base before it and is handled as one itself.
    size_t end = i + 1;
    while (end < list.size() && tree.layer(list, end).clipping) ++end;
    if (!tree.skipped(tree.layer(list, i))) {
      for (size_t j = i; j < end; ++j) {
        const auto& l = tree.layer(list, j);
        // The base was already tested for the whole run; this test concerns the clipped layers
        // alone.
        if (j > i && tree.skipped(l)) continue;
        if (l.is_group)
          collect_placements(tree, tree.children(l), out);
        else if (tree.placed(l))
          out.push_back(tree.id(list, j));
      }
    }
    // The loop's own increment then lands on the next base. With a base at 0 and clipped layers at
    // 1 and 2, end is 3 and the next pass starts at 3.
    i = end - 1;
  }
}

// Lets collect_placements walk parsed layers. The ids are pointers into the document's vectors, so
// they hold only while the document lives and its layer lists are unchanged.
struct DocumentTree {
  using List = const std::vector<psd::Layer>&;
  using Id = const psd::Layer*;
  const psd::Layer& layer(List list, size_t i) const { return list[i]; }
  Id id(List list, size_t i) const { return &list[i]; }
  bool skipped(const psd::Layer& l) const { return is_layer_skipped(l); }
  bool placed(const psd::Layer& l) const { return l.placed_layer.has_value(); }
  List children(const psd::Layer& l) const { return l.children; }
};

// The same rule as is_layer_skipped, so both trees yield the same placements. Skipping a group
// skips all it contains, since collect_placements does not enter it.
bool skipped(const psd::ScanLayer& l) {
  return l.hidden || fraction(l.opacity) * fraction(l.fill_opacity) <= 0;
}

// Lets collect_placements walk scan records. A list here holds indexes into doc.layers rather than
// layers, so each lookup takes one more step.
struct RecordTree {
  using List = std::span<const uint32_t>;
  using Id = uint32_t;
  const psd::ScanLayers& doc;
  const psd::ScanLayer& layer(List list, size_t i) const { return doc.layers[list[i]]; }
  Id id(List list, size_t i) const { return list[i]; }
  // The qualifier is needed: inside the struct, the member's name hides the free function.
  bool skipped(const psd::ScanLayer& l) const { return engine::skipped(l); }
  bool placed(const psd::ScanLayer& l) const { return l.placed != psd::ScanLayer::kNone; }
  List children(const psd::ScanLayer& l) const { return doc.children(l); }
};

std::string blend_word(const psd::ScanLayer& l) {
  return l.blend_mode ? std::string(*l.blend_mode) : psd::blend_mode_word(key_text(l.blend_key));
}

// What the scan asks of a stored blend key: whether the engine draws it and the name a
// placement shows. Files use a handful of keys, so the answers are kept per thread.
struct BlendKeyFacts {
  uint32_t key = 0;
  // `known` marks a filled slot. The key alone could not, because an unused slot holds key 0,
  // which a file may also store.
  bool known = false, supported = false;
  std::string normalized;
};

// The reference points into a shared slot that a later call on this thread may refill, so callers
// take what they need from it at once.
const BlendKeyFacts& blend_key_facts(uint32_t key) {
  thread_local std::array<BlendKeyFacts, 16> kept;
  // The product wraps at 32 bits and the shift leaves its top four, an index from 0 to 15 that
  // matches the sixteen slots. Two keys that share a slot simply replace each other.
  BlendKeyFacts& f = kept[(key * 0x9E3779B1u) >> 28];
  if (!f.known || f.key != key) {
    const std::string word = psd::blend_mode_word(key_text(key));
    f.key = key;
    f.known = true;
    f.supported = is_supported_blend_mode(std::string_view(word));
    f.normalized = normalize_blend_mode(std::string_view(word));
  }
  return f;
}

std::string placement_blend_mode(const psd::ScanLayer& l) {
  return l.blend_mode ? normalize_blend_mode(*l.blend_mode)
                      : blend_key_facts(l.blend_key).normalized;
}

// The layer's path: its groups' names and its own, "/" between; names as the page shows them.
void write_path(Writer& out, const psd::ScanLayers& doc, uint32_t id) {
  // The parent is written first, so the recursion puts the outermost group at the front, as in
  // "Outer/Inner/Layer".
  const psd::ScanLayer& l = doc.layers[id];
  if (l.parent != psd::ScanLayer::kTopLevel) {
    write_path(out, doc, l.parent);
    out.put('/');
  }
  char* at = out.room(l.name_room());
  char* end = l.write_name(at);
  if (end == at)
    out.put("Untitled layer"sv);
  else
    out.advance(end);
}

// While scan_records runs, its Walk holds the thread's buffer, so this writer uses its own and
// leaves the reasons untouched.
void append_path(std::string& out, const psd::ScanLayers& doc, uint32_t id) {
  Writer path;
  write_path(path, doc, id);
  out += path.view();
}

// Gathers the reasons from the whole tree rather than stopping at the first, a group's before
// those of its children. Empty `reasons` after the walk means no refusal.
struct Walk {
  const psd::ScanLayers& doc;
  Writer reasons;  // joined with "; "

  // Starts a reason: the layer's path; the text follows.
  Writer& reason(uint32_t id) {
    // The separator goes before a reason rather than after it, so the joined text never ends in ";
    // ".
    if (!reasons.empty()) reasons.put("; "sv);
    write_path(reasons, doc, id);
    reasons.put(": "sv);
    return reasons;
  }
  void add(uint32_t id, std::string_view text) { reason(id).put(text); }

  static bool is_adjustment(const psd::ScanLayer& l) { return l.adjustment && !l.is_group; }

  void list(std::span<const uint32_t> ids) {
    for (size_t i = 0; i < ids.size(); ++i) {
      const psd::ScanLayer& l = doc.layers[ids[i]];
      // Tested here rather than in visit because it depends on the next sibling. Only that layer's
      // clipping flag counts, so a hidden clipped layer also triggers it.
      if (!l.clipping && is_adjustment(l) && !l.hidden && l.opacity > 0 && i + 1 < ids.size() &&
          doc.layers[ids[i + 1]].clipping)
        add(ids[i], "adjustment layer used as a clipping base is not supported");
      visit(ids[i]);
    }
  }

  static bool supported_blend_mode(const psd::ScanLayer& l) {
    if (l.blend_mode) return is_supported_blend_mode(*l.blend_mode);
    return blend_key_facts(l.blend_key).supported;
  }

  void visit(uint32_t id) {
    const psd::ScanLayer& l = doc.layers[id];
    // Ends the visit before any reason is given, so nothing inside a hidden or fully transparent
    // group can refuse the file.
    if (l.hidden || !(l.opacity > 0)) return;
    // Comes before the fill opacity test because Photoshop still draws effects on a layer whose
    // fill is at zero. The return below means such a layer gets this one reason and its children
    // are not visited.
    if (l.effects && !l.effects_disabled && l.effect_bits) {
      Writer& text = reason(id);
      text.put("layer effects are not supported ("sv);
      bool first = true;
      for (size_t k = 0; k < std::size(LAYER_EFFECT_LABELS); ++k) {
        if (!(l.effect_bits & (1u << k))) continue;
        if (!first) text.put(", "sv);
        text.put(LAYER_EFFECT_LABELS[k]);
        first = false;
      }
      text.put(')');
      return;
    }
    if (!(l.fill_opacity > 0)) return;
    // From here on the checks add up: one layer can give several reasons.
    if (!supported_blend_mode(l)) add(id, "unsupported blend mode \"" + blend_word(l) + "\"");
    if (is_adjustment(l)) {
      // Written in place; taken back when the engine applies the adjustment.
      const size_t mark = reasons.size();
      // The mark was taken before reason() wrote, so rewinding removes the separator and the path
      // along with it.
      if (!append_adjustment_refusal(reason(id), l.adjustment_type, l.brightness, l.contrast,
                                     l.use_legacy, l.lab_color_only))
        reasons.rewind(mark);
    }
    // append_fill_refusal accepts colour fills too; testing for them first saves writing a path
    // only to take it back.
    if (l.fill && l.fill_type != "color") {
      const std::string* style =
          l.fill_style == psd::ScanLayer::kNone ? nullptr : &doc.styles[l.fill_style];
      const size_t mark = reasons.size();
      if (!append_fill_refusal(reason(id), l.fill_type, style, l.fill_stops)) reasons.rewind(mark);
    }
    if (l.text) add(id, "live text layers are not supported");
    if (l.vector_mask && !l.mask_pixels)
      add(id, "vector mask without a raster mask is not supported");
    if (const psd::PlacedLayer* placed = doc.placed_layer(l)) {
      // Only the verdict matters here and the mesh is dropped. A layer without a warp succeeds
      // with an empty optional, so it adds no reason.
      auto warp = parse_warp(placed->warp);
      if (!warp) add(id, warp.error().message);
      if (!quad_of(placed, l.rect)) add(id, "missing bounds or transform");
    }
    if (l.is_group) list(doc.children(l));
  }
};

// Path, name and size stay as set, so a refused file can still be shown with them.
void mark_unsupported(PsdScanResult& r, std::string reason) {
  r.status = "unsupported";
  r.unsupported_reason = std::move(reason);
  r.placements.clear();
}

// The scan of records read from a file or taken from a parsed document.
PsdScanResult scan_records(const psd::ScanLayers& doc, uint32_t width, uint32_t height,
                           std::string_view path, std::string_view name) {
  PsdScanResult r;
  r.path = std::string(path);
  r.name = std::string(name);
  r.width = width;
  r.height = height;
  // Writer cannot be copied, so it is built in place inside the Walk. It holds the thread's buffer
  // until this function returns.
  Walk walk{doc, Writer()};
  walk.list(doc.top());
  if (!walk.reasons.empty()) {
    mark_unsupported(r, walk.reasons.text());
    return r;
  }
  // Cleared rather than rebuilt for each scan, so its storage carries over to the next file.
  thread_local std::vector<uint32_t> placed;
  placed.clear();
  collect_placements(RecordTree{doc}, doc.top(), placed);
  r.placements.reserve(placed.size());
  for (uint32_t id : placed) {
    const psd::ScanLayer& l = doc.layers[id];
    // Inside the loop this name hides the id list of the same name, which the range-for has
    // already bound.
    const psd::PlacedLayer* placed = doc.placed_layer(l);
    auto quad = quad_of(placed, l.rect);
    if (!quad) continue;
    // Numbered by the placements accepted so far, so a layer without a quad leaves no gap in the
    // ids or default labels.
    int n = int(r.placements.size()) + 1;
    PsdPlacement& p = r.placements.emplace_back();
    p.id = "placement-" + std::to_string(n);
    p.label = label_of(l.name_utf8(), n);
    // n starts at 1, hence the subtraction; the colours repeat once the palette is used up.
    p.color = PLACEMENT_COLORS[(n - 1) % PLACEMENT_COLORS.size()];
    append_path(p.source_layer_path, doc, id);
    p.target_quad = *quad;
    p.opacity = fraction(l.opacity);
    p.blend_mode = placement_blend_mode(l);
    if (placed->id) p.content_linked_file_id = *placed->id;
  }
  // A large file's list is let go rather than kept for the thread's life.
  if (placed.capacity() > 4096) std::vector<uint32_t>().swap(placed);
  // A file is usable only after passing both tests, and the lack of placements is reported ahead
  // of the canvas size.
  if (r.placements.empty())
    mark_unsupported(r, "No supported smart-object placements detected");
  else if (auto too_large = check_document_fits(width, height))
    // Usable in itself, but its render could not get the memory its canvas needs.
    mark_unsupported(r, std::move(*too_large));
  else
    r.status = "usable";
  return r;
}

// A parsed document's layers as the scan's records; they view the document's own strings.
std::pair<uint32_t, uint32_t> add_records(const std::vector<psd::Layer>& list, uint32_t parent,
                                          psd::ScanLayers& out) {
  std::vector<uint32_t> ids;
  ids.reserve(list.size());
  for (const psd::Layer& l : list) {
    // A record's id is its position in out.layers. Children are appended while their group is
    // being handled, so siblings need not be adjacent, which is why their ids are gathered in a
    // list.
    const auto id = uint32_t(out.layers.size());
    ids.push_back(id);
    psd::ScanLayer& r = out.layers.emplace_back();
    r.name = std::span(reinterpret_cast<const uint8_t*>(l.name.data()), l.name.size());
    r.name_encoding = psd::NameEncoding::Utf8;
    r.rect = l.rect;
    r.blend_mode = std::string_view(l.blend_mode);
    r.opacity = l.opacity;
    r.fill_opacity = l.fill_opacity;
    r.hidden = l.hidden;
    r.clipping = l.clipping;
    r.is_group = l.is_group;
    r.text = l.text;
    r.vector_mask = l.vector_mask.has_value();
    r.mask_pixels = l.mask && l.mask->has_pixel_data;
    if (l.effects) {
      r.effects = true;
      r.effects_disabled = l.effects->disabled;
      r.effect_bits = effect_bits(*l.effects);
    }
    if (l.adjustment) {
      const psd::Adjustment& a = *l.adjustment;
      r.adjustment = true;
      r.adjustment_type = a.type;
      r.brightness = a.brightness;
      r.contrast = a.contrast;
      r.use_legacy = a.use_legacy;
      r.lab_color_only = a.lab_color_only;
    }
    if (l.vector_fill) {
      r.fill = true;
      r.fill_type = l.vector_fill->type;
      if (l.vector_fill->style) {
        // The index is taken before the push, so it names the entry about to be added.
        r.fill_style = uint32_t(out.styles.size());
        out.styles.push_back(*l.vector_fill->style);
      }
      r.fill_stops = !l.vector_fill->color_stops.empty();
    }
    if (l.placed_layer) {
      r.placed = uint32_t(out.placed.size());
      out.placed.push_back(*l.placed_layer);
    }
    r.parent = parent;
    if (l.is_group) {
      auto [first, count] = add_records(l.children, id, out);
      // Goes through the id, not `r`: the recursion appends to out.layers, which can move its
      // storage and leave `r` dangling.
      out.layers[id].first_child = first;
      out.layers[id].child_count = count;
    }
  }
  // Written after the recursion so that one list's ids stay together. For a group A holding B and
  // C, then D, the ids are 0, 1, 2, 3 and out.lists becomes 1, 2, 0, 3: A's children start at 0
  // and the top list at 2, with two entries each.
  const auto first = uint32_t(out.lists.size());
  out.lists.insert(out.lists.end(), ids.begin(), ids.end());
  return {first, uint32_t(ids.size())};
}

// The records of a scan, kept per thread so a scan of many files reuses their storage.
psd::ScanLayers& thread_records() {
  thread_local psd::ScanLayers records;
  return records;
}

}  // namespace

// Needs only the fixed header at the start of the file, so it can give a size even when the layers
// cannot be read. A zero side counts as no header.
std::optional<PsdHeaderSize> read_psd_header(std::span<const uint8_t> b) {
  if (b.size() < 26 || b[0] != '8' || b[1] != 'B' || b[2] != 'P' || b[3] != 'S')
    return std::nullopt;
  auto be32 = [&](size_t o) {
    return uint32_t(b[o]) << 24 | uint32_t(b[o + 1]) << 16 | uint32_t(b[o + 2]) << 8 | b[o + 3];
  };
  // The file stores height before width, so the offsets run opposite to the struct's fields.
  PsdHeaderSize h{be32(18), be32(14)};
  if (h.width == 0 || h.height == 0) return std::nullopt;
  return h;
}

// When the header cannot be read the message is made without a size.
std::string psd_out_of_memory_message(std::span<const uint8_t> bytes) {
  std::optional<std::pair<uint64_t, uint64_t>> size;
  if (auto header = read_psd_header(bytes)) size.emplace(header->width, header->height);
  return out_of_memory_message(size);
}

// Returns the refusal's text, or nothing when the adjustment can be applied. A null pointer is
// refused as an unknown adjustment.
std::optional<std::string> check_adjustment(const psd::Adjustment* a) {
  std::string text;
  const bool refused = a ? append_adjustment_refusal(text, a->type, a->brightness, a->contrast,
                                                     a->use_legacy, a->lab_color_only)
                         : append_adjustment_refusal(text, {}, 0, 0, false, false);
  if (!refused) return std::nullopt;
  return text;
}

// Labels come in table order, not file order, and an effect with several enabled records is named
// once.
std::vector<std::string> enabled_effect_labels(const Layer& l) {
  std::vector<std::string> out;
  if (!l.effects || l.effects->disabled) return out;
  const uint16_t bits = effect_bits(*l.effects);
  for (size_t k = 0; k < std::size(LAYER_EFFECT_LABELS); ++k)
    if (bits & (1u << k)) out.push_back(LAYER_EFFECT_LABELS[k]);
  return out;
}

// Both opacities are scaled before multiplying: 128 for each gives about 0.252, and a zero in
// either gives zero.
double layer_opacity(const Layer& l) { return fraction(l.opacity) * fraction(l.fill_opacity); }
bool is_layer_skipped(const Layer& l) { return l.hidden || layer_opacity(l) <= 0; }
bool is_adjustment_layer(const Layer& l) { return l.adjustment.has_value() && !l.is_group; }

// The pointers refer to layers inside `doc` and must not outlive it.
std::vector<const Layer*> find_placement_layers(const psd::Document& doc) {
  std::vector<const Layer*> out;
  collect_placements(DocumentTree{}, doc.children, out);
  return out;
}

std::string placement_label(const Layer& l, int n) { return label_of(l.name, n); }

// Uses the stored transforms alone; unlike placement_quad, it does not fall back to the layer's
// rectangle.
std::optional<Quad> quad_from_placed_layer(const Layer& l) {
  if (!l.placed_layer) return std::nullopt;
  return quad_of(*l.placed_layer);
}

std::optional<Quad> placement_quad(const Layer& l) {
  return quad_of(l.placed_layer ? &*l.placed_layer : nullptr, l.rect);
}

namespace {

// The stored quilt slices as patch boundaries in fractions of the bounds. The first and last
// slices stand for the content's edges (the editor writes them 0.6 outside); slices that do
// not match the grid or do not rise strictly inside the bounds mean equal divisions.
std::vector<double> quilt_slices(const std::optional<std::vector<double>>& stored, int patches,
                                 double start, double length) {
  // An empty result means equal divisions. A single patch has no inner boundary to place, and n
  // patches need n + 1 stored slices.
  if (!stored || patches < 2 || stored->size() != size_t(patches) + 1) return {};
  std::vector<double> out(size_t(patches) + 1);
  out.front() = 0;
  out.back() = 1;
  for (int k = 1; k < patches; ++k) {
    // With start 0, length 900 and inner slices at 300 and 450, the result is 0, 0.333, 0.5, 1.
    // Comparing with the previous entry also keeps the first inner slice above 0. The caller must
    // have checked that `length` is above 0.
    const double f = ((*stored)[size_t(k)] - start) / length;
    if (!std::isfinite(f) || !(f > out[size_t(k) - 1]) || !(f < 1)) return {};
    out[size_t(k)] = f;
  }
  return out;
}

}  // namespace

// Has three outcomes: an error for a warp that cannot be drawn, an empty optional for no warp, and
// a mesh. Callers must test for the error before the optional.
std::expected<std::optional<WarpMesh>, WarpError> parse_warp(const std::optional<psd::Warp>& warp) {
  if (!warp || warp->style.empty() || warp->style == "none") return std::optional<WarpMesh>();
  if (warp->style != "custom")
    return std::unexpected(
        WarpError{"unsupported smart-object warp style \"" + warp->style + "\""});
  if (!warp->mesh_points || warp->mesh_points->size() < 16)
    return std::unexpected(WarpError{"custom warp is missing its envelope mesh"});
  const auto& pts = *warp->mesh_points;
  double n = double(pts.size());
  // The counts stay doubles so that an uneven division fails the grid test instead of being
  // truncated. With no counts stored, 16 points give 4x4 and 28 give 7 rows of 4, while 18 give
  // 4.5 rows and are refused.
  double cols = warp->deform_num_cols.value_or(4);
  double rows = warp->deform_num_rows.value_or(n / cols);
  // Neighbouring cubic patches share their edge points, so k patches need 3k + 1 points along a
  // side: 4, 7, 10 and so on. A zero column count makes the derived row count infinite, which is
  // refused here too.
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
  // A missing edge counts as 0, so right 800 and bottom 600 alone give 800x600, while a missing
  // right edge with left at 0 gives no width and is refused below.
  double left = val(b.left), top = val(b.top), right = val(b.right), bottom = val(b.bottom);
  mesh.bounds = {left, top, right - left, bottom - top};
  if (!(mesh.bounds.width > 0) || !(mesh.bounds.height > 0))
    return std::unexpected(WarpError{"custom warp bounds are invalid"});
  mesh.points.reserve(pts.size());
  // A coordinate that is not finite becomes 0 and the point is kept, because the count must still
  // equal rows times columns.
  for (const auto& p : pts)
    mesh.points.push_back({std::isfinite(p[0]) ? p[0] : 0.0, std::isfinite(p[1]) ? p[1] : 0.0});
  // Must follow the check on the bounds, since the slices are divided by their width and height.
  // Seven columns make two patches, which call for three stored slices.
  mesh.slices_u = quilt_slices(warp->quilt_slice_x, (mesh.cols - 1) / 3, left, mesh.bounds.width);
  mesh.slices_v = quilt_slices(warp->quilt_slice_y, (mesh.rows - 1) / 3, top, mesh.bounds.height);
  return std::optional<WarpMesh>(std::move(mesh));
}

PsdScanResult scan_psd_document(const psd::Document& doc, std::string_view path,
                                std::string_view name) {
  // Local rather than the thread's records, because these view the document's strings and need not
  // outlast the call.
  psd::ScanLayers records;
  auto [first, count] = add_records(doc.children, psd::ScanLayer::kTopLevel, records);
  records.top_first = first;
  records.top_count = count;
  return scan_records(records, doc.width, doc.height, path, name);
}

PsdScanResult scan_psd(std::span<const uint8_t> bytes, std::string_view path,
                       std::string_view name) {
  // Builds an unsupported result, with the size when the header gave one.
  auto failed = [&](std::string reason, std::optional<PsdHeaderSize> size) {
    PsdScanResult r;
    r.path = std::string(path);
    r.name = std::string(name);
    if (size) {
      r.width = size->width;
      r.height = size->height;
    }
    mark_unsupported(r, std::move(reason));
    return r;
  };
  // Read before the layers so that a later parser failure can still report the document's size.
  auto header = read_psd_header(bytes);
  if (!header) return failed("File is not a valid PSD", std::nullopt);
  psd::ScanLayers& records = thread_records();
  if (auto ok = psd::read_scan_layers(bytes, records); !ok)
    return failed("PSD parser failed: " + ok.error(), header);
  PsdScanResult out = scan_records(records, records.width, records.height, path, name);
  // The records view the bytes: none is kept past the scan, and a large file's are let go.
  if (records.layers.capacity() > 4096) records = psd::ScanLayers{};
  // Falls back to the header's size when the layer reader left a side at zero.
  if (out.width == 0 || out.height == 0) {
    out.width = header->width;
    out.height = header->height;
  }
  return out;
}

nlohmann::json to_json(const PsdScanResult& r) {
  nlohmann::json j = {{"path", r.path},
                      {"name", r.name},
                      {"width", r.width},
                      {"height", r.height},
                      {"status", r.status}};
  // Optional values are left out of the object rather than written as null, while "placements" is
  // always present, as an empty array for a refused file.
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

// Parses for the flattened image only. A parser error is passed on unchanged, and a file that
// parses but holds no composite gets an error of its own.
std::expected<RgbaImage, std::string> read_psd_composite(std::span<const uint8_t> bytes) {
  auto doc = psd::parse_psd(bytes, psd::ParseOptions::composite_only());
  if (!doc) return std::unexpected(doc.error());
  if (!doc->composite) return std::unexpected(std::string("PSD composite image data is missing"));
  // The document ends with this call, so its pixels are moved out rather than copied.
  return std::move(*doc->composite);
}

}  // namespace wendelark::engine
