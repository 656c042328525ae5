/*
 * Plans and carries out copies of outside files and folders into the library.
 * prepare_library_import feeds the sources to a Planner, which writes nothing and sorts them into
 * items, with section, set name and subfolder, and rejected sources. import_library_item later
 * copies one item and repeats the checks, since the disk or the item may have changed in between.
 * import_template_set is a separate route that copies a whole folder as one new set. Set names
 * chosen while planning are reserved only within that Planner, not on disk.
 */
#include "library/import.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "fs/paths.h"
#include "library/fs_ops.h"

namespace wendelark::library {

namespace fs = std::filesystem;
using fsutil::io_error_to_string;
using fsutil::path_to_display_string;

namespace {

// The order must match the values of LibraryImportTarget: import_target_name indexes this array
// with the enum, and read_into casts an index back to it. These are the names used in JSON, not
// the folder names.
constexpr std::array<std::string_view, 3> kTargetNames = {"mockups", "designs", "mockup-images"};
constexpr const char* kUnsupported =
    "Unsupported file type: only PSD mockups and PNG, JPG, JPEG, WEBP or SVG designs are added";
constexpr const char* kInsideRoot = "Import source is already inside the library root";
// Copying a folder that holds the library into that library would walk into its own copies.
constexpr const char* kContainsRoot = "Import source contains the library root";

// Links are followed, and any failure counts as absent. Pass `st` when the type is needed too; it
// is meaningful only after true.
bool stat_ok(const fs::path& p, struct stat* st = nullptr) {
  struct stat local {};
  return ::stat(p.c_str(), st ? st : &local) == 0;
}

// Without a destination, or with kMockups, files are sorted by type: "a.psd" goes to mockups and
// "a.png" to designs. With either image destination only images are accepted, so "a.psd" gives
// nullopt.
std::optional<LibraryImportTarget> section_of(const fs::path& file,
                                              std::optional<LibraryImportTarget> destination) {
  const bool psd = has_psd_extension(file);
  const bool image = has_design_image_extension(file);
  if (!destination || *destination == LibraryImportTarget::kMockups) {
    if (psd) return LibraryImportTarget::kMockups;
    if (image) return LibraryImportTarget::kDesigns;
    return std::nullopt;
  }
  if (image) return *destination;
  return std::nullopt;
}

bool has_non_space(const std::string& text) {
  return !fsutil::trim_unicode_whitespace(fsutil::utf8_lossy(text)).empty();
}

// The bookkeeping of one planning call.
class Planner {
 public:
  // The root must already be canonical, because is_inside compares components without resolving
  // links.
  Planner(fs::path root, std::optional<LibraryImportTarget> destination)
      : root_(std::move(root)), destination_(destination) {}

  // A source ends as planned items, as a rejection or, when its files are already planned or
  // reported, as nothing new. Rejections made here carry the caller's original text rather than
  // the resolved path, so the caller can match them to its input.
  void add_source(const std::string& text) {
    const fs::path source = text;
    if (!stat_ok(source)) return reject(text, "Import source does not exist");
    auto canonical = canonical_path(source);
    if (!canonical) return reject(text, io_error_to_string(canonical.error()));
    if (is_inside(*canonical, root_)) {
      // Images elsewhere in the library, such as designs, may be copied into the mockup images,
      // but not those already there. The library root itself also passes this test and is then
      // refused by add_folder, because it contains the root.
      const bool image_exception =
          destination_ == LibraryImportTarget::kMockupImages &&
          !is_inside(*canonical, root_ / import_target_folder(LibraryImportTarget::kMockupImages));
      if (!image_exception) return reject(text, kInsideRoot);
    }
    struct stat st {};
    // The type is read from the resolved path, the one used from here on. The source may also have
    // disappeared since the first test.
    if (!stat_ok(*canonical, &st)) return reject(text, "Import source does not exist");
    if (S_ISDIR(st.st_mode)) return add_folder(text, *canonical);
    if (S_ISREG(st.st_mode)) return add_file(text, *canonical);
    reject(text, "Import source must be a file or a folder");
  }

  // Moves the plan out, so call it once, after the last add_source.
  LibraryImportPlan take() { return std::move(plan_); }

 private:
  void reject(std::string path, std::string error) {
    plan_.rejected.push_back({std::move(path), std::move(error)});
  }

  // A single file takes its set name from the folder it lies in: "/in/Cats/a.png" goes to the set
  // "Cats" with no subfolder. Files from one folder share a set within a section.
  void add_file(const std::string& text, const fs::path& file) {
    const auto section = section_of(file, destination_);
    if (!section) {
      if (rejected_files_.insert(file.native()).second) reject(text, kUnsupported);
      return;
    }
    const fs::path folder = fsutil::parent_of(file).value_or(fs::path());
    const std::string set =
        assign_destination_set_name(*section, folder, fsutil::file_name_or_untitled(folder));
    // A file already planned, alone or through a folder, is passed over without a rejection; the
    // source that came first keeps it.
    if (!item_paths_.insert(file.native()).second) return;
    plan_.items.push_back(build_import_item(file, *section, set, ""));
  }

  // Nothing is added to the plan until the walk has succeeded, so a folder that fails halfway is
  // rejected as a whole.
  void add_folder(const std::string& text, const fs::path& folder) {
    if (is_inside(root_, folder)) return reject(text, kContainsRoot);
    VisitedFolders visited;
    std::vector<ImportWalkEntry> found;
    if (auto walked = collect_import_file_paths(folder, {}, 0, visited, found); !walked) {
      return reject(text, walked.error());
    }
    if (found.empty()) return reject(text, "Folder contains no PSD mockups or design images");

    // Relative folders compare component by component: joining the components with a byte
    // that no name holds keeps that order in a plain byte comparison.
    struct Keyed {
      std::string folder_key, name;
      size_t index;
    };
    // Light keys are sorted instead of the entries; `index` leads back to the entry in `found`,
    // which must not change in the meantime.
    std::vector<Keyed> keyed;
    keyed.reserve(found.size());
    for (size_t i = 0; i < found.size(); ++i) {
      std::string key;
      for (const auto& part : found[i].relative_folder) {
        // With '/' as the separator, "a-b" would sort before "a/b", as '-' is the smaller byte.
        // With '\0' the folder "a" and what lies below it come first. Files directly in the source
        // have an empty key and lead the list.
        if (!key.empty()) key += '\0';
        key += part.native();
      }
      keyed.push_back({std::move(key), fsutil::file_name_or_untitled(found[i].path), i});
    }
    // Sorting makes the plan independent of the order the walk found files in, except that equal
    // folder and name pairs keep that order.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
      if (a.folder_key != b.folder_key) return a.folder_key < b.folder_key;
      return a.name < b.name;
    });

    // The whole tree shares one set name per section, and deeper levels live on in the subfolder.
    // With no destination, "/in/Pack" holding "b.png" and "x/a.psd" gives a design in set "Pack"
    // and a mockup in set "Pack" with subfolder "x".
    const std::string folder_name = fsutil::file_name_or_untitled(folder);
    for (const Keyed& k : keyed) {
      const ImportWalkEntry& entry = found[k.index];
      const auto section = section_of(entry.path, destination_);
      if (!section) {
        // Here the file's own path is reported, not the source text, because the folder as a whole
        // was accepted. The set keeps a file reached through two sources from being reported
        // twice.
        if (rejected_files_.insert(entry.path.native()).second) {
          reject(path_to_display_string(entry.path), kUnsupported);
        }
        continue;
      }
      const std::string set = assign_destination_set_name(*section, folder, folder_name);
      if (!item_paths_.insert(entry.path.native()).second) continue;
      plan_.items.push_back(
          build_import_item(entry.path, *section, set, entry.relative_folder.generic_string()));
    }
  }

  // Returns the same name whenever a folder comes up again in a section, and otherwise picks one
  // that is free on disk and in this plan. With "/a/Cats" planned as "Cats", "/b/cats" becomes
  // "cats-2", since names are compared in lower case.
  std::string assign_destination_set_name(LibraryImportTarget section, const fs::path& folder,
                                          const std::string& folder_name) {
    // The enum value indexes the three-element arrays, so a new section needs them enlarged.
    const auto section_index = static_cast<size_t>(section);
    auto& given = given_names_[section_index];
    if (auto it = given.find(folder.native()); it != given.end()) return it->second;
    // A folder name of only whitespace would make a set nobody can see, so "Imported" stands in
    // and is numbered like other names.
    const std::string base = has_non_space(folder_name) ? folder_name : "Imported";
    const fs::path section_folder = root_ / import_target_folder(section);
    auto& taken = taken_names_[section_index];
    for (unsigned long long n = 1;; ++n) {
      std::string candidate = base;
      if (n > 1) {
        candidate += '-';
        candidate += std::to_string(n);
      }
      // A name already on disk is skipped even if it came from an earlier import of the same
      // folder, so a new plan doesn't pick an existing set.
      if (stat_ok(section_folder / candidate)) continue;
      std::string lower = unicode_lower(candidate);
      if (taken.contains(lower)) continue;
      taken.insert(std::move(lower));
      given.emplace(folder.native(), candidate);
      return candidate;
    }
  }

  static LibraryImportItemDto build_import_item(const fs::path& file, LibraryImportTarget section,
                                                const std::string& set, std::string subfolder) {
    LibraryImportItemDto item;
    item.source_path = path_to_display_string(file);
    item.name = fsutil::file_name_or_untitled(file);
    item.library = section;
    item.destination_set_name = set;
    item.destination_subfolder = std::move(subfolder);
    // The size is the one at planning time; the later copy reads the file afresh.
    item.size_bytes = fsutil::file_size_and_modified_ms(file).size_bytes;
    return item;
  }

  fs::path root_;
  std::optional<LibraryImportTarget> destination_;
  LibraryImportPlan plan_;
  // This set and the next hold native canonical paths and last for the whole planning call, so a
  // file reached through a link or by two sources counts once.
  std::unordered_set<std::string> item_paths_;
  std::unordered_set<std::string> rejected_files_;
  // Maps a source folder to its set name, per section, while taken_names_ holds the lowercased
  // names in use. Both are filled together in assign_destination_set_name.
  std::array<std::unordered_map<std::string, std::string>, 3> given_names_;
  std::array<std::unordered_set<std::string>, 3> taken_names_;
};

// "<name>-<n>" beside the wished folder (the wished folder itself for n = 1); dots are kept.
fs::path numbered_folder(const fs::path& wished, unsigned long long n) {
  if (n <= 1) return wished;
  // The number goes at the very end because a dot in a folder name starts no extension: "Pack.v2"
  // with n = 2 gives "Pack.v2-2".
  std::string name = fsutil::utf8_lossy(fsutil::final_name(wished).value_or(""));
  name += '-';
  name += std::to_string(n);
  return fsutil::parent_of(wished).value_or(fs::path()) / name;
}

}  // namespace

std::string_view import_target_name(LibraryImportTarget target) {
  return kTargetNames[static_cast<size_t>(target)];
}

std::string_view import_target_folder(LibraryImportTarget target) {
  switch (target) {
    case LibraryImportTarget::kMockups:
      return kMockupsFolder;
    case LibraryImportTarget::kDesigns:
      return kDesignsFolder;
    case LibraryImportTarget::kMockupImages:
      return kMockupImagesFolder;
  }
  // Reached only if the value is none of the enumerators, as can happen after a cast.
  return kMockupsFolder;
}

// Here nullopt means success and a value is the error. `out` is left untouched on failure.
std::optional<json::ReadError> read_into(const json::Node& n, LibraryImportTarget& out) {
  auto index = json::read_unit_variant(n, kTargetNames);
  if (!index) return std::move(index.error());
  out = static_cast<LibraryImportTarget>(*index);
  return std::nullopt;
}

nlohmann::ordered_json write_json(LibraryImportTarget target) {
  return std::string(import_target_name(target));
}

// The strings are the JSON keys, so renaming one changes the format callers exchange. The record
// is built on the first call and shared afterwards.
const json::Record<LibraryImportItemDto>& LibraryImportItemDto::json_record() {
  static const auto r =
      json::Record<LibraryImportItemDto>("LibraryImportItemDto")
          .field("sourcePath", &LibraryImportItemDto::source_path)
          .field("name", &LibraryImportItemDto::name)
          .field("library", &LibraryImportItemDto::library)
          .field("destinationSetName", &LibraryImportItemDto::destination_set_name)
          .field("destinationSubfolder", &LibraryImportItemDto::destination_subfolder)
          .field("sizeBytes", &LibraryImportItemDto::size_bytes);
  return r;
}

void to_json(nlohmann::ordered_json& j, const LibraryImportItemDto& item) {
  j = LibraryImportItemDto::json_record().write(item);
}

void to_json(nlohmann::ordered_json& j, const RejectedImportSource& r) {
  j = nlohmann::ordered_json::object();
  j["path"] = r.path;
  j["error"] = r.error;
}

void to_json(nlohmann::ordered_json& j, const LibraryImportPlan& plan) {
  j = nlohmann::ordered_json::object();
  j["items"] = plan.items;
  j["rejected"] = plan.rejected;
}

std::expected<LibraryImportItemDto, std::string> read_library_import_item(const nlohmann::json& v) {
  return json::read_json<LibraryImportItemDto>(v);
}

// The optional inside the expected separates two cases: a missing or null value succeeds with no
// destination, while an unknown name is an error.
std::expected<std::optional<LibraryImportTarget>, std::string> read_image_destination(
    const nlohmann::json* v) {
  if (!v || v->is_null()) return std::optional<LibraryImportTarget>();
  auto target = json::read_json<LibraryImportTarget>(*v);
  if (!target) return std::unexpected(target.error());
  return std::optional<LibraryImportTarget>(*target);
}

std::expected<fs::path, std::string> validate_import_set_name(const std::string& text) {
  auto name = safe_name(text);
  if (!name) return std::unexpected(std::string("Import destination set name is unsafe"));
  return fs::path(*name);
}

// Each piece must pass safe_name by itself, so "a//b" gives "a/b", while "a/../b" and "a/./b" are
// refused. Leading separators are dropped, which keeps the result relative. Empty text gives an
// empty path, meaning no subfolder.
std::expected<fs::path, std::string> validate_import_subfolder(const std::string& text) {
  fs::path out;
  size_t i = 0;
  auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  while (i < text.size()) {
    while (i < text.size() && is_sep(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !is_sep(text[i])) ++i;
    if (i == start) break;
    auto piece = safe_name(std::string_view(text).substr(start, i - start));
    if (!piece) return std::unexpected(std::string("Import destination subfolder is unsafe"));
    out /= *piece;
  }
  return out;
}

// Only trouble with the root fails the call; trouble with a source lands in the plan's rejected
// list. The root must exist here, whereas import_library_item creates it.
std::expected<LibraryImportPlan, std::string> prepare_library_import(
    const std::string& library_root, const std::vector<std::string>& source_paths,
    std::optional<LibraryImportTarget> image_destination) {
  struct stat st {};
  if (!stat_ok(library_root, &st)) {
    return std::unexpected(std::string("Library root does not exist"));
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(std::string("Library root is not a directory"));
  auto root = canonical_path(library_root);
  if (!root) return std::unexpected(io_error_to_string(root.error()));
  Planner planner(std::move(*root), image_destination);
  // Order matters: earlier sources get the plain set names and keep files that later ones repeat.
  for (const auto& source : source_paths) planner.add_source(source);
  return planner.take();
}

// Returns the display path of the copy, whose name may differ from item.name when that name was
// taken.
std::expected<std::string, std::string> import_library_item(const std::string& library_root,
                                                            const LibraryImportItemDto& item) {
  struct stat st {};
  // A missing root passes, because it is created next; only an existing non-folder is refused
  // here.
  if (stat_ok(library_root, &st) && !S_ISDIR(st.st_mode)) {
    return std::unexpected(std::string("Library root is not a directory"));
  }
  if (auto made = fsutil::create_dir_all(library_root); !made) {
    return std::unexpected(io_error_to_string(made.error()));
  }
  // The root can be resolved only now, since canonical_path fails on a path that doesn't exist.
  auto root = canonical_path(library_root);
  if (!root) return std::unexpected(io_error_to_string(root.error()));
  auto source = canonical_path(item.source_path);
  if (!source) return std::unexpected(io_error_to_string(source.error()));
  if (!stat_ok(*source, &st) || !S_ISREG(st.st_mode)) {
    return std::unexpected(std::string("Import source is not a file"));
  }
  // The section comes from the item, so the extension is checked against it again, on the resolved
  // source.
  switch (item.library) {
    case LibraryImportTarget::kMockups:
      if (!has_psd_extension(*source)) {
        return std::unexpected(std::string("Import source is not a PSD mockup"));
      }
      break;
    case LibraryImportTarget::kDesigns:
      if (!has_design_image_extension(*source)) {
        return std::unexpected(std::string("Import source is not a design image"));
      }
      break;
    case LibraryImportTarget::kMockupImages:
      if (!has_design_image_extension(*source)) {
        return std::unexpected(std::string("Import source is not a mockup image"));
      }
      break;
  }
  // Mirrors the exception in Planner::add_source; the two must agree, or planned items would be
  // refused here.
  const fs::path guarded =
      item.library == LibraryImportTarget::kMockupImages ? *root / kMockupImagesFolder : *root;
  if (is_inside(*source, guarded)) return std::unexpected(std::string(kInsideRoot));
  auto set = validate_import_set_name(item.destination_set_name);
  if (!set) return std::unexpected(set.error());
  auto subfolder = validate_import_subfolder(item.destination_subfolder);
  if (!subfolder) return std::unexpected(subfolder.error());

  // Set and subfolder are joined only after validation, so the destination stays below the section
  // folder by name: set "Pack" and subfolder "x/y" end in "Pack/x/y".
  fs::path destination = *root / import_target_folder(item.library) / *set;
  if (!subfolder->empty()) destination /= *subfolder;
  if (auto made = fsutil::create_dir_all(destination); !made) {
    return std::unexpected(io_error_to_string(made.error()));
  }
  auto copy = copy_file_no_replace(*source, destination / fsutil::file_name_or_untitled(*source));
  if (!copy) return std::unexpected(io_error_to_string(copy.error()));
  return path_to_display_string(*copy);
}

// The name is free only at the moment of the test; code that must own the folder has to claim it,
// as import_template_set does with mkdir.
fs::path next_free_folder_path(const fs::path& wished) {
  for (unsigned long long n = 1;; ++n) {
    fs::path candidate = numbered_folder(wished, n);
    if (!stat_ok(candidate)) return candidate;
  }
}

// Creates the destination before listing, so empty folders are copied too. The first failure stops
// the walk at all levels, and what was copied until then stays.
std::expected<void, std::string> copy_folder_recursive(const fs::path& source,
                                                       const fs::path& destination) {
  if (auto made = fsutil::create_dir_all(destination); !made) {
    return std::unexpected(io_error_to_string(made.error()));
  }
  return for_each_entry(source, [&](const dirent& e) -> std::expected<void, std::string> {
    const std::string_view name = e.d_name;
    const fs::path from = source / name;
    unsigned char type = e.d_type;
    // Some file systems don't report a type. lstat is used because stat would follow a link and
    // hide that it is one; DT_FIFO stands for whatever else is skipped below.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(from.c_str(), &st) != 0) return std::unexpected(io_error_to_string(errno));
      type = S_ISLNK(st.st_mode)   ? DT_LNK
             : S_ISDIR(st.st_mode) ? DT_DIR
             : S_ISREG(st.st_mode) ? DT_REG
                                   : DT_FIFO;
    }
    // Following links could copy content from outside the source or loop forever.
    if (type == DT_LNK) return {};
    if (type == DT_DIR) return copy_folder_recursive(from, destination / name);
    // Pipes, sockets and devices are no library content, and opening a pipe would block.
    if (type != DT_REG) return {};
    // Without renumbering, a taken name is an error rather than a second, numbered file, so copies
    // keep their source names.
    if (auto copied = copy_file_no_replace(from, destination / name, false); !copied) {
      return std::unexpected(io_error_to_string(copied.error()));
    }
    return {};
  });
}

std::expected<TemplateSet, std::string> import_template_set(const std::string& library_root,
                                                            const std::string& source_path) {
  struct stat st {};
  if (stat_ok(library_root, &st) && !S_ISDIR(st.st_mode)) {
    return std::unexpected(std::string("Library root is not a directory"));
  }
  if (auto made = fsutil::create_dir_all(library_root); !made) {
    return std::unexpected(io_error_to_string(made.error()));
  }
  if (!stat_ok(source_path, &st))
    return std::unexpected(std::string("Import source does not exist"));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(std::string("Import source is not a directory"));
  auto root = canonical_path(library_root);
  if (!root) return std::unexpected(io_error_to_string(root.error()));
  auto source = canonical_path(source_path);
  if (!source) return std::unexpected(io_error_to_string(source.error()));
  // Both directions are tested: a source inside the library is already there, and a source around
  // it would be copied into itself. If the two are equal, the first sentence is given.
  if (is_inside(*source, *root)) return std::unexpected(std::string(kInsideRoot));
  if (is_inside(*root, *source)) return std::unexpected(std::string(kContainsRoot));

  // Claim the folder name with an exclusive mkdir: a folder that appears after the free-name
  // test is never merged into.
  const fs::path wished = *root / fsutil::file_name_or_untitled(*source);
  fs::path destination;
  for (unsigned long long n = 1;; ++n) {
    destination = numbered_folder(wished, n);
    if (stat_ok(destination)) continue;
    // A folder that appears after the test makes mkdir fail with EEXIST, and the loop tries the
    // next number. Other errors end the import, as a higher number wouldn't help.
    if (::mkdir(destination.c_str(), 0777) == 0) break;
    if (errno != EEXIST) return std::unexpected(io_error_to_string(errno));
  }
  if (auto copied = copy_folder_recursive(*source, destination); !copied) {
    return std::unexpected(copied.error());
  }
  // The set is listed from the new copy, so the files returned are the library's own. Its name
  // comes from the claimed folder and may be numbered, such as "Pack-2".
  const std::string display = path_to_display_string(destination);
  auto files = list_psd_files(display);
  if (!files) return std::unexpected(files.error());
  return TemplateSet{display, fsutil::file_name_or_untitled(destination), std::move(*files)};
}

}  // namespace wendelark::library
