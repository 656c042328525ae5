/*
 * Edits the resolution and colour profile of encoded PNG and JPEG bytes, and finds the ICC profile
 * in a PSD, by walking chunks, segments and resource blocks without touching pixels. The caller's
 * extension picks the format, and the bytes' signature must then agree. PNG edits build one chunk
 * and hand it to a shared rewriter that drops the chunks it replaces; JPEG edits patch or insert
 * segments near the start. The writers return a new vector, a plain copy when nothing can be
 * changed, whereas the resource lookup returns a view into its input.
 */
#include "engine/runtime/metadata.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace wendelark::engine {
namespace {

constexpr std::array<uint8_t, 8> kPngSignature = {137, 80, 78, 71, 13, 10, 26, 10};
constexpr size_t kIccPieceMax = 65519;  // 65533 minus the identifier and the two counters

double round_half_up(double x) {
  double f = std::floor(x);
  return f + ((x - f) >= 0.5 ? 1.0 : 0.0);
}

uint16_t read_u16be(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

void put_u16be(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

std::vector<uint8_t> copy_of(std::span<const uint8_t> bytes) {
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

bool is_png(std::string_view ext) { return ext == "png"; }
bool has_soi(std::span<const uint8_t> b) { return b.size() >= 2 && b[0] == 0xFF && b[1] == 0xD8; }

// The 12 bytes beside the data are length, type and CRC, four each.
std::vector<uint8_t> png_chunk(const char type[4], std::span<const uint8_t> data) {
  std::vector<uint8_t> chunk;
  chunk.reserve(12 + data.size());
  append_png_chunk(chunk, type, data);
  return chunk;
}

// Copies the PNG's chunks without those of the `replaced` types and puts `inserted` right
// after the first IHDR. Unchanged input when the signature, the chunk list or IHDR is wrong.
std::vector<uint8_t> rewrite_png(std::span<const uint8_t> bytes,
                                 std::initializer_list<std::string_view> replaced,
                                 std::span<const uint8_t> inserted) {
  if (bytes.size() < 8 || !std::equal(kPngSignature.begin(), kPngSignature.end(), bytes.begin()))
    return copy_of(bytes);
  std::vector<uint8_t> out;
  out.reserve(bytes.size() + inserted.size());
  out.insert(out.end(), bytes.begin(), bytes.begin() + 8);
  bool seen_ihdr = false;
  uint64_t offset = 8;
  // 12 bytes is the smallest chunk, one without data. `offset` never passes the end, because `end`
  // is checked below, so the unsigned subtraction cannot wrap. A shorter tail is not copied.
  while (bytes.size() - offset >= 12) {
    uint64_t length = read_u32be(bytes.data() + offset);
    uint64_t end = offset + 8 + length + 4;
    // The sum is 64-bit, so a 32-bit length near its maximum cannot wrap past this test. The
    // partly built output is dropped in favour of the input.
    if (end > bytes.size()) return copy_of(bytes);
    std::string_view type(reinterpret_cast<const char*>(bytes.data() + offset + 4), 4);
    bool drop = false;
    for (auto r : replaced) drop = drop || type == r;
    if (!drop) out.insert(out.end(), bytes.begin() + offset, bytes.begin() + end);
    // IHDR has just been copied, so the new chunk lands directly behind it and ahead of PLTE and
    // IDAT, where both pHYs and iCCP must stand.
    if (!seen_ihdr && type == "IHDR") {
      seen_ihdr = true;
      out.insert(out.end(), inserted.begin(), inserted.end());
    }
    offset = end;
  }
  if (!seen_ihdr) return copy_of(bytes);
  return out;
}

// compressBound gives the worst case, so the buffer suffices in one call; `size` then becomes the
// real length. Empty means failure, since even empty input compresses to a few bytes.
std::vector<uint8_t> zlib_compress(std::span<const uint8_t> data) {
  uLongf size = compressBound(uLong(data.size()));
  std::vector<uint8_t> out(size);
  if (compress2(out.data(), &size, data.data(), uLong(data.size()), Z_DEFAULT_COMPRESSION) != Z_OK)
    return {};
  out.resize(size);
  return out;
}

}  // namespace

bool is_jpeg(std::string_view ext) { return ext == "jpg" || ext == "jpeg"; }

uint32_t read_u32be(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void put_u32be(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}

// `data` must not point into `out`, which may reallocate while growing.
void append_png_chunk(std::vector<uint8_t>& out, const char type[4],
                      std::span<const uint8_t> data) {
  put_u32be(out, uint32_t(data.size()));
  // The CRC covers type and data but not the length, so its range starts here; `out` may already
  // hold earlier chunks.
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  put_u32be(out, crc32(std::span(out).subspan(start)));
}

uint32_t crc32(std::span<const uint8_t> bytes, uint32_t crc) {
  thread_local const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  // Inverting on entry undoes the inversion on return, which is what lets a call continue an
  // earlier result: crc32(b, crc32(a)) equals the CRC of a followed by b.
  uint32_t c = crc ^ 0xFFFFFFFFu;
  for (uint8_t b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::string_view sniff_image_type(std::span<const uint8_t> bytes) {
  if (bytes.size() >= 8 && std::equal(kPngSignature.begin(), kPngSignature.end(), bytes.begin()))
    return "image/png";
  if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF)
    return "image/jpeg";
  // Bytes 4 to 7 hold the RIFF size, which varies, so they are skipped.
  if (bytes.size() >= 12 && std::memcmp(bytes.data(), "RIFF", 4) == 0 &&
      std::memcmp(bytes.data() + 8, "WEBP", 4) == 0)
    return "image/webp";
  return {};
}

std::vector<uint8_t> write_dpi(std::span<const uint8_t> bytes, std::string_view extension,
                               std::optional<double> dpi) {
  if (!dpi || !std::isfinite(*dpi) || *dpi <= 0) return copy_of(bytes);
  if (is_png(extension)) {
    // PNG four-byte values are limited to 2^31 - 1.
    double ppm = std::min(round_half_up(*dpi / 0.0254), 2147483647.0);
    // pHYs holds the x and y density and then unit 1, the metre: 72 dpi is 72 / 0.0254 = 2834.6,
    // stored as 2835.
    std::vector<uint8_t> data;
    put_u32be(data, uint32_t(ppm));
    put_u32be(data, uint32_t(ppm));
    data.push_back(1);
    return rewrite_png(bytes, {"pHYs"}, png_chunk("pHYs", data));
  }
  if (is_jpeg(extension)) {
    if (!has_soi(bytes)) return copy_of(bytes);
    // The field has 16 bits, and a density of 0 is not valid in JFIF, so 0.3 dpi is stored as 1.
    uint16_t density = uint16_t(std::clamp(round_half_up(*dpi), 1.0, 65535.0));
    std::vector<uint8_t> out = copy_of(bytes);
    // 20 bytes are FF D8 plus a JFIF APP0 without thumbnail, so the writes up to offset 17 stay
    // inside. Comparing 5 bytes includes the terminating zero, which tells JFIF from the JFXX
    // extension.
    if (bytes.size() >= 20 && bytes[2] == 0xFF && bytes[3] == 0xE0 &&
        std::memcmp(bytes.data() + 6, "JFIF", 5) == 0) {
      // Unit 1 is dots per inch, followed by x and y density, high byte first: 300 becomes 1, 44.
      out[13] = 1;
      out[14] = uint8_t(density >> 8);
      out[15] = uint8_t(density);
      out[16] = uint8_t(density >> 8);
      out[17] = uint8_t(density);
      return out;
    }
    // No JFIF segment leads the file, so one is put in directly after FF D8. Its length 16 counts
    // itself but not the marker; the version is 1.2, and the two closing zeros mean no thumbnail.
    std::vector<uint8_t> app0 = {0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 2, 1};
    put_u16be(app0, density);
    put_u16be(app0, density);
    app0.push_back(0);
    app0.push_back(0);
    out.insert(out.begin() + 2, app0.begin(), app0.end());
    return out;
  }
  return copy_of(bytes);
}

std::vector<uint8_t> write_icc_profile(std::span<const uint8_t> bytes, std::string_view extension,
                                       std::span<const uint8_t> profile) {
  if (profile.empty()) return copy_of(bytes);
  if (is_png(extension)) {
    std::vector<uint8_t> compressed = zlib_compress(profile);
    if (compressed.empty()) return copy_of(bytes);
    // The profile's name with its terminating zero, then compression method 0, which is zlib's
    // deflate.
    std::vector<uint8_t> data = {'I', 'C', 'C', ' ', 'p', 'r', 'o', 'f', 'i', 'l', 'e', 0, 0};
    data.insert(data.end(), compressed.begin(), compressed.end());
    // An sRGB chunk goes too: PNG does not want it beside iCCP, as both state the colour space.
    return rewrite_png(bytes, {"iCCP", "sRGB"}, png_chunk("iCCP", data));
  }
  if (is_jpeg(extension)) {
    if (!has_soi(bytes)) return copy_of(bytes);
    // Rounds up: a 150000-byte profile takes 3 segments, of 65519, 65519 and 18962 bytes.
    size_t count = (profile.size() + kIccPieceMax - 1) / kIccPieceMax;
    if (count > 255) return copy_of(bytes);
    size_t at = 2;
    // JFIF requires its APP0 right after FF D8, so the profile goes behind a leading APP0. Its
    // length field sits at offset 4 and counts itself: length 16 gives insertion at 20.
    if (bytes.size() >= 6 && bytes[2] == 0xFF && bytes[3] == 0xE0) {
      // An APP0 whose length runs past the end would put the insertion point outside the
      // file; such a segment is not trusted and the profile goes right after FF D8.
      size_t after_app0 = 4 + size_t(read_u16be(bytes.data() + 4));
      if (after_app0 <= bytes.size()) at = after_app0;
    }
    std::vector<uint8_t> segments;
    segments.reserve(profile.size() + count * 18);
    for (size_t i = 0; i < count; ++i) {
      auto piece = profile.subspan(i * kIccPieceMax,
                                   std::min(kIccPieceMax, profile.size() - i * kIccPieceMax));
      segments.push_back(0xFF);
      segments.push_back(0xE2);
      // Length field, identifier and two counters add 16, so a full piece gives exactly 65535, the
      // most the field can hold.
      put_u16be(segments, uint16_t(2 + 12 + 2 + piece.size()));
      static constexpr char kId[12] = "ICC_PROFILE";
      segments.insert(segments.end(), kId, kId + 12);
      // Segments are numbered from 1, and each carries the total, so that a reader can join them
      // in order.
      segments.push_back(uint8_t(i + 1));
      segments.push_back(uint8_t(count));
      segments.insert(segments.end(), piece.begin(), piece.end());
    }
    std::vector<uint8_t> out;
    out.reserve(bytes.size() + segments.size());
    out.insert(out.end(), bytes.begin(), bytes.begin() + at);
    out.insert(out.end(), segments.begin(), segments.end());
    out.insert(out.end(), bytes.begin() + at, bytes.end());
    return out;
  }
  return copy_of(bytes);
}

// The result views `section` and is valid only as long as those bytes. A match with no data gives
// an empty span, not nullopt.
std::optional<std::span<const uint8_t>> image_resource(std::span<const uint8_t> section,
                                                       uint16_t resource_id) {
  size_t pos = 0;
  const size_t end = section.size();
  // The smallest block has 12 bytes: signature 4, id 2, empty name 2, size 4.
  while (end - pos >= 12) {
    const uint8_t* block = section.data() + pos;
    if (std::memcmp(block, "8BIM", 4) != 0) return std::nullopt;
    uint16_t id = read_u16be(block + 4);
    size_t name_length = block[6];
    // The name is a length byte plus text, padded to an even total: an empty name takes 2 bytes, 3
    // letters take 4, 4 letters take 6.
    size_t name_field = 1 + name_length + ((1 + name_length) % 2);
    size_t size_at = pos + 6 + name_field;
    if (size_at + 4 > end) return std::nullopt;
    uint64_t size = read_u32be(section.data() + size_at);
    uint64_t data_at = size_at + 4;
    if (data_at + size > end) return std::nullopt;
    if (id == resource_id) return section.subspan(size_t(data_at), size_t(size));
    // Odd data is followed by a pad byte that `size` leaves out: 5 bytes advance by 6. If the last
    // block lacks its pad, `pos` lands one past the end, and the break keeps `end - pos` from
    // wrapping.
    pos = size_t(data_at + size + (size % 2));
    if (pos > end) break;
  }
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> icc_profile_from_image_resources(
    std::span<const uint8_t> section) {
  const auto profile = image_resource(section, 1039);
  if (!profile || profile->empty()) return std::nullopt;
  return std::vector<uint8_t>(profile->begin(), profile->end());
}

std::optional<std::vector<uint8_t>> icc_profile_from_psd(std::span<const uint8_t> psd) {
  // 34 bytes are the 26-byte header and the length fields of the colour mode and image resources
  // sections.
  if (psd.size() < 34 || std::memcmp(psd.data(), "8BPS", 4) != 0) return std::nullopt;
  uint64_t mode_data_length = read_u32be(psd.data() + 26);
  uint64_t resources_at = 26 + 4 + mode_data_length;
  if (resources_at + 4 > psd.size()) return std::nullopt;
  uint64_t resources_length = read_u32be(psd.data() + resources_at);
  uint64_t begin = resources_at + 4;
  // A section said to run past the file is cut at its end, so a profile that is complete in a
  // truncated file is still found.
  uint64_t stop = std::min<uint64_t>(begin + resources_length, psd.size());
  return icc_profile_from_image_resources(psd.subspan(begin, stop - begin));
}

}  // namespace wendelark::engine
