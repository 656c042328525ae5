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
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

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

}  // namespace wendelark::json
