/*
 * Maps the present state of a PSD on disk to one cache file name, then looks that file up or
 * writes it. Lookup and store both take the path from thumbnail_cache_file_path, which examines
 * the PSD at each call, so they meet on the same file only while size, time and revision match.
 * Nothing is remembered in memory: the file name is the whole index. A store clears the PSD's
 * older files before it writes the new one.
 */
#include "output/thumbnail_cache.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fs/paths.h"
#include "output/atomic_write.h"

namespace wendelark::output {

namespace fs = std::filesystem;

std::string fnv1a64_hex(std::string_view text) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (const char c : text) {
    // Without the cast, a byte above 0x7F would sign-extend where char is signed and flip the
    // upper bits of the hash.
    hash ^= static_cast<uint8_t>(c);
    hash *= 0x100000001b3ull;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  // Filled from the right, lowest four bits first, so a small hash keeps its leading zeros and the
  // width stays 16, which the prefix in store_template_thumbnail counts on.
  for (int i = 15; i >= 0; --i, hash >>= 4) out[static_cast<size_t>(i)] = kHex[hash & 0xF];
  return out;
}

std::string sanitize_cache_revision(std::string_view revision) {
  std::string out;
  out.reserve(revision.size());
  for (const char ch : revision) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 && c < 0xC0) continue;  // continuation byte: its character is already "_"
    // "v1/é" becomes "v1__": the slash gives one "_", the lead byte C3 another, and A9 was skipped
    // above. No separator survives, so the result stays a single path component.
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.';
    out += keep ? ch : '_';
  }
  return out;
}

std::string thumbnail_cache_file_name(std::string_view psd_path, uint64_t size_bytes,
                                      uint64_t modified_ms, std::string_view revision) {
  std::string name = fnv1a64_hex(psd_path);
  name += '-';
  name += std::to_string(size_bytes);
  name += '-';
  name += std::to_string(modified_ms);
  name += '-';
  name += revision.empty() ? std::string("none") : sanitize_cache_revision(revision);
  name += ".jpg";
  return name;
}

std::expected<fs::path, std::string> thumbnail_cache_file_path(std::string_view psd_path,
                                                               std::string_view revision) {
  fsutil::FileFacts facts;
  // A NUL would make the system examine a shorter path than the one named.
  if (psd_path.find('\0') == std::string_view::npos) {
    facts = fsutil::file_size_and_modified_ms(fs::path(std::string(psd_path)));
  }
  // Only both values at zero count as failure, so an empty PSD with a real modification time still
  // gets a path.
  if (facts.size_bytes == 0 && facts.modified_ms == 0) {
    return std::unexpected("Cannot stat PSD for thumbnail cache: " + std::string(psd_path));
  }
  auto app_data = fsutil::resolve_app_data_dir();
  if (!app_data) return std::unexpected(app_data.error());
  return *app_data / kThumbnailFolder /
         thumbnail_cache_file_name(psd_path, facts.size_bytes, facts.modified_ms, revision);
}

std::expected<std::optional<std::string>, std::string> thumbnail_cache_path(
    std::string_view psd_path, std::string_view revision) {
  auto path = thumbnail_cache_file_path(psd_path, revision);
  if (!path) return std::unexpected(path.error());
  struct stat st {};
  // Any stat failure, and anything at the path but a regular file, counts as a miss and not as an
  // error.
  if (::stat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    return fsutil::path_to_display_string(*path);
  }
  return std::optional<std::string>();
}

namespace {

// Deletes the PSD's other cache files. Folders stay (unlink refuses them); errors are ignored.
void prune(int dir_fd, std::string_view prefix, std::string_view keep) {
  // closedir closes the descriptor it was given, so the listing runs on a duplicate and dir_fd
  // stays open for unlinkat and the caller's write.
  const int listing_fd = ::dup(dir_fd);
  if (listing_fd < 0) return;
  DIR* dir = ::fdopendir(listing_fd);
  // fdopendir takes over the descriptor only on success; after a failure it must be closed here.
  if (!dir) {
    ::close(listing_fd);
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name == keep || !fsutil::is_valid_utf8(name)) continue;
    if (name.substr(0, prefix.size()) != prefix) continue;
    ::unlinkat(dir_fd, entry->d_name, 0);
  }
  ::closedir(dir);
}

}  // namespace

std::expected<std::string, std::string> store_template_thumbnail(std::string_view psd_path,
                                                                 std::string_view revision,
                                                                 std::span<const uint8_t> jpeg) {
  auto path = thumbnail_cache_file_path(psd_path, revision);
  if (!path) return std::unexpected(path.error());
  auto folder = fsutil::parent_of(*path);
  auto name = fsutil::final_name(*path);
  if (!folder || folder->empty() || !name) {
    return std::unexpected(std::string("Thumbnail cache directory is missing"));
  }
  if (auto made = fsutil::create_dir_all(*folder); !made) {
    return std::unexpected(fsutil::io_error_to_string(made.error()));
  }
  fsutil::UniqueFd dir(fsutil::open_dir(*folder));
  if (dir.get() < 0) return std::unexpected(fsutil::io_error_to_string(errno));

  const std::string prefix = name->substr(0, 17);  // 16 hexadecimal digits and "-"
  prune(dir.get(), prefix, *name);

  // The temporary name carries the PSD's prefix, so a store cut short is pruned by the next
  // store of that PSD; its ".partial" end never matches a lookup.
  auto partial = partial_file_name();
  if (!partial) return std::unexpected(partial.error());
  const std::string temp = prefix + partial->substr(1);
  forget_partial_name(*partial);  // the name written is another
  // prune spares *name, so storing again for an unchanged PSD finds the earlier file there and has
  // to replace it.
  if (auto written = write_via_temp(dir.get(), temp, *name, jpeg, ExistingTarget::replace);
      !written) {
    return std::unexpected(written.error());
  }
  return fsutil::path_to_display_string(*path);
}

}  // namespace wendelark::output
