#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

#include "engine/psd/bytes.h"
#include "engine/psd/channels.h"
#include "engine/psd/descriptor.h"
#include "engine/psd/psd.h"
#include "engine/psd/scan_layers.h"
#include "engine/psd/text.h"
#include "engine/runtime/parallel_rows.h"

namespace wendelark::engine::psd {

using nlohmann::json;

namespace {

using Err = std::unexpected<std::string>;

constexpr int64_t kMaxLayerSide = 300000;

std::string printable(std::string_view s) {
  std::string out;
  for (char ch : s) out += (ch >= 32 && ch < 127) ? ch : '?';
  return out;
}

// Keys whose length is 8 bytes in the large-document format.
bool wide_key(uint32_t key) {
  switch (key) {
    case tag("LMsk"):
    case tag("Lr16"):
    case tag("Lr32"):
    case tag("Layr"):
    case tag("Mt16"):
    case tag("Mt32"):
    case tag("Mtrn"):
    case tag("Alph"):
    case tag("FMsk"):
    case tag("lnk2"):
    case tag("lnk3"):
    case tag("lnkE"):
    case tag("FEid"):
    case tag("FXid"):
    case tag("FELS"):
    case tag("PxSD"):
    case tag("pths"):
    case tag("extd"):
    case tag("extn"):
    case tag("cinf"):
    case tag("artd"):
      return true;
    default:
      return false;
  }
}

std::string key_text(uint32_t key) {
  const char s[4] = {char(key >> 24), char(key >> 16), char(key >> 8), char(key)};
  return std::string(s, 4);
}

// One tagged block as it lies in the file: its key as a number and a view of its data.
struct BlockView {
  uint32_t key = 0;
  std::span<const uint8_t> data;
};

inline uint32_t be32_at(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

inline bool block_signature_at(const uint8_t* p) {
  const uint32_t sig = be32_at(p);
  return sig == tag("8BIM") || sig == tag("8B64");
}

// Tagged blocks until the end of `c`, each handed to `fn`. Writers differ in padding, so after
// a block the next signature is looked for at the padded position first, then unpadded. Read
// from a position of its own: every step is bounded by the bytes left.
template <class Fn>
std::expected<void, std::string> walk_blocks(Cursor& c, bool large, size_t pad, Fn&& fn) {
  if (!c.ok()) return {};
  const uint8_t* const base = c.view().data();
  const uint8_t* const end = base + c.view().size();
  const uint8_t* p = base + c.pos();
  while (end - p >= 12) {
    if (!block_signature_at(p)) {
      // Trailing filler after the last block.
      bool all_zero = true;
      for (const uint8_t* q = p; q < end; ++q) all_zero &= *q == 0;
      if (all_zero) break;
      return Err("Tagged block has an invalid signature");
    }
    const uint32_t key = be32_at(p + 4);
    p += 8;
    uint64_t len = 0;
    if (large && wide_key(key)) {
      if (end - p < 8)
        return Err("Tagged block \"" + printable(key_text(key)) + "\" runs past its section");
      len = uint64_t(be32_at(p)) << 32 | be32_at(p + 4);
      p += 8;
    } else {
      len = be32_at(p);
      p += 4;
    }
    if (len > uint64_t(end - p))
      return Err("Tagged block \"" + printable(key_text(key)) + "\" runs past its section");
    fn(BlockView{key, std::span<const uint8_t>(p, size_t(len))});
    p += len;
    // `pad` is 2 or 4: the padding is a mask, not a division.
    const size_t padded = (pad - (len & (pad - 1))) & (pad - 1);
    if (padded && size_t(end - p) >= padded) {
      const uint8_t* here = p;
      p += padded;
      if (end - p >= 4 && !block_signature_at(p) && block_signature_at(here)) p = here;
    }
  }
  c.seek(size_t(p - base));
  return {};
}

std::expected<void, std::string> read_blocks(Cursor& c, bool large, size_t pad,
                                             std::vector<BlockView>& out) {
  return walk_blocks(c, large, pad, [&](const BlockView& b) { out.push_back(b); });
}

void keep_blocks(std::span<const BlockView> views, std::vector<TaggedBlock>& out) {
  out.reserve(views.size());
  for (const BlockView& b : views) out.push_back({key_text(b.key), b.data});
}

std::string unicode_string(Cursor& c) {
  uint32_t n = c.u32();
  if (!c.has(uint64_t(n) * 2)) {
    c.fail();
    return {};
  }
  return utf16be_to_utf8(c.bytes(uint64_t(n) * 2));
}

// A Pascal string's bytes (Latin-1) and its padding to a multiple of `pad`.
std::span<const uint8_t> pascal_bytes(Cursor& c, size_t pad) {
  uint8_t n = c.u8();
  auto b = c.bytes(n);
  size_t total = 1 + size_t(n);
  if (pad > 1 && total % pad) c.skip(pad - total % pad);
  return b;
}

std::string pascal(Cursor& c, size_t pad) { return latin1_to_utf8(pascal_bytes(c, pad)); }

using Ref = DescriptorRef;

// Where a layer's descriptors are read: one index reused for every block, and whether the
// JSON forms are kept beside the typed records.
struct DescriptorScratch {
  DescriptorIndex& index;
  bool keep_json = false;
};

// The block's descriptor after its version word, indexed into `index`.
// `record_depth`: see index_descriptor.
std::expected<Ref, std::string> versioned_descriptor(DescriptorIndex& index,
                                                     std::span<const uint8_t> data,
                                                     size_t skip_before = 0,
                                                     int record_depth = kEveryDepth) {
  Cursor c(data);
  c.skip(skip_before);
  c.u32();  // descriptor version (16)
  if (!c.ok()) return Err("Descriptor block is too short");
  if (auto ok = index_descriptor(c, index, {}, record_depth); !ok) return Err(ok.error());
  return Ref(&index, 0);
}

std::optional<double> number(const Ref& obj, const char* key) { return obj.member(key).number(); }

// The items of an object stored under each of `keys` (the last one when a key repeats), found
// in one pass over its items.
template <size_t N>
std::array<Ref, N> members(const Ref& obj, const std::array<std::string_view, N>& keys) {
  std::array<Ref, N> out{};
  if (!obj.is(DescriptorKind::Object)) return out;
  obj.for_each([&](const Ref& item) {
    const std::string_view k = item.key();
    for (size_t i = 0; i < N; ++i)
      if (k == keys[i]) out[i] = item;
  });
  return out;
}

std::optional<std::vector<double>> number_list(const Ref& v) {
  if (!v.is(DescriptorKind::List)) return std::nullopt;
  std::vector<double> out;
  out.reserve(v.size());
  v.for_each([&](const Ref& item) { out.push_back(item.number().value_or(NAN)); });
  return out;
}

std::optional<bool> flag(const Ref& obj, const char* key) { return obj.member(key).boolean(); }

Rgb descriptor_color(const Ref& c) {
  Rgb rgb;
  if (!c.is_object()) return rgb;
  std::string_view cls = c.is(DescriptorKind::Object) ? c.class_id() : std::string_view();
  auto get = [&](const char* k, double dflt = 0) { return number(c, k).value_or(dflt); };
  if (c.member("redFloat")) {
    rgb = {get("redFloat") * 255, get("greenFloat") * 255, get("blueFloat") * 255};
  } else if (cls == "HSBC") {
    double h = get("H   "), s = get("Strt") / 100, v = get("Brgh") / 100;
    h = std::fmod(std::fmod(h, 360) + 360, 360) / 60;
    double f = h - std::floor(h), p = v * (1 - s), q = v * (1 - s * f), t = v * (1 - s * (1 - f));
    double r = v, g = t, b = p;
    switch (int(h) % 6) {
      case 1:
        r = q, g = v, b = p;
        break;
      case 2:
        r = p, g = v, b = t;
        break;
      case 3:
        r = p, g = q, b = v;
        break;
      case 4:
        r = t, g = p, b = v;
        break;
      case 5:
        r = v, g = p, b = q;
        break;
      default:
        break;
    }
    rgb = {r * 255, g * 255, b * 255};
  } else if (cls == "CMYC") {
    double cc = get("Cyn ") / 100, m = get("Mgnt") / 100, y = get("Ylw ") / 100,
           k = get("Blck") / 100;
    rgb = {255 * (1 - cc) * (1 - k), 255 * (1 - m) * (1 - k), 255 * (1 - y) * (1 - k)};
  } else if (cls == "Grsc") {
    double g = 255 * (1 - get("Gry ") / 100);
    rgb = {g, g, g};
  } else if (cls == "LbCl") {
    // CIE Lab (D50 approximated with D65) to sRGB.
    double L = get("Lmnc"), A = get("A   "), B = get("B   ");
    double fy = (L + 16) / 116, fx = fy + A / 500, fz = fy - B / 200;
    auto finv = [](double t) {
      return t > 6.0 / 29 ? t * t * t : 3 * (6.0 / 29) * (6.0 / 29) * (t - 4.0 / 29);
    };
    double X = 0.95047 * finv(fx), Y = finv(fy), Z = 1.08883 * finv(fz);
    double lin[3] = {3.2406 * X - 1.5372 * Y - 0.4986 * Z, -0.9689 * X + 1.8758 * Y + 0.0415 * Z,
                     0.0557 * X - 0.2040 * Y + 1.0570 * Z};
    double out[3];
    for (int i = 0; i < 3; ++i) {
      double v = std::clamp(lin[i], 0.0, 1.0);
      out[i] = 255 * (v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055);
    }
    rgb = {out[0], out[1], out[2]};
  } else {
    rgb = {get("Rd  "), get("Grn "), get("Bl  ")};
  }
  return rgb;
}

// What a fill descriptor holds, without its colours: the type word, the gradient's style and
// whether the gradient has colour stops. Reads nothing nested deeper than its stops.
struct FillFacts {
  std::string_view type;
  std::optional<std::string> style;
  bool stops = false;
};
constexpr int kFillFactsDepth = 2;

FillFacts fill_facts(std::string_view kind, const Ref& d) {
  FillFacts f;
  if (kind == "SoCo") {
    f.type = "color";
    return f;
  }
  if (kind == "PtFl") {
    f.type = "pattern";
    return f;
  }
  // GdFl
  Ref grad = d.member("Grad");
  f.type = grad.member("GrdF").enum_value() == "ClNs" ? "noise" : "solid";
  std::string style = d.member("Type").enum_value();
  static const std::pair<const char*, const char*> styles[] = {{"Lnr ", "linear"},
                                                               {"Rdl ", "radial"},
                                                               {"Angl", "angle"},
                                                               {"Rflc", "reflected"},
                                                               {"Dmnd", "diamond"}};
  if (!style.empty()) {
    f.style = style;
    for (auto [k, w] : styles)
      if (style == k) f.style = w;
  }
  if (Ref clrs = grad.member("Clrs"); clrs.is(DescriptorKind::List)) f.stops = clrs.size() > 0;
  return f;
}

VectorFill fill_from_descriptor(std::string_view kind, const Ref& d, bool keep_json) {
  VectorFill f;
  if (keep_json) f.descriptor = descriptor_json(d);
  FillFacts facts = fill_facts(kind, d);
  f.type = std::string(facts.type);
  f.style = std::move(facts.style);
  if (kind == "SoCo") {
    if (Ref c = d.member("Clr ")) f.color = descriptor_color(c);
    return f;
  }
  if (kind == "PtFl") return f;
  // GdFl
  Ref grad = d.member("Grad");
  f.angle = number(d, "Angl");
  if (auto s = number(d, "Scl ")) f.scale = *s / 100;
  if (Ref o = d.member("Ofst")) {
    if (auto x = number(o, "Hrzn")) f.offset_x = *x / 100;
    if (auto y = number(o, "Vrtc")) f.offset_y = *y / 100;
  }
  if (auto r = flag(d, "Rvrs")) f.reverse = *r;
  if (grad) {
    if (Ref clrs = grad.member("Clrs"); clrs.is(DescriptorKind::List)) {
      clrs.for_each([&](const Ref& s) {
        ColorStop cs;
        if (Ref c = s.member("Clr ")) cs.color = descriptor_color(c);
        if (auto l = number(s, "Lctn")) cs.location = *l / 4096;
        if (auto m = number(s, "Mdpn")) cs.midpoint = *m / 100;
        f.color_stops.push_back(cs);
      });
    }
    if (Ref trns = grad.member("Trns"); trns.is(DescriptorKind::List)) {
      trns.for_each([&](const Ref& s) {
        OpacityStop os;
        if (auto o = number(s, "Opct")) os.opacity = *o / 100;
        if (auto l = number(s, "Lctn")) os.location = *l / 4096;
        if (auto m = number(s, "Mdpn")) os.midpoint = *m / 100;
        f.opacity_stops.push_back(os);
      });
    }
  }
  return f;
}

std::string warp_style_word(const std::string& e) {
  std::string s = e;
  if (s.rfind("warp", 0) == 0) s = s.substr(4);
  if (!s.empty()) s[0] = char(std::tolower(uint8_t(s[0])));
  return s;
}

Warp warp_from_descriptor(const Ref& w, bool keep_json) {
  Warp warp;
  if (keep_json) warp.descriptor = descriptor_json(w);
  const auto [style, bounds, envelope, rows, cols] = members<5>(
      w, {"warpStyle", "bounds", "customEnvelopeWarp", "deformNumRows", "deformNumCols"});
  warp.style = warp_style_word(style.enum_value());
  if (Ref b = bounds; b.is_object()) {
    const auto [top, left, bottom, right] = members<4>(b, {"Top ", "Left", "Btom", "Rght"});
    WarpBounds wb;
    wb.top = top.number();
    wb.left = left.number();
    wb.bottom = bottom.number();
    wb.right = right.number();
    warp.bounds = wb;
  }
  [&] {
    Ref env = envelope;
    Ref mp = env.member("meshPoints");
    if (!mp) return;
    Ref body = mp.member("_objectArray");
    if (!body) body = mp;
    Ref h = body.member("Hrzn");
    Ref v = body.member("Vrtc");
    auto hv = h.double_values();
    auto vv = v.double_values();
    if (!hv || !vv) return;
    std::vector<std::array<double, 2>> pts;
    size_t n = std::min(hv->size(), vv->size());
    pts.reserve(n);
    for (size_t i = 0; i < n; ++i) pts.push_back({(*hv)[i], (*vv)[i]});
    warp.mesh_points = std::move(pts);
    // The slices are unit-float lists nested in an object array of the same name.
    auto slices = [&](const char* key) -> std::optional<std::vector<double>> {
      Ref q = env.member(key);
      if (!q) return std::nullopt;
      if (Ref a = q.member("_objectArray")) q = a;
      if (Ref inner = q.member(key)) q = inner;
      return q.double_values();
    };
    warp.quilt_slice_x = slices("quiltSliceX");
    warp.quilt_slice_y = slices("quiltSliceY");
  }();
  warp.deform_num_rows = rows.number();
  warp.deform_num_cols = cols.number();
  return warp;
}

// A placed layer's fields lie no deeper than the warp mesh's values; the rest of its
// descriptor is read only for its JSON form.
int placed_depth(const DescriptorScratch& scratch) { return scratch.keep_json ? kEveryDepth : 3; }

// Fills `p` (a fresh record) from the block.
std::expected<void, std::string> placed_from_block(const BlockView& b, DescriptorScratch& scratch,
                                                   PlacedLayer& p) {
  p.key = key_text(b.key);
  if (b.key == tag("PlLd")) {
    Cursor c(b.data);
    c.skip(4);  // "plcL"
    c.u32();    // version
    std::string id = pascal(c, 1);
    c.u32();  // page
    c.u32();  // pages
    c.u32();  // anti-alias
    c.u32();  // layer type
    std::vector<double> t(8);
    for (auto& d : t) d = c.f64();
    c.u32();  // warp version
    if (!c.ok()) return Err("Placed-layer block is too short");
    p.id = id;
    p.transform = t;
    auto warp = versioned_descriptor(scratch.index, c.view(), c.pos(), placed_depth(scratch));
    if (!warp) return Err(warp.error());
    p.warp = warp_from_descriptor(*warp, scratch.keep_json);
    return {};
  }
  auto found =
      versioned_descriptor(scratch.index, b.data, 8, placed_depth(scratch));  // "soLD", version
  if (!found) return Err(found.error());
  const Ref d = *found;
  if (scratch.keep_json) p.descriptor = descriptor_json(d);
  const auto [id, transform, non_affine, size, quilt, plain, rows, cols] =
      members<8>(d, {"Idnt", "Trnf", "nonAffineTransform", "Sz  ", "quiltWarp", "warp",
                     "deformNumRows", "deformNumCols"});
  if (id.is(DescriptorKind::Text)) p.id = id.text();
  p.transform = number_list(transform);
  p.non_affine_transform = number_list(non_affine);
  if (size) {
    const auto [width, height] = members<2>(size, {"Wdth", "Hght"});
    p.width = width.number();
    p.height = height.number();
  }
  // A split-grid ("quilt") warp is stored beside a plain warp record that then says "none".
  const Ref w = quilt.is_object() ? quilt : plain;
  if (w.is_object()) {
    p.warp = warp_from_descriptor(w, scratch.keep_json);
    // Split-grid warps keep their grid size beside the warp record.
    if (!p.warp->deform_num_rows) p.warp->deform_num_rows = rows.number();
    if (!p.warp->deform_num_cols) p.warp->deform_num_cols = cols.number();
  }
  return {};
}

std::expected<PlacedLayer, std::string> placed_from_block(const BlockView& b,
                                                          DescriptorScratch& scratch) {
  PlacedLayer p;
  if (auto ok = placed_from_block(b, scratch, p); !ok) return Err(ok.error());
  return p;
}

struct EffectKey {
  const char* single;
  const char* multi;
};
// In the order of kEffectKeyNames.
constexpr EffectKey kEffectKeys[] = {
    {"DrSh", "dropShadowMulti"},
    {"IrSh", "innerShadowMulti"},
    {"OrGl", nullptr},
    {"IrGl", nullptr},
    {"ebbl", nullptr},
    {"SoFi", "solidFillMulti"},
    {"ChFX", nullptr},
    {"FrFX", "frameFXMulti"},
    {"GrFl", "gradientFillMulti"},
    {"patternFill", nullptr},
};
static_assert(std::size(kEffectKeys) == std::size(kEffectKeyNames));

// The effects of an lmfx, lfx2 or lrFX block: `open(k)` starts an entry of effect k of the
// table, `record(on)` adds one record to it. Gives whether the master switch is off; the
// descriptor stays in `index`.
// Effects read nothing nested deeper than their records' flags.
constexpr int kEffectsDepth = 2;

template <class Open, class Record>
std::expected<bool, std::string> read_effects(const BlockView& b, DescriptorIndex& index,
                                              int record_depth, Open&& open, Record&& record) {
  bool disabled = false;
  if (b.key == tag("lrFX")) {
    Cursor c(b.data);
    c.u16();
    uint16_t count = c.u16();
    for (uint16_t i = 0; i < count && c.ok() && c.remaining() >= 12; ++i) {
      c.skip(4);
      const uint32_t key = c.u32();
      uint32_t size = c.u32();
      auto data = c.bytes(size);
      if (!c.ok()) break;
      auto flag_at = [&](size_t off) { return off < data.size() ? data[off] != 0 : true; };
      // Legacy records: key, effect, where the enabled byte lies.
      static constexpr struct {
        uint32_t key;
        int effect;
        size_t enabled_at;
      } legacy[] = {{tag("dsdw"), 0, 38}, {tag("isdw"), 1, 38}, {tag("oglw"), 2, 30},
                    {tag("iglw"), 3, 30}, {tag("bevl"), 4, 55}, {tag("sofi"), 5, 23}};
      if (key == tag("cmnS")) {
        disabled = !flag_at(4);
        continue;
      }
      for (const auto& l : legacy)
        if (key == l.key) {
          open(l.effect);
          record(flag_at(l.enabled_at));
        }
    }
    return disabled;
  }
  // Effects version, then descriptor version.
  auto found = versioned_descriptor(index, b.data, 4, record_depth);
  if (!found) return Err(found.error());
  const Ref d = *found;
  if (auto sw = flag(d, "masterFXSwitch")) disabled = !*sw;
  for (int k = 0; k < int(std::size(kEffectKeys)); ++k) {
    const EffectKey& ek = kEffectKeys[k];
    auto add = [&](const Ref& rec) {
      if (!rec.is_object()) return;
      record(flag(rec, "enab").value_or(true));
    };
    const Ref single = d.member(ek.single);
    const Ref multi = ek.multi ? d.member(ek.multi) : Ref();
    // The list restates the single record.
    const Ref v = multi ? multi : single;
    if (!v) continue;
    open(k);
    if (v.is(DescriptorKind::List))
      v.for_each(add);
    else
      add(v);
  }
  return disabled;
}

std::expected<LayerEffects, std::string> effects_from_block(const BlockView& b,
                                                            DescriptorScratch& scratch) {
  LayerEffects fx;
  fx.source = key_text(b.key);
  auto disabled = read_effects(
      b, scratch.index, scratch.keep_json ? kEveryDepth : kEffectsDepth,
      [&](int k) {
        fx.entries.push_back({std::string(kEffectKeyNames[k]), {}});
      },
      [&](bool on) { fx.entries.back().enabled.push_back(on); });
  if (!disabled) return Err(disabled.error());
  fx.disabled = *disabled;
  if (scratch.keep_json && b.key != tag("lrFX"))
    fx.descriptor = descriptor_json(Ref(&scratch.index, 0));
  return fx;
}

// A set of block keys as a 256-slot filter: a key that is not in the set is mostly turned away
// by one multiply and one load, before any search for it. The multiplier puts the blocks the
// editor writes on every layer (lyid, clbl, infx, knko, lspf, lclr, shmd, fxrp, lnsr, ...) in
// slots of their own.
class KeyFilter {
 public:
  template <class... Lists>
  constexpr explicit KeyFilter(const Lists&... lists) {
    (add(lists), ...);
  }
  [[gnu::always_inline]] constexpr bool may_hold(uint32_t key) const { return slots_[slot(key)]; }

 private:
  static constexpr uint32_t slot(uint32_t key) { return uint32_t(key * 0xDC2574BDu) >> 24; }
  static constexpr uint32_t key_of(uint32_t k) { return k; }
  template <class T>
  static constexpr uint32_t key_of(const std::pair<uint32_t, T>& e) {
    return e.first;
  }
  template <class List>
  constexpr void add(const List& list) {
    for (const auto& e : list) slots_[slot(key_of(e))] = true;
  }
  // A byte a slot rather than a bit: the test is one load.
  bool slots_[256] = {};
};

constexpr std::pair<uint32_t, std::string_view> kAdjustmentKinds[] = {
    {tag("levl"), "levels"},          {tag("brit"), "brightness/contrast"},
    {tag("curv"), "curves"},          {tag("expA"), "exposure"},
    {tag("vibA"), "vibrance"},        {tag("hue2"), "hue/saturation"},
    {tag("hue "), "hue/saturation"},  {tag("blnc"), "color balance"},
    {tag("blwh"), "black & white"},   {tag("phfl"), "photo filter"},
    {tag("mixr"), "channel mixer"},   {tag("clrL"), "color lookup"},
    {tag("nvrt"), "invert"},          {tag("post"), "posterize"},
    {tag("thrs"), "threshold"},       {tag("grdm"), "gradient map"},
    {tag("selc"), "selective color"},
};
constexpr KeyFilter kAdjustmentBlocks(kAdjustmentKinds);

// The adjustment kind a block key stands for; empty for other blocks.
[[gnu::always_inline]] constexpr std::string_view adjustment_type(uint32_t key) {
  if (!kAdjustmentBlocks.may_hold(key)) return {};
  for (const auto& [k, type] : kAdjustmentKinds)
    if (k == key) return type;
  return {};
}

// Every block key the scan's records look at: their own and the adjustment kinds.
constexpr uint32_t kScanOwnBlocks[] = {
    tag("luni"), tag("lsct"), tag("lsdk"), tag("iOpa"), tag("lmfx"), tag("lfx2"), tag("lrFX"),
    tag("SoLd"), tag("SoLE"), tag("PlLd"), tag("SoCo"), tag("GdFl"), tag("PtFl"), tag("vscg"),
    tag("TySh"), tag("tySh"), tag("vmsk"), tag("vsms"), tag("CgEd")};
constexpr KeyFilter kScanBlocks(kScanOwnBlocks, kAdjustmentKinds);
static_assert(!kScanBlocks.may_hold(tag("lyid")) && !kScanBlocks.may_hold(tag("clbl")) &&
              !kScanBlocks.may_hold(tag("shmd")) && !kScanBlocks.may_hold(tag("lclr")) &&
              !kScanBlocks.may_hold(tag("fxrp")) && !kScanBlocks.may_hold(tag("lnsr")));
static_assert(adjustment_type(tag("selc")) == "selective color" &&
              adjustment_type(tag("hue ")) == "hue/saturation" &&
              adjustment_type(tag("lyid")).empty());

[[gnu::cold, gnu::noinline]] Err block_runs_past(uint32_t key) {
  return Err("Tagged block \"" + printable(key_text(key)) + "\" runs past its section");
}

[[gnu::cold, gnu::noinline]] std::optional<Err> block_filler(const uint8_t* p, const uint8_t* end) {
  bool all_zero = true;
  for (const uint8_t* q = p; q < end; ++q) all_zero &= *q == 0;
  if (all_zero) return std::nullopt;
  return Err("Tagged block has an invalid signature");
}

// walk_blocks over `c` with only the blocks `filter` may hold kept, in `out`: the scan passes
// over most of a layer's blocks, and a loop that only steps over them stays in registers.
template <bool kLarge>
std::expected<void, std::string> filtered_blocks(Cursor& c, size_t pad, const KeyFilter& filter,
                                                 std::vector<BlockView>& out) {
  if (!c.ok()) return {};
  const uint8_t* const base = c.view().data();
  const uint8_t* const end = base + c.view().size();
  const uint8_t* p = base + c.pos();
  const uint64_t odd = pad - 1;
  while (end - p >= 12) {
    const uint32_t sig = be32_at(p);
    if (sig != tag("8BIM") && sig != tag("8B64")) [[unlikely]] {
      // Trailing filler after the last block.
      if (auto bad = block_filler(p, end)) return *bad;
      break;
    }
    const uint32_t key = be32_at(p + 4);
    p += 8;
    uint64_t len = 0;
    if (kLarge && wide_key(key)) {
      if (end - p < 8) return block_runs_past(key);
      len = uint64_t(be32_at(p)) << 32 | be32_at(p + 4);
      p += 8;
    } else {
      len = be32_at(p);
      p += 4;
    }
    if (len > uint64_t(end - p)) [[unlikely]]
      return block_runs_past(key);
    if (filter.may_hold(key)) [[unlikely]]
      out.push_back(BlockView{key, std::span<const uint8_t>(p, size_t(len))});
    p += len;
    if (len & odd) [[unlikely]] {
      const size_t padded = pad - size_t(len & odd);
      if (size_t(end - p) >= padded) {
        const uint8_t* here = p;
        p += padded;
        if (end - p >= 4 && !block_signature_at(p) && block_signature_at(here)) p = here;
      }
    }
  }
  c.seek(size_t(p - base));
  return {};
}

// Without `paths` only the flags are read.
VectorMask vector_mask_from_block(const BlockView& b, uint32_t doc_w, uint32_t doc_h, bool paths) {
  VectorMask vm;
  Cursor c(b.data);
  c.u32();
  uint32_t flags = c.u32();
  vm.invert = flags & 1;
  vm.not_linked = flags & 2;
  vm.disabled = flags & 4;
  if (!paths) return vm;
  VectorPath* current = nullptr;
  size_t left_in_path = 0;
  auto fixed = [](int32_t v) { return double(v) / double(1 << 24); };
  while (c.ok() && c.remaining() >= 26) {
    Cursor r = c.sub(26);
    uint16_t sel = r.u16();
    if (sel == 0 || sel == 3) {
      vm.paths.push_back({sel == 0, {}});
      current = &vm.paths.back();
      left_in_path = r.u16();
    } else if (sel == 1 || sel == 2 || sel == 4 || sel == 5) {
      if (!current || left_in_path == 0) continue;
      PathKnot k;
      k.linked = sel == 1 || sel == 4;
      for (int i = 0; i < 3; ++i) {
        double y = fixed(r.i32()), x = fixed(r.i32());
        k.points[2 * i] = x * doc_w;
        k.points[2 * i + 1] = y * doc_h;
      }
      current->knots.push_back(k);
      --left_in_path;
    }
  }
  return vm;
}

// A fill layer's fill from its SoCo/GdFl/PtFl block, else from its vscg block:
// `make(kind, descriptor)` is called with the fill's kind, or not at all when the shape's
// descriptor names no fill.
template <class Make>
std::expected<void, std::string> fill_from_blocks(const BlockView* direct, const BlockView* shape,
                                                  DescriptorIndex& index, int record_depth,
                                                  Make&& make) {
  if (direct) {
    auto d = versioned_descriptor(index, direct->data, 0, record_depth);
    if (!d) return Err(d.error());
    make(key_text(direct->key), *d);
    return {};
  }
  Cursor c(shape->data);
  std::string kind = c.fourcc();
  auto d = versioned_descriptor(index, shape->data, 4, record_depth);
  if (!d) return Err(d.error());
  std::string_view cls = d->class_id();
  if (kind == "SoCo" || kind == "GdFl" || kind == "PtFl") {
    make(kind, *d);
  } else if (cls == "solidColorLayer" || d->member("Clr ")) {
    make("SoCo", *d);
  } else if (cls == "gradientLayer" || d->member("Grad")) {
    make("GdFl", *d);
  } else if (cls == "patternLayer") {
    make("PtFl", *d);
  }
  return {};
}

// The brit block: legacy brightness and contrast.
template <class A>
void legacy_brightness_contrast(const BlockView& b, A& a) {
  Cursor c(b.data);
  a.brightness = c.i16();
  a.contrast = c.i16();
  c.i16();  // mean
  a.lab_color_only = c.u8() != 0;
  a.use_legacy = true;
}

// The CgEd descriptor overrides what the brit block says.
template <class A>
void brightness_contrast_from_descriptor(const Ref& d, A& a) {
  // The four items in one pass; a repeated key counts by its last item, as a lookup finds it.
  Ref brightness, contrast, legacy, lab;
  if (d.is(DescriptorKind::Object))
    d.for_each([&](const Ref& item) {
      const std::string_view k = item.key();
      if (k.size() == 4) {
        const uint32_t t = tag_of(k);
        if (t == tag("Brgh"))
          brightness = item;
        else if (t == tag("Cntr"))
          contrast = item;
        else if (t == tag("Lab "))
          lab = item;
      } else if (k == "useLegacy") {
        legacy = item;
      }
    });
  if (auto v = brightness.number()) a.brightness = *v;
  if (auto v = contrast.number()) a.contrast = *v;
  if (auto v = legacy.boolean()) a.use_legacy = *v;
  if (auto v = lab.boolean()) a.lab_color_only = *v;
}

// What a layer record holds beside the layer: where a group starts or ends, and where the
// record's parts lie.
struct RecordSide {
  uint32_t section = 0;  // lsct type
  uint32_t section_key = 0;
  bool has_section_key = false;
  uint32_t first_block = 0, block_count = 0;  // in the layer information's block list
  uint16_t channel_count = 0;
  std::span<const uint8_t> legacy_name;  // Latin-1, used when there is no unicode name
};

// What the scan's records need beside them until they are read whole: the tree parts and
// the blocks that hold descriptors.
struct ScanSide {
  uint32_t section = 0;
  uint32_t section_key = 0;
  bool has_section_key = false;
  uint16_t channel_count = 0;
  const uint8_t* channels = nullptr;  // the record's channel table, whole in the bytes
  BlockView fx[3];                    // lmfx, lfx2, lrFX
  BlockView placed_new, placed_old, fill_direct, fill_shape, cged;
};

// The working lists of a parse. They live per thread, so a scan of many files allocates them
// once; a parse that finds them taken gets lists of its own.
struct ReaderScratch {
  std::vector<uint64_t> lengths;  // every layer's channel lengths, in record order
  std::vector<BlockView> blocks;  // every layer's tagged blocks, in record order
  std::vector<BlockView> global;
  std::vector<RecordSide> sides;
  std::vector<ScanSide> scan_sides;
  std::vector<uint32_t> levels, marks;  // the scan's tree: the open groups' lists, their starts
  DescriptorIndex index;

  void clear() {
    // Lists grown by a very large file are let go rather than kept for the thread's life.
    auto reset = [](auto& v) {
      if (v.capacity() * sizeof(v[0]) > (size_t(1) << 20))
        std::decay_t<decltype(v)>().swap(v);
      else
        v.clear();
    };
    reset(lengths);
    reset(blocks);
    reset(global);
    reset(sides);
    reset(scan_sides);
    reset(levels);
    reset(marks);
    reset(index.nodes);
  }
};

class ScratchLease {
 public:
  ScratchLease() {
    if (!busy_) {
      busy_ = true;
      held_ = true;
      scratch_ = &shared_;
    } else {
      own_ = std::make_unique<ReaderScratch>();
      scratch_ = own_.get();
    }
  }
  ~ScratchLease() {
    if (held_) {
      shared_.clear();
      busy_ = false;
    }
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  ReaderScratch& operator*() const { return *scratch_; }
  ReaderScratch* operator->() const { return scratch_; }

 private:
  static thread_local ReaderScratch shared_;
  static thread_local bool busy_;
  bool held_ = false;
  std::unique_ptr<ReaderScratch> own_;
  ReaderScratch* scratch_ = nullptr;
};
thread_local ReaderScratch ScratchLease::shared_;
thread_local bool ScratchLease::busy_ = false;

std::expected<void, std::string> interpret_blocks(Layer& L, RecordSide& flat,
                                                  std::span<const BlockView> blocks,
                                                  const Document& doc, const ParseOptions& options,
                                                  DescriptorScratch& scratch) {
  const BlockView* fx[3] = {nullptr, nullptr, nullptr};  // lmfx, lfx2, lrFX
  const BlockView* placed_new = nullptr;
  const BlockView* placed_old = nullptr;
  const BlockView* fill_direct = nullptr;
  const BlockView* fill_shape = nullptr;
  const BlockView* cged = nullptr;
  auto where = [&](const BlockView& b, const std::string& msg) {
    return "Layer \"" + L.name + "\": " + msg + " in its " + printable(key_text(b.key)) + " block";
  };
  bool unicode_name = false;
  for (const BlockView& b : blocks) {
    const uint32_t t = b.key;
    switch (t) {
      case tag("luni"): {
        Cursor c(b.data);
        std::string n = unicode_string(c);
        if (c.ok()) {
          L.name = std::move(n);
          unicode_name = true;
        }
        break;
      }
      case tag("lsct"):
      case tag("lsdk"): {
        Cursor c(b.data);
        flat.section = c.u32();
        if (b.data.size() >= 12) {
          c.skip(4);
          flat.section_key = c.u32();
          flat.has_section_key = true;
        }
        break;
      }
      case tag("lyid"): {
        Cursor c(b.data);
        int32_t id = c.i32();
        if (c.ok()) L.layer_id = id;
        break;
      }
      case tag("iOpa"):
        if (!b.data.empty()) L.fill_opacity = b.data[0] / 255.0;
        break;
      case tag("lmfx"):
        fx[0] = &b;
        break;
      case tag("lfx2"):
        fx[1] = &b;
        break;
      case tag("lrFX"):
        fx[2] = &b;
        break;
      case tag("SoLd"):
      case tag("SoLE"):
        if (!placed_new || t == tag("SoLd")) placed_new = &b;
        break;
      case tag("PlLd"):
        placed_old = &b;
        break;
      case tag("SoCo"):
      case tag("GdFl"):
      case tag("PtFl"):
        fill_direct = &b;
        break;
      case tag("vscg"):
        fill_shape = &b;
        break;
      case tag("TySh"):
      case tag("tySh"):
        L.text = true;
        break;
      case tag("vmsk"):
      case tag("vsms"):
        if (!L.vector_mask || t == tag("vmsk"))
          L.vector_mask = vector_mask_from_block(b, doc.width, doc.height, options.vector_paths);
        break;
      case tag("CgEd"):
        cged = &b;
        break;
      default: {
        const std::string_view type = adjustment_type(t);
        if (type.empty() || L.adjustment) break;
        Adjustment a;
        a.key = key_text(t);
        a.type = type;
        Cursor c(b.data);
        if (t == tag("levl")) {
          c.u16();
          for (int i = 0; i < 4 && c.remaining() >= 10; ++i) {
            LevelsRecord r;
            r.shadow_input = c.u16();
            r.highlight_input = c.u16();
            r.shadow_output = c.u16();
            r.highlight_output = c.u16();
            r.midtone_input = c.u16() / 100.0;
            a.levels[i] = r;
          }
        } else if (t == tag("brit")) {
          legacy_brightness_contrast(b, a);
        }
        L.adjustment = std::move(a);
        break;
      }
    }
  }
  if (!unicode_name) L.name = latin1_to_utf8(flat.legacy_name);
  for (const BlockView* b : fx) {
    if (!b) continue;
    auto e = effects_from_block(*b, scratch);
    if (!e) return Err(where(*b, e.error()));
    L.effects = std::move(*e);
    break;
  }
  if (const BlockView* b = placed_new ? placed_new : placed_old) {
    auto p = placed_from_block(*b, scratch);
    if (!p) return Err(where(*b, p.error()));
    L.placed_layer = std::move(*p);
  }
  if (fill_direct || fill_shape) {
    const BlockView& b = fill_direct ? *fill_direct : *fill_shape;
    auto make = [&](std::string_view kind, const Ref& d) {
      L.vector_fill = fill_from_descriptor(kind, d, scratch.keep_json);
    };
    if (auto ok = fill_from_blocks(fill_direct, fill_shape, scratch.index, kEveryDepth, make); !ok)
      return Err(where(b, ok.error()));
  }
  if (cged) {
    // Only its own items are read, unless its JSON form is kept.
    auto d =
        versioned_descriptor(scratch.index, cged->data, 0, scratch.keep_json ? kEveryDepth : 0);
    if (!d) return Err(where(*cged, d.error()));
    if (!L.adjustment) {
      L.adjustment = Adjustment{};
      L.adjustment->key = "CgEd";
      L.adjustment->type = "brightness/contrast";
    }
    Adjustment& a = *L.adjustment;
    brightness_contrast_from_descriptor(*d, a);
    if (scratch.keep_json) a.descriptor = descriptor_json(*d);
  }
  return {};
}

// `has_m2`, `has_m3`: the layer has a user mask channel (-2) or a real user mask channel (-3).
std::expected<void, std::string> read_mask(Cursor& extra, Layer& L, bool has_m2, bool has_m3) {
  uint32_t len = extra.u32();
  if (!extra.has(len)) return Err("Layer mask data runs past its layer record");
  Cursor c = extra.sub(len);
  if (len < 20) return {};
  LayerMask m;
  m.rect = {c.i32(), c.i32(), c.i32(), c.i32()};
  m.default_color = c.u8();
  m.flags = c.u8();
  LayerMask real;
  bool has_real = false;
  if (len >= 36) {
    real.flags = c.u8();
    real.default_color = c.u8();
    real.rect = {c.i32(), c.i32(), c.i32(), c.i32()};
    has_real = true;
  }
  if (m.flags & 0x10) {
    uint8_t params = c.u8();
    if (params & 1) m.user_mask_density = c.u8();
    if (params & 2) m.user_mask_feather = c.f64();
    if (params & 4) m.vector_mask_density = c.u8();
    if (params & 8) m.vector_mask_feather = c.f64();
  }
  LayerMask chosen = m;
  if (has_real && has_m3) {
    // Beside a vector mask the painted mask is the "real" one; keep the parameters.
    chosen.rect = real.rect;
    chosen.flags = real.flags;
    chosen.default_color = real.default_color;
    chosen.channel_id = -3;
    chosen.has_pixel_data = !real.rect.empty();
  } else {
    chosen.channel_id = -2;
    chosen.has_pixel_data = has_m2 && !m.rect.empty();
  }
  chosen.disabled = chosen.flags & 2;
  chosen.from_vector = chosen.flags & 8;
  if (!has_m2 && !has_m3) chosen.has_pixel_data = false;
  L.mask = std::move(chosen);
  return {};
}

// The layer records in file order into `layers`, what they hold beside the layers into
// `scratch.sides`.
std::expected<void, std::string> read_layer_info(Cursor c, const Document& doc,
                                                 const ParseOptions& options,
                                                 ReaderScratch& scratch,
                                                 std::vector<Layer>& layers) {
  bool large = doc.header.large();
  int16_t raw_count = c.i16();
  if (!c.ok()) return Err("Layer information is too short");
  uint32_t count = uint32_t(std::abs(int32_t(raw_count)));
  // A record takes at least 34 bytes.
  if (uint64_t(count) * 34 > c.remaining()) return Err("Layer count exceeds the layer information");
  layers.clear();
  layers.resize(count);
  auto& sides = scratch.sides;
  sides.assign(count, RecordSide{});
  auto& lengths = scratch.lengths;
  lengths.clear();
  lengths.reserve(size_t(count) * 4);
  // A block takes 12 bytes or more.
  auto& blocks = scratch.blocks;
  blocks.clear();
  blocks.reserve(std::min<size_t>(size_t(count) * 12, c.remaining() / 12));
  for (uint32_t i = 0; i < count; ++i) {
    RecordSide& flat = sides[i];
    Layer& L = layers[i];
    L.rect = {c.i32(), c.i32(), c.i32(), c.i32()};
    if (L.rect.width() > kMaxLayerSide || L.rect.height() > kMaxLayerSide)
      return Err("Layer " + std::to_string(i) + " has an invalid size");
    uint16_t nch = c.u16();
    if (nch > 56) return Err("Layer " + std::to_string(i) + " has too many channels");
    flat.channel_count = nch;
    if (options.channels) L.channels.resize(nch);
    bool has_m2 = false, has_m3 = false;
    for (uint16_t k = 0; k < nch; ++k) {
      const int16_t id = c.i16();
      if (options.channels) L.channels[k].id = id;
      has_m2 |= id == -2;
      has_m3 |= id == -3;
      lengths.push_back(c.length(large));
    }
    const uint32_t sig = c.u32();
    if (c.ok() && sig != tag("8BIM") && sig != tag("8B64"))
      return Err("Layer record has an invalid blend mode signature");
    L.blend_key = c.fourcc();
    L.blend_mode = blend_mode_word(L.blend_key);
    L.opacity = c.u8() / 255.0;
    L.clipping = c.u8() != 0;
    L.flags = c.u8();
    L.hidden = L.flags & 2;
    c.u8();
    uint32_t extra_len = c.u32();
    if (!c.ok() || extra_len > c.remaining())
      return Err("Layer record runs past the layer information");
    Cursor extra = c.sub(extra_len);
    if (auto ok = read_mask(extra, L, has_m2, has_m3); !ok) return Err(ok.error());
    uint32_t ranges = extra.u32();
    extra.skip(ranges);
    flat.legacy_name = pascal_bytes(extra, 4);
    if (!extra.ok()) return Err("Layer record runs past its extra data");
    flat.first_block = uint32_t(blocks.size());
    if (auto ok = read_blocks(extra, large, 2, blocks); !ok) return Err(ok.error());
    flat.block_count = uint32_t(blocks.size()) - flat.first_block;
  }
  // Channel image data follows the records in the same order; it is only located here.
  size_t next_length = 0;
  for (uint32_t i = 0; i < count; ++i) {
    for (size_t k = 0; k < sides[i].channel_count; ++k) {
      uint64_t len = lengths[next_length++];
      if (len > c.remaining()) return Err("Layer channel data runs past the layer information");
      auto data = c.bytes(len);
      if (data.size() >= 2) {
        uint16_t comp = uint16_t(data[0] << 8 | data[1]);
        if (comp > 3)
          return Err("Layer channel has an unknown compression method " + std::to_string(comp));
        if (options.channels) {
          ChannelInfo& ch = layers[i].channels[k];
          ch.compression = Compression(comp);
          ch.data = data.subspan(2);
        }
      }
    }
  }
  DescriptorScratch descriptors{scratch.index, options.descriptors};
  for (uint32_t i = 0; i < count; ++i) {
    RecordSide& f = sides[i];
    const auto own = std::span<const BlockView>(blocks).subspan(f.first_block, f.block_count);
    if (options.tagged_blocks) keep_blocks(own, layers[i].blocks);
    if (auto ok = interpret_blocks(layers[i], f, own, doc, options, descriptors); !ok)
      return Err(ok.error());
  }
  return {};
}

// The layer tree from the records in file order (bottom first): a divider record opens a
// group, a group record closes it.
std::expected<std::vector<Layer>, std::string> build_tree(std::vector<Layer>& flat,
                                                          std::span<const RecordSide> sides) {
  const bool grouped = std::any_of(sides.begin(), sides.end(), [](const RecordSide& s) {
    return s.section >= 1 && s.section <= 3;
  });
  if (!grouped) return std::move(flat);
  std::vector<std::vector<Layer>> stack(1);
  stack[0].reserve(flat.size());
  for (size_t i = 0; i < flat.size(); ++i) {
    const RecordSide& f = sides[i];
    if (f.section == 3) {
      stack.emplace_back();
    } else if (f.section == 1 || f.section == 2) {
      if (stack.size() < 2) return Err("Layer groups are not balanced");
      Layer g = std::move(flat[i]);
      g.is_group = true;
      g.group_open = f.section == 1;
      g.children = std::move(stack.back());
      stack.pop_back();
      if (f.has_section_key) {
        g.blend_key = key_text(f.section_key);
        g.blend_mode = blend_mode_word(g.blend_key);
      }
      stack.back().push_back(std::move(g));
    } else {
      stack.back().push_back(std::move(flat[i]));
    }
  }
  if (stack.size() != 1) return Err("Layer groups are not balanced");
  return std::move(stack[0]);
}

void read_linked_files(Document& doc, const BlockView& b) {
  Cursor c(b.data);
  DescriptorIndex index;
  while (c.ok() && c.remaining() >= 8) {
    uint64_t len = c.u64();
    if (len > c.remaining()) return;
    Cursor r = c.sub(len);
    size_t pad = (len % 4) ? 4 - len % 4 : 0;
    if (c.remaining() >= pad) c.skip(pad);
    LinkedFile lf;
    lf.kind = r.fourcc();
    uint32_t version = r.u32();
    lf.id = pascal(r, 1);
    lf.name = unicode_string(r);
    lf.file_type = r.fourcc();
    r.fourcc();  // creator
    uint64_t data_len = r.u64();
    bool has_desc = r.u8() != 0;
    if (has_desc) {
      r.u32();
      // Only checked: nothing of the file-open descriptor is used.
      if (!index_descriptor(r, index)) {
        if (r.ok()) doc.linked_files.push_back(lf);
        continue;
      }
    }
    if (lf.kind == "liFD" && r.has(data_len)) lf.data = r.bytes(data_len);
    (void)version;
    if (!lf.kind.empty()) doc.linked_files.push_back(std::move(lf));
  }
}

const char* color_mode_name(uint16_t m) {
  switch (m) {
    case 0:
      return "Bitmap";
    case 2:
      return "Indexed";
    case 7:
      return "Multichannel";
    case 8:
      return "Duotone";
    case 9:
      return "Lab";
    default:
      return nullptr;
  }
}

using detail::cmyk_mix;
using detail::color_channels;

std::optional<RgbaImage> read_composite(const Document& doc) {
  Cursor c(doc.image_data_section);
  uint16_t comp = c.u16();
  if (!c.ok() || comp > 3) return std::nullopt;
  uint32_t w = doc.width, h = doc.height;
  int ncolor = color_channels(doc.color_mode);
  if (doc.header.channels < ncolor) return std::nullopt;
  bool alpha = doc.merged_alpha && doc.header.channels > ncolor;
  int nread = ncolor + (alpha ? 1 : 0);
  uint32_t nstored = doc.header.channels;
  int depth = doc.depth;
  uint64_t plane_bytes = uint64_t(w) * h * (depth / 8);
  bool large = doc.header.large();
  auto rest = c.view().subspan(c.pos());
  // Bound the allocation by what the section can hold before allocating.
  uint64_t min_needed = 0;
  if (comp == 0) min_needed = plane_bytes * nread;
  if (comp == 1) min_needed = uint64_t(h) * nstored * (large ? 4 : 2);
  if (comp >= 2) min_needed = plane_bytes * nstored / 1040;
  if (min_needed > rest.size()) return std::nullopt;
  RgbaImage img(w, h);
  std::vector<std::vector<uint8_t>> planes;
  detail::Scratch scratch;
  std::vector<uint8_t> all;
  if (comp >= 2) {
    if (!detail::inflate_exact(rest, plane_bytes * nstored, all)) {
      // Some writers store only the channels they need.
      if (!detail::inflate_exact(rest, plane_bytes * nread, all)) return std::nullopt;
    }
    if (comp == 3)
      detail::undo_prediction(all.data(), w, uint32_t(all.size() / (size_t(w) * (depth / 8))),
                              depth, scratch);
  }
  size_t payload_pos = size_t(uint64_t(h) * nstored * (large ? 4 : 2));
  for (int ch = 0; ch < nread; ++ch) {
    detail::PlaneTarget t;
    std::vector<uint8_t> plane;
    if (doc.color_mode == ColorMode::Cmyk && ch < 4) {
      plane.resize(size_t(w) * h);
      t = {plane.data(), 1, w};
    } else {
      int slot = ch < ncolor ? ch : 3;
      t = {img.pixels.data() + slot, 4, size_t(w) * 4};
    }
    if (comp == 0) {
      auto ok = detail::decode_plane(Compression::Raw, {}, rest.subspan(size_t(plane_bytes * ch)),
                                     w, h, depth, large, t, scratch);
      if (!ok) return std::nullopt;
    } else if (comp == 1) {
      size_t cs = large ? 4 : 2;
      auto counts = rest.subspan(size_t(uint64_t(h) * ch * cs), size_t(uint64_t(h) * cs));
      uint64_t sum = 0;
      for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* p = counts.data() + y * cs;
        sum += large ? (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3])
                     : (p[0] << 8 | p[1]);
      }
      if (payload_pos > rest.size() || sum > rest.size() - payload_pos) return std::nullopt;
      auto ok =
          detail::decode_plane(Compression::Rle, counts, rest.subspan(payload_pos, size_t(sum)), w,
                               h, depth, large, t, scratch);
      if (!ok) return std::nullopt;
      payload_pos += size_t(sum);
    } else {
      auto src =
          std::span<const uint8_t>(all).subspan(size_t(plane_bytes * ch), size_t(plane_bytes));
      auto ok = detail::decode_plane(Compression::Raw, {}, src, w, h, depth, large, t, scratch);
      if (!ok) return std::nullopt;
    }
    if (!plane.empty()) planes.push_back(std::move(plane));
  }
  size_t n = size_t(w) * h;
  uint8_t* px = img.pixels.data();
  if (doc.color_mode == ColorMode::Grayscale) {
    for (size_t i = 0; i < n; ++i) px[4 * i + 1] = px[4 * i + 2] = px[4 * i];
  } else if (doc.color_mode == ColorMode::Cmyk) {
    for (size_t i = 0; i < n; ++i) {
      uint8_t k = planes[3][i];
      px[4 * i] = cmyk_mix(planes[0][i], k);
      px[4 * i + 1] = cmyk_mix(planes[1][i], k);
      px[4 * i + 2] = cmyk_mix(planes[2][i], k);
    }
  }
  if (!alpha)
    for (size_t i = 0; i < n; ++i) px[4 * i + 3] = 255;
  return img;
}

}  // namespace

const TaggedBlock* Layer::block(std::string_view key) const {
  for (const auto& b : blocks)
    if (b.key == key) return &b;
  return nullptr;
}

bool Layer::has_color_data() const {
  if (rect.empty()) return false;
  for (const auto& ch : channels)
    if (ch.id >= 0) return true;
  return false;
}

const ImageResource* Document::resource(uint16_t id) const {
  for (const auto& r : resources)
    if (r.id == id) return &r;
  return nullptr;
}

std::string blend_mode_word(std::string_view key) {
  using namespace std::string_view_literals;
  static constexpr std::pair<uint32_t, std::string_view> words[] = {
      {tag("norm"), "normal"sv},        {tag("pass"), "pass through"sv},
      {tag("diss"), "dissolve"sv},      {tag("dark"), "darken"sv},
      {tag("mul "), "multiply"sv},      {tag("idiv"), "color burn"sv},
      {tag("lbrn"), "linear burn"sv},   {tag("dkCl"), "darker color"sv},
      {tag("lite"), "lighten"sv},       {tag("scrn"), "screen"sv},
      {tag("div "), "color dodge"sv},   {tag("lddg"), "linear dodge"sv},
      {tag("lgCl"), "lighter color"sv}, {tag("over"), "overlay"sv},
      {tag("sLit"), "soft light"sv},    {tag("hLit"), "hard light"sv},
      {tag("vLit"), "vivid light"sv},   {tag("lLit"), "linear light"sv},
      {tag("pLit"), "pin light"sv},     {tag("hMix"), "hard mix"sv},
      {tag("diff"), "difference"sv},    {tag("smud"), "exclusion"sv},
      {tag("fsub"), "subtract"sv},      {tag("fdiv"), "divide"sv},
      {tag("hue "), "hue"sv},           {tag("sat "), "saturation"sv},
      {tag("colr"), "color"sv},         {tag("lum "), "luminosity"sv}};
  if (key.size() == 4) {
    const uint32_t t = tag_of(key);
    for (const auto& [k, w] : words)
      if (t == k) return std::string(w);
  }
  std::string s(key);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::expected<void, std::string> decode_layer_pixels(const Document& doc, Layer& L) {
  detail::Scratch scratch;
  int depth = doc.depth;
  bool large = doc.header.large();
  int ncolor = color_channels(doc.color_mode);
  auto where = [&](const std::string& msg) { return "Layer \"" + L.name + "\": " + msg; };
  L.image_data.reset();
  L.image_has_no_clear_pixel = false;
  if (L.has_color_data()) {
    uint32_t w = uint32_t(L.rect.width()), h = uint32_t(L.rect.height());
    bool has_alpha = false;
    for (const auto& ch : L.channels) {
      if (ch.id < -1 || ch.id >= ncolor) continue;
      has_alpha |= ch.id == -1;
      auto [counts, payload] = detail::plane_of(ch, h, large);
      if (auto ok = detail::check_plane(ch.compression, counts, payload, w, h, depth, large); !ok)
        return Err(where(ok.error()));
    }
    // Every colour byte is written when each colour channel is present (CMYK and grey fill
    // them from their planes), and the alpha byte is then set too: no zero fill needed.
    bool whole = doc.color_mode == ColorMode::Cmyk;
    if (!whole) {
      bool seen[3] = {false, false, false};
      for (const auto& ch : L.channels)
        if (ch.id >= 0 && ch.id < 3 && ch.id < ncolor) seen[ch.id] = true;
      whole = doc.color_mode == ColorMode::Grayscale ? seen[0] : seen[0] && seen[1] && seen[2];
    }
    RgbaImage img = whole ? RgbaImage::uninitialized(w, h) : RgbaImage(w, h);
    // Raw and RLE planes of RGB and grey layers fill the image a row at a time, every channel
    // of a row before the next row: one pass over the image instead of one per channel.
    bool by_rows = doc.color_mode != ColorMode::Cmyk;
    for (const auto& ch : L.channels)
      if (ch.id >= -1 && ch.id < ncolor && !detail::PlaneRows::handles(ch.compression))
        by_rows = false;
    if (by_rows) {
      std::vector<std::pair<detail::PlaneRows, size_t>> rows;  // with the byte in a pixel
      for (const auto& ch : L.channels) {
        if (ch.id < -1 || ch.id >= ncolor) continue;
        auto [counts, payload] = detail::plane_of(ch, h, large);
        rows.emplace_back(detail::PlaneRows(ch.compression, counts, payload, w, depth, large),
                          ch.id < 0 ? 3 : size_t(ch.id));
      }
      const bool grey = doc.color_mode == ColorMode::Grayscale;
      // Bands of rows go to the spare cores: a row's place in each plane follows from the
      // row counts before it. Each slot walks its planes forward from where its last band
      // ended, so on one thread nothing is passed over twice.
      constexpr size_t kBand = 64;
      const unsigned slots = parallel_slots(h, kBand);
      // Each plane's row is decoded whole into a row of its own and the rows are then
      // interleaved in one pass, which vectorises (storing every fourth byte does not). A byte
      // of the pixel no plane gives keeps the image's (0; alpha 255), a later plane of the
      // same byte wins, and grey's one plane fills the three colour bytes.
      int plane_of_byte[4] = {-1, -1, -1, -1};
      for (size_t k = 0; k < rows.size(); ++k) plane_of_byte[rows[k].second] = int(k);
      if (grey) plane_of_byte[1] = plane_of_byte[2] = plane_of_byte[0];
      struct Slot {
        decltype(rows) planes;
        uint32_t at = 0;  // the row the planes stand at
        detail::Scratch scratch;
        std::vector<uint8_t> decoded;  // a row per plane, then a row of 0 and one of 255
      };
      std::vector<Slot> state(slots);
      for (Slot& sl : state) sl.planes = rows;
      const size_t nplanes = rows.size();
      std::vector<std::string> failures((h + kBand - 1) / kBand);
      // Whether a band has a pixel of alpha 0, seen while its rows are in cache.
      std::vector<uint8_t> clear_pixels((h + kBand - 1) / kBand, 0);
      parallel_rows(h, kBand, slots, [&](unsigned slot, size_t y0, size_t y1) {
        Slot& sl = state[slot];
        if (y0 < sl.at) {
          sl.planes = rows;
          sl.at = 0;
        }
        for (auto& [plane, offset] : sl.planes) plane.skip(uint32_t(y0) - sl.at);
        sl.at = uint32_t(y1);
        if (sl.decoded.empty()) {
          sl.decoded.assign((nplanes + 2) * size_t(w), 0);
          std::fill_n(sl.decoded.end() - w, w, uint8_t(255));
        }
        const uint8_t* from[4];
        for (int b = 0; b < 4; ++b)
          from[b] =
              sl.decoded.data() +
              size_t(plane_of_byte[b] >= 0 ? size_t(plane_of_byte[b]) : nplanes + (b == 3)) * w;
        uint8_t band_clear = 0;  // written once: the bands' flags share a cache line
        for (size_t y = y0; y < y1; ++y) {
          for (size_t k = 0; k < nplanes; ++k)
            if (auto ok = sl.planes[k].first.next(sl.decoded.data() + k * w, 1, sl.scratch); !ok) {
              failures[y0 / kBand] = ok.error();
              sl.at = 0;
              sl.planes = rows;
              return;
            }
          uint8_t* __restrict row = img.row(uint32_t(y));
          const uint8_t* __restrict c0 = from[0];
          const uint8_t* __restrict c1 = from[1];
          const uint8_t* __restrict c2 = from[2];
          const uint8_t* __restrict c3 = from[3];
          const size_t cols = w;  // a local bound: the stores could alias a captured one
          for (size_t x = 0; x < cols; ++x) {
            row[4 * x] = c0[x];
            row[4 * x + 1] = c1[x];
            row[4 * x + 2] = c2[x];
            row[4 * x + 3] = c3[x];
          }
          if (has_alpha && !band_clear) {
            uint8_t clear = 0;
            for (size_t x = 0; x < cols; ++x) clear |= c3[x] == 0;
            band_clear = clear;
          }
        }
        clear_pixels[y0 / kBand] = band_clear;
      });
      for (const std::string& failure : failures)
        if (!failure.empty()) return Err(where(failure));
      L.image_has_no_clear_pixel =
          std::find(clear_pixels.begin(), clear_pixels.end(), 1) == clear_pixels.end();
    } else {
      std::vector<std::vector<uint8_t>> planes(doc.color_mode == ColorMode::Cmyk ? 4 : 0);
      for (const auto& ch : L.channels) {
        if (ch.id < -1 || ch.id >= ncolor) continue;
        detail::PlaneTarget t;
        if (doc.color_mode == ColorMode::Cmyk && ch.id >= 0) {
          planes[ch.id].assign(size_t(w) * h, 255);
          t = {planes[ch.id].data(), 1, w};
        } else {
          t = {img.pixels.data() + (ch.id < 0 ? 3 : ch.id), 4, size_t(w) * 4};
        }
        auto [counts, payload] = detail::plane_of(ch, h, large);
        if (auto ok = detail::decode_plane(ch.compression, counts, payload, w, h, depth, large, t,
                                           scratch);
            !ok)
          return Err(where(ok.error()));
      }
      size_t n = size_t(w) * h;
      uint8_t* px = img.pixels.data();
      bool alpha_set = has_alpha;
      if (doc.color_mode == ColorMode::Grayscale) {
        // A pixel at a time as one word (with the alpha byte set here too when there is no
        // alpha plane): byte stores three apart did not vectorise.
        const uint32_t keep = has_alpha ? 0xff000000u : 0;
        const uint32_t set = has_alpha ? 0 : 0xff000000u;
        for (size_t i = 0; i < n; ++i) {
          uint32_t v;
          std::memcpy(&v, px + 4 * i, 4);
          v = (v & 0xffu) * 0x010101u | (v & keep) | set;
          std::memcpy(px + 4 * i, &v, 4);
        }
        alpha_set = true;
      } else if (doc.color_mode == ColorMode::Cmyk) {
        for (auto& p : planes)
          if (p.empty()) p.assign(n, 255);
        for (size_t i = 0; i < n; ++i) {
          uint8_t k = planes[3][i];
          px[4 * i] = cmyk_mix(planes[0][i], k);
          px[4 * i + 1] = cmyk_mix(planes[1][i], k);
          px[4 * i + 2] = cmyk_mix(planes[2][i], k);
        }
      }
      if (!alpha_set)
        for (size_t i = 0; i < n; ++i) px[4 * i + 3] = 255;
    }
    L.image_data = std::move(img);
  }
  if (L.mask && L.mask->has_pixel_data) {
    LayerMask& m = *L.mask;
    for (const auto& ch : L.channels) {
      if (ch.id != m.channel_id) continue;
      uint32_t w = uint32_t(m.rect.width()), h = uint32_t(m.rect.height());
      auto [counts, payload] = detail::plane_of(ch, h, large);
      if (auto ok = detail::check_plane(ch.compression, counts, payload, w, h, depth, large); !ok)
        return Err(where("mask " + ok.error()));
      m.image_data.assign(size_t(w) * h, 0);
      detail::PlaneTarget t{m.image_data.data(), 1, w};
      if (auto ok =
              detail::decode_plane(ch.compression, counts, payload, w, h, depth, large, t, scratch);
          !ok)
        return Err(where("mask " + ok.error()));
      break;
    }
  }
  return {};
}

namespace {

// The file's sections up to the layer tree: header, colour mode data, image resources, and
// the layer and mask information with its global blocks. `info.read(cursor)` reads a layer
// information (the section's own, then a global Lr16/Lr32/Layr block while `info.empty()`).
template <class Info>
std::expected<void, std::string> read_sections(std::span<const uint8_t> bytes,
                                               const ParseOptions& options, Document& doc,
                                               ReaderScratch& scratch, Info& info) {
  Cursor c(bytes);
  if (bytes.size() < 26 || std::memcmp(bytes.data(), "8BPS", 4) != 0)
    return Err("File is not a PSD document");
  c.skip(4);
  Header& h = doc.header;
  h.version = c.u16();
  if (h.version != 1 && h.version != 2)
    return Err("Unsupported PSD version " + std::to_string(h.version));
  c.skip(6);
  h.channels = c.u16();
  h.height = c.u32();
  h.width = c.u32();
  h.depth = c.u16();
  uint16_t mode = c.u16();
  h.color_mode = ColorMode(mode);
  if (h.channels < 1 || h.channels > 56)
    return Err("Invalid channel count " + std::to_string(h.channels));
  uint32_t max_side = h.large() ? 300000 : 30000;
  if (h.width < 1 || h.height < 1 || h.width > max_side || h.height > max_side)
    return Err("Invalid document size " + std::to_string(h.width) + "x" + std::to_string(h.height));
  if (const char* name = color_mode_name(mode))
    return Err(std::string("Unsupported color mode: ") + name);
  if (mode != 1 && mode != 3 && mode != 4)
    return Err("Unsupported color mode: " + std::to_string(mode));
  if (h.depth != 8 && h.depth != 16 && h.depth != 32)
    return Err("Unsupported bit depth: " + std::to_string(h.depth));
  doc.width = h.width;
  doc.height = h.height;
  doc.depth = h.depth;
  doc.color_mode = h.color_mode;
  bool large = h.large();

  uint32_t cmd_len = c.u32();
  if (!c.has(cmd_len)) return Err("Color mode data runs past the end of the file");
  c.skip(cmd_len);

  uint32_t res_len = c.u32();
  if (!c.has(res_len)) return Err("Image resources run past the end of the file");
  Cursor res = c.sub(res_len);
  auto resource_signature = [](uint32_t sig) {
    return sig == tag("8BIM") || sig == tag("MeSa") || sig == tag("AgHg") || sig == tag("PHUT") ||
           sig == tag("DCSR");
  };
  if (!options.resources) {
    // Walked only, so a damaged section fails alike; from a position of its own, every step
    // bounded by the bytes left.
    const uint8_t* p = res.view().data() + res.pos();
    size_t left = res.ok() ? res.view().size() - res.pos() : 0;
    // Paddings are added without branches: the walk is a chain of dependent steps.
    while (left >= 12) {
      const uint32_t sig = be32_at(p);
      if (sig != tag("8BIM") && !resource_signature(sig)) [[unlikely]]
        break;
      // The head: signature, id, the name with its padding to even (n | 1 after its length
      // byte), the data size. Nearly every resource has an empty name: its size is loaded
      // beside the name's length, so the walk does not wait on one load for the next.
      size_t head = 12;
      uint32_t size = be32_at(p + 8);
      if (p[6] != 0) [[unlikely]] {
        head = 11 + (p[6] | 1);
        size = left < head ? 0 : be32_at(p + head - 4);
      }
      if (left < head || size > left - head) [[unlikely]] {
        const uint16_t id = uint16_t(p[4] << 8 | p[5]);
        return Err("Image resource " + std::to_string(id) + " runs past its section");
      }
      const size_t step = head + size + ((size & 1) & size_t(left - head > size));
      p += step;
      left -= step;
    }
  }
  while (options.resources && res.remaining() >= 12 && resource_signature(res.peek_u32())) {
    res.skip(4);
    ImageResource r;
    r.id = res.u16();
    r.name = pascal(res, 2);
    uint32_t size = res.u32();
    if (!res.ok() || size > res.remaining())
      return Err("Image resource " + std::to_string(r.id) + " runs past its section");
    r.data = res.bytes(size);
    if (size % 2 && res.remaining() > 0) res.skip(1);
    if (r.id == 1039) doc.icc_profile = r.data;
    if (r.id == 1060) doc.xmp = r.data;
    if (r.id == 1005 && r.data.size() >= 16) {
      Cursor ri(r.data);
      ResolutionInfo info;
      info.h_res = ri.u32() / 65536.0;
      info.h_res_unit = ri.u16();
      info.width_unit = ri.u16();
      info.v_res = ri.u32() / 65536.0;
      info.v_res_unit = ri.u16();
      info.height_unit = ri.u16();
      doc.resolution = info;
    }
    doc.resources.push_back(std::move(r));
  }

  uint64_t lmi_len = c.length(large);
  if (!c.ok() || lmi_len > c.remaining())
    return Err("Layer and mask information runs past the end of the file");
  Cursor lmi = c.sub(lmi_len);
  doc.image_data_section = c.view().subspan(c.pos());

  // A flat file may have an empty layer and mask section: no layer information at all.
  uint64_t li_len = lmi_len == 0 ? 0 : lmi.length(large);
  if (!lmi.ok() || li_len > lmi.remaining()) return Err("Layer information runs past its section");
  Cursor li = lmi.sub(li_len);
  if (li_len >= 2) {
    Cursor probe = li;
    doc.merged_alpha = probe.i16() < 0;
    if (options.layers)
      if (auto ok = info.read(li); !ok) return Err(ok.error());
  }
  if (options.layers || li_len < 2) {
    uint32_t gmask = lmi.u32();
    auto& global = scratch.global;
    global.clear();
    if (lmi.ok() && gmask <= lmi.remaining()) {
      lmi.skip(gmask);
      if (auto ok = read_blocks(lmi, large, 4, global); !ok) return Err(ok.error());
      if (options.tagged_blocks) keep_blocks(global, doc.global_blocks);
    }
    for (const BlockView& b : global) {
      if ((b.key == tag("Lr16") || b.key == tag("Lr32") || b.key == tag("Layr")) && info.empty() &&
          b.data.size() >= 2) {
        Cursor lc(b.data);
        Cursor probe = lc;
        doc.merged_alpha = doc.merged_alpha || probe.i16() < 0;
        if (options.layers)
          if (auto ok = info.read(lc); !ok) return Err(ok.error());
      }
      if (options.layers && options.linked_files &&
          (b.key == tag("lnk2") || b.key == tag("lnk3") || b.key == tag("lnkD") ||
           b.key == tag("lnkE")))
        read_linked_files(doc, b);
    }
  }
  return {};
}

// A stored byte as the fraction the records give, b / 255, without a division per layer.
constexpr auto kByteFractions = [] {
  std::array<double, 256> t{};
  for (int b = 0; b < 256; ++b) t[size_t(b)] = b / 255.0;
  return t;
}();

// The layer records of one layer information into the scan's records, by the walk of
// read_layer_info: the same checks in the same order, so a damaged file fails alike.
std::expected<void, std::string> read_scan_records(Cursor c, const Document& doc,
                                                   ReaderScratch& scratch, ScanLayers& out) {
  std::vector<ScanLayer>& layers = out.layers;
  const bool large = doc.header.large();
  int16_t raw_count = c.i16();
  if (!c.ok()) return Err("Layer information is too short");
  uint32_t count = uint32_t(std::abs(int32_t(raw_count)));
  // A record takes at least 34 bytes.
  if (uint64_t(count) * 34 > c.remaining()) return Err("Layer count exceeds the layer information");
  // Filled from one blank record each: a copy is cheaper than constructing them in place.
  static const ScanLayer blank_layer{};
  static const ScanSide blank_side{};
  layers.assign(count, blank_layer);
  out.placed.clear();
  out.styles.clear();
  auto& sides = scratch.scan_sides;
  sides.assign(count, blank_side);
  const size_t entry = large ? 10 : 6;
  for (uint32_t i = 0; i < count; ++i) {
    ScanSide& side = sides[i];
    ScanLayer& L = layers[i];
    // The record's head is read in place where the bytes hold all of it, else field by field
    // as a cut record reads (zeros past the end).
    const uint8_t* q = c.view().data() + c.pos();
    if (c.remaining() >= 18) {
      L.rect = {int32_t(be32_at(q)), int32_t(be32_at(q + 4)), int32_t(be32_at(q + 8)),
                int32_t(be32_at(q + 12))};
      c.skip(16);
    } else {
      L.rect = {c.i32(), c.i32(), c.i32(), c.i32()};
    }
    if (L.rect.width() > kMaxLayerSide || L.rect.height() > kMaxLayerSide)
      return Err("Layer " + std::to_string(i) + " has an invalid size");
    uint16_t nch = c.u16();
    if (nch > 56) return Err("Layer " + std::to_string(i) + " has too many channels");
    side.channel_count = nch;
    // The table is read again where it lies: for the mask ids and, after the records, for the
    // lengths. A record that goes on past its table holds all of it.
    side.channels = c.view().data() + c.pos();
    uint32_t sig = 0;
    if (c.remaining() >= nch * entry + 16) {
      q = side.channels + nch * entry;
      sig = be32_at(q);
      L.blend_key = be32_at(q + 4);
      L.opacity = kByteFractions[q[8]];
      L.clipping = q[9] != 0;
      L.hidden = q[10] & 2;
      c.skip(nch * entry + 12);
      if (sig != tag("8BIM") && sig != tag("8B64"))
        return Err("Layer record has an invalid blend mode signature");
    } else {
      c.skip(nch * entry);
      sig = c.u32();
      if (c.ok() && sig != tag("8BIM") && sig != tag("8B64"))
        return Err("Layer record has an invalid blend mode signature");
      L.blend_key = c.u32();
      L.opacity = kByteFractions[c.u8()];
      L.clipping = c.u8() != 0;
      L.hidden = c.u8() & 2;
      c.u8();
    }
    uint32_t extra_len = c.u32();
    if (!c.ok() || extra_len > c.remaining())
      return Err("Layer record runs past the layer information");
    Cursor extra = c.sub(extra_len);
    // Mask data: only whether a mask with pixels is there.
    const uint32_t mask_len = extra.u32();
    if (!extra.has(mask_len)) return Err("Layer mask data runs past its layer record");
    if (Cursor m = extra.sub(mask_len); mask_len >= 20) {
      bool has_m2 = false, has_m3 = false;
      for (const uint8_t* e = side.channels; e != side.channels + nch * entry; e += entry) {
        const int16_t id = int16_t(e[0] << 8 | e[1]);
        has_m2 |= id == -2;
        has_m3 |= id == -3;
      }
      const Rect user{m.i32(), m.i32(), m.i32(), m.i32()};
      L.mask_pixels = has_m2 && !user.empty();
      if (mask_len >= 36 && has_m3) {
        m.skip(4);  // colour and flags of the first mask, flags and colour of the real one
        const Rect real{m.i32(), m.i32(), m.i32(), m.i32()};
        L.mask_pixels = !real.empty();
      }
    }
    uint32_t ranges = extra.u32();
    extra.skip(ranges);
    L.name = pascal_bytes(extra, 4);
    if (!extra.ok()) return Err("Layer record runs past its extra data");
    auto block = [&](const BlockView& b) {
      const uint32_t t = b.key;
      switch (t) {
        case tag("luni"): {
          Cursor n(b.data);
          const uint32_t units = n.u32();
          if (n.has(uint64_t(units) * 2)) {
            L.name = n.bytes(uint64_t(units) * 2);
            L.name_encoding = NameEncoding::Utf16;
          }
          break;
        }
        case tag("lsct"):
        case tag("lsdk"): {
          Cursor s(b.data);
          side.section = s.u32();
          if (b.data.size() >= 12) {
            s.skip(4);
            side.section_key = s.u32();
            side.has_section_key = true;
          }
          break;
        }
        case tag("iOpa"):
          if (!b.data.empty()) L.fill_opacity = kByteFractions[b.data[0]];
          break;
        case tag("lmfx"):
          side.fx[0] = b;
          break;
        case tag("lfx2"):
          side.fx[1] = b;
          break;
        case tag("lrFX"):
          side.fx[2] = b;
          break;
        case tag("SoLd"):
        case tag("SoLE"):
          if (!side.placed_new.key || t == tag("SoLd")) side.placed_new = b;
          break;
        case tag("PlLd"):
          side.placed_old = b;
          break;
        case tag("SoCo"):
        case tag("GdFl"):
        case tag("PtFl"):
          side.fill_direct = b;
          break;
        case tag("vscg"):
          side.fill_shape = b;
          break;
        case tag("TySh"):
        case tag("tySh"):
          L.text = true;
          break;
        case tag("vmsk"):
        case tag("vsms"):
          L.vector_mask = true;
          break;
        case tag("CgEd"):
          side.cged = b;
          break;
        default: {
          const std::string_view type = adjustment_type(t);
          if (type.empty() || L.adjustment) break;
          L.adjustment = true;
          L.adjustment_type = type;
          if (t == tag("brit")) legacy_brightness_contrast(b, L);
          break;
        }
      }
    };
    std::vector<BlockView>& kept = scratch.blocks;
    kept.clear();
    if (auto ok = large ? filtered_blocks<true>(extra, 2, kScanBlocks, kept)
                        : filtered_blocks<false>(extra, 2, kScanBlocks, kept);
        !ok)
      return Err(ok.error());
    for (const BlockView& b : kept) block(b);
  }
  // Channel image data follows the records in the same order, each layer's channels in
  // turn as its table lists them; only its framing is checked.
  {
    const uint8_t* q = c.view().data() + c.pos();
    uint64_t left = c.remaining();
    for (const ScanSide& side : sides) {
      const uint8_t* e = side.channels;
      for (uint16_t k = 0; k < side.channel_count; ++k, e += entry) {
        const uint64_t len =
            large ? uint64_t(be32_at(e + 2)) << 32 | be32_at(e + 6) : be32_at(e + 2);
        if (len > left) return Err("Layer channel data runs past the layer information");
        if (len >= 2) {
          const uint16_t comp = uint16_t(q[0] << 8 | q[1]);
          if (comp > 3)
            return Err("Layer channel has an unknown compression method " + std::to_string(comp));
        }
        q += len;
        left -= len;
      }
    }
  }
  DescriptorScratch descriptors{scratch.index, false};
  for (uint32_t i = 0; i < count; ++i) {
    const ScanSide& side = sides[i];
    ScanLayer& L = layers[i];
    auto where = [&](const BlockView& b, const std::string& msg) {
      return "Layer \"" + L.name_utf8() + "\": " + msg + " in its " + printable(key_text(b.key)) +
             " block";
    };
    for (const BlockView& b : side.fx) {
      if (!b.key) continue;
      uint16_t bits = 0;
      int effect = 0;
      auto disabled = read_effects(
          b, scratch.index, kEffectsDepth, [&](int k) { effect = k; },
          [&](bool on) {
            if (on) bits |= uint16_t(1u << effect);
          });
      if (!disabled) return Err(where(b, disabled.error()));
      L.effects = true;
      L.effects_disabled = *disabled;
      L.effect_bits = bits;
      break;
    }
    if (const BlockView& b = side.placed_new.key ? side.placed_new : side.placed_old; b.key) {
      L.placed = uint32_t(out.placed.size());
      if (auto ok = placed_from_block(b, descriptors, out.placed.emplace_back()); !ok)
        return Err(where(b, ok.error()));
    }
    if (side.fill_direct.key || side.fill_shape.key) {
      const BlockView* direct = side.fill_direct.key ? &side.fill_direct : nullptr;
      auto make = [&](std::string_view kind, const Ref& d) {
        FillFacts f = fill_facts(kind, d);
        L.fill = true;
        L.fill_type = f.type;
        if (f.style) {
          L.fill_style = uint32_t(out.styles.size());
          out.styles.push_back(std::move(*f.style));
        }
        L.fill_stops = f.stops;
      };
      if (auto ok =
              fill_from_blocks(direct, &side.fill_shape, scratch.index, kFillFactsDepth, make);
          !ok)
        return Err(where(direct ? *direct : side.fill_shape, ok.error()));
    }
    if (side.cged.key) {
      // Its values count only for a brightness/contrast layer; under another adjustment the
      // descriptor is checked, not recorded.
      const bool values = !L.adjustment || L.adjustment_type == "brightness/contrast";
      auto d = versioned_descriptor(scratch.index, side.cged.data, 0, values ? 0 : -1);
      if (!d) return Err(where(side.cged, d.error()));
      if (!L.adjustment) {
        L.adjustment = true;
        L.adjustment_type = "brightness/contrast";
      }
      if (values) brightness_contrast_from_descriptor(*d, L);
    }
  }
  return {};
}

// The scan's tree from the records in file order: a divider opens a group, a group record
// closes it and takes the records since as its children.
std::expected<void, std::string> link_scan_tree(ScanLayers& out, std::span<const ScanSide> sides,
                                                std::vector<uint32_t>& levels,
                                                std::vector<uint32_t>& marks) {
  auto& layers = out.layers;
  out.lists.clear();
  const bool grouped = std::any_of(sides.begin(), sides.end(), [](const ScanSide& s) {
    return s.section >= 1 && s.section <= 3;
  });
  if (!grouped) {
    out.lists.resize(layers.size());
    for (uint32_t i = 0; i < layers.size(); ++i) out.lists[i] = i;
    out.top_first = 0;
    out.top_count = uint32_t(layers.size());
    return {};
  }
  // `levels` holds the lists of the open groups one after another, `marks` where each starts.
  levels.clear();
  std::vector<uint32_t>& lists = out.lists;
  lists.reserve(layers.size());
  marks.clear();
  for (uint32_t i = 0; i < layers.size(); ++i) {
    const ScanSide& s = sides[i];
    if (s.section == 3) {
      marks.push_back(uint32_t(levels.size()));
    } else if (s.section == 1 || s.section == 2) {
      if (marks.empty()) return Err("Layer groups are not balanced");
      const uint32_t mark = marks.back();
      marks.pop_back();
      ScanLayer& g = layers[i];
      g.is_group = true;
      if (s.has_section_key) g.blend_key = s.section_key;
      g.first_child = uint32_t(lists.size());
      g.child_count = uint32_t(levels.size() - mark);
      for (uint32_t k = mark; k < levels.size(); ++k) {
        layers[levels[k]].parent = i;
        lists.push_back(levels[k]);
      }
      levels.resize(mark);
      levels.push_back(i);
    } else {
      levels.push_back(i);
    }
  }
  if (!marks.empty()) return Err("Layer groups are not balanced");
  out.top_first = uint32_t(lists.size());
  out.top_count = uint32_t(levels.size());
  lists.insert(lists.end(), levels.begin(), levels.end());
  return {};
}
}  // namespace

std::expected<Document, std::string> parse_psd(std::span<const uint8_t> bytes,
                                               const ParseOptions& options) {
  Document doc;
  ScratchLease scratch;
  std::vector<Layer> flat;  // the layer records in file order
  struct {
    const Document& doc;
    const ParseOptions& options;
    ReaderScratch& scratch;
    std::vector<Layer>& flat;
    std::expected<void, std::string> read(Cursor c) {
      return read_layer_info(c, doc, options, scratch, flat);
    }
    bool empty() const { return flat.empty(); }
  } info{doc, options, *scratch, flat};
  if (auto ok = read_sections(bytes, options, doc, *scratch, info); !ok) return Err(ok.error());
  if (options.layers) {
    auto tree = build_tree(flat, scratch->sides);
    if (!tree) return Err(tree.error());
    doc.children = std::move(*tree);
    if (options.layer_pixels) {
      std::vector<Layer*> todo;
      auto walk = [&](auto& self, std::vector<Layer>& list) -> void {
        for (auto& l : list) {
          todo.push_back(&l);
          self(self, l.children);
        }
      };
      walk(walk, doc.children);
      for (Layer* l : todo)
        if (auto ok = decode_layer_pixels(doc, *l); !ok) return Err(ok.error());
    }
  }
  if (options.composite) doc.composite = read_composite(doc);
  return doc;
}

void ScanLayer::append_name(std::string& out) const {
  switch (name_encoding) {
    case NameEncoding::Utf16:
      append_utf16be(out, name);
      return;
    case NameEncoding::Utf8:
      out.append(reinterpret_cast<const char*>(name.data()), name.size());
      return;
    case NameEncoding::Latin1:
      append_latin1(out, name);
      return;
  }
}

char* ScanLayer::write_name(char* out) const {
  switch (name_encoding) {
    case NameEncoding::Utf16:
      return write_utf16be(out, name);
    case NameEncoding::Utf8:
      if (!name.empty()) std::memcpy(out, name.data(), name.size());
      return out + name.size();
    case NameEncoding::Latin1:
      return write_latin1(out, name);
  }
  return out;
}

std::expected<void, std::string> read_scan_layers(std::span<const uint8_t> bytes, ScanLayers& out) {
  out.layers.clear();
  out.lists.clear();
  out.placed.clear();
  out.styles.clear();
  out.top_first = out.top_count = 0;
  Document doc;
  ScratchLease scratch;
  struct {
    const Document& doc;
    ReaderScratch& scratch;
    ScanLayers& out;
    std::expected<void, std::string> read(Cursor c) {
      return read_scan_records(c, doc, scratch, out);
    }
    bool empty() const { return out.layers.empty(); }
  } info{doc, *scratch, out};
  if (auto ok = read_sections(bytes, ParseOptions::scan(), doc, *scratch, info); !ok)
    return Err(ok.error());
  out.width = doc.width;
  out.height = doc.height;
  return link_scan_tree(out, scratch->scan_sides, scratch->levels, scratch->marks);
}

}  // namespace wendelark::engine::psd
