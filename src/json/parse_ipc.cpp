/*
 * Checks the text for valid UTF-8 first, then parses it and turns a thrown exception into error
 * text.
 */
#include "json/json.h"

namespace wendelark::json {

std::expected<nlohmann::json, std::string> parse_ipc_body(std::string_view text) {
  if (auto ok = check_utf8(text); !ok) return std::unexpected(ok.error());
  try {
    return nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace wendelark::json
