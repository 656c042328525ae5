#pragma once
// Our JSON layer: values are nlohmann/json; this module owns the text reader (document order,
// repeated keys and positions kept), the UTF-8 check, the reading of declared records with
// their exact error sentences, the IPC body parse, and the compact and pretty writers.
//
// Positions (" at line L column C"): lines are one-based; the column is the number of bytes
// before the reported byte offset on its line, so it is the one-based column of the last byte
// consumed when the error was found (a zero-byte text gives column 0). "Peeked" errors (an
// unexpected byte, "expected value", "trailing characters") point at that byte itself, so a
// text starting with a byte-order mark gives "expected value at line 1 column 1". Errors about
// a read value point at its last byte (scalars) or just before its opening bracket
// (arrays and objects); a missing field or short array points at the closing bracket.
//
// Numbers in written text: integers as integers; other numbers in the shortest form that reads
// back to the same double: plain decimal with at least one fractional digit ("1.0", "0.0001",
// "1000000000000000.0") while the decimal exponent stays within [-5, 16], else exponent form
// without a plus sign or leading zeros ("1e16", "1.5e-7", "1e21"). Non-finite numbers are null.
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wendelark::json {

// Words for a value in "invalid type" and "invalid value" messages: null, boolean `true`,
// integer `-1`, floating point `72.5`, string "72", sequence, map.
std::string describe_found(const nlohmann::json& v);
// "invalid type: <found>, expected <expected>".
std::string invalid_type(const nlohmann::json& found, std::string_view expected);

// Unsigned integers from a parsed value: a non-integer is "invalid type: …, expected u8",
// an integer out of range "invalid value: integer `256`, expected u8".
std::expected<uint8_t, std::string> to_u8(const nlohmann::json& v);
std::expected<uint32_t, std::string> to_u32(const nlohmann::json& v);
std::expected<uint64_t, std::string> to_u64(const nlohmann::json& v);

// "stream did not contain valid UTF-8" when `text` is not valid UTF-8 (no position).
std::expected<void, std::string> check_utf8(std::string_view text);

// Any one JSON value (white space around it allowed), for call bodies: a repeated key keeps
// its last value. Invalid UTF-8 or a syntax error gives the error text; never throws.
std::expected<nlohmann::json, std::string> parse_ipc_body(std::string_view text);

// Writers. Compact: no blanks. Pretty: two-space indent, "key": value, [] and {} when empty.
// No final newline. Strings: \" \\ \b \f \n \r \t, other controls as \u00xx, the rest raw UTF-8
// (invalid UTF-8 is replaced by U+FFFD). Object keys in the value's own order.
std::string write_compact(const nlohmann::json& v);
std::string write_compact(const nlohmann::ordered_json& v);
std::string write_pretty(const nlohmann::json& v);
std::string write_pretty(const nlohmann::ordered_json& v);

// A finite double in the writer's number form (see above).
std::string format_double(double d);

// ---------------------------------------------------------------------------------------------
// Text documents.
//
// The reader parses the whole text into a tree first and reads records from the tree after, so
// a syntax error anywhere in the text is reported before any record error (a streaming reader
// would report whichever comes first). Nesting deeper than kMaxDepth - 1 levels fails with
// "recursion limit exceeded".

inline constexpr int kMaxDepth = 128;

struct Position {
  size_t line = 0;  // 0: unknown (values that did not come from text)
  size_t column = 0;
  bool known() const { return line != 0; }
  friend bool operator==(const Position&, const Position&) = default;
};

// A message with the position it refers to, if any.
struct ReadError {
  std::string message;
  Position position;
  // "<message> at line L column C", or the message alone when the position is unknown.
  std::string text() const;
};

struct Member;

// One parsed value. Objects keep their members in document order, repeated keys included.
struct Node {
  enum class Kind : uint8_t { scalar, array, object };
  Kind kind = Kind::scalar;
  nlohmann::json scalar;  // null, boolean, number or string when kind is scalar
  std::vector<Node> items;
  std::vector<Member> members;
  Position begin;  // before the value's first byte
  Position end;    // after its last byte

  bool is_null() const { return kind == Kind::scalar && scalar.is_null(); }
  bool is_array() const { return kind == Kind::array; }
  bool is_object() const { return kind == Kind::object; }
  // Where a complaint about this value points: its last byte, or just before an opening bracket.
  Position at() const { return kind == Kind::scalar ? end : begin; }
  // The found-value words of describe_found.
  std::string describe() const;
  // A free-form value: repeated keys keep their last value.
  nlohmann::json to_json() const&;
  nlohmann::json to_json() &&;
  // A tree without positions, for values that came over IPC.
  static Node from_json(const nlohmann::json& v);
};

struct Member {
  std::string key;
  Position key_at;  // after the key and the blanks that follow it (duplicate-field errors)
  Node value;
};

// One JSON value with only blanks (space, tab, LF, CR) around it. Does not check UTF-8 outside
// strings; callers that read files run check_utf8 first.
std::expected<Node, ReadError> parse_document(std::string_view text);
// The same, straight into a free-form value (repeated keys keep the last).
std::expected<nlohmann::json, ReadError> parse_value(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Declared records.
//
// A record type T declares itself with a static function returning its description:
//
//   static const json::Record<CustomSize>& json_record() {
//     static const auto r = json::Record<CustomSize>("CustomSize")
//                               .field("width", &CustomSize::width)
//                               .field("fit", &CustomSize::fit, json::kDefaulted);
//     return r;
//   }
//
// Member types: std::string, bool, uint8_t, uint32_t, uint64_t, double, nlohmann::json (any
// value), std::optional<X>, std::vector<X>, another record, or a type with its own read_into /
// write_json overloads (found by argument-dependent lookup). Defaults are the values that a
// default-constructed T holds.

// The field may be absent, and may be left off the end of the positional form; it keeps T{}'s
// value.
inline constexpr unsigned kDefaulted = 1;
// An optional field whose key must be present (null is still accepted).
inline constexpr unsigned kMustExist = 2;
// An empty optional is left out when written (otherwise it is written as null).
inline constexpr unsigned kOmitEmpty = 4;

template <class T>
concept DeclaredRecord = requires {
  T::json_record();
};

// Readers of one value kind; an error carries the value's position.
std::optional<ReadError> read_into(const Node& n, std::string& out);
std::optional<ReadError> read_into(const Node& n, bool& out);
std::optional<ReadError> read_into(const Node& n, uint8_t& out);
std::optional<ReadError> read_into(const Node& n, uint32_t& out);
std::optional<ReadError> read_into(const Node& n, uint64_t& out);
std::optional<ReadError> read_into(const Node& n, double& out);
std::optional<ReadError> read_into(const Node& n, nlohmann::json& out);

template <class X>
std::optional<ReadError> read_into(const Node& n, std::optional<X>& out) {
  if (n.is_null()) {
    out.reset();
    return std::nullopt;
  }
  X value{};
  if (auto e = read_into(n, value)) return e;
  out = std::move(value);
  return std::nullopt;
}

template <class X>
std::optional<ReadError> read_into(const Node& n, std::vector<X>& out) {
  if (!n.is_array())
    return ReadError{"invalid type: " + n.describe() + ", expected a sequence", n.at()};
  out.clear();
  out.reserve(n.items.size());
  for (const Node& item : n.items) {
    X value{};
    if (auto e = read_into(item, value)) return e;
    out.push_back(std::move(value));
  }
  return std::nullopt;
}

template <DeclaredRecord T>
std::optional<ReadError> read_into(const Node& n, T& out) {
  auto r = T::json_record().read(n);
  if (!r) return std::move(r.error());
  out = std::move(*r);
  return std::nullopt;
}

// Writers of one value kind, for records written in declared order.
inline nlohmann::ordered_json write_json(const std::string& v) { return v; }
inline nlohmann::ordered_json write_json(bool v) { return v; }
inline nlohmann::ordered_json write_json(uint8_t v) { return v; }
inline nlohmann::ordered_json write_json(uint32_t v) { return v; }
inline nlohmann::ordered_json write_json(uint64_t v) { return v; }
inline nlohmann::ordered_json write_json(double v) { return v; }
inline nlohmann::ordered_json write_json(const nlohmann::json& v) {
  return nlohmann::ordered_json(v);
}
template <class X>
nlohmann::ordered_json write_json(const std::optional<X>& v);
template <class X>
nlohmann::ordered_json write_json(const std::vector<X>& v);
template <DeclaredRecord T>
nlohmann::ordered_json write_json(const T& v);
template <class X>
nlohmann::ordered_json write_json(const std::optional<X>& v) {
  if (!v) return nullptr;
  return write_json(*v);
}
template <class X>
nlohmann::ordered_json write_json(const std::vector<X>& v) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const X& x : v) a.push_back(write_json(x));
  return a;
}
template <DeclaredRecord T>
nlohmann::ordered_json write_json(const T& v) {
  return T::json_record().write(v);
}

template <class T>
class Record {
 public:
  // `name` is the type's name in messages ("struct <name>").
  explicit Record(std::string name) : expected_("struct " + name) {}

  template <class M>
  Record& field(std::string key, M T::*member, unsigned flags = 0) {
    Field f;
    f.key = std::move(key);
    f.flags = flags;
    f.optional = is_optional<M>::value;
    f.read = [member](const Node& n, T& out) { return read_into(n, out.*member); };
    f.write = [member, flags, key = f.key](const T& in, nlohmann::ordered_json& obj) {
      if constexpr (is_optional<M>::value) {
        if ((flags & kOmitEmpty) && !(in.*member)) return;
      }
      obj[key] = write_json(in.*member);
    };
    fields_.push_back(std::move(f));
    return *this;
  }

  // "struct <name>".
  const std::string& expected() const { return expected_; }

  // From an object (members in document order, then missing keys in declared order) or from a
  // positional array in declared order.
  std::expected<T, ReadError> read(const Node& n) const {
    T out{};
    if (n.is_object()) {
      std::vector<bool> seen(fields_.size(), false);
      for (const Member& m : n.members) {
        size_t k = 0;
        while (k < fields_.size() && fields_[k].key != m.key) ++k;
        if (k == fields_.size()) continue;  // undeclared: skipped and dropped
        if (seen[k]) return std::unexpected(ReadError{"duplicate field `" + m.key + "`", m.key_at});
        seen[k] = true;
        if (auto e = fields_[k].read(m.value, out)) return std::unexpected(std::move(*e));
      }
      for (size_t k = 0; k < fields_.size(); ++k) {
        const Field& f = fields_[k];
        if (seen[k] || (f.flags & kDefaulted) || (f.optional && !(f.flags & kMustExist))) continue;
        return std::unexpected(ReadError{"missing field `" + f.key + "`", n.end});
      }
      return out;
    }
    if (n.is_array()) {
      for (size_t k = 0; k < fields_.size(); ++k) {
        if (k < n.items.size()) {
          if (auto e = fields_[k].read(n.items[k], out)) return std::unexpected(std::move(*e));
        } else if (!(fields_[k].flags & kDefaulted)) {
          return std::unexpected(ReadError{"invalid length " + std::to_string(k) + ", expected " +
                                               expected_ + " with " +
                                               std::to_string(fields_.size()) + " elements",
                                           n.end});
        }
      }
      if (n.items.size() > fields_.size()) return std::unexpected(surplus_error(n, fields_.size()));
      return out;
    }
    return std::unexpected(
        ReadError{"invalid type: " + n.describe() + ", expected " + expected_, n.at()});
  }

  nlohmann::ordered_json write(const T& v) const {
    nlohmann::ordered_json obj = nlohmann::ordered_json::object();
    for (const Field& f : fields_) f.write(v, obj);
    return obj;
  }

 private:
  template <class M>
  struct is_optional : std::false_type {};
  template <class M>
  struct is_optional<std::optional<M>> : std::true_type {};

  struct Field {
    std::string key;
    unsigned flags = 0;
    bool optional = false;
    std::function<std::optional<ReadError>(const Node&, T&)> read;
    std::function<void(const T&, nlohmann::ordered_json&)> write;
  };

  std::string expected_;
  std::vector<Field> fields_;
};

// A positional array longer than its record: "trailing characters" at the first surplus value
// in a text; "invalid length N, expected fewer elements in array" for an IPC value.
ReadError surplus_error(const Node& array, size_t declared);

// A unit-only enum given as a string, or as an object whose only key names the variant and whose
// value is null. Returns the variant's index. Errors: "unknown variant `x`, expected one of `a`,
// `b`, `c`", "invalid type: …, expected unit", "invalid value: map, expected map with a single
// key", "invalid type: …, expected string or map".
std::expected<size_t, ReadError> read_unit_variant(const Node& n,
                                                   std::span<const std::string_view> variants);

// Reads any value kind (a record, a list of records, ...) from text: parse, then read. The error
// text carries the position ("… at line L column C"). UTF-8 is not checked here (check_utf8).
template <class T>
std::expected<T, std::string> read_text(std::string_view text) {
  auto doc = parse_document(text);
  if (!doc) return std::unexpected(doc.error().text());
  T out{};
  if (auto e = read_into(*doc, out)) return std::unexpected(e->text());
  return out;
}

// Reads any value kind from an already-parsed value (IPC arguments): no positions.
template <class T>
std::expected<T, std::string> read_json(const nlohmann::json& v) {
  Node n = Node::from_json(v);
  T out{};
  if (auto e = read_into(n, out)) return std::unexpected(e->message);
  return out;
}

}  // namespace wendelark::json
