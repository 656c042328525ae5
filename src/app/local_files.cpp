/*
 * Decides whether the page may show a local file and under which content type. A request is
 * checked by its extension, resolved to the real file, checked again, and then compared with the
 * chosen files and the served roots. The two chosen sets hold canonical paths only, because
 * allow_user_chosen_paths resolves each path before storing it; a link and its target therefore
 * count as the same file. One mutex guards both sets.
 */
#include "app/local_files.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>

#include "fs/paths.h"
#include "output/registry.h"
#include "stores/stores.h"

namespace wendelark::app {

namespace fs = std::filesystem;

namespace {

// Not recursive: a holder must not call served_roots, which takes it too.
std::mutex g_mutex;
std::set<std::string> g_chosen_files;
std::set<std::string> g_chosen_folders;

std::string lower_extension(std::string_view path) {
  size_t slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.find_last_of('.');
  // A leading dot marks a hidden file, not an extension: "/a/.png" gives "", while "/a/b.old.PNG"
  // gives "png".
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

// Resolves links and dot segments; the path must exist, so nullopt also stands for a missing file.
std::optional<fs::path> canonical_of(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

// Inside by whole components of canonical paths, so /lib2 is not inside /lib.
bool is_within(const fs::path& file, const fs::path& folder) {
  auto f = file.begin();
  for (auto d = folder.begin(); d != folder.end(); ++d, ++f) {
    if (d->empty()) continue;  // a trailing separator
    if (f == file.end() || *f != *d) return false;
  }
  return true;
}

// Collected anew on each call, and a root that cannot be resolved is left out instead of failing
// the request.
std::vector<fs::path> served_roots() {
  std::vector<fs::path> roots;
  auto add = [&](const fs::path& p) {
    if (auto c = canonical_of(p)) roots.push_back(*c);
  };
  if (auto library = stores::library_root_from_settings(); library && *library) add(**library);
  if (auto app_data = fsutil::resolve_app_data_dir()) {
    add(*app_data / "thumbnails");
    if (auto generated = output::read_generated_roots(*app_data)) {
      for (const std::string& root : *generated) add(root);
    }
  }
  std::lock_guard lock(g_mutex);
  // These were made canonical when they were chosen, so they need no second pass through add.
  for (const std::string& folder : g_chosen_folders) roots.emplace_back(folder);
  return roots;
}

}  // namespace

std::string local_file_content_type(std::string_view path) {
  std::string ext = lower_extension(path);
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "webp") return "image/webp";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "psd") return "image/vnd.adobe.photoshop";
  return {};
}

LocalFileDecision decide_local_file(const std::string& path) {
  LocalFileDecision out;
  if (path.empty() || path.front() != '/') {
    return {403, "", "", "Only absolute paths of local files are served"};
  }
  std::string type = local_file_content_type(path);
  if (type.empty()) return {403, "", "", "Only images and PSD files are served"};
  auto file = canonical_of(path);
  std::error_code ec;
  if (!file || !fs::is_regular_file(*file, ec)) return {404, "", "", "File not found"};
  // The real file's type counts too: a link named .png must not serve a text file.
  if (local_file_content_type(file->string()) != type) {
    return {403, "", "", "Only images and PSD files are served"};
  }
  bool allowed = false;
  {
    // This lock has to end with its block, since served_roots below locks the same mutex.
    std::lock_guard lock(g_mutex);
    allowed = g_chosen_files.contains(file->string());
  }
  if (!allowed) {
    for (const fs::path& root : served_roots()) {
      if (is_within(*file, root)) {
        allowed = true;
        break;
      }
    }
  }
  if (!allowed) return {403, "", "", "This file is not in a place the page may show"};
  out.file = file->string();
  out.content_type = type;
  return out;
}

void allow_user_chosen_paths(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    // A path that does not exist cannot be resolved and is skipped, while the rest of the list
    // still counts.
    auto c = canonical_of(path);
    if (!c) continue;
    std::error_code ec;
    bool folder = fs::is_directory(*c, ec);
    // A folder the user picked may become a remembered output root without a render into it.
    if (folder) output::note_user_chosen_folder(c->string());
    // Taken only here, so that neither the disk lookups nor the call into output run under the
    // lock.
    std::lock_guard lock(g_mutex);
    (folder ? g_chosen_folders : g_chosen_files).insert(c->string());
  }
}

void forget_user_chosen_paths() {
  std::lock_guard lock(g_mutex);
  g_chosen_files.clear();
  g_chosen_folders.clear();
}

}  // namespace wendelark::app
