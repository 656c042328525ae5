/*
 * Reads and writes one library's collections file as plain text, without building a document from
 * it. Both directions trim the given root first, but a blank root gives an empty result on reading
 * and an error on writing. Reading checks only that the bytes are UTF-8, so text that is not JSON
 * still reaches the caller unchanged.
 */
#include <sys/stat.h>

#include "automation/json_text_file.h"
#include "fs/paths.h"
#include "stores/files.h"
#include "stores/stores.h"

namespace wendelark::stores {

namespace fs = std::filesystem;

std::expected<std::optional<std::string>, std::string> read_library_collections(
    std::string_view library_root) {
  std::string_view root = fsutil::trim_unicode_whitespace(library_root);
  if (root.empty()) return std::optional<std::string>{};
  fs::path path = fs::path(root) / kCollectionsFile;
  auto bytes = read_file_bytes(path);
  if (!bytes) {
    // A library without collections yet is an ordinary state, so only other failures (no
    // permission, a folder at that name) become errors.
    if (bytes.error().not_found()) return std::optional<std::string>{};
    return std::unexpected("Failed to read collections '" + path.string() +
                           "': " + bytes.error().text);
  }
  if (auto utf8 = json::check_utf8(*bytes); !utf8) {
    return std::unexpected("Failed to read collections '" + path.string() + "': " + utf8.error());
  }
  return std::optional<std::string>(std::move(*bytes));
}

std::expected<void, std::string> write_library_collections(std::string_view library_root,
                                                           std::string json_text) {
  std::string_view root = fsutil::trim_unicode_whitespace(library_root);
  if (root.empty())
    return std::unexpected(std::string("Choose a library folder before saving collections."));
  struct stat st {};
  // stat needs a terminated string, which a trimmed view into the caller's text does not promise.
  std::string root_text(root);
  // stat follows links, so a link to a folder passes, while a mistyped root is refused before
  // anything is written.
  if (::stat(root_text.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected("Library folder '" + root_text + "' does not exist");
  }
  return automation::write_json_text_file(fs::path(root_text) / kCollectionsFile,
                                          std::move(json_text), "collections");
}

}  // namespace wendelark::stores
