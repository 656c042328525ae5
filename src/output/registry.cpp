/*
 * Keeps the saved list of output folders, lists the finished images under them and passes
 * deletions on only for saved folders. remember_when_written stores a root at once if the user
 * picked it or a file was written there; otherwise the root waits in memory until
 * note_generated_root_written stores it. Changes to the list run from reading to replacing under a
 * PoisonableLock. The sets in memory have a mutex of their own, which is released before that lock
 * is taken, so the two are never held together.
 */
#include "output/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <set>

#include "fs/paths.h"
#include "json/json.h"
#include "output/rendered_file.h"
#include "stores/files.h"

namespace wendelark::output {

namespace fs = std::filesystem;

// --- Lock ---

PoisonableLock::Guard::Guard(PoisonableLock* lock)
    : lock_(lock), exceptions_at_entry_(std::uncaught_exceptions()) {}

// The moved-from guard is left with a null lock, so its destructor does nothing and the mutex is
// unlocked just once.
PoisonableLock::Guard::Guard(Guard&& other) noexcept
    : lock_(std::exchange(other.lock_, nullptr)),
      exceptions_at_entry_(other.exceptions_at_entry_) {}

PoisonableLock::Guard::~Guard() {
  if (!lock_) return;
  // More exceptions in flight than at entry means that this guard is being destroyed by unwinding.
  // Comparing counts keeps a guard made during some other unwinding from poisoning the lock. The
  // flag is set before the unlock, so the next owner sees it.
  if (std::uncaught_exceptions() > exceptions_at_entry_) lock_->poisoned_ = true;
  lock_->mutex_.unlock();
}

std::expected<PoisonableLock::Guard, std::string> PoisonableLock::lock() {
  mutex_.lock();
  // No Guard is handed out in this case, so the mutex has to be released by hand. The flag stays
  // set, and later calls fail the same way.
  if (poisoned_) {
    mutex_.unlock();
    return std::unexpected(std::string("poisoned lock: another task failed inside"));
  }
  return Guard(this);
}

PoisonableLock& shared_file_write_lock() {
  static PoisonableLock lock;
  return lock;
}

// --- The list ---

std::expected<std::vector<std::string>, std::string> read_generated_roots(
    const fs::path& app_data) {
  auto bytes = stores::read_file_bytes(app_data / kGeneratedRootsFile);
  if (!bytes) {
    // Only a missing file means an empty list. Other read errors and bad JSON are passed on, or
    // the next add would replace a damaged list with a single entry.
    if (bytes.error().not_found()) return std::vector<std::string>{};
    return std::unexpected(bytes.error().text);
  }
  auto roots = json::read_text<std::vector<std::string>>(*bytes);
  if (!roots) return std::unexpected("Cannot read saved output folders: " + roots.error());
  return std::move(*roots);
}

std::expected<void, std::string> add_generated_root(const fs::path& app_data,
                                                    std::string_view folder, PoisonableLock& lock) {
  // Blank text succeeds without storing anything. This also guarantees that front() below has a
  // character to read.
  if (fsutil::trim_unicode_whitespace(folder).empty()) return {};
  // Absolute means rooted; tested on the untrimmed text.
  if (folder.front() != '/')
    return std::unexpected(std::string("Output folder must be an absolute path"));
  // Held from the read to the replacement. Otherwise two adds could start from the same list, and
  // the later write would drop the other's folder.
  auto guard = lock.lock();
  if (!guard) return std::unexpected(guard.error());
  auto roots = read_generated_roots(app_data);
  if (!roots) return std::unexpected(roots.error());
  // Folders are compared as text: "/out" and "/out/" are two entries.
  if (std::find(roots->begin(), roots->end(), folder) != roots->end()) return {};
  roots->emplace_back(folder);
  if (auto made = fsutil::create_dir_all(app_data); !made) {
    return std::unexpected(fsutil::io_error_to_string(made.error()));
  }
  nlohmann::json list = *roots;
  return stores::replace_file_via(app_data / kGeneratedRootsFile, app_data / kGeneratedRootsTemp,
                                  json::write_compact(list));
}

std::expected<void, std::string> add_generated_root(const fs::path& app_data,
                                                    std::string_view folder) {
  return add_generated_root(app_data, folder, shared_file_write_lock());
}

// --- Listing ---

namespace {

uint64_t to_ms(const struct timespec& t) {
  // A time before 1970 would turn into a huge number in the cast, so it becomes 0. Two seconds and
  // 500,000,000 ns give 2500.
  if (t.tv_sec < 0) return 0;
  return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec) / 1'000'000;
}

enum class Kind { none, png, jpeg, webp };

Kind image_kind(std::string_view name) {
  size_t dot = name.rfind('.');
  // A name that merely starts with its only dot, such as ".png", has no ending and is passed over.
  if (dot == std::string_view::npos || dot == 0) return Kind::none;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (ext == "png") return Kind::png;
  if (ext == "jpg" || ext == "jpeg") return Kind::jpeg;
  if (ext == "webp") return Kind::webp;
  return Kind::none;
}

bool complete_image(Kind kind, const unsigned char* head, const unsigned char* tail,
                    uint64_t size) {
  // `head` and `tail` hold the first and last 12 bytes of the file. Checking both ends catches a
  // file whose writing broke off, without decoding the image.
  switch (kind) {
    case Kind::png: {
      static const unsigned char sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
      static const unsigned char iend[12] = {0,   0,   0,    0,    'I',  'E',
                                             'N', 'D', 0xAE, 0x42, 0x60, 0x82};
      return std::memcmp(head, sig, 8) == 0 && std::memcmp(tail, iend, 12) == 0;
    }
    case Kind::jpeg:
      // With 12 bytes in `tail`, 10 and 11 are the last two of the file.
      return head[0] == 0xFF && head[1] == 0xD8 && tail[10] == 0xFF && tail[11] == 0xD9;
    case Kind::webp: {
      // RIFF stores its length with the lowest byte first and leaves out the first 8 bytes. A
      // 1000-byte file holds 992, stored as E0 03 00 00. Working in 64 bits keeps the addition
      // from wrapping.
      uint64_t riff = uint64_t{head[4]} | uint64_t{head[5]} << 8 | uint64_t{head[6]} << 16 |
                      uint64_t{head[7]} << 24;
      return std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WEBP", 4) == 0 &&
             riff + 8 == size;
    }
    case Kind::none:
      break;
  }
  return false;
}

bool read_exact(int fd, unsigned char* buf, size_t n, off_t at) {
  size_t done = 0;
  while (done < n) {
    // pread() takes the position as an argument, so the head and the tail are read without
    // seeking.
    ssize_t r = ::pread(fd, buf + done, n - done, at + static_cast<off_t>(done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) {
      // An early end of file sets no errno, and the caller builds its warning from errno.
      errno = EIO;
      return false;
    }
    done += static_cast<size_t>(r);
  }
  return true;
}

struct Walk {
  GeneratedFilesListing& listing;
  // Shared by all roots, so nested roots list a file once. With "/a" and "/a/b" saved, the one
  // that comes first in the list claims the files in "/a/b".
  std::set<fs::path> visited;
  std::string root_display;
  size_t root_length = 0;  // length of the canonical root's text

  void warn(const fs::path& p, const std::string& what) {
    listing.warnings.push_back(p.string() + ": " + what);
  }

  void check_file(const fs::path& path, std::string name, Kind kind, const fs::path& folder) {
    // O_NOFOLLOW refuses a name that has become a link since the folder was read.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return warn(path, fsutil::io_error_to_string(errno));
    struct stat st {};
    bool ok = false;
    // The test for 24 bytes below keeps the two parts from overlapping and the position of the
    // tail from going negative.
    unsigned char head[12], tail[12];
    if (::fstat(fd, &st) != 0) {
      warn(path, fsutil::io_error_to_string(errno));
    } else if (st.st_size < 24) {
      warn(path, "incomplete or unsupported image");
    } else if (!read_exact(fd, head, 12, 0) || !read_exact(fd, tail, 12, st.st_size - 12)) {
      warn(path, fsutil::io_error_to_string(errno));
    } else if (!complete_image(kind, head, tail, static_cast<uint64_t>(st.st_size))) {
      warn(path, "incomplete or unsupported image");
    } else {
      ok = true;
    }
    ::close(fd);
    if (!ok) return;
    std::string folder_text = folder.string();
    // Cuts off the root and the slash after it: root "/out" has length 4, so "/out/a/b" gives
    // "a/b". The root itself gives an empty text.
    std::string relative =
        folder_text.size() > root_length ? folder_text.substr(root_length + 1) : "";
    listing.files.push_back(GeneratedFile{fsutil::path_to_display_string(path), std::move(name),
                                          std::move(relative), root_display,
                                          static_cast<uint64_t>(st.st_size), to_ms(st.st_mtim)});
  }

  void collect(const fs::path& folder) {
    // Roots are canonical and links are not walked, so a folder reached from two roots has the
    // same path both times.
    if (!visited.insert(folder).second) return;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return warn(folder, fsutil::io_error_to_string(errno));
    // Names and kinds first, then the folder is closed: deep trees must not pile up open folders.
    std::vector<std::pair<std::string, unsigned char>> entries;
    int dfd = ::dirfd(dir);
    for (;;) {
      // readdir() returns null both at the end and on an error. Only an errno cleared beforehand
      // tells them apart.
      errno = 0;
      struct dirent* e = ::readdir(dir);
      if (!e) {
        if (errno != 0) listing.warnings.push_back(fsutil::io_error_to_string(errno));
        break;
      }
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      unsigned char type = e->d_type;
      // Some file systems leave the type open. The entry is then examined itself, without
      // following a link, and whatever is neither link nor folder counts as a file.
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          listing.warnings.push_back(fsutil::io_error_to_string(errno));
          continue;
        }
        type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
      entries.emplace_back(e->d_name, type);
    }
    ::closedir(dir);
    for (auto& [name, type] : entries) {
      if (type == DT_LNK) continue;  // links are neither walked nor listed
      fs::path child = folder / name;
      if (type == DT_DIR) {
        collect(child);
        continue;
      }
      Kind kind = image_kind(name);
      if (kind == Kind::none) continue;
      // `child` and `kind` are worked out before this call because it moves the name away.
      check_file(child, std::move(name), kind, folder);
    }
  }
};

}  // namespace

GeneratedFilesListing list_files_under(const std::vector<std::string>& roots) {
  GeneratedFilesListing listing;
  listing.roots = roots;
  Walk walk{listing, {}, {}, 0};
  for (const std::string& stored : roots) {
    std::error_code ec;
    fs::path canonical = fs::canonical(fs::path(stored), ec);
    // A root that is gone or is not a folder costs one warning, and the others are still listed.
    if (ec) {
      listing.warnings.push_back(stored + ": " + fsutil::io_error_to_string(ec));
      continue;
    }
    if (!fs::is_directory(canonical, ec)) {
      listing.warnings.push_back(stored + ": not a folder");
      continue;
    }
    walk.root_display = fsutil::path_to_display_string(canonical);
    walk.root_length = canonical.string().size();
    // "/" already ends in the slash that is otherwise skipped. Length 0 turns "/a" into "a" and
    // "/" into an empty text.
    if (canonical == "/") walk.root_length = 0;
    walk.collect(canonical);
  }
  std::stable_sort(listing.files.begin(), listing.files.end(),
                   [](const GeneratedFile& a, const GeneratedFile& b) {
                     // Newest first; files of the same millisecond go by path, so the order does
                     // not depend on how the folders were read.
                     if (a.modified_ms != b.modified_ms) return a.modified_ms > b.modified_ms;
                     return a.path < b.path;  // std::string compares bytes as unsigned char
                   });
  return listing;
}

nlohmann::ordered_json to_json(const GeneratedFile& f) {
  nlohmann::ordered_json j;
  j["path"] = f.path;
  j["name"] = f.name;
  j["folder"] = f.folder;
  j["root"] = f.root;
  j["sizeBytes"] = f.size_bytes;
  j["modifiedMs"] = f.modified_ms;
  return j;
}

nlohmann::ordered_json to_json(const GeneratedFilesListing& l) {
  nlohmann::ordered_json j;
  j["files"] = nlohmann::ordered_json::array();
  for (const auto& f : l.files) j["files"].push_back(to_json(f));
  j["roots"] = l.roots;
  j["warnings"] = l.warnings;
  return j;
}

// --- Roots waiting for their first file ---

namespace {

// A remembered root widens what the page may load, so a root is stored only once a rendered
// file was written under it; until then it waits here. Both sets hold roots as given.
struct RootsInProcess {
  std::mutex mutex;
  // `written` only grows, so a root whose first file came before anyone asked to remember it is
  // stored as soon as that happens.
  std::set<std::string> waiting, written;
  std::set<std::string> chosen;  // canonical folders the user picked (dialogs, drops)
};

RootsInProcess& roots_in_process() {
  static RootsInProcess roots;
  return roots;
}

bool is_folder(std::string_view path) {
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Stores `folder` now or leaves it waiting; the stored roots afterwards, read once unless the
// folder was stored just now.
std::expected<std::vector<std::string>, std::string> remember_when_written(
    const fs::path& app_data, std::string_view folder) {
  // Worked out before front() is called, which needs at least one character. Blank text gives back
  // the stored roots unchanged.
  const bool blank = fsutil::trim_unicode_whitespace(folder).empty();
  if (!blank && folder.front() != '/')
    return std::unexpected(std::string("Output folder must be an absolute path"));
  // A damaged list is reported now, not at the first write.
  auto roots = read_generated_roots(app_data);
  if (!roots || blank) return roots;
  if (std::find(roots->begin(), roots->end(), folder) != roots->end()) return roots;
  RootsInProcess& state = roots_in_process();
  // Chosen folders are kept in canonical form, so the given spelling is resolved before the
  // lookup. The result is null for a folder that does not exist yet; such a root waits.
  std::unique_ptr<char, decltype(&::free)> real(::realpath(std::string(folder).c_str(), nullptr),
                                                &::free);
  {
    // The lookup and the entry into `waiting` share one lock. A write noted between them would
    // find nothing waiting, and the root would then wait for yet another write.
    std::lock_guard lock(state.mutex);
    // A folder the user picked is theirs to show, written to or not.
    const bool chosen = real && state.chosen.contains(real.get());
    // The root passes if it was chosen, or if it was written to and is still a folder.
    if (!chosen && (!state.written.contains(std::string(folder)) || !is_folder(folder))) {
      state.waiting.emplace(folder);
      return roots;
    }
  }
  if (auto added = add_generated_root(app_data, folder); !added)
    return std::unexpected(added.error());
  // Read again because another caller may have added a folder in the meantime.
  return read_generated_roots(app_data);
}

}  // namespace

void note_user_chosen_folder(std::string_view canonical_folder) {
  RootsInProcess& state = roots_in_process();
  std::lock_guard lock(state.mutex);
  // Compared with what realpath() returns, so any other spelling would never match. It takes
  // effect when the folder is next asked for; a root that is already waiting is not stored here.
  state.chosen.emplace(canonical_folder);
}

void note_generated_root_written(std::string_view output_root) {
  RootsInProcess& state = roots_in_process();
  {
    std::lock_guard lock(state.mutex);
    state.written.emplace(output_root);
    // Nothing waiting means that the root is stored already or was not asked for, so most calls
    // end without touching the disk. The erase also settles who stores the root when two writes
    // finish together. The text must be spelled as it was when it was remembered.
    if (state.waiting.erase(std::string(output_root)) == 0) return;
  }
  auto app_data = fsutil::resolve_app_data_dir();
  if (app_data && add_generated_root(*app_data, output_root)) return;
  // Not stored this time: the next write tries again.
  std::lock_guard lock(state.mutex);
  // A failed save is not reported to the caller.
  state.waiting.emplace(output_root);
}

// --- Command bodies ---

std::expected<void, std::string> remember_generated_root(std::string_view output_root) {
  auto app_data = fsutil::resolve_app_data_dir();
  if (!app_data) return std::unexpected(app_data.error());
  // A blank text stores nothing: the list is not read.
  if (fsutil::trim_unicode_whitespace(output_root).empty()) return {};
  // Only an error matters here. A root left waiting counts as success.
  auto roots = remember_when_written(*app_data, output_root);
  if (!roots) return std::unexpected(roots.error());
  return {};
}

std::expected<GeneratedFilesListing, std::string> list_generated_files(
    std::string_view output_root) {
  auto app_data = fsutil::resolve_app_data_dir();
  if (!app_data) return std::unexpected(app_data.error());
  // A root that is still waiting is not part of the result, so its files are not listed yet. Blank
  // text lists the saved roots alone.
  auto roots = remember_when_written(*app_data, output_root);
  if (!roots) return std::unexpected(roots.error());
  return list_files_under(*roots);
}

std::expected<void, std::string> delete_generated_file(std::string_view root,
                                                       std::string_view path) {
  auto app_data = fsutil::resolve_app_data_dir();
  if (!app_data) return std::unexpected(app_data.error());
  const std::string not_saved = "Output folder is not a saved output folder";
  if (fsutil::trim_unicode_whitespace(root).empty()) return std::unexpected(not_saved);
  bool saved = false;
  {
    // Taken so that the list is not read in the middle of a change, and released again before the
    // deletion starts.
    auto guard = shared_file_write_lock().lock();
    if (!guard) return std::unexpected(guard.error());
    auto roots = read_generated_roots(*app_data);
    if (!roots) return std::unexpected(roots.error());
    // The root must be spelled exactly as saved: "/out/" does not match "/out". `path` is not
    // examined here but passed on as given.
    saved = std::find(roots->begin(), roots->end(), root) != roots->end();
  }
  if (!saved) return std::unexpected(not_saved);
  return delete_rendered_file(root, path);
}

}  // namespace wendelark::output
