#pragma once
// The short, checked list of (id, name) pairs of the library's collections that the
// file-manager menu offers under "Render with". Read afresh from collections.json each time;
// entries the menu cannot use are passed over without a message.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendelark::automation {

struct CollectionSummary {
  std::string id;    // as stored: 1 to 64 ASCII letters, digits, '_' and '-'
  std::string name;  // trimmed, never empty
  bool operator==(const CollectionSummary&) const = default;
};

// One collection as the page keeps it: its PSDs relative to <library root>/Mockups, with
// slashes, each once (letter case ignored).
struct LibraryCollection {
  std::string id;
  std::string name;
  std::vector<std::string> psds;
  bool operator==(const LibraryCollection&) const = default;
};

// The usable entries of a collections document's text in file order (the rules below).
std::expected<std::vector<LibraryCollection>, std::string> library_collections_from_text(
    std::string_view text, const std::string& path);
// The PSD path of a collection entry in its stored form: backslashes as slashes, empty and "."
// pieces dropped; none for an empty path or one with "..".
std::optional<std::string> normalize_relative_psd_path(std::string_view path);

// The usable entries of a collections document's text (`path` names the file in the
// not-valid-JSON sentence): unique ids, unique lower-cased names (the first one kept), sorted
// by the lower-cased name, then the id.
std::expected<std::vector<CollectionSummary>, std::string> collection_summaries_from_text(
    std::string_view text, const std::string& path);

// <library root>/collections.json in file order; an empty list for no root or no file.
std::expected<std::vector<LibraryCollection>, std::string> read_library_collections_at(
    const std::string& library_root);

// <library root>/collections.json; an empty list for no root (blank) or no file.
std::expected<std::vector<CollectionSummary>, std::string> read_collection_summaries_at(
    const std::optional<std::string>& library_root);

// The library root from the stored settings (<app data>/Library without settings), then as
// read_collection_summaries_at.
std::expected<std::vector<CollectionSummary>, std::string> read_collection_summaries();

}  // namespace wendelark::automation
