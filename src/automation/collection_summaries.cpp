/*
 * Turns the text of collections.json into a list of usable collections, and from that into the
 * sorted id and name pairs for the menu. Both public readers go through read_collections_file and
 * library_collections_from_text, so the full collections and the summaries follow the same
 * acceptance rules. An unusable entry is skipped silently, while an unreadable file, bad UTF-8 or
 * invalid JSON comes back as an error text. File order decides which of two clashing entries
 * survives; sorting happens afterwards and only for summaries.
 */
#include "automation/collection_summaries.h"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "automation/job_file.h"
#include "fs/paths.h"
#include "json/json.h"
#include "library/library.h"
#include "stores/files.h"
#include "stores/stores.h"

namespace wendelark::automation {

namespace {

// Of the whole document only `collections` is read; the rest belongs to the page.
struct CollectionsDocument {
  // Held as raw JSON so that the entries can be checked one by one further down, where a malformed
  // one costs only itself and not the whole list.
  std::optional<nlohmann::json> collections;

  static const json::Record<CollectionsDocument>& json_record() {
    static const auto record =
        json::Record<CollectionsDocument>("CollectionsDocument")
            .field("collections", &CollectionsDocument::collections, json::kDefaulted);
    return record;
  }
};

}  // namespace

// Splits at slashes and joins the kept pieces again, so "\a\.\b//c.psd" becomes "a/b/c.psd". A
// leading slash disappears with the empty piece before it, which keeps the result relative.
std::optional<std::string> normalize_relative_psd_path(std::string_view path) {
  std::string out;
  size_t start = 0;
  std::string text(path);
  for (char& c : text)
    if (c == '\\') c = '/';
  // The last piece ends at text.size(), which moves start to one past the size and ends the loop.
  // Empty text makes one pass with an empty piece and then yields none.
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    std::string_view part(text.data() + start, end - start);
    // Refuses the whole path even where the step up would stay inside, as in "a/../b.psd"; nothing
    // is resolved.
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    start = end + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::expected<std::vector<LibraryCollection>, std::string> library_collections_from_text(
    std::string_view text, const std::string& path) {
  std::string_view trimmed = fsutil::trim_unicode_whitespace(text);
  std::vector<LibraryCollection> out;
  if (trimmed.empty()) return out;
  auto doc = json::read_text<CollectionsDocument>(trimmed);
  if (!doc) {
    return std::unexpected(std::string(stores::kCollectionsFile) +
                           " is not valid JSON: " + doc.error() + " (" + path + ")");
  }
  // A valid document without a collections array counts as having no collections, not as an error.
  if (!doc->collections || !doc->collections->is_array()) return out;
  // Runs parallel to out: lowered[i] is the lower-cased name of out[i]. Both are appended together
  // at the end of the loop, so an entry that is skipped reserves neither its id nor its name.
  std::vector<std::string> lowered;
  for (const nlohmann::json& entry : *doc->collections) {
    if (!entry.is_object()) continue;
    auto id = entry.find("id");
    auto name = entry.find("name");
    if (id == entry.end() || !id->is_string() || name == entry.end() || !name->is_string())
      continue;
    const auto& id_text = id->get_ref<const std::string&>();
    if (!validate_automation_job_id(id_text)) continue;
    std::string name_text(fsutil::trim_unicode_whitespace(name->get_ref<const std::string&>()));
    if (name_text.empty()) continue;
    // Taken before name_text is moved into the collection below.
    std::string lower = library::unicode_lower(name_text);
    bool clash = false;
    // Ids are compared exactly but names without regard to case: "Shirts" followed by "SHIRTS"
    // keeps the first, whereas ids "a" and "A" can both stay.
    for (size_t i = 0; i < out.size() && !clash; ++i)
      clash = out[i].id == id_text || lowered[i] == lower;
    if (clash) continue;
    LibraryCollection collection{id_text, std::move(name_text), {}};
    // A collection with a missing or wrongly typed psds member is still kept, with an empty list.
    auto psds = entry.find("psds");
    if (psds != entry.end() && psds->is_array()) {
      std::vector<std::string> seen;
      for (const nlohmann::json& psd : *psds) {
        if (!psd.is_string()) continue;
        auto normalized = normalize_relative_psd_path(psd.get_ref<const std::string&>());
        if (!normalized) continue;
        // The lower-cased form serves for comparison only. "Cups/A.psd" and then "cups\a.PSD"
        // share the key "cups/a.psd", so the first is stored with its own spelling and the second
        // is dropped.
        std::string key = library::unicode_lower(*normalized);
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
        seen.push_back(std::move(key));
        collection.psds.push_back(std::move(*normalized));
      }
    }
    out.push_back(std::move(collection));
    lowered.push_back(std::move(lower));
  }
  return out;
}

namespace {

// Unique ids and names already; sorted by the lower-cased name, then the id.
std::vector<CollectionSummary> sorted_summaries(std::vector<LibraryCollection> collections) {
  std::vector<CollectionSummary> out;
  std::vector<std::string> lowered;
  for (LibraryCollection& c : collections) {
    // Must be computed before the next line moves the name away.
    lowered.push_back(library::unicode_lower(c.name));
    out.push_back({std::move(c.id), std::move(c.name)});
  }
  // Sorts indices instead of the summaries, so that lowered and out stay aligned while the
  // comparator reads them. Names "b", "A" give lowered "b", "a" and the order 1, 0.
  std::vector<size_t> order(out.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (lowered[a] != lowered[b]) return lowered[a] < lowered[b];
    return out[a].id < out[b].id;
  });
  std::vector<CollectionSummary> sorted;
  sorted.reserve(out.size());
  // The order holds each index once, so no summary is moved from twice.
  for (size_t i : order) sorted.push_back(std::move(out[i]));
  return sorted;
}

// <root>/collections.json in file order; an empty list when there is no file.
std::expected<std::vector<LibraryCollection>, std::string> read_collections_file(
    const std::filesystem::path& root) {
  const std::filesystem::path path = root / stores::kCollectionsFile;
  auto bytes = stores::read_file_bytes(path);
  if (!bytes) {
    // Only a missing file means an empty list; other read failures, such as denied access, are
    // reported so that they don't look like a library without collections.
    if (bytes.error().not_found()) return std::vector<LibraryCollection>{};
    return std::unexpected("Failed to read collections '" + path.string() +
                           "': " + bytes.error().text);
  }
  // Checked ahead of parsing, so bad bytes are reported as a read failure and not as invalid JSON.
  if (auto utf8 = json::check_utf8(*bytes); !utf8) {
    return std::unexpected("Failed to read collections '" + path.string() + "': " + utf8.error());
  }
  return library_collections_from_text(*bytes, path.string());
}

}  // namespace

std::expected<std::vector<CollectionSummary>, std::string> collection_summaries_from_text(
    std::string_view text, const std::string& path) {
  auto collections = library_collections_from_text(text, path);
  if (!collections) return std::unexpected(collections.error());
  return sorted_summaries(std::move(*collections));
}

std::expected<std::vector<LibraryCollection>, std::string> read_library_collections_at(
    const std::string& library_root) {
  // A blank root would otherwise make the path relative, and collections.json would be looked for
  // in the working directory.
  if (fsutil::trim_unicode_whitespace(library_root).empty())
    return std::vector<LibraryCollection>{};
  return read_collections_file(library_root);
}

std::expected<std::vector<CollectionSummary>, std::string> read_collection_summaries_at(
    const std::optional<std::string>& library_root) {
  if (!library_root) return std::vector<CollectionSummary>{};
  auto collections = read_collections_file(*library_root);
  if (!collections) return std::unexpected(collections.error());
  return sorted_summaries(std::move(*collections));
}

std::expected<std::vector<CollectionSummary>, std::string> read_collection_summaries() {
  auto root = stores::library_root_from_settings();
  if (!root) return std::unexpected(root.error());
  return read_collection_summaries_at(*root);
}

}  // namespace wendelark::automation
