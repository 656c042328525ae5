// The text reader. Positions follow one rule: a position is the line and the number of bytes
// before a byte offset on that line. "Consumed" errors use the offset after the last byte read;
// "peeked" errors the offset after the byte looked at (so they name that byte's column).
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "json/json.h"

namespace wendelark::json {

namespace {

// Returns the byte length (2 to 4) of the multi-byte sequence starting at `i`, or 0 when it is
// malformed or cut short. ASCII also gives 0, so string() sends only bytes from 0x80 up here. `i`
// must be inside `s`. Lead bytes 0xC0 and 0xC1 fall through to 0 because they could only start
// overlong forms.
size_t utf8_length(std::string_view s, size_t i) {
  auto b = [&](size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
  unsigned c = b(i);
  size_t n = s.size() - i;
  auto cont = [&](size_t k) { return (b(i + k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(1) || !cont(2)) return 0;
    // After 0xE0 a second byte below 0xA0 would be an overlong form of a code point under U+0800;
    // after 0xED one above 0x9F would encode a UTF-16 surrogate.
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;
    if (c == 0xED && b(i + 1) > 0x9F) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    // The same idea for four bytes: 0xF0 with a low second byte is overlong, and 0xF4 above 0x8F
    // lies beyond U+10FFFF.
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;
    if (c == 0xF4 && b(i + 1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}

// Writes one code point as UTF-8, for example U+00E9 as C3 A9. It does not reject surrogates;
// string() has combined or refused them before the call.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Thrown by fail() to leave the recursive descent from any depth; run_parser catches it and
// returns the error by value.
struct Failure {
  ReadError error;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Out is Node (positions, document order, repeated keys) or nlohmann::json (free-form).
template <class Out>
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // parse_value stops right after the value, so blanks are skipped here before anything left over
  // is refused: `1 x` fails at column 3, the `x`.
  Out parse_top() {
    Out out;
    parse_value(out);
    skip_blanks();
    if (i_ < s_.size()) fail("trailing characters", peek_pos());
    return out;
  }

 private:
  // Chooses the output form at compile time; the branch for the other type is discarded, so each
  // may use members that only its own type has.
  static constexpr bool kTree = std::is_same_v<Out, Node>;

  // Right only for offsets on the current line, since it subtracts the current line's start.
  Position pos(size_t k) const { return {line_, k - line_start_}; }
  Position here() const { return pos(i_); }
  // The cap keeps an end-of-text error from pointing past the text: `[1` reports column 2, while a
  // byte that is present is named by its own column.
  Position peek_pos() const { return pos(std::min(i_ + 1, s_.size())); }
  [[noreturn]] void fail(const char* message, Position p) { throw Failure{ReadError{message, p}}; }

  void skip_blanks() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
      } else if (c == '\n') {
        ++i_;
        ++line_;
        // Must follow the increment, so that the first byte of the new line is peeked as column 1.
        // Raw line feeds within strings are errors, so lines need counting only here.
        line_start_ = i_;
      } else {
        break;
      }
    }
  }

  // For a tree this leaves `kind` alone, relying on a fresh Node already being a scalar.
  void set_scalar(Out& out, nlohmann::json v) {
    if constexpr (kTree) {
      out.scalar = std::move(v);
    } else {
      out = std::move(v);
    }
  }

  void parse_value(Out& out) {
    skip_blanks();
    if (i_ == s_.size()) fail("EOF while parsing a value", peek_pos());
    // Taken after the blanks, so `begin` sits directly before the value's first byte.
    Position begin = here();
    switch (s_[i_]) {
      case 'n':
        ++i_;
        ident("ull");
        set_scalar(out, nullptr);
        break;
      case 't':
        ++i_;
        ident("rue");
        set_scalar(out, true);
        break;
      case 'f':
        ++i_;
        ident("alse");
        set_scalar(out, false);
        break;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        set_scalar(out, number());
        break;
      case '"': {
        ++i_;
        std::string str;
        string(str);
        set_scalar(out, std::move(str));
        break;
      }
      case '[':
        array(out);
        break;
      case '{':
        object(out);
        break;
      default:
        fail("expected value", peek_pos());
    }
    if constexpr (kTree) {
      out.begin = begin;
      out.end = here();
    }
  }

  // Matches the rest of a literal whose first letter is already consumed. The byte is consumed
  // before it is compared, so `nulx` fails at column 4. What follows the literal is left to the
  // caller: `truex` reads true, then fails on the `x`.
  void ident(const char* rest) {
    for (const char* p = rest; *p; ++p) {
      if (i_ == s_.size()) fail("EOF while parsing a value", here());
      if (s_[i_++] != *p) fail("expected ident", here());
    }
  }

  // Scans the number by the JSON grammar first and converts afterwards, so the conversion
  // functions see only text already known to be well formed.
  nlohmann::json number() {
    size_t start = i_;
    bool negative = s_[i_] == '-';
    if (negative) ++i_;
    if (i_ == s_.size()) fail("EOF while parsing a value", here());
    char c = s_[i_++];
    if (c == '0') {
      // A leading zero must stand alone: `01` fails at column 2.
      if (i_ < s_.size() && is_digit(s_[i_])) fail("invalid number", peek_pos());
    } else if (is_digit(c)) {
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    } else {
      fail("invalid number", here());
    }
    bool is_float = false;
    // Needs at least one digit after a point or exponent, which is why `1.` and `1e+` are refused.
    auto digits = [&] {
      if (i_ == s_.size()) fail("EOF while parsing a value", peek_pos());
      if (!is_digit(s_[i_])) fail("invalid number", peek_pos());
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    };
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      digits();
      is_float = true;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      digits();
      is_float = true;
    }
    std::string_view text = s_.substr(start, i_ - start);
    if (!is_float) {
      uint64_t magnitude = 0;
      // The sign is cut off because from_chars takes no minus for an unsigned type.
      std::string_view mag = negative ? text.substr(1) : text;
      auto [p, ec] = std::from_chars(mag.data(), mag.data() + mag.size(), magnitude);
      // A magnitude above 64 bits fails here and falls through to the double path, so
      // 18446744073709551616 is read as a float instead of being an error.
      if (ec == std::errc() && p == mag.data() + mag.size()) {
        if (!negative) return magnitude;
        // "-0" is the float -0.0; anything below the signed range becomes a float too.
        if (magnitude != 0 && magnitude <= (uint64_t{1} << 63)) {
          // Unsigned wrap-around gives the two's complement: 5 becomes 2^64 - 5, which casts to
          // -5, and 2^63 becomes the lowest int64_t without a signed overflow.
          return static_cast<int64_t>(0 - magnitude);
        }
      }
    }
    // strtod needs a terminating null, which a view into the text does not have.
    std::string copy(text);
    errno = 0;
    double d = std::strtod(copy.c_str(), nullptr);
    // `1e999` overflows to infinity and is refused; a number too small for a double is accepted as
    // whatever strtod rounds it to.
    if (std::isinf(d)) fail("number out of range", here());
    return d;
  }

  uint32_t hex4() {
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      fail("EOF while parsing a string", here());
    }
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= c - '0';
      } else if (c >= 'a' && c <= 'f') {
        v |= c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        v |= c - 'A' + 10;
      } else {
        fail("invalid escape", here());
      }
    }
    return v;
  }

  // After the opening quote; consumes the closing quote.
  void string(std::string& out) {
    // Each round copies a run of plain ASCII in one append, then handles the single byte that
    // stopped it: the closing quote, a multi-byte sequence, a control character or an escape.
    // `out` is appended to, so callers pass an empty string.
    const size_t n = s_.size();
    for (;;) {
      size_t run = i_;
      while (run < n) {
        unsigned char c = static_cast<unsigned char>(s_[run]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++run;
      }
      out.append(s_.data() + i_, run - i_);
      i_ = run;
      if (i_ == n) fail("EOF while parsing a string", here());
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return;
      }
      if (c >= 0x80) {
        size_t len = utf8_length(s_, i_);
        // Nothing has been consumed yet, so the offset is given by hand to name the lead byte of
        // the bad sequence.
        if (len == 0) fail("invalid unicode code point", pos(i_ + 1));
        out.append(s_.data() + i_, len);
        i_ += len;
        continue;
      }
      if (c < 0x20) {
        ++i_;
        // A raw line feed ends the line: the position is the start of the next one.
        if (c == '\n')
          fail("control character (\\u0000-\\u001F) found while parsing a string", {line_ + 1, 0});
        fail("control character (\\u0000-\\u001F) found while parsing a string", here());
      }
      ++i_;  // backslash
      if (i_ == n) fail("EOF while parsing a string", here());
      char e = s_[i_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          uint32_t cp = hex4();
          // A low surrogate is valid only as the second half of a pair, and that half is read
          // further down.
          if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape", here());
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (n - i_ < 2 || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
              fail("unexpected end of hex escape", here());
            }
            i_ += 2;
            uint32_t lo = hex4();
            if (lo < 0xDC00 || lo > 0xDFFF) fail("lone leading surrogate in hex escape", here());
            // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
            // U+1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          fail("invalid escape", here());
      }
    }
  }

  // Bounds the recursion through parse_value, with one counter shared by arrays and objects.
  // Starting from 128, the 127th open bracket leaves 1 and passes; the 128th reaches 0 and fails.
  // Every successful way out of array() and object() must give the level back, or siblings would
  // count as nesting. A failure need not, since the parser is then dropped.
  void enter() {
    if (--depth_left_ == 0) fail("recursion limit exceeded", peek_pos());
  }

  void array(Out& out) {
    ++i_;
    enter();
    if constexpr (kTree) {
      out.kind = Node::Kind::array;
    } else {
      out = nlohmann::json::array();
    }
    skip_blanks();
    if (i_ == s_.size()) fail("EOF while parsing a list", peek_pos());
    if (s_[i_] == ']') {
      ++i_;
      ++depth_left_;
      return;
    }
    for (;;) {
      if constexpr (kTree) {
        // The child is built in place. The reference stays valid during the recursion, because
        // that grows the child's own vectors and not this one.
        out.items.emplace_back();
        parse_value(out.items.back());
      } else {
        out.template get_ref<nlohmann::json::array_t&>().emplace_back();
        parse_value(out.template get_ref<nlohmann::json::array_t&>().back());
      }
      skip_blanks();
      if (i_ == s_.size()) fail("EOF while parsing a list", peek_pos());
      char c = s_[i_];
      if (c == ']') {
        ++i_;
        break;
      }
      if (c != ',') fail("expected `,` or `]`", peek_pos());
      ++i_;
      skip_blanks();
      // Caught here because parse_value would call the bracket "expected value". If the text ends
      // after the comma, the next round reports the missing value.
      if (i_ < s_.size() && s_[i_] == ']') fail("trailing comma", peek_pos());
    }
    ++depth_left_;
  }

  void object(Out& out) {
    ++i_;
    enter();
    if constexpr (kTree) {
      out.kind = Node::Kind::object;
    } else {
      out = nlohmann::json::object();
    }
    skip_blanks();
    if (i_ == s_.size()) fail("EOF while parsing an object", peek_pos());
    if (s_[i_] == '}') {
      ++i_;
      ++depth_left_;
      return;
    }
    for (;;) {
      // Reached at the end of the text only after a comma; an object cut off right after its
      // opening brace has been reported above.
      if (i_ == s_.size()) fail("EOF while parsing a value", peek_pos());
      if (s_[i_] != '"') fail("key must be a string", peek_pos());
      ++i_;
      std::string key;
      string(key);
      skip_blanks();
      Position key_at = here();
      if (i_ == s_.size()) fail("EOF while parsing an object", peek_pos());
      if (s_[i_] != ':') fail("expected `:`", peek_pos());
      ++i_;
      if constexpr (kTree) {
        // Repeated keys are appended like others; Record::read is where a repeated declared field
        // becomes an error.
        Member& m = out.members.emplace_back();
        m.key = std::move(key);
        m.key_at = key_at;
        parse_value(m.value);
      } else {
        nlohmann::json value;
        parse_value(value);
        // Assigning through the key lets a later value replace an earlier one: `{"a":1,"a":2}`
        // gives 2.
        out.template get_ref<nlohmann::json::object_t&>()[std::move(key)] = std::move(value);
      }
      skip_blanks();
      if (i_ == s_.size()) fail("EOF while parsing an object", peek_pos());
      char c = s_[i_];
      if (c == '}') {
        ++i_;
        break;
      }
      if (c != ',') fail("expected `,` or `}`", peek_pos());
      ++i_;
      skip_blanks();
      if (i_ < s_.size() && s_[i_] == '}') fail("trailing comma", peek_pos());
    }
    ++depth_left_;
  }

  // A view, not a copy: the text must outlive the parser. `i_` stays at or below its size, which
  // the subtractions in hex4() and string() depend on.
  std::string_view s_;
  size_t i_ = 0;
  size_t line_ = 1;
  size_t line_start_ = 0;
  int depth_left_ = kMaxDepth;
};

// The boundary where parser exceptions become return values. Running out of memory carries no
// position, so its text() is the bare message.
template <class Out>
std::expected<Out, ReadError> run_parser(std::string_view text) {
  try {
    return Parser<Out>(text).parse_top();
  } catch (Failure& f) {
    return std::unexpected(std::move(f.error));
  } catch (const std::bad_alloc&) {
    return std::unexpected(ReadError{"out of memory while parsing", {}});
  }
}

}  // namespace

std::string ReadError::text() const {
  if (!position.known()) return message;
  return message + " at line " + std::to_string(position.line) + " column " +
         std::to_string(position.column);
}

std::expected<Node, ReadError> parse_document(std::string_view text) {
  return run_parser<Node>(text);
}

std::expected<nlohmann::json, ReadError> parse_value(std::string_view text) {
  return run_parser<nlohmann::json>(text);
}

std::expected<nlohmann::json, std::string> parse_ipc_body(std::string_view text) {
  // Runs before the parser so that bad bytes give the plain UTF-8 message, not a parser error with
  // a position.
  if (auto ok = check_utf8(text); !ok) return std::unexpected(ok.error());
  auto v = parse_value(text);
  if (!v) return std::unexpected(v.error().text());
  return std::move(*v);
}

}  // namespace wendelark::json
