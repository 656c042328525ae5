/*
 * Builds a layered PSD in memory: a background photo, a smart-object layer for each placement, the
 * files those layers link to, and XMP metadata. prepare_writer_placements runs first, settling
 * recipes and rendering artwork on threads; build_creator_psd then checks the document, turns
 * placements into LayerSpecs and passes them to write_document. Bytes are collected in Out, with
 * Desc adding descriptor items on top. The GUIDs of placed_layer_guid tie the parts together: a
 * placement's content id stands in its layer blocks, its linked file and the XMP maps. Source
 * rasters are borrowed, so they must outlive the build.
 */
#include "engine/creator/creator_psd.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "engine/creator/creator_composite.h"
#include "engine/psd/text.h"
#include "engine/psd/writer.h"

namespace wendelark::engine::creator {

namespace {

// Big-endian output.
struct Out {
  std::vector<uint8_t> b;
  void u8(uint8_t v) { b.push_back(v); }
  void u16(uint16_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
  }
  void u32(uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
  }
  void u64(uint64_t v) {
    u32(uint32_t(v >> 32));
    u32(uint32_t(v));
  }
  void f64(double d) { u64(std::bit_cast<uint64_t>(d)); }
  void chars(std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }
  void bytes(const std::vector<uint8_t>& v) { b.insert(b.end(), v.begin(), v.end()); }
  // Leaves room for a length and returns its offset, to be handed to end_u32. It is an offset and
  // not a pointer because the vector may reallocate meanwhile. Pairs nest like brackets: an inner
  // length must be closed first, since its padding counts towards the outer one.
  size_t begin_u32() {
    size_t at = b.size();
    u32(0);
    return at;
  }
  // Fills in the length of everything after the field; `pad` zero bytes first extend it.
  void end_u32(size_t at, size_t pad = 1) {
    while ((b.size() - at - 4) % pad) b.push_back(0);
    // Taken after padding, so the zeros are part of the length: 5 bytes with a pad of 4 become 8,
    // and 8 is stored.
    const uint32_t n = uint32_t(b.size() - at - 4);
    for (int k = 0; k < 4; ++k) b[at + k] = uint8_t(n >> (24 - 8 * k));
  }
};

// ---- Descriptors, items in the order given ----

struct Desc {
  // Desc keeps no count of its own. Whoever announces a number of items must then write exactly
  // that many, or a reader loses its place in the rest of the descriptor.
  Out& o;
  void key(std::string_view k) {
    // A four-character key is stored with length 0, any other with its real length: "Hrzn" is
    // written after 0 and "warpStyle" after 9. Trailing spaces in keys such as "Top " are
    // therefore significant.
    if (k.size() == 4) {
      o.u32(0);
    } else {
      o.u32(uint32_t(k.size()));
    }
    o.chars(k);
  }
  void unicode(const std::string& text) {
    auto units = psd::utf8_to_utf16(text);
    // The count includes the closing zero, so "ab" is stored with 3 and an empty name with 1. It
    // counts UTF-16 units, so a character needing a surrogate pair counts twice.
    o.u32(uint32_t(units.size() + 1));
    for (uint16_t u : units) o.u16(u);
    o.u16(0);
  }
  // An object's body: empty name, class, item count.
  void body(std::string_view class_id, uint32_t items) {
    unicode("");
    key(class_id);
    o.u32(items);
  }
  void object(std::string_view k, std::string_view class_id, uint32_t items) {
    // Writes only the object's header; the caller writes its items straight afterwards.
    key(k);
    o.chars("Objc");
    body(class_id, items);
  }
  void integer(std::string_view k, int32_t v) {
    key(k);
    o.chars("long");
    o.u32(uint32_t(v));
  }
  void number(std::string_view k, double v) {
    key(k);
    o.chars("doub");
    o.f64(v);
  }
  void unit(std::string_view k, std::string_view u, double v) {
    key(k);
    o.chars("UntF");
    o.chars(u);
    o.f64(v);
  }
  void text(std::string_view k, const std::string& v) {
    key(k);
    o.chars("TEXT");
    unicode(v);
  }
  void enumeration(std::string_view k, std::string_view type, std::string_view value) {
    key(k);
    o.chars("enum");
    // Type and value go through key as well, so they follow the same four-character length rule.
    key(type);
    key(value);
  }
  void doubles(std::string_view k, const std::array<double, 8>& values) {
    key(k);
    o.chars("VlLs");
    o.u32(uint32_t(values.size()));
    for (double v : values) {
      // Each value in this kind of list carries its own type tag, unlike unit_list, which states
      // type and unit once for the whole list.
      o.chars("doub");
      o.f64(v);
    }
  }
  void unit_list(std::string_view k, const std::vector<double>& values) {
    key(k);
    o.chars("UnFl");
    o.chars("#Pxl");
    o.u32(uint32_t(values.size()));
    for (double v : values) o.f64(v);
  }
  // An object list whose items are unit-float lists of `count` values each.
  void object_list(std::string_view k, std::string_view class_id, uint32_t count, uint32_t items) {
    key(k);
    o.chars("ObAr");
    // Here count is the number of values in each list and items the number of lists that follow. A
    // mesh of 16 points is written with count 16 and 2 items, one for x and one for y.
    o.u32(count);
    body(class_id, items);
  }
};

std::array<double, 8> quad_values(const Quad& q) {
  return {q[0].x, q[0].y, q[1].x, q[1].y, q[2].x, q[2].y, q[3].x, q[3].y};
}

// The warp item's members. `plain`: the record under "warp" beside a quilt (no mesh).
void warp_item(Desc& d, const WarpRecord& record, double width, double height, bool plain) {
  // A plain record stops after vOrder and has no mesh, so a quilt's points appear only in its full
  // record. The members written here must agree with warp_item_count.
  const bool quilt = record.quilt && !plain;
  d.enumeration("warpStyle", "warpStyle", plain ? "warpNone" : "warpCustom");
  d.number("warpValue", 0);
  d.number("warpPerspective", 0);
  d.number("warpPerspectiveOther", 0);
  d.enumeration("warpRotate", "Ornt", "Hrzn");
  d.object("bounds", "Rctn", 4);
  d.unit("Top ", "#Pxl", 0);
  d.unit("Left", "#Pxl", 0);
  d.unit("Btom", "#Pxl", height);
  d.unit("Rght", "#Pxl", width);
  d.integer("uOrder", 4);
  d.integer("vOrder", 4);
  if (quilt) {
    d.integer("deformNumRows", record.mesh.rows);
    d.integer("deformNumCols", record.mesh.cols);
  }
  if (plain) return;
  // A quilt announces its two slice lists and the mesh points, a single patch the mesh points
  // alone.
  d.object("customEnvelopeWarp", "customEnvelopeWarp", quilt ? 3 : 1);
  if (quilt) {
    for (auto [name, length, side] : {std::tuple{"quiltSliceX", width, record.mesh.cols},
                                      {"quiltSliceY", height, record.mesh.rows}}) {
      // A side of 3n + 1 points has n patches: 7 columns give 2 patches and so 3 slice positions.
      const std::vector<double> slices = quilt_slices(length, (side - 1) / 3);
      d.object_list(name, "UntF", uint32_t(slices.size()), 1);
      d.unit_list(name, slices);
    }
  }
  // The points are split into parallel x and y lists in the grid's row-major order; position k in
  // both lists belongs to the same point.
  std::vector<double> xs, ys;
  xs.reserve(record.mesh.points.size());
  ys.reserve(record.mesh.points.size());
  for (const Point& p : record.mesh.points) {
    xs.push_back(p.x);
    ys.push_back(p.y);
  }
  d.object_list("meshPoints", "rationalPoint", uint32_t(xs.size()), 2);
  d.unit_list("Hrzn", xs);
  d.unit_list("Vrtc", ys);
}

uint32_t warp_item_count(const WarpRecord& record, bool plain) {
  // A plain record has eight members, from warpStyle to vOrder. The custom envelope makes nine,
  // and a quilt's row and column counts make eleven. A member added to warp_item has to be counted
  // here too.
  if (plain) return 8;
  return record.quilt ? 11 : 9;
}

// Gives an unwarped placement a real mesh to write: one patch of 16 evenly spaced points in
// content pixels. A width of 300 puts the columns at 0, 100, 200 and 300.
WarpRecord identity_record(double width, double height) {
  WarpRecord r;
  r.mesh = identity_warp_grid(1, 1);
  for (Point& p : r.mesh.points) p = {p.x * width, p.y * height};
  return r;
}

// ---- Layers and channels ----

constexpr std::array<std::pair<std::string_view, std::string_view>, 26> kWriterBlend = {{
    {"normal", "norm"},       {"darken", "dark"},        {"multiply", "mul "},
    {"color burn", "idiv"},   {"linear burn", "lbrn"},   {"darker color", "dkCl"},
    {"lighten", "lite"},      {"screen", "scrn"},        {"color dodge", "div "},
    {"linear dodge", "lddg"}, {"lighter color", "lgCl"}, {"overlay", "over"},
    {"soft light", "sLit"},   {"hard light", "hLit"},    {"vivid light", "vLit"},
    {"linear light", "lLit"}, {"pin light", "pLit"},     {"hard mix", "hMix"},
    {"difference", "diff"},   {"exclusion", "smud"},     {"subtract", "fsub"},
    {"divide", "fdiv"},       {"hue", "hue "},           {"saturation", "sat "},
    {"color", "colr"},        {"luminosity", "lum "},
}};

bool has_transparency(const RgbaImage& image) {
  // Widened before multiplying so that the pixel count is not computed in 32 bits. The scan stops
  // at the first pixel that is not fully opaque.
  const size_t n = size_t(image.width) * image.height;
  const uint8_t* p = image.pixels.data();
  for (size_t i = 0; i < n; ++i)
    if (p[4 * i + 3] != 255) return true;
  return false;
}

std::string trim(const std::string& s) {
  const char* ws = " \t\n\r\f\v";
  const size_t a = s.find_first_not_of(ws);
  // Text made only of white space gives an empty string, which build_creator_psd replaces with a
  // default layer name.
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

// A layer to write: its rectangle and a source of its rows.
struct LayerSpec {
  std::string name;
  int64_t left = 0, top = 0, width = 0, height = 0;
  std::string blend_key = "norm";
  uint8_t opacity = 255;
  bool alpha = true;                              // writes the transparency channel
  const RgbaImage* full = nullptr;                // pixels of the whole rectangle
  const PlacementLayerRaster* artwork = nullptr;  // or: transparent with this inside
  std::vector<std::vector<uint8_t>> blocks;       // after "luni": (key + data) pairs
  // Runs parallel to blocks: write_document reads both with one index, so they must have the same
  // length and order.
  std::vector<std::string> block_keys;
};

// One channel's row of the layer, de-interleaved into `row`.
void layer_row(const LayerSpec& l, int64_t y, int offset, std::vector<uint8_t>& row) {
  // Starting from zeros makes the parts of the layer that the artwork does not cover fully
  // transparent.
  row.assign(size_t(l.width), 0);
  if (l.full) {
    const uint8_t* src = l.full->row(uint32_t(y));
    for (int64_t x = 0; x < l.width; ++x) row[size_t(x)] = src[4 * x + offset];
    return;
  }
  const PlacementLayerRaster* a = l.artwork;
  if (!a || a->empty()) return;
  // Converts a layer row into an artwork row through document coordinates: layer top 10, y 5 and
  // artwork top 12 give row 3. Rows outside the artwork stay zero.
  const int64_t ay = l.top + y - a->top;
  if (ay < 0 || ay >= int64_t(a->height)) return;
  const int64_t ax0 = a->left - l.left;  // artwork column 0 inside the layer row
  const uint8_t* src = a->row(uint32_t(ay));
  // Clips the artwork to the layer. With ax0 = 4, an artwork 8 wide and a layer 20 wide, columns 4
  // to 11 are copied.
  const int64_t from = std::max<int64_t>(0, ax0), to = std::min<int64_t>(l.width, ax0 + a->width);
  for (int64_t x = from; x < to; ++x) row[size_t(x)] = src[4 * (x - ax0) + offset];
}

// Compression word, row byte counts, PackBits rows.
std::vector<uint8_t> rle_channel(const LayerSpec& l, int offset) {
  Out o;
  o.u16(1);
  const size_t counts = o.b.size();
  // The row sizes must stand before the rows but are known only after packing, so the table is
  // reserved here and filled in by offset. Each entry is two bytes, high byte first.
  o.b.resize(counts + 2 * size_t(l.height));
  std::vector<uint8_t> row;
  for (int64_t y = 0; y < l.height; ++y) {
    layer_row(l, y, offset, row);
    const size_t before = o.b.size();
    psd::pack_bits(row.data(), row.size(), o.b);
    const size_t n = o.b.size() - before;
    o.b[counts + 2 * y] = uint8_t(n >> 8);
    o.b[counts + 2 * y + 1] = uint8_t(n);
  }
  return o.b;
}

void pascal_name(Out& o, const std::string& name) {
  std::string latin;
  for (uint16_t u : psd::utf8_to_utf16(name)) {
    // The length is stored in one byte, hence the cap of 255. Units beyond ASCII become '?'; the
    // full name travels in the "luni" block.
    if (latin.size() == 255) break;
    latin += u > 127 ? '?' : char(u);
  }
  // The padding counts the length byte too: "Background" takes 1 + 10 = 11 bytes and gets one
  // zero.
  const size_t start = o.b.size();
  o.u8(uint8_t(latin.size()));
  o.chars(latin);
  while ((o.b.size() - start) % 4) o.u8(0);
}

// The key must be exactly four characters, since it is written without a length. The zeros that
// round the data up to a multiple of 4 are included in the stored length.
void tagged_block(Out& o, std::string_view key, const std::vector<uint8_t>& data) {
  o.chars("8BIM");
  o.chars(key);
  const size_t at = o.begin_u32();
  o.bytes(data);
  o.end_u32(at, 4);
}

std::vector<uint8_t> luni(const std::string& name) {
  Out o;
  auto units = psd::utf8_to_utf16(name);
  // Unlike Desc::unicode, this has no closing zero and does not count one.
  o.u32(uint32_t(units.size()));
  for (uint16_t u : units) o.u16(u);
  return o.b;
}

void resource(Out& o, uint16_t id, const std::vector<uint8_t>& data) {
  o.chars("8BIM");
  o.u16(id);
  o.u16(0);
  // The length is that of the data alone; the zero that evens out an odd size is not counted, in
  // contrast to tagged_block.
  o.u32(uint32_t(data.size()));
  o.bytes(data);
  if (data.size() % 2) o.u8(0);
}

// The image data section: RLE of the photo, matted against white where partly transparent.
void merged_image(Out& o, const RgbaImage& image, bool alpha) {
  const int channels = alpha ? 4 : 3;
  const size_t w = image.width, h = image.height;
  o.u16(1);
  const size_t counts = o.b.size();
  // One table covers the rows of all the channels and precedes the pixel data. Rows are stored
  // channel by channel, so with a height of 100, row 2 of channel 1 is entry 102, at byte 204 of
  // the table.
  o.b.resize(counts + 2 * h * channels);
  std::vector<uint8_t> row(w);
  for (int c = 0; c < channels; ++c) {
    for (size_t y = 0; y < h; ++y) {
      const uint8_t* src = image.row(uint32_t(y));
      for (size_t x = 0; x < w; ++x) {
        const uint8_t v = src[4 * x + c], a = src[4 * x + 3];
        // The alpha channel itself is copied as it is, and so are fully opaque pixels. Fully
        // transparent pixels also keep their stored colour instead of turning white.
        if (c == 3 || a == 0 || a == 255) {
          row[x] = v;
        } else {
          const double f = a / 255.0;
          // Blends with white and rounds down: value 100 at alpha 128 gives about 50.2 + 127 =
          // 177.2, stored as 177.
          row[x] = uint8_t(std::min(255.0, std::floor(v * f + 255 * (1 - f))));
        }
      }
      const size_t before = o.b.size();
      psd::pack_bits(row.data(), w, o.b);
      const size_t n = o.b.size() - before, at = counts + 2 * (size_t(c) * h + y);
      o.b[at] = uint8_t(n >> 8);
      o.b[at + 1] = uint8_t(n);
    }
  }
}

std::string size_limit_message(int64_t width, int64_t height, std::string_view what) {
  return std::string(what) + " is " + std::to_string(width) + " x " + std::to_string(height) +
         " pixels; a PSD holds at most " + std::to_string(kMaxPsdSide) + " x " +
         std::to_string(kMaxPsdSide) + ".";
}

struct LinkedFileSpec {
  // The id must equal the content id in the layer's blocks and fit a one-byte length. The type is
  // written without a length, so it must be four characters.
  std::string id, name, type;
  std::vector<uint8_t> data;
};

// A whole document: header, resources, layers (bottom first), linked files, merged image.
std::expected<std::vector<uint8_t>, CreatorFailure> write_document(
    const RgbaImage& merged, std::vector<LayerSpec>& layers, const std::string& xmp,
    const std::vector<LinkedFileSpec>& linked) {
  // One answer decides the header's channel count, the sign of the layer count and the channels of
  // the merged image, so the three agree. The layer that shares the merged image's pixels, found
  // by address, follows it; placement layers keep their transparency channel.
  const bool alpha = has_transparency(merged);
  for (LayerSpec& l : layers)
    if (l.full == &merged) l.alpha = alpha;
  Out o;
  o.b.reserve(size_t(merged.width) * merged.height * 2 + 4096);
  o.chars("8BPS");
  o.u16(1);
  for (int i = 0; i < 6; ++i) o.u8(0);
  o.u16(alpha ? 4 : 3);
  o.u32(merged.height);
  o.u32(merged.width);
  o.u16(8);
  o.u16(3);
  o.u32(0);  // colour mode data
  {
    const size_t at = o.begin_u32();
    if (!xmp.empty()) resource(o, 1060, std::vector<uint8_t>(xmp.begin(), xmp.end()));
    // Resource 1026 takes two bytes per layer and 1072 one, so both are sized from the same list
    // as the layer records.
    resource(o, 1026, std::vector<uint8_t>(2 * layers.size(), 0));
    resource(o, 1072, std::vector<uint8_t>(layers.size(), 1));
    o.end_u32(at);
  }
  // Two nested lengths: the inner one covers the layer records and channel data, the outer one
  // also the global mask and the linked files.
  const size_t section = o.begin_u32();
  const size_t info = o.begin_u32();
  const int count = int(layers.size());
  // A negative count tells readers that the merged image's extra channel is its transparency.
  // Three layers over a partly transparent photo are stored as -3, or 0xFFFD.
  o.u16(uint16_t(int16_t(alpha ? -count : count)));
  // Channels are packed while the records are written, because a record states its channels'
  // sizes, but their bytes may only follow after the last record. They wait here until then.
  std::vector<std::vector<std::vector<uint8_t>>> data(layers.size());
  for (size_t i = 0; i < layers.size(); ++i) {
    const LayerSpec& l = layers[i];
    std::vector<std::pair<int16_t, int>> channels;
    // Channel id -1 is transparency, read from byte 3 of each RGBA pixel; ids 0 to 2 are the
    // colours.
    if (l.alpha) channels.push_back({-1, 3});
    for (int c = 0; c < 3; ++c) channels.push_back({int16_t(c), c});
    for (const auto& [id, offset] : channels) data[i].push_back(rle_channel(l, offset));
    // The edges go out as top, left, bottom, right. Going through int32_t keeps a negative
    // position, for a layer that starts outside the canvas, as two's complement.
    o.u32(uint32_t(int32_t(l.top)));
    o.u32(uint32_t(int32_t(l.left)));
    o.u32(uint32_t(int32_t(l.top + l.height)));
    o.u32(uint32_t(int32_t(l.left + l.width)));
    o.u16(uint16_t(channels.size()));
    for (size_t c = 0; c < channels.size(); ++c) {
      o.u16(uint16_t(channels[c].first));
      o.u32(uint32_t(data[i][c].size()));
    }
    o.chars("8BIM");
    o.chars(l.blend_key);
    o.u8(l.opacity);
    o.u8(0);  // clipping
    o.u8(8);  // flags
    o.u8(0);
    const size_t extra = o.begin_u32();
    o.u32(0);  // layer mask data
    o.u32(0);  // blending ranges
    pascal_name(o, l.name);
    tagged_block(o, "luni", luni(l.name));
    for (size_t k = 0; k < l.blocks.size(); ++k) tagged_block(o, l.block_keys[k], l.blocks[k]);
    o.end_u32(extra);
  }
  for (auto& layer : data)
    for (auto& channel : layer) {
      o.bytes(channel);
      // Swapping with an empty vector really frees the memory, which clear would not, so a channel
      // is not held twice while the rest are copied.
      std::vector<uint8_t>().swap(channel);
    }
  o.end_u32(info, 4);
  o.u32(0);  // global layer mask
  if (!linked.empty()) {
    Out lnk;
    for (const LinkedFileSpec& f : linked) {
      // An entry starts with a 64-bit length that is filled in once its contents are written.
      const size_t at = lnk.b.size();
      lnk.u64(0);
      const size_t from = lnk.b.size();
      lnk.chars("liFD");
      lnk.u32(2);
      lnk.u8(uint8_t(f.id.size()));
      lnk.chars(f.id);
      Desc(lnk).unicode(f.name);
      lnk.chars(f.type);
      lnk.u32(0);  // creator
      lnk.u64(f.data.size());
      lnk.u8(0);  // no file-open descriptor
      lnk.bytes(f.data);
      // Measured before the padding, so the zeros that align the next entry to 4 bytes are not
      // counted. This is the opposite of end_u32.
      const uint64_t n = lnk.b.size() - from;
      for (int k = 0; k < 8; ++k) lnk.b[at + k] = uint8_t(n >> (56 - 8 * k));
      while (lnk.b.size() % 4) lnk.u8(0);
    }
    tagged_block(o, "lnk2", lnk.b);
  }
  o.end_u32(section);
  merged_image(o, merged, alpha);
  // A member is not moved implicitly on return; without std::move the whole file would be copied.
  return std::move(o.b);
}

// The nested PSD of a linked design: one layer "Original design" holding it.
std::expected<std::vector<uint8_t>, CreatorFailure> nested_psd(const DesignRaster& design) {
  if (design.empty()) return std::unexpected(CreatorFailure{"A design has no pixels.", false});
  if (design.width > kMaxPsdSide || design.height > kMaxPsdSide)
    return std::unexpected(
        CreatorFailure{size_limit_message(design.width, design.height, "A design"), false});
  std::vector<LayerSpec> layers(1);
  layers[0].name = "Original design";
  layers[0].width = design.width;
  layers[0].height = design.height;
  // This is the same image that is passed as the merged one, so write_document gives the layer a
  // transparency channel only if the design needs it.
  layers[0].full = &design;
  return write_document(design, layers, "", {});
}

void json_string(std::string& out, const std::string& s) {
  // Lets the library add the quotes and escapes. Invalid UTF-8 is replaced; the default handler
  // would throw instead.
  out += nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void grid_json(std::string& out, const WarpGrid& g) {
  // Assembled by hand to keep this key order and the number format of js_number; nlohmann::json
  // would sort the keys by name. Pins are written only if there are some.
  out += "{\"rows\":" + std::to_string(g.rows) + ",\"cols\":" + std::to_string(g.cols) +
         ",\"points\":[";
  for (size_t i = 0; i < g.points.size(); ++i) {
    if (i) out += ',';
    out += "{\"x\":" + js_number(g.points[i].x) + ",\"y\":" + js_number(g.points[i].y) + "}";
  }
  out += ']';
  if (!g.pinned.empty()) {
    out += ",\"pinned\":[";
    for (size_t i = 0; i < g.pinned.size(); ++i) {
      if (i) out += ',';
      out += "{\"row\":" + std::to_string(g.pinned[i].row) +
             ",\"col\":" + std::to_string(g.pinned[i].col) + "}";
    }
    out += ']';
  }
  out += '}';
}

bool is_alignment(const std::string& a) {
  return a == "center" || a == "top" || a == "bottom" || a == "left" || a == "right";
}

}  // namespace

std::string placed_layer_guid(size_t index, int which) {
  char digits[16];
  // Index 0 gives 1 and 2, index 1 gives 3 and 4: content ids are odd and instance ids even, so
  // they cannot collide. The result depends only on the arguments, which lets build_creator_psd
  // compute the same id again wherever it is needed.
  std::snprintf(digits, sizeof digits, "%012llx",
                static_cast<unsigned long long>(2 * index + (which == 0 ? 1 : 2)));
  return std::string("00000000-0000-4000-8000-") + digits;
}

std::expected<std::string, CreatorFailure> psd_writer_blend_mode(const std::string& blend_mode) {
  std::string name = blend_mode;
  static const std::array<std::pair<std::string_view, std::string_view>, 12> hyphenated = {{
      {"color-burn", "color burn"},
      {"linear-burn", "linear burn"},
      {"darker-color", "darker color"},
      {"color-dodge", "color dodge"},
      {"linear-dodge", "linear dodge"},
      {"lighter-color", "lighter color"},
      {"soft-light", "soft light"},
      {"hard-light", "hard light"},
      {"vivid-light", "vivid light"},
      {"linear-light", "linear light"},
      {"pin-light", "pin light"},
      {"hard-mix", "hard mix"},
  }};
  // Hyphenated names are turned into the spaced ones that the table uses: "soft-light" becomes
  // "soft light". Names already spaced pass unchanged, and whatever is then not in the table fails
  // as a capability error.
  for (const auto& [from, to] : hyphenated)
    if (name == from) name = std::string(to);
  for (const auto& [writer, key] : kWriterBlend)
    if (name == writer) return name;
  return std::unexpected(
      CreatorFailure{"Unsupported PSD writer blend mode \"" + blend_mode + "\"", true});
}

std::string_view psd_blend_key(std::string_view writer_name) {
  for (const auto& [writer, key] : kWriterBlend)
    if (writer_name == writer) return key;
  // build_creator_psd passes only names that psd_writer_blend_mode has accepted, so its calls do
  // not reach this fallback.
  return "norm";
}

std::vector<double> quilt_slices(double length, int patches) {
  std::vector<double> out;
  // Yields one more position than there are patches, with the two outer ones moved out by 0.6. A
  // length of 300 with 2 patches gives -0.6, 150 and 300.6.
  for (int k = 0; k <= patches; ++k) {
    if (k == 0)
      out.push_back(-0.6);
    else if (k == patches)
      out.push_back(length + 0.6);
    else
      out.push_back(double(k) / patches * length);
  }
  return out;
}

std::string js_number(double value) {
  if (std::isnan(value) || std::isinf(value)) return "null";  // JSON.stringify
  // Catches negative zero as well, which would otherwise keep its sign.
  if (value == 0) return "0";
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double,
  // independent of the locale. The code below only lays those digits out as JavaScript does.
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, r.ptr);  // [-]d[.ddd]e[+-]xx
  std::string sign;
  if (sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  const size_t e = sci.find('e');
  std::string digits = sci.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  const int exponent = std::stoi(sci.substr(e + 1));
  // For 1234.5 the digits are 12345, so k is 5; the exponent 3 makes n 4, and the point goes after
  // the fourth digit.
  const int k = int(digits.size()), n = exponent + 1;  // value = 0.digits x 10^n
  std::string out;
  // Whole numbers are filled up with zeros: 1500 has digits 15, k = 2 and n = 4, so two zeros
  // follow.
  if (k <= n && n <= 21) {
    out = digits + std::string(size_t(n - k), '0');
  } else if (0 < n && n <= 21) {
    out = digits.substr(0, size_t(n)) + "." + digits.substr(size_t(n));
  } else if (-6 < n && n <= 0) {
    // 0.00015 has n = -3 and gets three zeros after the point. 1.5e-7 has n = -6 and falls through
    // to the exponent form.
    out = "0." + std::string(size_t(-n), '0') + digits;
  } else {
    out = digits.substr(0, 1);
    if (k > 1) out += "." + digits.substr(1);
    out += "e";
    out += n - 1 >= 0 ? "+" : "-";
    out += std::to_string(std::abs(n - 1));
  }
  return sign + out;
}

std::string percent_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Works on bytes, so a UTF-8 character becomes several escapes: é turns into %C3%A9. Double
  // quotes, < and & are escaped too, which is what allows the result to stand inside a quoted XML
  // attribute.
  for (unsigned char ch : text) {
    if (std::isalnum(ch) || std::strchr("-_.!~*'()", ch)) {
      // strchr also finds the string's closing zero, so a zero byte would pass as an allowed
      // character without this test.
      if (ch != 0) {
        out += char(ch);
        continue;
      }
    }
    out += '%';
    out += hex[ch >> 4];
    out += hex[ch & 15];
  }
  return out;
}

std::string build_creator_xmp(
    const std::string& alignment,
    const std::optional<std::vector<std::pair<std::string, std::string>>>& alignments,
    const std::vector<std::pair<std::string, DisplacementRecipe>>& recipes) {
  // The alignment goes into the packet as it is, while the JSON maps are percent-encoded. Callers
  // must therefore restrict it to known names.
  std::vector<std::string> lines = {
      "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>",
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">",
      " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">",
      "  <rdf:Description rdf:about=\"\"",
      "    xmlns:wendelark=\"" + std::string(kCreatorXmpNamespace) + "\"",
  };
  // Without recipes the attribute is left out entirely. The map is keyed by the content GUID,
  // which links a recipe to its layer.
  if (!recipes.empty()) {
    std::string json = "{";
    for (size_t i = 0; i < recipes.size(); ++i) {
      if (i) json += ',';
      json_string(json, recipes[i].first);
      json += ":{\"enabled\":true,\"strength\":" + js_number(recipes[i].second.strength);
      if (recipes[i].second.warp) {
        json += ",\"warp\":";
        grid_json(json, *recipes[i].second.warp);
      }
      json += '}';
    }
    json += '}';
    lines.push_back("    wendelark:displacementRecipes=\"" + percent_encode(json) + "\"");
  }
  if (alignments) {
    std::string json = "{";
    for (size_t i = 0; i < alignments->size(); ++i) {
      if (i) json += ',';
      json_string(json, (*alignments)[i].first);
      json += ':';
      json_string(json, (*alignments)[i].second);
    }
    json += '}';
    lines.push_back("    wendelark:placementAlignments=\"" + percent_encode(json) + "\"");
  }
  // This line closes the Description element, so attributes added later must be pushed before it.
  lines.push_back("    wendelark:placementAlignment=\"" + alignment + "\"/>");
  lines.push_back(" </rdf:RDF>");
  lines.push_back("</x:xmpmeta>");
  lines.push_back("<?xpacket end=\"w\"?>");
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

std::optional<WarpRecord> placement_warp_record(const std::optional<WarpGrid>& grid, double width,
                                                double height) {
  // No record means no warp: the block writers then use identity_record, and the transform stays
  // the placement's own quad.
  if (!grid || is_identity_warp(*grid)) return std::nullopt;
  WarpRecord r;
  r.mesh = *grid;
  for (Point& p : r.mesh.points) p = {p.x * width, p.y * height};
  // More than 4 points on either side means more than one patch, so a 4 x 7 grid is already a
  // quilt.
  r.quilt = grid->rows > 4 || grid->cols > 4;
  return r;
}

Quad placed_transform_quad(const Quad& quad, const std::optional<WarpRecord>& warp, double width,
                           double height) {
  if (!warp) return quad;
  WarpMesh mesh;
  mesh.points = warp->mesh.points;
  mesh.rows = warp->mesh.rows;
  mesh.cols = warp->mesh.cols;
  mesh.bounds = {0, 0, width, height};
  // A quad the mapping refuses keeps its corners (there is no artwork to place in it).
  auto fitted = warp_transform_quad(quad, mesh);
  return fitted ? *fitted : quad;
}

std::vector<uint8_t> placed_layer_plld(const std::string& content_id, const Quad& quad,
                                       double width, double height,
                                       const std::optional<WarpRecord>& warp) {
  // The block needs a mesh even for an unwarped placement.
  const WarpRecord record = warp ? *warp : identity_record(width, height);
  Out o;
  o.chars("plcL");
  o.u32(3);
  o.u8(uint8_t(content_id.size()));
  o.chars(content_id);
  o.u32(1);   // page
  o.u32(1);   // pages
  o.u32(16);  // anti-alias policy
  o.u32(2);   // raster
  for (double v : quad_values(quad)) o.f64(v);
  o.u32(0);   // warp version
  o.u32(16);  // descriptor version
  Desc d{o};
  // The class and item count come from the same record that warp_item writes from, so they must be
  // changed together.
  d.body(record.quilt ? "quiltWarp" : "warp", warp_item_count(record, false));
  warp_item(d, record, width, height, false);
  return std::move(o.b);
}

std::vector<uint8_t> placed_layer_sold(const std::string& content_id,
                                       const std::string& instance_id, const Quad& quad,
                                       double width, double height,
                                       const std::optional<WarpRecord>& warp) {
  const WarpRecord record = warp ? *warp : identity_record(width, height);
  Out o;
  o.chars("soLD");
  o.u32(4);
  o.u32(16);
  Desc d{o};
  // Fourteen items, from Idnt to Rslt, are written for each layer; a quilt adds quiltWarp as the
  // fifteenth. The count has to follow any change below.
  d.body("null", record.quilt ? 15 : 14);
  d.text("Idnt", content_id);
  d.text("placed", instance_id);
  d.integer("PgNm", 1);
  d.integer("totalPages", 1);
  for (const char* key : {"frameStep", "duration"}) {
    d.object(key, "null", 2);
    d.integer("numerator", 0);
    d.integer("denominator", 600);
  }
  d.integer("frameCount", 0);
  d.integer("Annt", 16);
  d.integer("Type", 2);
  d.doubles("Trnf", quad_values(quad));
  d.doubles("nonAffineTransform", quad_values(quad));
  // For a quilt this is only the plain record, and its mesh follows in quiltWarp at the end. A
  // single-patch warp is written here in full.
  d.object("warp", "warp", warp_item_count(record, record.quilt));
  warp_item(d, record, width, height, record.quilt);
  d.object("Sz  ", "Pnt ", 2);
  d.number("Wdth", width);
  d.number("Hght", height);
  d.unit("Rslt", "#Rsl", 300);
  if (record.quilt) {
    d.object("quiltWarp", "quiltWarp", warp_item_count(record, false));
    warp_item(d, record, width, height, false);
  }
  return std::move(o.b);
}

std::expected<std::vector<PreparedPlacement>, CreatorFailure> prepare_writer_placements(
    const std::vector<CreatorPlacement>& placements, const CreatorDesignContext* design) {
  // Sized up front, so that out[i] belongs to placements[i] and the threads below fill existing
  // elements without moving any.
  std::vector<PreparedPlacement> out(placements.size());
  for (size_t i = 0; i < placements.size(); ++i) {
    const CreatorPlacement& p = placements[i];
    PreparedPlacement& w = out[i];
    w.label = p.label;
    w.quad = p.target_quad;
    w.opacity = p.opacity;
    w.blend_mode = p.blend_mode;
    w.alignment = p.alignment;
    // A warp that changes nothing is dropped here, so later stages treat the placement as
    // unwarped.
    if (p.warp && !is_identity_warp(*p.warp)) w.warp = p.warp;
    if (p.displacement)
      w.recipe =
          DisplacementRecipe{p.displacement_strength.value_or(100), p.displacement_base_warp};
    if (design && design->design) {
      const DesignRaster* source = design->design;
      // A design given for this placement's id takes the place of the shared one. Only its address
      // is kept.
      if (auto it = design->placement_designs.find(p.id); it != design->placement_designs.end())
        source = it->second;
      w.source_artwork = source;
    }
  }
  if (!design || !design->design) return out;
  // Each placement's artwork is rendered on its own thread; the first failure in request
  // order is the one reported.
  std::vector<std::optional<std::string>> failures(placements.size());
  run_in_threads(placements.size(), [&](size_t i) {
    // Each job writes only to its own elements of out and failures, so no lock is needed. Running
    // out of memory becomes an ordinary failure here instead of an exception leaving the job.
    try {
      auto artwork = render_placement_artwork(*out[i].source_artwork, placements[i],
                                              design->doc_width, design->doc_height, 1);
      if (artwork)
        out[i].artwork = std::move(*artwork);
      else
        failures[i] = artwork.error();
    } catch (const std::bad_alloc&) {
      failures[i] = "Out of memory";
    }
  });
  for (const auto& failure : failures)
    if (failure) return std::unexpected(CreatorFailure{*failure, false});
  return out;
}

std::expected<std::vector<uint8_t>, CreatorFailure> build_creator_psd(
    const CreatorPsdDocument& doc) {
  // Failures made here carry the capability flag; those for sizes and alignments are built without
  // it.
  auto capability = [](std::string message) {
    return std::unexpected(CreatorFailure{std::move(message), true});
  };
  if (!(std::isfinite(doc.width) && doc.width > 0))
    return capability("PSD width must be greater than 0");
  if (!(std::isfinite(doc.height) && doc.height > 0))
    return capability("PSD height must be greater than 0");
  // Compared as doubles, so a fractional document size such as 100.5 cannot match the photo and is
  // refused.
  if (!doc.background || double(doc.background->width) != doc.width ||
      double(doc.background->height) != doc.height)
    return capability("Background image data must match PSD dimensions");
  if (doc.placements.empty())
    return capability("At least one placement is required before saving a PSD");
  const RgbaImage& background = *doc.background;

  std::vector<LayerSpec> layers;
  layers.reserve(doc.placements.size() + 1);
  LayerSpec bg;
  bg.name = "Background";
  bg.width = background.width;
  bg.height = background.height;
  bg.full = &background;
  // The background is layer 0, so placement i is layer i + 1; the linked files below take their
  // names by that offset.
  layers.push_back(std::move(bg));
  for (size_t i = 0; i < doc.placements.size(); ++i) {
    const PreparedPlacement& p = doc.placements[i];
    const PixelBox b = quad_pixel_bounds(p.quad);
    if (b.width <= 0 || b.height <= 0)
      return capability(p.label + ": placement bounds are invalid");
    auto writer_name = psd_writer_blend_mode(p.blend_mode);
    if (!writer_name) return std::unexpected(writer_name.error());
    LayerSpec l;
    l.left = b.left;
    l.top = b.top;
    // The layer covers both the quad's bounds and the artwork, which a warp may push outside them.
    // A quad from 10 to 110 with artwork from 5 to 90 gives a left of 5 and a width of 105.
    int64_t right = b.left + b.width, bottom = b.top + b.height;
    if (p.artwork && !p.artwork->empty()) {
      l.artwork = &*p.artwork;
      l.left = std::min<int64_t>(l.left, p.artwork->left);
      l.top = std::min<int64_t>(l.top, p.artwork->top);
      right = std::max<int64_t>(right, int64_t(p.artwork->left) + p.artwork->width);
      bottom = std::max<int64_t>(bottom, int64_t(p.artwork->top) + p.artwork->height);
    }
    l.width = right - l.left;
    l.height = bottom - l.top;
    const std::string name = trim(p.label).empty() ? "Placement" : trim(p.label);
    // Checked while the values are still 64-bit. Within these limits the edges fit the 32-bit
    // fields of the layer record.
    if (l.width > kMaxPsdSide || l.height > kMaxPsdSide || std::abs(l.left) > (1 << 30) ||
        std::abs(l.top) > (1 << 30))
      return std::unexpected(CreatorFailure{
          size_limit_message(l.width, l.height, "The layer of \"" + name + "\""), false});
    l.name = name;
    l.blend_key = std::string(psd_blend_key(*writer_name));
    // An opacity that is not finite counts as fully opaque. 0.5 gives 127.5, which is rounded up
    // to 128.
    const double opacity = std::clamp(std::isfinite(p.opacity) ? p.opacity : 1.0, 0.0, 1.0);
    l.opacity = uint8_t(std::floor(opacity * 255 + 0.5));
    const std::string content = placed_layer_guid(i, 0), instance = placed_layer_guid(i, 1);
    // The content size comes from the placement's own quad, not from the transform fitted to the
    // warp, and both layer blocks receive the same values.
    const ContentSize size = placement_content_size(p.quad);
    const double cw = double(size.width), ch = double(size.height);
    const auto record = placement_warp_record(p.warp, cw, ch);
    const Quad transform = placed_transform_quad(p.quad, record, cw, ch);
    // Must stay in the order in which the two blocks are pushed.
    l.block_keys = {"PlLd", "SoLd"};
    l.blocks.push_back(placed_layer_plld(content, transform, cw, ch, record));
    l.blocks.push_back(placed_layer_sold(content, instance, transform, cw, ch, record));
    layers.push_back(std::move(l));
  }
  if (background.width > kMaxPsdSide || background.height > kMaxPsdSide)
    return std::unexpected(CreatorFailure{
        size_limit_message(background.width, background.height, "The document"), false});

  std::vector<LinkedFileSpec> linked;
  for (size_t i = 0; i < doc.placements.size(); ++i) {
    const PreparedPlacement& p = doc.placements[i];
    LinkedFileSpec f;
    f.id = placed_layer_guid(i, 0);
    // Every placement gets a linked entry, since its layer refers to one by id. With a design it
    // holds a nested PSD, built separately even for placements that share the design; without one
    // it is a named PNG entry with no data.
    if (p.source_artwork) {
      f.name = layers[i + 1].name + ".psd";
      f.type = "8BPS";
      auto nested = nested_psd(*p.source_artwork);
      if (!nested) return std::unexpected(nested.error());
      f.data = std::move(*nested);
    } else {
      f.name = layers[i + 1].name + ".png";
      f.type = "png ";
    }
    linked.push_back(std::move(f));
  }

  std::string xmp;
  // Recipes and the placements' own alignments are stored only if the document has an alignment;
  // otherwise the XMP stays empty and its resource is not written.
  if (doc.alignment) {
    std::optional<std::vector<std::pair<std::string, std::string>>> alignments;
    bool own = false;
    for (const PreparedPlacement& p : doc.placements) own |= p.alignment.has_value();
    // The map is written as soon as one placement has its own alignment, and then lists them all.
    // With "center" for the document and "top" on the second of two placements, it holds "center"
    // and "top".
    if (own) {
      alignments.emplace();
      for (size_t i = 0; i < doc.placements.size(); ++i)
        alignments->push_back(
            {placed_layer_guid(i, 0), doc.placements[i].alignment.value_or(*doc.alignment)});
    }
    std::vector<std::pair<std::string, DisplacementRecipe>> recipes;
    for (size_t i = 0; i < doc.placements.size(); ++i)
      if (doc.placements[i].recipe)
        recipes.push_back({placed_layer_guid(i, 0), *doc.placements[i].recipe});
    xmp = build_creator_xmp(*doc.alignment, alignments, recipes);
  }
  // The alignment names are written unescaped into the packet: only the five are accepted.
  if (doc.alignment && !is_alignment(*doc.alignment))
    return std::unexpected(CreatorFailure{"Unknown alignment \"" + *doc.alignment + "\"", false});
  // Applies even if the document itself has no alignment.
  for (const PreparedPlacement& p : doc.placements)
    if (p.alignment && !is_alignment(*p.alignment))
      return std::unexpected(
          CreatorFailure{"Unknown placement alignment \"" + *p.alignment + "\"", false});
  return write_document(background, layers, xmp, linked);
}

}  // namespace wendelark::engine::creator
