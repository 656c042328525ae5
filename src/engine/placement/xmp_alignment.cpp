/*
 * Reads placement alignment settings from the XMP text inside a PSD and answers requests for them.
 * The image-resources section is located from the file header, its XMP resource is turned into
 * valid UTF-8, and the text is then searched directly, without an XML parser. Bytes in memory and
 * files on disk share the locating and decoding steps and differ only in how they fetch data. Two
 * properties are read: one alignment word for the whole document, and a URI-encoded JSON object of
 * alignments keyed by UUID. An unusable word counts as absent, whereas an unusable object is
 * reported as invalid.
 */
#include "engine/placement/xmp_alignment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "engine/runtime/metadata.h"
#include "engine/runtime/reply.h"

namespace wendelark::engine {
namespace {

using nlohmann::json;

// This name is a prefix of the next one, so a search for it also hits the plural. The readers tell
// them apart by the character after the name, which must be a blank or "=" for an attribute and a
// blank or ">" for an element.
constexpr std::string_view kAlignmentName = "wendelark:placementAlignment";
constexpr std::string_view kAlignmentsName = "wendelark:placementAlignments";

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

void append_replacement(std::string& out) { out += "\xEF\xBF\xBD"; }

// UTF-8 decoding with each maximal invalid subpart replaced by U+FFFD, as a text decoder does.
std::string utf8_replacing(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    const uint8_t b = bytes[i];
    if (b < 0x80) {
      out += char(b);
      ++i;
      continue;
    }
    size_t need = 0;
    // Limits for the first continuation byte only; later ones take the full range. The narrower
    // limits refuse overlong forms (after E0 and F0), surrogates (after ED) and values above
    // U+10FFFF (after F4).
    uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      // Stray continuation bytes and the leads C0, C1 and F5 to FF start no sequence, so each is
      // replaced on its own.
      append_replacement(out);
      ++i;
      continue;
    }
    size_t j = i + 1;
    size_t got = 0;
    while (got < need && j < n) {
      const uint8_t c = bytes[j];
      const uint8_t low = got == 0 ? lo : 0x80, high = got == 0 ? hi : 0xBF;
      if (c < low || c > high) break;
      ++j;
      ++got;
    }
    if (got == need) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), j - i);
    } else {
      append_replacement(out);
    }
    // Resumes at the first byte not accepted, so a byte that broke a sequence is read afresh: E2
    // 82 41 gives one replacement character and then "A".
    i = j;
  }
  return out;
}

// The XMP block of the image-resources section's content.
std::optional<std::string> xmp_from_resources(std::span<const uint8_t> section) {
  const auto xmp = image_resource(section, 1060);
  if (!xmp) return std::nullopt;
  return utf8_replacing(*xmp);
}

// Where the image-resources section's length field lies in data of `size` bytes whose first
// 30 bytes are `head`; nothing when the header does not allow it.
struct SectionPlace {
  uint64_t length_at = 0;
};
std::optional<SectionPlace> resources_place(std::span<const uint8_t> head, uint64_t size) {
  // 34 bytes are the 26-byte header plus the two 4-byte length fields that follow when the
  // colour-mode section is empty.
  if (size < 34 || head.size() < 30 || std::memcmp(head.data(), "8BPS", 4) != 0)
    return std::nullopt;
  // The colour-mode data sits between its length field at 26 and the field sought here: a length
  // of 768 gives 30 + 768 = 798. The sum is 64-bit so that a huge length cannot wrap round.
  const uint64_t length_at = 30 + uint64_t(read_u32be(head.data() + 26));
  // Ensures that the four length bytes lie within `size`, which read_psd_xmp relies on when it
  // reads them unchecked.
  if (length_at + 4 > size) return std::nullopt;
  return SectionPlace{length_at};
}

// The value of the first name="..." attribute (blanks allowed around "=").
std::optional<std::string> first_attribute(std::string_view xmp, std::string_view name) {
  // A hit that is not followed by "=" and a double-quoted value is dropped and the search resumes
  // one character on. The value is returned as written, with no XML entities decoded.
  for (size_t at = xmp.find(name); at != std::string_view::npos; at = xmp.find(name, at + 1)) {
    size_t i = at + name.size();
    while (i < xmp.size() && is_blank(xmp[i])) ++i;
    if (i >= xmp.size() || xmp[i] != '=') continue;
    ++i;
    while (i < xmp.size() && is_blank(xmp[i])) ++i;
    if (i >= xmp.size() || xmp[i] != '"') continue;
    const size_t close = xmp.find('"', i + 1);
    if (close == std::string_view::npos) continue;
    return std::string(xmp.substr(i + 1, close - i - 1));
  }
  return std::nullopt;
}

// The texts (up to the next "<") of the elements <name ...>, in order.
std::vector<std::string_view> element_texts(std::string_view xmp, std::string_view name) {
  // The results are views into `xmp`, so that text must outlive them.
  std::vector<std::string_view> out;
  const std::string open = "<" + std::string(name);
  for (size_t at = xmp.find(open); at != std::string_view::npos; at = xmp.find(open, at + 1)) {
    size_t i = at + open.size();
    // Refuses longer names that merely begin with this one, and also the form <name/>.
    if (i >= xmp.size() || (xmp[i] != '>' && !is_blank(xmp[i]))) continue;
    const size_t gt = xmp.find('>', i);
    // With no ">" from here on, no later element can be complete either, so the search stops.
    if (gt == std::string_view::npos) break;
    if (gt > 0 && xmp[gt - 1] == '/') continue;  // an empty element has no text
    const size_t lt = xmp.find('<', gt + 1);
    // Text with no "<" after it runs to the end of the input.
    out.push_back(xmp.substr(gt + 1, (lt == std::string_view::npos ? xmp.size() : lt) - gt - 1));
  }
  return out;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  // Decoding changes the text exactly when something in it is malformed; a genuine U+FFFD in the
  // input is itself valid and comes through unchanged.
  return utf8_replacing({p, s.size()}) == s;
}

// URI-component decoding; nothing for a bad escape or escapes that are not UTF-8.
std::optional<std::string> decode_uri_component(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must exist: "%4" has i + 2 = 2 with size 2 and fails, while "%41" has size 3 and
    // passes.
    if (i + 2 >= s.size()) return std::nullopt;
    const int h = hex_value(s[i + 1]), l = hex_value(s[i + 2]);
    if (h < 0 || l < 0) return std::nullopt;
    // "%7B" gives 7 * 16 + 11 = 123, which is "{".
    out += char(h * 16 + l);
    i += 2;
  }
  // Checked only once everything is decoded, because one character may span several escapes, as in
  // "%C3%A9".
  if (!valid_utf8(out)) return std::nullopt;
  return out;
}

// Accepts the 8-4-4-4-12 grouping with hex digits in either case; version and variant digits are
// not examined.
bool is_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (hex_value(s[i]) < 0) {
      return false;
    }
  }
  return true;
}

json optional_text(const std::optional<std::string>& value) {
  return value ? json(*value) : json(nullptr);
}

}  // namespace

bool is_alignment(std::string_view text) {
  return text == "center" || text == "top" || text == "bottom" || text == "left" || text == "right";
}

std::optional<std::string> read_psd_xmp(std::span<const uint8_t> psd) {
  auto place = resources_place(psd.first(std::min<size_t>(psd.size(), 30)), psd.size());
  if (!place) return std::nullopt;
  const uint64_t length = read_u32be(psd.data() + place->length_at);
  const uint64_t begin = place->length_at + 4;
  // A section length running past the data is cut to what is there: with begin at 34 and a length
  // of 5000 in 1000 bytes, 966 bytes are searched.
  const uint64_t end = std::min<uint64_t>(begin + length, psd.size());
  return xmp_from_resources(psd.subspan(size_t(begin), size_t(end - begin)));
}

// Has three outcomes: an error when the file cannot be read, success with nothing when it holds no
// usable XMP, and success with the text. It reads the header, the length field and the section
// itself, leaving the rest of a possibly large file alone.
std::expected<std::optional<std::string>, std::string> read_psd_xmp_file(const std::string& path) {
  auto cannot = [&](std::string why) {
    return std::unexpected("Cannot read the file \"" + path + "\": " + why);
  };
  if (path.empty() || path[0] != '/')
    return std::unexpected("Invalid path: \"" + path + "\" is not an absolute path.");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return cannot(std::strerror(errno));
  // Closes the descriptor on every return below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return cannot("it is not a regular file.");
  const uint64_t size = uint64_t(st.st_size);
  auto read_at = [&](uint64_t offset, size_t n,
                     std::vector<uint8_t>& out) -> std::expected<void, std::string> {
    out.resize(n);
    size_t got = 0;
    while (got < n) {
      // pread may deliver less than asked, so the loop continues from `got`. An interrupted call
      // is retried, and end of file leaves `out` shorter than requested, which callers must allow
      // for.
      const ssize_t r = ::pread(fd, out.data() + got, n - got, off_t(offset + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return cannot(std::strerror(errno));
      if (r == 0) break;
      got += size_t(r);
    }
    out.resize(got);
    return {};
  };
  std::vector<uint8_t> head;
  if (auto ok = read_at(0, 30, head); !ok) return std::unexpected(ok.error());
  auto place = resources_place(head, size);
  if (!place) return std::optional<std::string>();
  std::vector<uint8_t> length_bytes;
  if (auto ok = read_at(place->length_at, 4, length_bytes); !ok) return std::unexpected(ok.error());
  // The file can shrink after its size was taken, so a short read is possible even though the
  // place was checked against that size.
  if (length_bytes.size() < 4) return std::optional<std::string>();
  const uint64_t begin = place->length_at + 4;
  // Limited to the file's size before the buffer is allocated, so the length field alone cannot
  // demand up to 4 GiB.
  const uint64_t end = std::min<uint64_t>(begin + read_u32be(length_bytes.data()), size);
  std::vector<uint8_t> section;
  if (auto ok = read_at(begin, size_t(end - begin), section); !ok)
    return std::unexpected(ok.error());
  return xmp_from_resources(section);
}

std::optional<std::string> template_alignment_from_xmp(std::string_view xmp) {
  // An attribute with an unknown word does not settle the matter; the elements are still tried.
  if (auto attribute = first_attribute(xmp, kAlignmentName); attribute && is_alignment(*attribute))
    return attribute;
  for (std::string_view text : element_texts(xmp, kAlignmentName)) {
    const std::string_view word = trimmed(text);
    // Blank texts and texts of several words are passed over. The first single word decides: "
    // top " gives "top", while an unknown word ends the search with nothing even if a later
    // element would qualify.
    if (word.empty() || std::any_of(word.begin(), word.end(), is_blank)) continue;
    if (is_alignment(word)) return std::string(word);
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> read_template_alignment(std::span<const uint8_t> psd) {
  auto xmp = read_psd_xmp(psd);
  if (!xmp) return std::nullopt;
  return template_alignment_from_xmp(*xmp);
}

// A text that never mentions the property returns the default result, and one that mentions it
// without a readable value returns `invalid`. The attribute form is preferred; otherwise only the
// first element's text is used.
PlacementAlignments placement_alignments_from_xmp(const std::optional<std::string>& xmp) {
  PlacementAlignments none;
  if (!xmp || xmp->find(kAlignmentsName) == std::string::npos) return none;
  PlacementAlignments invalid;
  invalid.invalid = true;
  std::optional<std::string> value = first_attribute(*xmp, kAlignmentsName);
  if (!value) {
    auto texts = element_texts(*xmp, kAlignmentsName);
    if (texts.empty()) return invalid;
    value = std::string(texts.front());
  }
  auto decoded = decode_uri_component(*value);
  if (!decoded) return invalid;
  // With exceptions switched off, malformed JSON comes back as a discarded value, tested on the
  // next line.
  json parsed = json::parse(*decoded, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return invalid;
  std::map<std::string, std::string> alignments;
  for (auto it = parsed.begin(); it != parsed.end(); ++it) {
    // All or nothing: a single bad key or value discards the entries already collected.
    if (!is_uuid(it.key()) || !it.value().is_string()) return invalid;
    const std::string alignment = it.value().get<std::string>();
    if (!is_alignment(alignment)) return invalid;
    alignments[it.key()] = alignment;
  }
  PlacementAlignments out;
  // An empty object "{}" is valid and yields a present but empty map, distinct from having no
  // table.
  out.alignments = std::move(alignments);
  return out;
}

PlacementAlignments read_placement_alignments(std::span<const uint8_t> psd) {
  return placement_alignments_from_xmp(read_psd_xmp(psd));
}

// Answers with an error reply only for a missing path or an unreadable file. A file without XMP is
// a normal result with null alignments.
json serve_read_placement_alignments(const channel::Frame& frame) {
  const json& m = frame.message;
  const json id = m.contains("requestId") ? m["requestId"] : json(nullptr);
  auto path = m.find("path");
  if (path == m.end() || !path->is_string())
    return error_reply(m, "The request has no text \"path\".");
  auto xmp = read_psd_xmp_file(path->get<std::string>());
  if (!xmp) return error_reply(m, xmp.error());
  const PlacementAlignments per_file = placement_alignments_from_xmp(*xmp);
  // Null covers both a missing and a malformed table; the `invalid` field in the reply tells them
  // apart.
  json alignments = nullptr;
  if (per_file.alignments) alignments = json(*per_file.alignments);
  std::optional<std::string> document;
  if (*xmp) document = template_alignment_from_xmp(**xmp);
  return json{{"type", "READ_PLACEMENT_ALIGNMENTS_RESULT"},
              {"requestId", id},
              {"result",
               {{"templateAlignment", optional_text(document)},
                {"placementAlignments", alignments},
                {"invalid", per_file.invalid}}}};
}

}  // namespace wendelark::engine
