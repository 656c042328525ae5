/*
 * Reads placement alignments out of a PSD in three stages: the PSD parser yields the XMP bytes, a
 * plain text search finds the two properties in them, and the map is then percent-decoded, parsed
 * as JSON and checked entry by entry. The XMP is never parsed as XML, so unescaping and name
 * boundaries are handled by the helpers here. The two properties differ in strictness: an unknown
 * document alignment is dropped, while one bad map entry fails the whole read.
 */
#include "engine/placement_alignments.h"

#include <cctype>
#include <nlohmann/json.hpp>

#include "engine/psd/psd.h"

namespace wendelark::engine {

namespace {

bool is_alignment(std::string_view a) {
  return a == "center" || a == "top" || a == "bottom" || a == "left" || a == "right";
}

bool is_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' ||
         c == ':';
}

// Accepts 36 characters in groups of 8-4-4-4-12 hex digits, in either case, with dashes at 8, 13,
// 18 and 23 and no braces around them.
bool is_guid(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return true;
}

// Replaces the five predefined XML entities in a single pass, so output is not unescaped again:
// "&amp;lt;" becomes "&lt;" and stays so. Numeric references and a lone '&' are copied unchanged.
std::string xml_unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '&') {
      static const std::pair<std::string_view, char> entities[] = {
          {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&lt;", '<'}, {"&gt;", '>'}};
      bool done = false;
      for (const auto& [name, ch] : entities) {
        if (s.substr(i, name.size()) == name) {
          out += ch;
          // The loop's own ++i takes the last character of the entity, hence one less here.
          i += name.size() - 1;
          done = true;
          break;
        }
      }
      if (done) continue;
    }
    out += s[i];
  }
  return out;
}

// Turns each %XX into one byte, so "%7B" gives 7 * 16 + 11 = 123, which is '{'. A cut-off or
// non-hex escape fails the whole string; '+' stays a plus.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += char(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// The value of the property `name` (attribute `name="..."` or element `<name>...</name>`).
std::optional<std::string> property(std::string_view xmp, std::string_view name) {
  size_t at = 0;
  while ((at = xmp.find(name, at)) != std::string_view::npos) {
    const size_t end = at + name.size();
    // A match inside a longer name does not count. The second test matters most:
    // "placementAlignment" is also the beginning of "placementAlignments", and the 's' after it
    // rules that match out.
    const bool starts = at == 0 || !is_name_char(xmp[at - 1]) || xmp[at - 1] == '<';
    const bool whole = end < xmp.size() && !is_name_char(xmp[end]);
    if (!starts || !whole) {
      at = end;
      continue;
    }
    size_t i = end;
    while (i < xmp.size() && std::isspace(static_cast<unsigned char>(xmp[i]))) ++i;
    // A '<' before the name marks an element, so an '=' is taken as the attribute's only without
    // one. An unquoted value falls through to the next occurrence.
    if (i < xmp.size() && xmp[i] == '=' && (at == 0 || xmp[at - 1] != '<')) {
      ++i;
      while (i < xmp.size() && std::isspace(static_cast<unsigned char>(xmp[i]))) ++i;
      if (i < xmp.size() && (xmp[i] == '"' || xmp[i] == '\'')) {
        // The value ends at the same kind of quote that opened it, so the other kind may appear
        // inside.
        const size_t close = xmp.find(xmp[i], i + 1);
        if (close == std::string_view::npos) return std::nullopt;
        return xml_unescape(xmp.substr(i + 1, close - i - 1));
      }
    } else if (at > 0 && xmp[at - 1] == '<') {
      const size_t open_end = xmp.find('>', end);
      if (open_end == std::string_view::npos) return std::nullopt;
      // A self-closing element is present but empty, which differs from the nullopt of an absent
      // property.
      if (xmp[open_end - 1] == '/') return std::string();
      // The text runs to the next tag of whatever name, so for nested markup only the part before
      // it is returned.
      const size_t close = xmp.find('<', open_end + 1);
      if (close == std::string_view::npos) return std::nullopt;
      std::string text = xml_unescape(xmp.substr(open_end + 1, close - open_end - 1));
      const char* ws = " \t\r\n";
      const size_t a = text.find_first_not_of(ws);
      return a == std::string::npos ? std::string()
                                    : text.substr(a, text.find_last_not_of(ws) - a + 1);
    }
    at = end;
  }
  return std::nullopt;
}

}  // namespace

// The unexpected result is reserved for a map that is present but unusable; a missing map is a
// normal result with alignments unset.
std::expected<PlacementAlignments, std::string> read_placement_alignments_xmp(
    std::string_view xmp) {
  PlacementAlignments out;
  if (auto a = property(xmp, "wendelark:placementAlignment"); a && is_alignment(*a))
    out.alignment = *a;
  auto map = property(xmp, "wendelark:placementAlignments");
  if (!map) return out;
  const auto invalid = std::unexpected(std::string(kInvalidPlacementAlignmentsMessage));
  auto decoded = percent_decode(*map);
  if (!decoded) return invalid;
  // With exceptions off, bad JSON comes back as a discarded value. The ordered type keeps the keys
  // in packet order, which the result promises.
  nlohmann::ordered_json value = nlohmann::ordered_json::parse(*decoded, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return invalid;
  // Set before the loop so that an empty object gives an empty list, distinct from no map at all.
  out.alignments.emplace();
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!is_guid(it.key()) || !it->is_string() || !is_alignment(it->get<std::string>()))
      return invalid;
    out.alignments->push_back({it.key(), it->get<std::string>()});
  }
  return out;
}

std::expected<PlacementAlignments, std::string> read_placement_alignments(
    std::span<const uint8_t> psd) {
  psd::ParseOptions options;
  options.layers = false;
  auto doc = psd::parse_psd(psd, options);
  if (!doc) return std::unexpected(doc.error());
  if (doc->xmp.empty()) return PlacementAlignments{};
  return read_placement_alignments_xmp(
      std::string_view(reinterpret_cast<const char*>(doc->xmp.data()), doc->xmp.size()));
}

}  // namespace wendelark::engine
