/*
 * Parses bytes into a JSON value; bad input prints the file name and the reader's error to stderr,
 * then aborts, so callers handle no failure.
 */
#include "automation/embedded_file.h"

#include <cstdio>
#include <cstdlib>

#include "json/json.h"

namespace wendelark::automation {

nlohmann::json parse_embedded_json(std::string_view bytes, std::string_view file) {
  auto value = json::parse_value(bytes);
  if (!value) {
    std::fprintf(stderr, "%.*s is not valid JSON: %s\n", static_cast<int>(file.size()), file.data(),
                 value.error().text().c_str());
    std::abort();
  }
  return std::move(*value);
}

}  // namespace wendelark::automation
