#pragma once
// Importing outside files into the library: the plan (which files go to which section, set
// folder and subfolder, and what is rejected and why), the copy of one planned item, the copy
// of a whole template-set folder, and the safety rules for destination names.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "library/library.h"

namespace wendelark::library {

enum class LibraryImportTarget { kMockups, kDesigns, kMockupImages };

// "mockups", "designs", "mockup-images".
std::string_view import_target_name(LibraryImportTarget target);
// "Mockups", "Designs", "Mockup images".
std::string_view import_target_folder(LibraryImportTarget target);

// Read as a string naming the value, or an object whose one key names it with a null value.
std::optional<json::ReadError> read_into(const json::Node& n, LibraryImportTarget& out);
nlohmann::ordered_json write_json(LibraryImportTarget target);

struct LibraryImportItemDto {
  std::string source_path;
  std::string name;
  LibraryImportTarget library = LibraryImportTarget::kMockups;
  std::string destination_set_name;
  std::string destination_subfolder;
  uint64_t size_bytes = 0;
  bool operator==(const LibraryImportItemDto&) const = default;

  static const json::Record<LibraryImportItemDto>& json_record();
};

struct RejectedImportSource {
  std::string path;
  std::string error;
  bool operator==(const RejectedImportSource&) const = default;
};

struct LibraryImportPlan {
  std::vector<LibraryImportItemDto> items;
  std::vector<RejectedImportSource> rejected;
};

void to_json(nlohmann::ordered_json& j, const LibraryImportItemDto& item);
void to_json(nlohmann::ordered_json& j, const RejectedImportSource& r);
void to_json(nlohmann::ordered_json& j, const LibraryImportPlan& plan);

// Argument readers for the command table; the error is the inner text that the dispatcher
// wraps into its argument sentence.
std::expected<LibraryImportItemDto, std::string> read_library_import_item(const nlohmann::json& v);
// `v` null (absent key) or JSON null: none.
std::expected<std::optional<LibraryImportTarget>, std::string> read_image_destination(
    const nlohmann::json* v);

// The one safe folder name of `text`, or "Import destination set name is unsafe".
std::expected<std::filesystem::path, std::string> validate_import_set_name(const std::string& text);
// The relative path of the '/'- or '\'-separated pieces, each a safe name (empty text: empty
// path), or "Import destination subfolder is unsafe".
std::expected<std::filesystem::path, std::string> validate_import_subfolder(
    const std::string& text);

// Plans an import: reads metadata and listings only, changes nothing.
std::expected<LibraryImportPlan, std::string> prepare_library_import(
    const std::string& library_root, const std::vector<std::string>& source_paths,
    std::optional<LibraryImportTarget> image_destination = std::nullopt);

// Copies one planned file into its set folder under a free name; replies with its display path.
std::expected<std::string, std::string> import_library_item(const std::string& library_root,
                                                            const LibraryImportItemDto& item);

// Copies a folder tree into `library_root` (a folder of template sets) under a free folder name
// and lists the new set.
std::expected<TemplateSet, std::string> import_template_set(const std::string& library_root,
                                                            const std::string& source_path);

// The wished folder when nothing is there, else "<name>-2", "<name>-3", ... (dots kept).
std::filesystem::path next_free_folder_path(const std::filesystem::path& wished);
// Copies a tree, passing over links and special files; the first failure is the system text.
std::expected<void, std::string> copy_folder_recursive(const std::filesystem::path& source,
                                                       const std::filesystem::path& destination);

}  // namespace wendelark::library
