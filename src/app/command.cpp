/*
 * Turns a call's body into typed arguments, and each mismatch into a sentence that names the key
 * and the command. The typed readers all go through required, which builds on optional, so a raw
 * body or a missing key is caught there and the reader itself judges only the type. The pointers
 * that these two return lead into the call body, which must outlive them; the typed readers return
 * copies.
 */
#include "app/command.h"


#include "json/json.h"

namespace wendelark::app {

using nlohmann::json;
namespace wj = wendelark::json;

std::string Args::wrap(std::string_view key, std::string_view inner) const {
  std::string out = "invalid args `";
  out.append(key).append("` for command `").append(command_).append("`: ").append(inner);
  return out;
}

// Tells three cases apart: a raw body is an error, an absent key is a null pointer, and a present
// key is a pointer to its value. A key that holds JSON null is present, so its pointer is not
// null.
std::expected<const json*, std::string> Args::optional(std::string_view key) const {
  if (body_.is_raw()) {
    return std::unexpected(wrap(key, "command " + std::string(command_) + " expected a value for key " +
                                         std::string(key) + " but the IPC call used a bytes payload"));
  }
  const json& object = body_.json();
  // A JSON body that is not an object, such as an array, counts as having no keys; required then
  // reports the key as missing.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end()) return nullptr;
  return &*it;
}

std::expected<const json*, std::string> Args::required(std::string_view key) const {
  auto found = optional(key);
  if (!found) return found;
  // The outer test asked whether the lookup failed, this one whether the key was found.
  if (!*found) {
    return std::unexpected(
        wrap(key, "command " + std::string(command_) + " missing required key " + std::string(key)));
  }
  return found;
}

std::expected<std::string, std::string> Args::text(std::string_view key) const {
  auto v = required(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_string()) return std::unexpected(wrap(key, wj::invalid_type(**v, "a string")));
  return (*v)->get<std::string>();
}

std::expected<bool, std::string> Args::boolean(std::string_view key) const {
  auto v = required(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_boolean()) return std::unexpected(wrap(key, wj::invalid_type(**v, "a boolean")));
  return (*v)->get<bool>();
}

std::expected<Bytes, std::string> Args::bytes(std::string_view key) const {
  auto v = required(key);
  if (!v) return std::unexpected(v.error());
  const json& value = **v;
  // JSON text has no binary type, so this case arises only for values built in memory or decoded
  // from a binary format.
  if (value.is_binary()) return Bytes(value.get_binary().begin(), value.get_binary().end());
  if (!value.is_array()) return std::unexpected(wrap(key, wj::invalid_type(value, "a sequence")));
  Bytes out;
  out.reserve(value.size());
  for (const json& element : value) {
    // Fast path for the common case; the reader gives the exact sentence otherwise.
    if (element.is_number_unsigned()) {
      auto n = element.get<uint64_t>();
      // 255 is taken here, while 256, negative numbers, fractions and other types go on to to_u8.
      // One element that it refuses fails the whole argument.
      if (n <= 255) {
        out.push_back(static_cast<uint8_t>(n));
        continue;
      }
    }
    auto byte = wj::to_u8(element);
    if (!byte) return std::unexpected(wrap(key, byte.error()));
    out.push_back(*byte);
  }
  return out;
}

std::expected<std::vector<std::string>, std::string> Args::text_array(std::string_view key) const {
  auto v = required(key);
  if (!v) return std::unexpected(v.error());
  const json& value = **v;
  if (!value.is_array()) return std::unexpected(wrap(key, wj::invalid_type(value, "a sequence")));
  std::vector<std::string> out;
  out.reserve(value.size());
  // A single element that is not text fails the whole list; an empty array gives an empty list.
  for (const json& element : value) {
    if (!element.is_string()) return std::unexpected(wrap(key, wj::invalid_type(element, "a string")));
    out.push_back(element.get<std::string>());
  }
  return out;
}

std::expected<json, std::string> Args::value(std::string_view key) const {
  auto v = required(key);
  if (!v) return std::unexpected(v.error());
  // Returns a copy, so the caller may change it or move from it without touching the call body.
  return **v;
}

}  // namespace wendelark::app
