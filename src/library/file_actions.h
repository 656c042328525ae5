#pragma once
// Rename, duplicate and delete one mockup PSD or one design image. Every action first checks
// that the file's canonical path lies inside the given root, then works on canonical paths only.
#include <expected>
#include <filesystem>
#include <string>

namespace wendelark::library {

struct ValidatedFile {
  std::filesystem::path root;  // canonical
  std::filesystem::path file;  // canonical
};

std::expected<ValidatedFile, std::string> validate_library_mockup_path(const std::string& root,
                                                                       const std::string& path);
// A blank root means the folder that holds the design.
std::expected<ValidatedFile, std::string> validate_design_file_path(const std::string& root,
                                                                    const std::string& path);

// "<name> already exists in that folder".
std::string format_already_exists_in_folder(const std::string& name);

// Replies: the display path of the renamed file or of the copy.
std::expected<std::string, std::string> rename_library_mockup(const std::string& library_root,
                                                              const std::string& path,
                                                              const std::string& next_name);
std::expected<std::string, std::string> duplicate_library_mockup(const std::string& library_root,
                                                                 const std::string& path);
std::expected<void, std::string> delete_library_mockup(const std::string& library_root,
                                                       const std::string& path);

std::expected<std::string, std::string> rename_design_file(const std::string& root,
                                                           const std::string& path,
                                                           const std::string& next_name);
std::expected<std::string, std::string> duplicate_design_file(const std::string& root,
                                                              const std::string& path);
std::expected<void, std::string> delete_design_file(const std::string& root,
                                                    const std::string& path);

}  // namespace wendelark::library
