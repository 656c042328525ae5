/*
 * Walks the file system to turn a mixed list of files and folders into the paths of usable images.
 * resolve_automation_input_paths checks the kind text, then expand_input_paths hands each path to
 * expand_input_path, which takes a file at once and passes a folder to expand_folder, which calls
 * itself for subfolders. One Expansion travels by reference through the whole run, so folders
 * already visited are remembered across all inputs, not per input. The first error ends the run
 * and drops what was found so far.
 */
#include "automation/input_paths.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <utility>

#include "fs/paths.h"
#include "library/library.h"

namespace wendelark::automation {

namespace {

using FolderId = std::pair<dev_t, ino_t>;

// `found` fills in walk order and may hold duplicates until the final sort. `walked` pairs device
// with inode because an inode number is unique only within one file system.
struct Expansion {
  bool recursive;
  InputKind kind;
  std::vector<std::string> found;
  std::set<FolderId> walked;
};

// The result is a view into `name`. "a.b.PNG" gives "PNG", while ".png" and "photo." both give an
// empty view.
std::string_view extension_of(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

std::expected<void, std::string> expand_folder(const std::filesystem::path& folder,
                                               const struct stat& info, Expansion& ex);

// A regular file with another extension is dropped without an error. `as_given` keeps the caller's
// spelling for the error sentence.
std::expected<void, std::string> expand_input_path(const std::filesystem::path& path, Expansion& ex,
                                                   std::string_view as_given) {
  struct stat info {};
  bool known = ::stat(path.c_str(), &info) == 0;
  if (known && S_ISREG(info.st_mode)) {
    if (input_file_matches(path.filename().native(), ex.kind)) {
      ex.found.push_back(fsutil::path_to_display_string(path));
    }
    return {};
  }
  if (!known || !S_ISDIR(info.st_mode)) {
    return std::unexpected("Input path '" + std::string(as_given) + "' does not exist");
  }
  return expand_folder(path, info, ex);
}

std::expected<void, std::string> expand_folder(const std::filesystem::path& folder,
                                               const struct stat& info, Expansion& ex) {
  // The folder is recorded before it is read, so a link further down that leads back here stops at
  // once.
  if (!ex.walked.insert({info.st_dev, info.st_ino}).second) return {};
  std::string quoted = "'";
  quoted.append(folder.native()).push_back('\'');
  DIR* dir = ::opendir(folder.c_str());
  if (!dir)
    return std::unexpected("Failed to read directory " + quoted + ": " +
                           fsutil::io_error_to_string(errno));
  std::vector<std::filesystem::path> subfolders;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared on every round because the stat calls below may leave a value in it.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) {
      int error = errno;
      if (error != 0) {
        ::closedir(dir);
        return std::unexpected("Failed to read " + quoted + ": " +
                               fsutil::io_error_to_string(error));
      }
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::filesystem::path child = folder / std::string(name);
    // Hidden entries and __MACOSX folders are skipped as the library's walks skip them: the
    // AppleDouble "._x.png" files that archives leave behind are no images.
    if (library::is_skipped_library_entry(child)) continue;
    struct stat child_info {};
    // A link whose target is gone is neither a folder nor a file to use.
    if (::stat(child.c_str(), &child_info) != 0) continue;
    if (S_ISDIR(child_info.st_mode)) {
      if (ex.recursive) subfolders.push_back(std::move(child));
      continue;
    }
    if (input_file_matches(name, ex.kind))
      ex.found.push_back(fsutil::path_to_display_string(child));
  }
  ::closedir(dir);
  // Subfolders after the listing, so that one open handle per level at most is held.
  for (const auto& sub : subfolders) {
    struct stat sub_info {};
    // A subfolder that vanished or changed type since the listing is passed over, but one that
    // cannot be opened fails the whole run.
    if (::stat(sub.c_str(), &sub_info) != 0 || !S_ISDIR(sub_info.st_mode)) continue;
    if (auto done = expand_folder(sub, sub_info, ex); !done) return done;
  }
  return {};
}

}  // namespace

bool input_file_matches(std::string_view file_name, InputKind kind) {
  std::string_view ext = extension_of(file_name);
  if (ext.empty()) return false;
  for (std::string_view design : {"png", "jpg", "jpeg", "webp", "svg"}) {
    if (fsutil::equals_ignore_ascii_case(ext, design)) return true;
  }
  return kind == InputKind::library && fsutil::equals_ignore_ascii_case(ext, "psd");
}

std::expected<std::vector<std::string>, std::string> expand_input_paths(
    const std::vector<std::string>& paths, bool recursive, InputKind kind) {
  Expansion ex{recursive, kind, {}, {}};
  for (const std::string& path : paths) {
    if (auto done = expand_input_path(std::filesystem::path(path), ex, path); !done) {
      return std::unexpected(done.error());
    }
  }
  // std::unique drops only neighbouring equals, so the sort must come first: b, a, b becomes a, b,
  // b and then a, b.
  std::sort(ex.found.begin(), ex.found.end());
  ex.found.erase(std::unique(ex.found.begin(), ex.found.end()), ex.found.end());
  // `found` is a member, not a local variable, so without std::move it would be copied.
  return std::move(ex.found);
}

std::expected<std::vector<std::string>, std::string> resolve_automation_input_paths(
    const std::vector<std::string>& paths, bool recursive, std::string_view kind) {
  InputKind parsed;
  if (kind == "designs") {
    parsed = InputKind::designs;
  } else if (kind == "library") {
    parsed = InputKind::library;
  } else {
    return std::unexpected("Unknown input kind '" + std::string(kind) +
                           "' (expected 'designs' or 'library')");
  }
  return expand_input_paths(paths, recursive, parsed);
}

}  // namespace wendelark::automation
