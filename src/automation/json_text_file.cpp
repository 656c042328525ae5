/*
 * Checks a JSON text in memory, then swaps it in as the target's content, returning the first
 * failure as text. Both checks run before the disk is touched, so a refused text leaves folder and
 * file as they were.
 */
#include "automation/json_text_file.h"

#include "fs/paths.h"
#include "json/json.h"
#include "stores/files.h"

namespace wendelark::automation {

std::expected<void, std::string> write_json_text_file(const std::filesystem::path& target,
                                                      std::string text, std::string_view label) {
  std::string what(label);
  // The text may come from a file or the page: invalid UTF-8 is refused like bad JSON.
  if (auto utf8 = json::check_utf8(text); !utf8) {
    return std::unexpected("Invalid " + what + " JSON: " + utf8.error());
  }
  if (auto parsed = json::parse_value(text); !parsed) {
    return std::unexpected("Invalid " + what + " JSON: " + parsed.error().text());
  }
  // A target without a parent, or with an empty one, needs no folder and goes straight to the
  // write.
  if (auto parent = fsutil::parent_of(target); parent && !parent->empty()) {
    if (auto made = fsutil::create_dir_all(*parent); !made) {
      return std::unexpected("Failed to create directory for " + what + ": " +
                             fsutil::io_error_to_string(made.error()));
    }
  }
  if (auto written = stores::replace_file(target, text); !written) {
    return std::unexpected("Failed to write " + what + " '" + target.string() +
                           "': " + written.error());
  }
  return {};
}

}  // namespace wendelark::automation
