/*
 * Writes nlohmann JSON values as text, compact or indented, and words the errors for values of the
 * wrong type or range. The writers share one recursive function that appends to a single string,
 * passing strings through an escaper and finite floats through the double formatter. Error
 * messages show floats in plain decimal instead, but both layouts are laid out from the same
 * shortest digits. The integer conversions and the UTF-8 check hand their failures back as message
 * text for the caller.
 */
#include "json/json.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace wendelark::json {

namespace {

// The shortest digits that read back to `d` (finite, non-zero magnitude allowed to be zero):
// d = 0.<digits> x 10^point.
struct Shortest {
  bool negative = false;
  std::string digits;
  // Where the decimal point falls relative to the digits: 72.5 is digits "725" with point 2, that
  // is 0.725 x 10^2.
  int point = 0;
};

Shortest shortest(double d) {
  Shortest s;
  // signbit also sees the sign of -0.0, which a comparison with zero would miss.
  s.negative = std::signbit(d);
  // Zero has no leading non-zero digit to place, so it is fixed as "0" with point 1, which prints
  // as "0.0".
  if (d == 0) {
    s.digits.assign(1, '0');
    s.point = 1;
    return s;
  }
  char buf[64];
  // Without a precision argument to_chars emits the fewest digits that read back to the same
  // double. The sign is already stored, so only the magnitude is formatted.
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  std::string_view text(buf, res.ptr - buf);  // d[.ddd]e±XX
  size_t e = text.find('e');
  std::string_view mant = text.substr(0, e);
  int exp = 0;
  // from_chars accepts a minus but not a plus, so a "+" after the "e" is stepped over.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exp);
  for (char c : mant)
    if (c != '.') s.digits.push_back(c);
  while (s.digits.size() > 1 && s.digits.back() == '0') s.digits.pop_back();
  // Scientific form has one digit before its point, while here the point stands before all digits:
  // 7.25e+01 has exponent 1 and becomes point 2.
  s.point = exp + 1;
  return s;
}

// Plain decimal without exponent, at least one fractional digit ("72.5", "100.0", "-0.0").
std::string plain_decimal(double d) {
  Shortest s = shortest(d);
  std::string out = s.negative ? "-" : "";
  int n = static_cast<int>(s.digits.size());
  // 0.00125 has digits "125" and point -2, so two zeros go between "0." and the digits.
  if (s.point <= 0) {
    out += "0.";
    out.append(-s.point, '0');
    // 100 has digits "1" and point 3, so two zeros are appended, then ".0". Large magnitudes are
    // written out in full: 1e300 takes 301 digits before the point.
    out += s.digits;
  } else if (s.point >= n) {
    out += s.digits;
    out.append(s.point - n, '0');
    out += ".0";
  } else {
    out += s.digits.substr(0, s.point);
    out += '.';
    out += s.digits.substr(s.point);
  }
  return out;
}

std::string found_number(const nlohmann::json& v) {
  // Unsigned is tested first because is_number_integer is true for it as well, and values above
  // the int64_t maximum must not be read as signed.
  if (v.is_number_unsigned()) return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
  if (v.is_number_integer()) return "integer `" + std::to_string(v.get<int64_t>()) + "`";
  return "floating point `" + plain_decimal(v.get<double>()) + "`";
}

template <class U>
std::expected<U, std::string> to_unsigned(const nlohmann::json& v, std::string_view name) {
  if (v.is_number_unsigned()) {
    uint64_t x = v.get<uint64_t>();
    // Compared in 64 bits before narrowing, so 256 for uint8_t is refused rather than becoming 0.
    if (x <= std::numeric_limits<U>::max()) return static_cast<U>(x);
    return std::unexpected("invalid value: " + found_number(v) + ", expected " + std::string(name));
  }
  if (v.is_number_integer()) {
    int64_t x = v.get<int64_t>();
    // The sign is tested before the cast, which would turn -1 into the largest uint64_t.
    if (x >= 0 && static_cast<uint64_t>(x) <= std::numeric_limits<U>::max())
      return static_cast<U>(x);
    return std::unexpected("invalid value: " + found_number(v) + ", expected " + std::string(name));
  }
  // Floats end up here too, so 3.0 is a wrong type, not a value to convert.
  return std::unexpected(invalid_type(v, name));
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t utf8_sequence(std::string_view s, size_t i) {
  // Going through unsigned char keeps bytes from 0x80 up from turning negative where char is
  // signed.
  auto b = [&](size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
  unsigned c = b(i);
  if (c < 0x80) return 1;
  size_t n = s.size() - i;
  auto cont = [&](size_t k) { return (b(i + k) & 0xC0) == 0x80; };
  // The length is tested before any continuation byte is read, here and below, so a sequence cut
  // off at the end is never read past.
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(1) || !cont(2)) return 0;
    unsigned c1 = b(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    unsigned c1 = b(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  // Stray continuation bytes and the lead bytes C0, C1 and F5 to FF arrive here.
  return 0;
}

void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t len = utf8_sequence(s, i);
      if (len == 0) {
        out += "\xEF\xBF\xBD";
        // Moves one byte, not past the whole broken sequence, so a cut-off E2 82 yields two
        // U+FFFD.
        ++i;
      } else {
        out.append(s.substr(i, len));
        i += len;
      }
      // i has already moved past the sequence, so the increment at the loop's end must be skipped.
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

// Shared by json and ordered_json, so members come out in whichever order the container iterates.
// An indent of 0 means compact: no line breaks and no space after the colon. Each nested level is
// one more call, so stack use grows with depth.
template <class J>
void write_value(std::string& out, const J& v, int indent, int depth) {
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<size_t>(indent) * d, ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      return;
    case nlohmann::json::value_t::number_float: {
      double d = v.template get<double>();
      // JSON has no notation for infinity or NaN, so both become null.
      out += std::isfinite(d) ? format_double(d) : "null";
      return;
    }
    case nlohmann::json::value_t::string:
      // Taken by reference, which spares a copy of each string.
      write_string(out, v.template get_ref<const std::string&>());
      return;
    // JSON has no binary type, so the bytes are written as an array of numbers from 0 to 255.
    case nlohmann::json::value_t::binary: {
      const auto& bin = v.get_binary();
      out += '[';
      for (size_t k = 0; k < bin.size(); ++k) {
        if (k) out += ',';
        if (indent) newline(depth + 1);
        out += std::to_string(bin[k]);
      }
      if (indent && !bin.empty()) newline(depth);
      out += ']';
      return;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (indent) newline(depth + 1);
        write_value(out, e, indent, depth + 1);
      }
      // The closing bracket gets its own line only after elements, so an empty array stays "[]".
      if (indent && !v.empty()) newline(depth);
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (indent) newline(depth + 1);
        write_string(out, it.key());
        out += indent ? ": " : ":";
        write_value(out, it.value(), indent, depth + 1);
      }
      if (indent && !v.empty()) newline(depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string format_double(double d) {
  Shortest s = shortest(d);
  std::string out = s.negative ? "-" : "";
  int n = static_cast<int>(s.digits.size());
  int kk = s.point;
  if (d == 0) return out + "0.0";
  // Whole numbers stay plain up to 16 integer digits: 1e15 has kk = 16 and is padded with zeros,
  // while 1e16 has kk = 17 and is written "1e16".
  if (kk >= n && kk <= 16) {
    out += s.digits;
    out.append(kk - n, '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += s.digits.substr(0, kk);
    out += '.';
    out += s.digits.substr(kk);
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(-kk, '0');
    out += s.digits;
  } else {
    out += s.digits[0];
    if (n > 1) {
      out += '.';
      out += s.digits.substr(1);
    }
    out += 'e';
    // The point moves behind the first digit, so the exponent is one less than kk: digits "15"
    // with kk = -6 give "1.5e-7". A positive exponent gets no plus sign.
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string describe_found(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return "null";
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return found_number(v);
    case nlohmann::json::value_t::string:
      return "string \"" + v.get_ref<const std::string&>() + "\"";
    case nlohmann::json::value_t::array:
    // Binary is described as a sequence, matching the array that the writer makes of it.
    case nlohmann::json::value_t::binary:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
  }
  return "null";
}

std::string invalid_type(const nlohmann::json& found, std::string_view expected) {
  // For the string 7 and an expected u8 this reads: invalid type: string "7", expected u8.
  return "invalid type: " + describe_found(found) + ", expected " + std::string(expected);
}

std::expected<uint8_t, std::string> to_u8(const nlohmann::json& v) {
  // The template argument sets the range; the name only appears in the message.
  return to_unsigned<uint8_t>(v, "u8");
}
std::expected<uint32_t, std::string> to_u32(const nlohmann::json& v) {
  return to_unsigned<uint32_t>(v, "u32");
}
std::expected<uint64_t, std::string> to_u64(const nlohmann::json& v) {
  return to_unsigned<uint64_t>(v, "u64");
}

std::expected<void, std::string> check_utf8(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    // ASCII runs dominate; test eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t w;
      // Copying into w avoids an unaligned read through a cast pointer.
      __builtin_memcpy(&w, text.data() + i, 8);
      // The mask picks the top bit of each byte, which is clear in ASCII. Byte order does not
      // matter, since any set bit ends the fast run.
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    // The fast run may end exactly at the end of the text, where no byte is left to decode.
    if (i >= n) break;
    size_t len = utf8_sequence(text, i);
    if (len == 0) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    // After one sequence the outer loop tries the fast run again; a tail under eight bytes is
    // checked one sequence at a time.
    i += len;
  }
  return {};
}

std::string write_compact(const nlohmann::json& v) {
  std::string out;
  write_value(out, v, 0, 0);
  return out;
}
std::string write_compact(const nlohmann::ordered_json& v) {
  std::string out;
  write_value(out, v, 0, 0);
  return out;
}
std::string write_pretty(const nlohmann::json& v) {
  std::string out;
  // Two spaces per level, starting at depth 0; no line break follows the last bracket.
  write_value(out, v, 2, 0);
  return out;
}
std::string write_pretty(const nlohmann::ordered_json& v) {
  std::string out;
  write_value(out, v, 2, 0);
  return out;
}

}  // namespace wendelark::json
