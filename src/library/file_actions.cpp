/*
 * Carries out rename, duplicate and delete through one helper per action, with Kind choosing the
 * validator, the accepted extension and the wording for mockups or designs. Each helper first runs
 * the validator, which resolves the path to a ValidatedFile, and then touches the disk only
 * through that resolved file. Errors go back as finished sentences, so errno values are turned
 * into text here. Nothing is remembered between calls, and a check describes the disk only at the
 * moment it ran.
 */
#include "library/file_actions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fs/paths.h"
#include "library/fs_ops.h"
#include "library/library.h"

namespace wendelark::library {

namespace fs = std::filesystem;
using fsutil::io_error_to_string;
using fsutil::path_to_display_string;

namespace {

enum class Kind { kMockup, kDesign };

struct KindTexts {
  const char* unsafe_name;
  const char* wrong_extension;
};

KindTexts texts_of(Kind kind) {
  return kind == Kind::kMockup
             ? KindTexts{"Mockup name is unsafe", "Mockup name must end with .psd"}
             : KindTexts{"Design name is unsafe", "Design name must end with an image extension"};
}

// A root of nothing but whitespace counts as blank, like an empty one. The validators differ on
// it: mockups refuse a blank root, designs fall back to the file's own folder.
bool is_blank(const std::string& text) {
  return fsutil::trim_unicode_whitespace(fsutil::utf8_lossy(text)).empty();
}

// stat follows links, and any failure gives false, so a vanished file and a folder get the same
// answer.
bool regular_file_at(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::expected<ValidatedFile, std::string> validate(Kind kind, const std::string& root,
                                                   const std::string& path) {
  return kind == Kind::kMockup ? validate_library_mockup_path(root, path)
                               : validate_design_file_path(root, path);
}

// Checks run from path to name to extension, and the disk changes only after all three pass.
// Renaming "/lib/A/old.psd" to "new.psd" gives "/lib/A/new.psd"; a mockup can't become "new.png",
// because the extension must fit the kind.
std::expected<std::string, std::string> rename_file(Kind kind, const std::string& root,
                                                    const std::string& path,
                                                    const std::string& next_name) {
  auto checked = validate(kind, root, path);
  if (!checked) return std::unexpected(checked.error());
  const KindTexts texts = texts_of(kind);
  // safe_name may return less than it was given ("new.psd/" becomes "new.psd"), so the code below
  // must use *name and not next_name.
  const auto name = safe_name(next_name);
  if (!name) return std::unexpected(std::string(texts.unsafe_name));
  const bool fits =
      kind == Kind::kMockup ? has_psd_extension(*name) : has_design_image_extension(*name);
  if (!fits) return std::unexpected(std::string(texts.wrong_extension));

  // The new path takes the folder of the resolved file, and *name is a single component, so a
  // rename can't move the file elsewhere.
  const fs::path next = fsutil::parent_of(checked->file).value_or(fs::path()) / *name;
  // An unchanged name succeeds without touching the disk. Without this exit the test below would
  // find the file itself and report it as already existing.
  if (next == checked->file) return path_to_display_string(checked->file);
  struct stat st {};
  if (::stat(next.c_str(), &st) == 0) {
    return std::unexpected(format_already_exists_in_folder(fsutil::file_name_or_untitled(next)));
  }
  // The rename itself refuses a name that appeared after the test above.
  if (auto moved = rename_no_replace(checked->file, next); !moved) {
    // A name taken between the test and the rename gets the same sentence as one found by the
    // test; other errors keep the system's text.
    if (moved.error() == EEXIST) {
      return std::unexpected(format_already_exists_in_folder(fsutil::file_name_or_untitled(next)));
    }
    return std::unexpected(io_error_to_string(moved.error()));
  }
  return path_to_display_string(next);
}

// The file is both the source and the wished name. As that name is taken by the file itself, the
// copy gets a numbered name in the same folder, which is why the new path is returned.
std::expected<std::string, std::string> duplicate_file(Kind kind, const std::string& root,
                                                       const std::string& path) {
  auto checked = validate(kind, root, path);
  if (!checked) return std::unexpected(checked.error());
  // Numbered from the file itself: the first free name is the one next_free_path picks.
  auto copy = copy_file_no_replace(checked->file, checked->file);
  if (!copy) return std::unexpected(io_error_to_string(copy.error()));
  return path_to_display_string(*copy);
}

// The resolved path is unlinked, so when `path` is a symbolic link, the file it leads to is
// removed and the link stays.
std::expected<void, std::string> delete_file(Kind kind, const std::string& root,
                                             const std::string& path) {
  auto checked = validate(kind, root, path);
  if (!checked) return std::unexpected(checked.error());
  if (::unlink(checked->file.c_str()) != 0) return std::unexpected(io_error_to_string(errno));
  return {};
}

}  // namespace

// The order of the checks decides which sentence the caller sees. Both paths are resolved before
// they are compared: with root "/lib", the path "/lib/../x/a.psd" becomes "/x/a.psd" and is
// refused as escaping.
std::expected<ValidatedFile, std::string> validate_library_mockup_path(const std::string& root,
                                                                       const std::string& path) {
  if (is_blank(root)) return std::unexpected(std::string("Library root is required"));
  auto canonical_root = canonical_path(root);
  if (!canonical_root) {
    return std::unexpected("Library root is unavailable: " +
                           io_error_to_string(canonical_root.error()));
  }
  auto file = canonical_path(path);
  if (!file) return std::unexpected("Mockup is unavailable: " + io_error_to_string(file.error()));
  if (!is_inside(*file, *canonical_root)) {
    return std::unexpected(std::string("Mockup path escapes the library root"));
  }
  if (!regular_file_at(*file)) return std::unexpected(std::string("Mockup path is not a file"));
  // The extension is read from the resolved file, so a link named "a.psd" that leads to "b.png" is
  // refused.
  if (!has_psd_extension(*file)) {
    return std::unexpected(std::string("Mockup path is not a PSD file"));
  }
  return ValidatedFile{std::move(*canonical_root), std::move(*file)};
}

// The file is resolved before the root because a blank root is derived from it: "/art/cat.png"
// with a blank root gives the root "/art".
std::expected<ValidatedFile, std::string> validate_design_file_path(const std::string& root,
                                                                    const std::string& path) {
  auto file = canonical_path(path);
  if (!file) return std::unexpected("Design is unavailable: " + io_error_to_string(file.error()));
  fs::path design_root;
  if (is_blank(root)) {
    auto parent = fsutil::parent_of(*file);
    if (!parent || parent->empty()) {
      return std::unexpected(std::string("Design has no parent folder"));
    }
    design_root = std::move(*parent);
  } else {
    auto canonical_root = canonical_path(root);
    if (!canonical_root) {
      return std::unexpected("Design root is unavailable: " +
                             io_error_to_string(canonical_root.error()));
    }
    design_root = std::move(*canonical_root);
  }
  // This holds by construction when the root came from the file's parent; it matters for a root
  // the caller gave.
  if (!is_inside(*file, design_root)) {
    return std::unexpected(std::string("Design path escapes the design root"));
  }
  if (!regular_file_at(*file)) return std::unexpected(std::string("Design path is not a file"));
  if (!has_design_image_extension(*file)) {
    return std::unexpected(std::string("Design path is not an image file"));
  }
  return ValidatedFile{std::move(design_root), std::move(*file)};
}

std::string format_already_exists_in_folder(const std::string& name) {
  return name + " already exists in that folder";
}

// The public functions differ only in the Kind they pass, so a change in behavior belongs in the
// shared helpers above.
std::expected<std::string, std::string> rename_library_mockup(const std::string& library_root,
                                                              const std::string& path,
                                                              const std::string& next_name) {
  return rename_file(Kind::kMockup, library_root, path, next_name);
}

std::expected<std::string, std::string> duplicate_library_mockup(const std::string& library_root,
                                                                 const std::string& path) {
  return duplicate_file(Kind::kMockup, library_root, path);
}

std::expected<void, std::string> delete_library_mockup(const std::string& library_root,
                                                       const std::string& path) {
  return delete_file(Kind::kMockup, library_root, path);
}

// Unlike the mockup calls, the design calls accept a blank root, which then means the design's own
// folder.
std::expected<std::string, std::string> rename_design_file(const std::string& root,
                                                           const std::string& path,
                                                           const std::string& next_name) {
  return rename_file(Kind::kDesign, root, path, next_name);
}

std::expected<std::string, std::string> duplicate_design_file(const std::string& root,
                                                              const std::string& path) {
  return duplicate_file(Kind::kDesign, root, path);
}

std::expected<void, std::string> delete_design_file(const std::string& root,
                                                    const std::string& path) {
  return delete_file(Kind::kDesign, root, path);
}

}  // namespace wendelark::library
