/*
 * Serialises a document description into one growing big-endian buffer, section by section in file
 * order. A length not yet known is written as zero and filled in when its section ends. For the
 * layer section, the group tree is flattened into a list of records; each record's channels are
 * encoded before it is written, because it stores their lengths, and their bytes follow after the
 * last record. The other public functions build tagged blocks, many of them around a descriptor
 * given as JSON, which a caller hands back through a layer's or the document's block list. The
 * `large` flag selects the wide form of several length fields and has to be the same throughout a
 * file.
 */
#include "engine/psd/writer.h"

#include <zlib.h>

#include <bit>
#include <cstring>

#include "engine/psd/descriptor.h"
#include "engine/psd/text.h"

namespace wendelark::engine::psd {

using nlohmann::json;

namespace {

// The byte buffer that the sections are appended to. Multi-byte values are split by shifts, high
// byte first, so the result doesn't depend on the machine's byte order.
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
  // The narrow form keeps only the low 32 bits, so a section of 4 GiB or more needs the wide one.
  void len(uint64_t v, bool wide) { wide ? u64(v) : u32(uint32_t(v)); }
  void f64(double d) { u64(std::bit_cast<uint64_t>(d)); }
  // Always writes four bytes: shorter text is filled with spaces and longer text is cut.
  void str4(const std::string& s) {
    for (size_t i = 0; i < 4; ++i) b.push_back(i < s.size() ? uint8_t(s[i]) : uint8_t(' '));
  }
  void bytes(const std::vector<uint8_t>& v) { b.insert(b.end(), v.begin(), v.end()); }
  // Counts from `from`, not from the start of the buffer, so padding depends only on the item's
  // own size.
  void pad_to(size_t multiple, size_t from) {
    while ((b.size() - from) % multiple) b.push_back(0);
  }
  // Writes a length placeholder and returns its position.
  size_t begin_len(bool wide) {
    size_t p = b.size();
    len(0, wide);
    return p;
  }
  // Fills in the length reserved by begin_len, not counting the field itself: with a narrow field
  // at 10 and the buffer ending at 30, it stores 16. It measures up to the current end, so call it
  // before anything after the section is written, inner sections first, and with the same `wide`
  // as begin_len.
  void end_len(size_t at, bool wide) {
    uint64_t n = b.size() - at - (wide ? 8 : 4);
    for (int i = wide ? 7 : 3, k = 0; i >= 0; --i, ++k) b[at + k] = uint8_t(n >> (8 * i));
  }
};

// The block keys whose length takes eight bytes in a large document. Other keys keep four bytes
// even there, and a reader that disagrees on the width loses its place in all that follows.
bool wide_key(const std::string& k) {
  return k == "LMsk" || k == "Lr16" || k == "Lr32" || k == "Layr" || k == "Mt16" || k == "Mt32" ||
         k == "Mtrn" || k == "Alph" || k == "FMsk" || k == "lnk2" || k == "FEid" || k == "FXid" ||
         k == "PxSD";
}

// Padding is added to the data first, so the stored length includes it. Blocks inside a layer pass
// a pad of 2 and global blocks a pad of 4.
void put_block(Out& o, const WriterBlock& blk, bool large, size_t pad) {
  o.str4("8BIM");
  o.str4(blk.key);
  std::vector<uint8_t> data = blk.data;
  while (data.size() % pad) data.push_back(0);
  o.len(data.size(), large && wide_key(blk.key));
  o.bytes(data);
}

// Widens 8-bit samples to the document's depth, big-endian; any depth other than 8 or 16 is
// written as 32-bit floats.
std::vector<uint8_t> plane_bytes(const std::vector<uint8_t>& v8, int depth) {
  if (depth == 8) return v8;
  std::vector<uint8_t> out;
  out.reserve(v8.size() * (depth / 8));
  for (uint8_t v : v8) {
    if (depth == 16) {
      // Multiplying by 257 repeats the byte in both halves, so 0 stays 0, 128 becomes 32896 and
      // 255 reaches exactly 65535.
      uint16_t s = uint16_t(v * 257);
      out.push_back(uint8_t(s >> 8));
      out.push_back(uint8_t(s));
    } else {
      // Floats run from 0.0 to 1.0, so 255 becomes 1.0.
      uint32_t bits = std::bit_cast<uint32_t>(float(v / 255.0));
      for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(bits >> s));
    }
  }
  return out;
}

std::vector<uint8_t> deflate_bytes(const std::vector<uint8_t>& in) {
  // compressBound gives the worst-case size, so compress2 cannot run out of room; `n` goes in as
  // the capacity and comes back as the length used.
  uLongf n = compressBound(uLong(in.size()));
  std::vector<uint8_t> out(n);
  compress2(out.data(), &n, in.data(), uLong(in.size()), 6);
  out.resize(n);
  return out;
}

// One channel's stored bytes, compression word included.
std::vector<uint8_t> encode_channel(const std::vector<uint8_t>& v8, uint32_t cols, uint32_t rows,
                                    int depth, Compression comp, bool large) {
  // Everything below works on samples already widened to `depth`, so a row is cols * depth / 8
  // bytes long.
  std::vector<uint8_t> plane = plane_bytes(v8, depth);
  size_t row_bytes = size_t(cols) * (depth / 8);
  Out o;
  o.u16(uint16_t(comp));
  if (comp == Compression::Raw) {
    o.bytes(plane);
  } else if (comp == Compression::Rle) {
    std::vector<uint8_t> data;
    // The packed size of each row. The whole table goes before the data, which is why the rows are
    // packed into a separate buffer first.
    std::vector<uint32_t> counts;
    for (uint32_t y = 0; y < rows; ++y) {
      size_t before = data.size();
      pack_bits(plane.data() + y * row_bytes, row_bytes, data);
      counts.push_back(uint32_t(data.size() - before));
    }
    // The width of a count follows `large`, as a reader takes the table's size from the row count
    // and the file version alone.
    for (uint32_t c : counts) large ? o.u32(c) : o.u16(uint16_t(c));
    o.bytes(data);
  } else {
    // Each row is predicted separately, while the plane is deflated as a single stream.
    if (comp == Compression::ZipPrediction) {
      std::vector<uint8_t> tmp(row_bytes);
      for (uint32_t y = 0; y < rows; ++y) {
        uint8_t* r = plane.data() + y * row_bytes;
        if (depth == 8) {
          // Runs from right to left so that the left neighbour still holds its original value: 10
          // 12 15 becomes 10 2 3. The first sample is stored as it is, and differences wrap modulo
          // 256.
          for (size_t x = row_bytes; x-- > 1;) r[x] = uint8_t(r[x] - r[x - 1]);
        } else if (depth == 16) {
          for (size_t x = cols; x-- > 1;) {
            // Here the difference is taken between whole 16-bit samples, not between bytes, and
            // wraps modulo 65536.
            uint16_t cur = uint16_t(r[2 * x] << 8 | r[2 * x + 1]),
                     prev = uint16_t(r[2 * x - 2] << 8 | r[2 * x - 1]);
            uint16_t d = uint16_t(cur - prev);
            r[2 * x] = uint8_t(d >> 8);
            r[2 * x + 1] = uint8_t(d);
          }
        } else {
          // Regroups the row so that the first bytes of all its samples come first, then the
          // second bytes, and so on. The byte differences are then taken across the whole
          // regrouped row, including where one group meets the next.
          for (size_t x = 0; x < cols; ++x)
            for (int k = 0; k < 4; ++k) tmp[k * cols + x] = r[4 * x + k];
          std::memcpy(r, tmp.data(), row_bytes);
          for (size_t x = row_bytes; x-- > 1;) r[x] = uint8_t(r[x] - r[x - 1]);
        }
      }
    }
    o.bytes(deflate_bytes(plane));
  }
  return o.b;
}

// A ZIP channel of `count` samples of `value`, compression word included: a megabyte of them
// deflated once (with a full flush, so every copy stands alone) and repeated.
std::vector<uint8_t> constant_zip_channel(uint8_t value, uint64_t count) {
  constexpr size_t kChunk = size_t(1) << 20;
  const std::vector<uint8_t> chunk(kChunk, value);
  // Deflates the first n bytes of the chunk, with n at most kChunk. The window bits of -15 leave
  // out the zlib header and checksum, which are written once around all the pieces. A full flush
  // ends on a byte boundary and drops the history, so the pieces can be joined, and none of them
  // carries the final-block mark.
  auto raw_deflate = [&](size_t n) {
    z_stream zs{};
    deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    std::vector<uint8_t> out(deflateBound(&zs, uLong(n)) + 16);
    zs.next_in = const_cast<Bytef*>(chunk.data());
    zs.avail_in = uInt(n);
    zs.next_out = out.data();
    zs.avail_out = uInt(out.size());
    deflate(&zs, Z_FULL_FLUSH);
    out.resize(out.size() - zs.avail_out);
    deflateEnd(&zs);
    return out;
  };
  Out o;
  o.u16(uint16_t(Compression::Zip));
  // These two bytes are the zlib header for the whole stream.
  o.b.push_back(0x78);
  o.b.push_back(0x01);
  const std::vector<uint8_t> whole = raw_deflate(kChunk);
  // For 2,500,000 samples this gives two whole chunks and a rest of 402,848.
  const uint64_t chunks = count / kChunk;
  const size_t rest = size_t(count % kChunk);
  uLong adler = adler32(0L, Z_NULL, 0);
  const uLong chunk_adler = adler32(1L, chunk.data(), uInt(kChunk));
  for (uint64_t i = 0; i < chunks; ++i) {
    o.bytes(whole);
    // Works out the checksum of the joined data from the two checksums and the second length, so
    // the repeated megabyte is summed only once.
    adler = adler32_combine(adler, chunk_adler, z_off_t(kChunk));
  }
  if (rest > 0) {
    o.bytes(raw_deflate(rest));
    adler = adler32_combine(adler, adler32(1L, chunk.data(), uInt(rest)), z_off_t(rest));
  }
  o.b.push_back(0x03);  // the last block, empty
  o.b.push_back(0x00);
  // The zlib stream ends with the Adler-32 of the uncompressed data, high byte first.
  o.u32(uint32_t(adler));
  return o.b;
}

struct Record {
  const WriterLayer* layer = nullptr;
  int section = 0;  // 0 layer, 1/2 group record, 3 divider
};

// Records run from the bottom of the stack to the top. A group becomes its divider, then its
// children, then its own record, so a group holding A and B gives divider, A, B, group. The
// records point into `list`, which must outlive them.
void flatten(const std::vector<WriterLayer>& list, std::vector<Record>& out) {
  for (const auto& l : list) {
    if (l.group) {
      out.push_back({&l, 3});
      flatten(l.children, out);
      out.push_back({&l, l.group_open ? 1 : 2});
    } else {
      out.push_back({&l, 0});
    }
  }
}

// Returns the body of the layer section without its length, which write_psd adds.
std::vector<uint8_t> layer_info(const WriterDocument& doc) {
  bool large = doc.large;
  std::vector<Record> recs;
  flatten(doc.children, recs);
  Out o;
  // The count covers every record, so a group adds two besides its children. A negative count says
  // that the composite's first extra channel is its transparency: three records are stored as -3,
  // or 0xFFFD.
  o.u16(uint16_t(int16_t(doc.composite_alpha ? -int(recs.size()) : int(recs.size()))));
  std::vector<std::vector<std::vector<uint8_t>>> channel_data;
  bool gray = doc.color_mode == ColorMode::Grayscale;
  for (const auto& rec : recs) {
    const WriterLayer& l = *rec.layer;
    bool pixels = rec.section == 0 && !l.pixels.empty();
    // Real pixels win when a layer has both pixels and a solid colour.
    const bool solid = rec.section == 0 && l.pixels.empty() && l.solid;
    // Groups, dividers and layers without content keep an all-zero rectangle.
    Rect r{};
    if (pixels)
      r = {l.top, l.left, int32_t(l.top + l.pixels.height), int32_t(l.left + l.pixels.width)};
    if (solid)
      r = {l.top, l.left, int32_t(l.top + l.solid->height), int32_t(l.left + l.solid->width)};
    std::vector<std::pair<int16_t, std::vector<uint8_t>>> chans;
    Compression comp = l.compression.value_or(doc.compression);
    uint32_t w = uint32_t(r.width()), h = uint32_t(r.height());
    // Picks one of the four interleaved RGBA bytes of each pixel (3 is alpha) and encodes the
    // resulting plane.
    auto channel_of = [&](int offset) {
      std::vector<uint8_t> v(size_t(w) * h);
      for (size_t i = 0; i < v.size(); ++i) v[i] = l.pixels.pixels[4 * i + offset];
      return encode_channel(v, w, h, doc.depth, comp, large);
    };
    // Alpha is listed first as channel -1, then the colours from 0, with red alone standing for
    // gray. The order in `chans` fixes both the lengths in the record and the order of the data
    // written later.
    if (pixels) {
      chans.push_back({-1, channel_of(3)});
      for (int c = 0; c < (gray ? 1 : 3); ++c) chans.push_back({int16_t(c), channel_of(c)});
    } else if (solid) {
      const uint64_t count = uint64_t(w) * h;
      // Builds the channel from its value and sample count, so no full plane is allocated however
      // large the layer is. It is stored as ZIP whatever `comp` says.
      chans.push_back({-1, constant_zip_channel(l.solid->rgba[3], count)});
      for (int c = 0; c < (gray ? 1 : 3); ++c)
        chans.push_back({int16_t(c), constant_zip_channel(l.solid->rgba[size_t(c)], count)});
    } else if (rec.section == 0) {
      // A layer without content still lists its channels, each holding just a compression word of
      // 0 (raw) and no samples.
      chans.push_back({-1, {0, 0}});
      for (int c = 0; c < (gray ? 1 : 3); ++c) chans.push_back({int16_t(c), {0, 0}});
    }
    // Groups can have a mask as well, written with the group record; dividers never get one.
    if (l.mask && rec.section != 3) {
      const auto& m = *l.mask;
      chans.push_back({-2, encode_channel(m.pixels, uint32_t(m.rect.width()),
                                          uint32_t(m.rect.height()), doc.depth, comp, large)});
    }
    o.u32(uint32_t(r.top));
    o.u32(uint32_t(r.left));
    o.u32(uint32_t(r.bottom));
    o.u32(uint32_t(r.right));
    o.u16(uint16_t(chans.size()));
    for (const auto& [id, data] : chans) {
      o.u16(uint16_t(id));
      // The length includes the two-byte compression word at the start of the channel data.
      o.len(data.size(), large);
    }
    o.str4("8BIM");
    o.str4(rec.section == 3 ? "norm" : l.blend_key);
    o.u8(rec.section == 3 ? 255 : l.opacity);
    o.u8(l.clipping && rec.section != 3 ? 1 : 0);
    uint8_t flags = 0;
    // The bit is set for a hidden layer, not for a visible one.
    if (l.hidden && rec.section != 3) flags |= 2;
    o.u8(flags);
    o.u8(0);
    // Covers the mask data, blending ranges, name and tagged blocks; it is closed once the last
    // block is in.
    size_t extra = o.begin_len(false);
    // Mask data.
    if (l.mask && rec.section != 3) {
      const auto& m = *l.mask;
      size_t ml = o.begin_len(false);
      o.u32(uint32_t(m.rect.top));
      o.u32(uint32_t(m.rect.left));
      o.u32(uint32_t(m.rect.bottom));
      o.u32(uint32_t(m.rect.right));
      o.u8(m.default_color);
      // Feathers need an extra byte saying which of them follow, and flag 0x10 announces it.
      // Without feathers the mask data is 16 + 1 + 1 + 2 = 20 bytes.
      bool params = m.user_feather || m.vector_feather;
      o.u8(uint8_t((m.disabled ? 2 : 0) | (params ? 0x10 : 0)));
      if (params) {
        o.u8(uint8_t((m.user_feather ? 2 : 0) | (m.vector_feather ? 8 : 0)));
        if (m.user_feather) o.f64(*m.user_feather);
        if (m.vector_feather) o.f64(*m.vector_feather);
      } else {
        o.u16(0);
      }
      o.end_len(ml, false);
    } else {
      o.u32(0);
    }
    o.u32(0);  // blending ranges
    std::string name = rec.section == 3 ? "</Layer group>" : l.name;
    std::string latin;
    // This name has one byte per UTF-16 unit: units from 256 up become '?', so a character outside
    // the basic plane gives two. The full name is kept in the "luni" block.
    for (char16_t ch : utf8_to_utf16(name)) latin += ch < 256 ? char(ch) : '?';
    // The length is stored in one byte, so a longer name is cut to 255.
    if (latin.size() > 255) latin.resize(255);
    size_t name_start = o.b.size();
    o.u8(uint8_t(latin.size()));
    o.b.insert(o.b.end(), latin.begin(), latin.end());
    // The length byte counts towards the padding: "abc" takes 4 bytes in all and "abcd" takes 8.
    o.pad_to(4, name_start);
    // Blocks: unicode name, section divider, fill opacity, then the layer's own.
    {
      WriterBlock luni{"luni", {}};
      Out u;
      auto units = utf8_to_utf16(name);
      // Counts UTF-16 units, not characters, so a surrogate pair counts as two.
      u.u32(uint32_t(units.size()));
      for (auto ch : units) u.u16(ch);
      luni.data = u.b;
      put_block(o, luni, large, 2);
    }
    // Marks group records and dividers so that a reader can rebuild the nesting; plain layers have
    // no such block.
    if (rec.section != 0)
      put_block(o, section_block(uint32_t(rec.section), rec.section == 3 ? "" : l.blend_key), large,
                2);
    if (l.fill_opacity && rec.section != 3)
      put_block(o, {"iOpa", {*l.fill_opacity, 0, 0, 0}}, large, 2);
    if (rec.section != 3)
      for (const auto& blk : l.blocks) put_block(o, blk, large, 2);
    o.end_len(extra, false);
    std::vector<std::vector<uint8_t>> datas;
    // The encoded bytes are moved out only now, after the record has used their sizes.
    for (auto& [id, data] : chans) datas.push_back(std::move(data));
    channel_data.push_back(std::move(datas));
  }
  // Channel data comes after all the records, in the same order of layers and channels. Nothing
  // here marks where one channel ends, so a reader depends on the lengths in the records.
  for (const auto& layer : channel_data)
    for (const auto& d : layer) o.bytes(d);
  if (o.b.size() % 2) o.u8(0);
  return o.b;
}

}  // namespace

// Packs one row as PackBits and appends it to `out`, writing nothing for an empty row. A repeated
// byte becomes a header and one value, other bytes a header and the bytes themselves: A A A B C
// gives 254 A, then 1 B C.
void pack_bits(const uint8_t* row, size_t n, std::vector<uint8_t>& out) {
  size_t i = 0;
  while (i < n) {
    size_t run = 1;
    while (i + run < n && run < 128 && row[i + run] == row[i]) ++run;
    if (run >= 2) {
      // The header is 1 - run as a signed byte, so a run of 3 gives 254 and the longest, 128,
      // gives 129.
      out.push_back(uint8_t(257 - run));
      out.push_back(row[i]);
      i += run;
      continue;
    }
    size_t start = i;
    size_t len = 0;
    while (i < n && len < 128) {
      // Ends the literal where the next repeat starts. It can't fire on the first pass, because a
      // repeat there would have been taken as a run, so `len` is at least 1 and the header below
      // does not wrap.
      if (i + 1 < n && row[i] == row[i + 1]) break;
      ++i;
      ++len;
    }
    out.push_back(uint8_t(len - 1));
    out.insert(out.end(), row + start, row + start + len);
  }
}

// Writes the header, colour mode data, image resources, layer section and composite in the order
// the format requires.
std::vector<uint8_t> write_psd(const WriterDocument& doc) {
  Out o;
  bool large = doc.large;
  bool gray = doc.color_mode == ColorMode::Grayscale;
  int ncolor = gray ? 1 : 3;
  o.str4("8BPS");
  o.u16(large ? 2 : 1);
  for (int i = 0; i < 6; ++i) o.u8(0);
  // Counts the composite's channels, not those of the layers.
  o.u16(uint16_t(ncolor + (doc.composite_alpha ? 1 : 0)));
  o.u32(doc.height);
  o.u32(doc.width);
  o.u16(doc.depth);
  o.u16(uint16_t(doc.color_mode));
  o.u32(0);  // colour mode data
  size_t res = o.begin_len(false);
  auto resource = [&](uint16_t id, const std::vector<uint8_t>& data) {
    o.str4("8BIM");
    o.u16(id);
    o.u16(0);  // empty name, padded
    // The stored size leaves out the padding byte that follows data of odd length.
    o.u32(uint32_t(data.size()));
    o.bytes(data);
    if (data.size() % 2) o.u8(0);
  };
  if (doc.resolution) {
    Out r;
    // 16.16 fixed point, rounded to nearest: 72 becomes 4718592.
    r.u32(uint32_t(doc.resolution->h_res * 65536 + 0.5));
    r.u16(doc.resolution->h_res_unit);
    r.u16(doc.resolution->width_unit);
    r.u32(uint32_t(doc.resolution->v_res * 65536 + 0.5));
    r.u16(doc.resolution->v_res_unit);
    r.u16(doc.resolution->height_unit);
    resource(1005, r.b);
  }
  if (!doc.icc_profile.empty()) resource(1039, doc.icc_profile);
  if (!doc.xmp.empty()) resource(1060, doc.xmp);
  o.end_len(res, false);

  size_t lmi = o.begin_len(large);
  // Nested in the length before it: this one covers the layer records and their data, the outer
  // one also the global mask info and global blocks. With no layers it stays zero.
  size_t li = o.begin_len(large);
  if (!doc.children.empty()) o.bytes(layer_info(doc));
  o.end_len(li, large);
  o.u32(0);  // global layer mask info
  for (const auto& blk : doc.global_blocks) put_block(o, blk, large, 4);
  o.end_len(lmi, large);

  if (doc.composite) {
    const RgbaImage& c = *doc.composite;
    o.u16(uint16_t(Compression::Raw));
    int n = ncolor + (doc.composite_alpha ? 1 : 0);
    // The composite is planar: all of red, then green and so on, with alpha (offset 3) last. One
    // compression word covers all the planes.
    for (int ch = 0; ch < n; ++ch) {
      int off = ch < ncolor ? ch : 3;
      std::vector<uint8_t> v(size_t(c.width) * c.height);
      for (size_t i = 0; i < v.size(); ++i) v[i] = c.pixels[4 * i + off];
      o.bytes(plane_bytes(v, doc.depth));
    }
  }
  return o.b;
}

// Wraps a descriptor as a tagged block, with a four-byte 16 ahead of the descriptor itself.
WriterBlock descriptor_block(const std::string& key, const json& descriptor) {
  WriterBlock b{key, {0, 0, 0, 16}};
  write_descriptor(b.data, descriptor);
  return b;
}

WriterBlock placed_layer_block(const PlacedLayerSpec& spec) {
  json d = {{"_classId", "null"}, {"Type", 2}, {"PgNm", 1},
            {"totalPages", 1},    {"Crop", 1}, {"frameCount", 1}};
  // Optional values are left out entirely when not set, rather than written as null.
  if (spec.id) d["Idnt"] = *spec.id;
  auto list = [](const std::array<double, 8>& a) {
    json l = json::array();
    for (double v : a) l.push_back(v);
    return l;
  };
  if (spec.transform) d["Trnf"] = list(*spec.transform);
  if (spec.non_affine_transform) d["nonAffineTransform"] = list(*spec.non_affine_transform);
  // Descriptor keys are matched exactly, so the spaces that fill short ones up to four characters
  // have to stay.
  d["Sz  "] = {{"_classId", "Pnt "}, {"Wdth", spec.width}, {"Hght", spec.height}};
  if (spec.warp) d["warp"] = *spec.warp;
  WriterBlock b{"SoLd", {'s', 'o', 'L', 'D', 0, 0, 0, 4, 0, 0, 0, 16}};
  write_descriptor(b.data, d);
  return b;
}

// Gives the common part of a warp with its amounts at zero; custom_warp adds its mesh to the
// result.
json warp_style(const std::string& style_enum) {
  return {{"_classId", "warp"},
          {"warpStyle", {{"_enumType", "warpStyle"}, {"_enum", style_enum}}},
          {"warpValue", 0.0},
          {"warpPerspective", 0.0},
          {"warpPerspectiveOther", 0.0},
          {"warpRotate", {{"_enumType", "Ornt"}, {"_enum", "Hrzn"}}}};
}

json custom_warp(const std::vector<std::array<double, 2>>& points, double left, double top,
                 double right, double bottom, std::optional<int> rows, std::optional<int> cols) {
  json w = warp_style("warpCustom");
  w["bounds"] = {{"_classId", "classFloatRect"},
                 {"Top ", {{"_unit", "#Pxl"}, {"value", top}}},
                 {"Left", {{"_unit", "#Pxl"}, {"value", left}}},
                 {"Btom", {{"_unit", "#Pxl"}, {"value", bottom}}},
                 {"Rght", {{"_unit", "#Pxl"}, {"value", right}}}};
  // The points are split into two parallel lists, so (1, 2) and (3, 4) give 1, 3 across and 2, 4
  // down. The order of `points` is kept and must be the order of the mesh.
  json h = json::array(), v = json::array();
  for (const auto& p : points) {
    h.push_back(p[0]);
    v.push_back(p[1]);
  }
  w["customEnvelopeWarp"] = {{"_classId", "customEnvelopeWarp"},
                             {"meshPoints",
                              {{"_objectArray",
                                {{"_classId", "rationalPoint"},
                                 {"Hrzn", {{"_unit", "#Pxl"}, {"values", h}}},
                                 {"Vrtc", {{"_unit", "#Pxl"}, {"values", v}}}}}}}};
  if (rows) w["deformNumRows"] = *rows;
  if (cols) w["deformNumCols"] = *cols;
  return w;
}

WriterBlock effects_block(const std::vector<std::pair<std::string, bool>>& effects,
                          bool master_switch) {
  json d = {{"_classId", "null"},
            {"masterFXSwitch", master_switch},
            {"Scl ", {{"_unit", "#Prc"}, {"value", 100.0}}}};
  for (const auto& [key, enabled] : effects) {
    json rec = {{"_classId", key}, {"enab", enabled}, {"present", true}};
    // Long keys hold a list, so the same key given twice adds a second record; with a
    // four-character key the later record replaces the earlier one.
    if (key.size() > 4)
      d[key].push_back(rec);  // the multi-record lists
    else
      d[key] = rec;
  }
  WriterBlock b{"lfx2", {0, 0, 0, 0, 0, 0, 0, 16}};
  write_descriptor(b.data, d);
  return b;
}

WriterBlock levels_block(const std::array<LevelsRecord, 4>& records) {
  Out o;
  o.u16(2);
  // The block has a fixed number of records: the first four come from the caller and the rest hold
  // default values.
  for (int i = 0; i < 29; ++i) {
    LevelsRecord r = i < 4 ? records[i] : LevelsRecord{};
    o.u16(uint16_t(r.shadow_input));
    o.u16(uint16_t(r.highlight_input));
    o.u16(uint16_t(r.shadow_output));
    o.u16(uint16_t(r.highlight_output));
    // Stored in hundredths and rounded, so 1.0 becomes 100.
    o.u16(uint16_t(r.midtone_input * 100 + 0.5));
  }
  return {"levl", o.b};
}

WriterBlock brightness_contrast_block(int brightness, int contrast, bool lab_only) {
  Out o;
  // Negative amounts are stored in two's complement: -50 becomes 0xFFCE.
  o.u16(uint16_t(int16_t(brightness)));
  o.u16(uint16_t(int16_t(contrast)));
  o.u16(127);
  o.u8(lab_only ? 1 : 0);
  o.u8(0);
  return {"brit", o.b};
}

// The body is the same for every key, so the key alone tells one marker from another.
WriterBlock adjustment_marker_block(const std::string& key) { return {key, {0, 1, 0, 0}}; }

namespace {
json rgb_color(double r, double g, double b) {
  return {{"_classId", "RGBC"}, {"Rd  ", r}, {"Grn ", g}, {"Bl  ", b}};
}
}  // namespace

WriterBlock solid_fill_block(double r, double g, double b) {
  return descriptor_block("SoCo", {{"_classId", "null"}, {"Clr ", rgb_color(r, g, b)}});
}

// Stop positions are scaled to 0..4096 and midpoints to percent: a location of 0.5 becomes 2048. A
// stop without a location goes to 0, and one without a midpoint gets 50.
WriterBlock gradient_fill_block(const std::string& style_key, std::vector<ColorStop> stops,
                                double angle) {
  json clrs = json::array();
  for (const auto& s : stops)
    clrs.push_back({{"_classId", "Clrt"},
                    {"Clr ", rgb_color(s.color.r, s.color.g, s.color.b)},
                    {"Type", {{"_enumType", "Clry"}, {"_enum", "UsrS"}}},
                    {"Lctn", int(s.location.value_or(0) * 4096)},
                    {"Mdpn", int(s.midpoint.value_or(0.5) * 100)}});
  json grad = {{"_classId", "Grdn"},
               {"Nm  ", "Custom"},
               {"GrdF", {{"_enumType", "GrdF"}, {"_enum", "CstS"}}},
               {"Intr", 4096.0},
               {"Clrs", clrs},
               {"Trns", json::array()}};
  json d = {{"_classId", "null"},
            {"Type", {{"_enumType", "GrdT"}, {"_enum", style_key}}},
            {"Angl", {{"_unit", "#Ang"}, {"value", angle}}},
            {"Grad", grad}};
  return descriptor_block("GdFl", d);
}

WriterBlock pattern_fill_block() {
  return descriptor_block("PtFl",
                          {{"_classId", "null"}, {"Ptrn", {{"_classId", "Ptrn"}, {"Nm  ", "p"}}}});
}

WriterBlock text_block() {
  // Only its presence matters to the engine: version, transform, then text data.
  Out o;
  o.u16(1);
  // Six doubles, 1 0 0 1 0 0, which make the identity transform.
  for (int i = 0; i < 6; ++i) o.f64(i == 0 || i == 3 ? 1.0 : 0.0);
  o.u16(50);
  o.u32(16);
  std::vector<uint8_t> d;
  write_descriptor(d, {{"_classId", "TxLr"}, {"Txt ", "text"}});
  o.bytes(d);
  return {"TySh", o.b};
}

// Writes each path as a length record followed by one record per point. Points are in pixels as x,
// y and are stored as fractions of the document size, so doc_w and doc_h must not be zero.
WriterBlock vector_mask_block(const std::vector<std::vector<std::array<double, 2>>>& paths,
                              uint32_t doc_w, uint32_t doc_h) {
  Out o;
  o.u32(3);
  o.u32(0);
  auto rec = [&](uint16_t sel) {
    size_t start = o.b.size();
    o.u16(sel);
    return start;
  };
  auto finish = [&](size_t start) {
    while (o.b.size() - start < 26) o.u8(0);
  };
  finish(rec(6));  // path fill rule
  for (const auto& path : paths) {
    size_t s = rec(0);
    o.u16(uint16_t(path.size()));
    finish(s);
    for (const auto& p : path) {
      s = rec(1);
      // The same position is written for both control points and the anchor, which makes the
      // segments straight. Values are 8.24 fixed point with y before x: in a 100 x 100 document,
      // (50, 25) is stored as 4194304, then 8388608.
      for (int k = 0; k < 3; ++k) {
        o.u32(uint32_t(int32_t(p[1] / doc_h * (1 << 24))));
        o.u32(uint32_t(int32_t(p[0] / doc_w * (1 << 24))));
      }
      finish(s);
    }
  }
  return {"vmsk", o.b};
}

// With a blend key the body is 12 bytes, without one just the four-byte type. The types are the
// `section` numbers of Record.
WriterBlock section_block(uint32_t type, const std::string& blend_key) {
  Out o;
  o.u32(type);
  if (!blend_key.empty()) {
    o.str4("8BIM");
    o.str4(blend_key);
  }
  return {"lsct", o.b};
}

}  // namespace wendelark::engine::psd
