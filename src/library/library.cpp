/*
 * Finds PSD files and design images below folders on disk and turns them into sorted records for
 * JSON. A listing first checks its start folder, then gathers paths through one recursive walk
 * template that serves PSD, design and import walks alike, and finally builds and sorts the
 * records. A depth limit and a set of canonical folder paths, passed by reference through a whole
 * command, bound the recursion. Design listings add one more step, which compares each file's
 * first bytes with its extension.
 */
#include "library/library.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unicode/ucasemap.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fs/paths.h"
#include "library/fs_ops.h"

namespace wendelark::library {

namespace fs = std::filesystem;
using fsutil::io_error_to_string;

// Stops at the first failure; folders made before it stay on disk.
std::expected<void, std::string> ensure_library_subfolders(const fs::path& root) {
  for (std::string_view name : {kMockupsFolder, kDesignsFolder, kMockupImagesFolder}) {
    const fs::path folder = root / name;
    if (auto made = fsutil::create_dir_all(folder); !made) {
      return std::unexpected("Cannot create " + folder.string() + ": " +
                             io_error_to_string(made.error()));
    }
  }
  return {};
}

std::expected<std::string, std::string> default_library_root() {
  auto app_data = fsutil::resolve_app_data_dir();
  if (!app_data) return std::unexpected(app_data.error());
  const fs::path root = *app_data / "Library";
  if (auto ensured = ensure_library_subfolders(root); !ensured) {
    return std::unexpected(ensured.error());
  }
  return root.string();
}

namespace {

// Gives nothing when the path cannot be resolved, and callers then go on without recording the
// folder. realpath allocates the buffer here, so it has to be released with free.
std::optional<std::string> canonical_text(const fs::path& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return std::nullopt;
  std::string out(real);
  std::free(real);
  return out;
}

// Chooses which extensions are kept, whether links are followed and whether the relative folder
// grows during a walk.
enum class WalkKind { kPsd, kDesign, kImport };

// Whether a listed entry is a folder: with links followed for the PSD and design walks, by the
// entry's own type for the import walk (which never gets here with a link).
bool entry_is_folder(const dirent* e, const fs::path& path, bool follow_links) {
  // The type from the directory listing saves a system call, but some file systems report
  // DT_UNKNOWN, and links need their target looked up. Only those cases reach stat or lstat; a
  // plain file returns false straight away.
  if (e->d_type == DT_DIR) return true;
  if (e->d_type != DT_UNKNOWN && !(follow_links && e->d_type == DT_LNK)) return false;
  struct stat st {};
  const int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  return rc == 0 && S_ISDIR(st.st_mode);
}

// Uses lstat for unknown types because stat would describe the target and never report a link.
bool entry_is_link(const dirent* e, const fs::path& path) {
  if (e->d_type == DT_LNK) return true;
  if (e->d_type != DT_UNKNOWN) return false;
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Appends to `out` as it goes, so entries found before a failure remain there. The type of `out`
// decides at compile time whether a file is stored with its relative folder or filtered by
// extension.
template <class Out>
std::expected<void, std::string> walk(const fs::path& folder, const fs::path& relative, int depth,
                                      VisitedFolders& visited, WalkKind kind, Out& out) {
  // Too deep is not an error: a folder at depth 12 is read, one at depth 13 is passed over and the
  // walk still succeeds.
  if (depth > kMaxWalkDepth) return {};
  // Two links to the same folder resolve to one canonical text, so the second insert fails and the
  // folder is not read again. If it cannot be resolved, the depth limit alone still ends the
  // recursion.
  if (auto canonical = canonical_text(folder)) {
    if (!visited.insert(std::move(*canonical)).second) return {};
  }
  return for_each_entry(folder, [&](const dirent& e) -> std::expected<void, std::string> {
    const std::string_view name = e.d_name;
    fs::path path = folder / name;
    if (is_skipped_library_entry(path)) return {};
    // This must come before the folder test: without following links, that test says a link is no
    // folder, and the link would be added below as a file.
    if (kind == WalkKind::kImport && entry_is_link(&e, path)) return {};
    if (entry_is_folder(&e, path, kind != WalkKind::kImport)) {
      // Only import walks track the position: starting at "a" with an empty relative path, the
      // file "a/b/c.png" is stored with "b". The other walks pass the value on unchanged.
      return walk(path, kind == WalkKind::kImport ? relative / name : relative, depth + 1, visited,
                  kind, out);
    }
    // Import entries are added whatever their extension. `relative` is copied, not moved, because
    // later entries of the same folder need it too.
    if constexpr (std::is_same_v<Out, std::vector<ImportWalkEntry>>) {
      out.push_back({std::move(path), relative});
    } else {
      if (kind == WalkKind::kPsd ? has_psd_extension(path) : has_design_image_extension(path)) {
        out.push_back(std::move(path));
      }
    }
    return {};
  });
}

// Lets unique_ptr release the ICU case map through its own close function.
struct CaseMapCloser {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

// Opens every listed file once, so the cost grows with the number of designs.
void mark_unreadable(std::vector<LibraryFile>& files) {
  for (LibraryFile& f : files) f.unreadable = design_file_problem(fs::path(f.path));
}

struct SetListingTexts {
  const char* missing;
  const char* not_folder;
};

// Makes one set per direct subfolder, even when nothing matching lies in it, plus one for loose
// files in the root. The first subfolder walk that fails discards the whole listing.
template <class Set>
std::expected<std::vector<Set>, std::string> list_sets(const std::string& root_text, WalkKind kind,
                                                       SetListingTexts texts) {
  const fs::path root = root_text;
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return std::unexpected(std::string(texts.missing));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(std::string(texts.not_folder));

  VisitedFolders visited;
  // The root is recorded up front, so a subfolder linking back to it yields a set without files
  // instead of listing everything again.
  if (auto canonical = canonical_text(root)) visited.insert(std::move(*canonical));

  std::vector<Set> sets;
  std::vector<fs::path> loose;
  auto files_of = [](Set& set) -> std::vector<LibraryFile>& {
    if constexpr (std::is_same_v<Set, TemplateSet>) {
      return set.psd_files;
    } else {
      return set.design_files;
    }
  };
  auto listed = for_each_entry(root, [&](const dirent& e) -> std::expected<void, std::string> {
    fs::path path = root / e.d_name;
    if (is_skipped_library_entry(path)) return {};
    if (entry_is_folder(&e, path, true)) {
      std::vector<fs::path> found;
      // The root counts as depth 0, so its subfolders start at 1. `visited` is shared by all sets,
      // which means a folder reachable from two of them is read only for the first one met.
      if (auto walked = walk(path, {}, 1, visited, kind, found); !walked) return walked;
      Set set;
      set.path = fsutil::path_to_display_string(path);
      set.name = fsutil::file_name_or_untitled(path);
      files_of(set) = library_files_from_paths(found);
      if constexpr (std::is_same_v<Set, DesignSet>) mark_unreadable(files_of(set));
      sets.push_back(std::move(set));
    } else if (kind == WalkKind::kPsd ? has_psd_extension(path)
                                      : has_design_image_extension(path)) {
      loose.push_back(std::move(path));
    }
    return {};
  });
  if (!listed) return std::unexpected(listed.error());
  // Directory order is arbitrary, hence the sort. Names compare by bytes here, so "Zoo" comes
  // before "apple", unlike the files inside a set.
  std::stable_sort(sets.begin(), sets.end(),
                   [](const Set& a, const Set& b) { return a.name < b.name; });
  if (!loose.empty()) {
    Set set;
    set.path = fsutil::path_to_display_string(root);
    set.name = fsutil::file_name_or_untitled(root);
    files_of(set) = library_files_from_paths(loose);
    if constexpr (std::is_same_v<Set, DesignSet>) mark_unreadable(files_of(set));
    // Inserted after the sort so that the root's own set stays first whatever its name.
    sets.insert(sets.begin(), std::move(set));
  }
  return sets;
}

}  // namespace

// Names that are not valid UTF-8 are passed over as well, since names end up in JSON text.
bool is_skipped_library_entry(const fs::path& path) {
  const auto name = fsutil::final_name(path);
  if (!name || !fsutil::is_valid_utf8(*name)) return true;
  if (name->front() == '.') return true;
  return fsutil::equals_ignore_ascii_case(*name, "__MACOSX");
}

std::optional<std::string> library_extension(const fs::path& path) {
  const auto name = fsutil::final_name(path);
  if (!name) return std::nullopt;
  const size_t dot = name->rfind('.');
  // "a.tar.PSD" gives "PSD" with its case kept, ".psd" gives nothing, and "a." gives an empty text
  // rather than nothing.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name->substr(dot + 1);
  if (!fsutil::is_valid_utf8(ext)) return std::nullopt;
  return ext;
}

bool has_psd_extension(const fs::path& path) {
  const auto ext = library_extension(path);
  return ext && fsutil::equals_ignore_ascii_case(*ext, "psd");
}

bool has_design_image_extension(const fs::path& path) {
  const auto ext = library_extension(path);
  if (!ext) return false;
  for (std::string_view known : {"png", "jpg", "jpeg", "webp", "svg"}) {
    if (fsutil::equals_ignore_ascii_case(*ext, known)) return true;
  }
  return false;
}

// Also returns nothing for an extension outside the known list, so no result does not prove that
// the file is an image.
std::optional<std::string> design_file_problem(const fs::path& path) {
  const auto ext = library_extension(path);
  if (!ext) return std::nullopt;
  auto is = [&](std::string_view e) { return fsutil::equals_ignore_ascii_case(*ext, e); };
  // jpg and jpeg share one format name, so both are held to the same signature.
  const char* format = is("png")                 ? "PNG"
                       : is("jpg") || is("jpeg") ? "JPEG"
                       : is("webp")              ? "WebP"
                       : is("svg")               ? "SVG"
                                                 : nullptr;
  if (!format) return std::nullopt;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return "The file could not be read: " + std::string(std::strerror(errno)) + ".";
  unsigned char head[512];
  const size_t n = std::fread(head, 1, sizeof head, file);
  std::fclose(file);
  if (n == 0) return std::string("The file is empty.");
  auto starts = [&](std::string_view sig, size_t at = 0) {
    // The length test comes first, so bytes that were not read are never compared. A file of 8
    // bytes starting with "RIFF" fails the "WEBP" test, which needs 8 + 4 = 12.
    return n >= at + sig.size() && std::memcmp(head + at, sig.data(), sig.size()) == 0;
  };
  bool ok = false;
  if (is("png")) {
    ok = starts("\x89PNG\r\n\x1a\n");
  } else if (is("jpg") || is("jpeg")) {
    ok = starts("\xff\xd8\xff");
  } else if (is("webp")) {
    ok = starts("RIFF") && starts("WEBP", 8);
  } else {
    // Markup: after an optional byte-order mark and blanks, the first character is "<".
    size_t i = starts("\xef\xbb\xbf") ? 3 : 0;
    while (i < n && (head[i] == ' ' || head[i] == '\t' || head[i] == '\r' || head[i] == '\n')) ++i;
    // A file holding just the 3-byte mark leaves i equal to n and is reported as a problem.
    ok = i < n && head[i] == '<';
  }
  if (ok) return std::nullopt;
  return std::string("The file is named .") + *ext + " but does not hold a " + format + " image.";
}

void to_json(nlohmann::ordered_json& j, const LibraryFile& f) {
  j = nlohmann::ordered_json::object();
  j["path"] = f.path;
  j["name"] = f.name;
  j["sizeBytes"] = f.size_bytes;
  j["modifiedMs"] = f.modified_ms;
  // The key is left out entirely when there is no problem, instead of being written as null.
  if (f.unreadable) j["unreadable"] = *f.unreadable;
}

void to_json(nlohmann::ordered_json& j, const TemplateSet& s) {
  j = nlohmann::ordered_json::object();
  j["path"] = s.path;
  j["name"] = s.name;
  j["psdFiles"] = s.psd_files;
}

void to_json(nlohmann::ordered_json& j, const DesignSet& s) {
  j = nlohmann::ordered_json::object();
  j["path"] = s.path;
  j["name"] = s.name;
  j["designFiles"] = s.design_files;
}

// Leaves `unreadable` unset; only the design listing fills it in later.
LibraryFile library_file_from_path(const fs::path& path) {
  const auto facts = fsutil::file_size_and_modified_ms(path);
  return {fsutil::path_to_display_string(path), fsutil::file_name_or_untitled(path),
          facts.size_bytes, facts.modified_ms};
}

std::vector<LibraryFile> library_files_from_paths(const std::vector<fs::path>& paths) {
  std::vector<LibraryFile> files;
  files.reserve(paths.size());
  for (const auto& p : paths) files.push_back(library_file_from_path(p));
  sort_in_file_order(files);
  return files;
}

std::string unicode_lower(std::string_view text) {
  // Opened once per thread and reused, because sorting calls this for every file name.
  thread_local std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    return std::unique_ptr<UCaseMap, CaseMapCloser>(ucasemap_open("", 0, &status));
  }();
  // The size limit keeps the enlarged buffer length below within int32_t, which ICU takes. Without
  // a map the text comes back unchanged.
  if (!map || text.size() > INT32_MAX / 4) return std::string(text);
  // Lower-casing can grow UTF-8 text (İ becomes i plus a combining dot).
  std::string out(text.size() * 3 / 2 + 4, '\0');
  // On overflow ICU returns the length it needs, so the second pass runs with exactly that size.
  // Having no room for a terminator is then only a warning, which U_FAILURE does not count.
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                           text.data(), static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::string(text);
    out.resize(static_cast<size_t>(n));
    return out;
  }
  return std::string(text);
}

void sort_in_file_order(std::vector<LibraryFile>& files) {
  // Each key is computed once, not in every comparison. Indices are sorted instead of records
  // because the comparison still reads paths from `files`, so nothing may be moved out until the
  // sort is done.
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) keys.emplace_back(unicode_lower(files[i].name), i);
  std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return files[a.second].path < files[b.second].path;
  });
  std::vector<LibraryFile> sorted;
  sorted.reserve(files.size());
  for (auto& [key, index] : keys) sorted.push_back(std::move(files[index]));
  files = std::move(sorted);
}

std::expected<void, std::string> collect_psd_paths(const fs::path& folder, int depth,
                                                   VisitedFolders& visited,
                                                   std::vector<fs::path>& out) {
  return walk(folder, {}, depth, visited, WalkKind::kPsd, out);
}

std::expected<void, std::string> collect_design_image_paths(const fs::path& folder, int depth,
                                                            VisitedFolders& visited,
                                                            std::vector<fs::path>& out) {
  return walk(folder, {}, depth, visited, WalkKind::kDesign, out);
}

std::expected<void, std::string> collect_import_file_paths(const fs::path& folder,
                                                           const fs::path& relative, int depth,
                                                           VisitedFolders& visited,
                                                           std::vector<ImportWalkEntry>& out) {
  return walk(folder, relative, depth, visited, WalkKind::kImport, out);
}

std::expected<std::vector<TemplateSet>, std::string> list_template_sets(
    const std::string& library_root) {
  return list_sets<TemplateSet>(library_root, WalkKind::kPsd,
                                {"Library root does not exist", "Library root is not a directory"});
}

std::expected<std::vector<DesignSet>, std::string> list_design_sets(
    const std::string& design_root) {
  return list_sets<DesignSet>(design_root, WalkKind::kDesign,
                              {"Design root does not exist", "Design root is not a directory"});
}

std::expected<std::vector<LibraryFile>, std::string> list_psd_files(
    const std::string& folder_path) {
  const fs::path folder = folder_path;
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    return std::unexpected(std::string("Template set folder does not exist"));
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(std::string("Template set path is not a directory"));
  }
  VisitedFolders visited;
  std::vector<fs::path> found;
  // Starts at depth 0, while the set listing enters the same folder at depth 1, so this reaches
  // one level deeper.
  if (auto walked = collect_psd_paths(folder, 0, visited, found); !walked) {
    return std::unexpected(walked.error());
  }
  return library_files_from_paths(found);
}

}  // namespace wendelark::library
