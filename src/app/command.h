#pragma once
// Command calls as the dispatcher sees them: the call body (JSON object or raw bytes),
// argument readers that produce the dispatcher's argument-error sentences, and replies.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace wendelark::app {

class AppHandle;

using Bytes = std::vector<uint8_t>;

// A call body is either the parsed JSON argument object or the raw bytes the page sent.
struct CallBody {
  std::variant<nlohmann::json, Bytes> value = nlohmann::json::object();

  bool is_raw() const { return std::holds_alternative<Bytes>(value); }
  const nlohmann::json& json() const { return std::get<nlohmann::json>(value); }
  const Bytes& raw() const { return std::get<Bytes>(value); }
  Bytes& raw() { return std::get<Bytes>(value); }
};

// A successful reply: JSON, raw bytes (only read_binary_file), or JSON whose object keys
// keep their declared order (records).
struct Reply {
  std::variant<nlohmann::json, Bytes, nlohmann::ordered_json> value;

  Reply() : value(nlohmann::json()) {}
  Reply(nlohmann::json j) : value(std::move(j)) {}  // NOLINT: implicit on purpose
  static Reply raw(Bytes b) {
    Reply r;
    r.value = std::move(b);
    return r;
  }
  static Reply ordered(nlohmann::ordered_json j) {
    Reply r;
    r.value = std::move(j);
    return r;
  }
  bool is_raw() const { return std::holds_alternative<Bytes>(value); }
};

using CommandResult = std::expected<Reply, std::string>;

// Reads the named arguments of one call. Every failure is the full sentence
// "invalid args `<key>` for command `<command>`: <inner>".
class Args {
 public:
  Args(std::string_view command, const CallBody& body) : command_(command), body_(body) {}

  std::expected<std::string, std::string> text(std::string_view key) const;
  std::expected<bool, std::string> boolean(std::string_view key) const;
  std::expected<Bytes, std::string> bytes(std::string_view key) const;
  std::expected<std::vector<std::string>, std::string> text_array(std::string_view key) const;
  // Any JSON value, null included; the key must be present.
  std::expected<nlohmann::json, std::string> value(std::string_view key) const;
  // The value at a key for a record or optional kind: nullptr when absent (never an error
  // except for a raw body). Record readers map it and report through `wrap`.
  std::expected<const nlohmann::json*, std::string> optional(std::string_view key) const;
  // Like `optional` but a missing key is the missing-key error.
  std::expected<const nlohmann::json*, std::string> required(std::string_view key) const;

  std::string wrap(std::string_view key, std::string_view inner) const;
  std::string_view command() const { return command_; }
  const CallBody& body() const { return body_; }

 private:
  std::string_view command_;
  const CallBody& body_;
};

}  // namespace wendelark::app
