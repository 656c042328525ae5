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
  std::optional<nlohmann::json> collections;

  static const json::Record<CollectionsDocument>& json_record() {
    static const auto record =
        json::Record<CollectionsDocument>("CollectionsDocument")
            .field("collections", &CollectionsDocument::collections, json::kDefaulted);
    return record;
  }
};

}  // namespace

std::expected<std::vector<CollectionSummary>, std::string> collection_summaries_from_text(
    std::string_view text, const std::string& path) {
  std::string_view trimmed = fsutil::trim_unicode_whitespace(text);
  std::vector<CollectionSummary> out;
  if (trimmed.empty()) return out;
  auto doc = json::read_text<CollectionsDocument>(trimmed);
  if (!doc) {
    return std::unexpected(std::string(stores::kCollectionsFile) +
                           " is not valid JSON: " + doc.error() + " (" + path + ")");
  }
  if (!doc->collections || !doc->collections->is_array()) return out;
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
    std::string lower = library::unicode_lower(name_text);
    bool clash = false;
    for (size_t i = 0; i < out.size() && !clash; ++i)
      clash = out[i].id == id_text || lowered[i] == lower;
    if (clash) continue;
    out.push_back({id_text, std::move(name_text)});
    lowered.push_back(std::move(lower));
  }
  std::vector<size_t> order(out.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (lowered[a] != lowered[b]) return lowered[a] < lowered[b];
    return out[a].id < out[b].id;
  });
  std::vector<CollectionSummary> sorted;
  sorted.reserve(out.size());
  for (size_t i : order) sorted.push_back(std::move(out[i]));
  return sorted;
}

std::expected<std::vector<CollectionSummary>, std::string> read_collection_summaries_at(
    const std::optional<std::string>& library_root) {
  if (!library_root) return std::vector<CollectionSummary>{};
  std::filesystem::path path = std::filesystem::path(*library_root) / stores::kCollectionsFile;
  auto bytes = stores::read_file_bytes(path);
  if (!bytes) {
    if (bytes.error().not_found()) return std::vector<CollectionSummary>{};
    return std::unexpected("Failed to read collections '" + path.string() +
                           "': " + bytes.error().text);
  }
  if (auto utf8 = json::check_utf8(*bytes); !utf8) {
    return std::unexpected("Failed to read collections '" + path.string() + "': " + utf8.error());
  }
  return collection_summaries_from_text(*bytes, path.string());
}

std::expected<std::vector<CollectionSummary>, std::string> read_collection_summaries() {
  auto root = stores::library_root_from_settings();
  if (!root) return std::unexpected(root.error());
  return read_collection_summaries_at(*root);
}

}  // namespace wendelark::automation
