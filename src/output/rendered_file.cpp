#include "output/rendered_file.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "fs/file_io.h"
#include "fs/paths.h"
#include "output/atomic_write.h"

namespace wendelark::output {

namespace fs = std::filesystem;

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// Rendered files left before the simulated full disk; negative when none is simulated.
// Read and changed only while RENDERED_FILE_WRITE_LOCK is held.
int64_t g_files_before_full_disk = -1;
std::unexpected<std::string> system_error(int err) { return fail(fsutil::io_error_to_string(err)); }

bool is_separator(char c) { return c == '/' || c == '\\'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::expected<fs::path, int> real_path(const fs::path& path) {
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return std::unexpected(errno);
  return fs::path(resolved.get());
}

// The folder that the descriptor really names, whatever happened to its path meanwhile.
std::expected<fs::path, int> canonical_of_fd(int fd, const fs::path& fallback) {
  auto through_proc = real_path(fs::path("/proc/self/fd") / std::to_string(fd));
  if (through_proc) return through_proc;
  return real_path(fallback);
}

// Opens the folder `name` inside the folder `at`, making it first when nothing is there.
// Something that is not a folder in the way answers EEXIST, as making the folder would.
std::expected<int, int> open_or_create_folder(int at, const std::string& name) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  int fd = ::openat(at, name.c_str(), kFlags);
  if (fd >= 0) return fd;
  if (errno == ENOTDIR) return std::unexpected(EEXIST);
  if (errno != ENOENT) return std::unexpected(errno);
  if (::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(errno);
  fd = ::openat(at, name.c_str(), kFlags);
  if (fd >= 0) return fd;
  // A dangling link or a file made meanwhile: the name is taken by something else.
  return std::unexpected(errno == ENOENT || errno == ENOTDIR ? EEXIST : errno);
}

// The first of `wished`, "<stem>-2.<ext>", ... that nothing in the open folder `dir` takes, a
// dangling link included: the rename happens in that folder, wherever its path leads now.
fs::path free_name_in(int dir, const fs::path& wished) {
  for (unsigned long long n = 1;; ++n) {
    fs::path path = fsutil::numbered_path(wished, n);
    auto name = fsutil::final_name(path);
    struct stat st {};
    if (!name || ::fstatat(dir, name->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return path;
  }
}

const std::string kPathEscapes = "Rendered file path escapes output root";
const std::string kParentEscapes = "Rendered file parent escapes output root";
const std::string kParentRequired = "Output parent is required";
const std::string kTargetExists = "Output target already exists";
// Free names taken by another program between the choice and the rename before giving up.
constexpr int kRenameAttempts = 16;

}  // namespace

const json::Record<RenderedFileFrameHeader>& RenderedFileFrameHeader::json_record() {
  static const auto r = json::Record<RenderedFileFrameHeader>("RenderedFileFrameHeader")
                            .field("outputRoot", &RenderedFileFrameHeader::output_root)
                            .field("relativePath", &RenderedFileFrameHeader::relative_path)
                            .field("resultHandle", &RenderedFileFrameHeader::result_handle);
  return r;
}

PoisonableLock& rendered_file_write_lock() {
  static PoisonableLock lock;
  return lock;
}

std::expected<std::vector<std::string>, std::string> check_relative_path(std::string_view rel) {
  const std::string unsafe = "Rendered file path contains unsafe components";
  if ((rel.size() >= 2 && is_separator(rel[0]) && is_separator(rel[1])) ||
      (rel.size() >= 3 && is_ascii_letter(rel[0]) && rel[1] == ':' && is_separator(rel[2]))) {
    return fail("Rendered file path must be relative");
  }
  if (!rel.empty() && is_separator(rel[0])) return fail(unsafe);
  if (rel.size() >= 2 && is_ascii_letter(rel[0]) && rel[1] == ':') return fail(unsafe);
  std::vector<std::string> names;
  size_t i = 0;
  bool first = true;
  while (i <= rel.size()) {
    size_t j = i;
    while (j < rel.size() && !is_separator(rel[j])) ++j;
    const std::string_view part = rel.substr(i, j - i);
    if (part == "..") return fail(unsafe);
    if (part == ".") {
      if (first) return fail(unsafe);
    } else if (!part.empty()) {
      // The system cannot keep a name with a NUL in it as written: it would end the name there.
      if (part.find('\0') != std::string_view::npos) return fail(unsafe);
      names.emplace_back(part);
    }
    first = false;
    i = j + 1;
  }
  return names;
}

bool lies_inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator of the root
    if (p == path.end() || p->native() != r->native()) return false;
  }
  return true;
}

std::expected<void, std::string> write_file_atomically(const fs::path& target,
                                                       std::span<const uint8_t> content) {
  auto parent = fsutil::parent_of(target);
  auto name = fsutil::final_name(target);
  if (!parent || !name) return fail(kParentRequired);
  auto temp = partial_file_name();
  if (!temp) return std::unexpected(temp.error());
  fsutil::UniqueFd dir(fsutil::open_dir(parent->empty() ? fs::path(".") : *parent));
  if (dir.get() < 0) return system_error(errno);
  remove_stale_partials(dir.get());
  return write_via_temp(dir.get(), *temp, *name, content, ExistingTarget::refuse);
}

std::expected<std::string, std::string> write_rendered_file(std::string_view output_root,
                                                            std::string_view relative_path,
                                                            std::span<const uint8_t> content) {
  if (fsutil::trim_unicode_whitespace(output_root).empty()) return fail("Output root is required");
  // A NUL would silently cut the path short in every system call below.
  if (output_root.find('\0') != std::string_view::npos) return system_error(EINVAL);
  const fs::path root_text{std::string(output_root)};
  struct stat st {};
  if (::stat(root_text.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    return fail("Output root is not a directory");
  }
  if (auto made = fsutil::create_dir_all(root_text); !made) return system_error(made.error());
  auto root = real_path(root_text);
  if (!root) return system_error(root.error());

  auto names = check_relative_path(relative_path);
  if (!names) return std::unexpected(names.error());
  fs::path candidate = *root;
  for (const std::string& n : *names) candidate /= n;

  // The numbered name keeps the folder, so these checks hold for whichever name is taken later.
  const fs::path first_choice = fsutil::next_free_path(candidate);
  if (!lies_inside(first_choice, *root)) return fail(kPathEscapes);
  auto parent = fsutil::parent_of(first_choice);
  if (!parent || parent->empty() || !fsutil::final_name(first_choice)) return fail(kParentRequired);
  if (!lies_inside(*parent, *root)) return fail(kParentEscapes);

  // The parent is opened folder by folder from the root, each one checked to really lie inside
  // the root before anything is created in it: a link below the root that leads elsewhere
  // gets no folders made through it. The file is then created through the last descriptor, so
  // a link swapped in afterwards cannot redirect the write.
  fsutil::UniqueFd dir(fsutil::open_dir(*root));
  if (dir.get() < 0) return system_error(errno);
  auto real_root = canonical_of_fd(dir.get(), *root);
  if (!real_root) return system_error(real_root.error());
  if (!lies_inside(*real_root, *root)) return fail(kParentEscapes);
  fs::path walked = *root;
  auto below = parent->begin();
  for (auto r = root->begin(); r != root->end() && below != parent->end(); ++r) ++below;
  for (; below != parent->end(); ++below) {
    const std::string part = below->native();
    if (part.empty() || part == ".") continue;
    walked /= part;
    auto next = open_or_create_folder(dir.get(), part);
    if (!next) return system_error(next.error());
    dir.reset(*next);
    auto real = canonical_of_fd(dir.get(), walked);
    if (!real) return system_error(real.error());
    if (!lies_inside(*real, *root)) return fail(kParentEscapes);
  }

  // What an interrupted write of an earlier run left in this folder goes first; a partial file
  // of a writer still running stays.
  remove_stale_partials(dir.get());
  // The bytes are written and flushed under a temporary name without the lock, so writers
  // of other files do not wait on each other's disk.
  auto temp_name = partial_file_name();
  if (!temp_name) return std::unexpected(temp_name.error());
  const fsutil::TempFile temp{dir.get(), *temp_name};
  if (auto written = fsutil::write_temp_file(temp, content); !written) {
    forget_partial_name(*temp_name);
    return std::unexpected(fsutil::write_error_to_string(written.error()));
  }
  // Removed on every way out but the rename that takes it.
  struct DropUnlessTaken {
    const fsutil::TempFile& temp;
    bool taken = false;
    ~DropUnlessTaken() {
      if (!taken) ::unlinkat(temp.dir_fd, temp.path.c_str(), 0);
      forget_partial_name(temp.path.native());
    }
  } pending{temp};

  // Only choosing the free name and taking it happen under the lock: no two writers of this
  // process pick one name, and the rename never replaces what is there. A name taken meanwhile
  // by someone else moves on to the next free one.
  fs::path target;
  {
    auto guard = rendered_file_write_lock().lock();
    if (!guard) return std::unexpected(guard.error());
    if (g_files_before_full_disk == 0)
      return std::unexpected(fsutil::write_error_to_string(ENOSPC));
    for (int attempt = 0;; ++attempt) {
      fs::path chosen = free_name_in(dir.get(), candidate);
      const bool same_as_before = chosen == target;
      target = std::move(chosen);
      auto name = fsutil::final_name(target);
      const bool inside = name && lies_inside(target, *root) &&
                          fsutil::parent_of(target).value_or(fs::path()) == *parent;
      if (!inside || same_as_before) return fail(!inside ? kPathEscapes : kTargetExists);
      auto moved = fsutil::rename_no_replace(dir.get(), temp.path, *name);
      if (moved) {
        pending.taken = true;
        if (g_files_before_full_disk > 0) --g_files_before_full_disk;
        break;
      }
      if (moved.error() != EEXIST || attempt >= kRenameAttempts)
        return fail(moved.error() == EEXIST ? kTargetExists
                                            : fsutil::io_error_to_string(moved.error()));
    }
  }
  // The new name survives a crash too; a failure here loses nothing written.
  ::fsync(dir.get());
  note_generated_root_written(output_root);
  return fsutil::path_to_display_string(target);
}

void simulate_full_output_disk(std::optional<uint64_t> files) {
  auto guard = rendered_file_write_lock().lock();
  g_files_before_full_disk = files ? static_cast<int64_t>(*files) : -1;
}

std::expected<void, std::string> delete_rendered_file(std::string_view output_root,
                                                      std::string_view path) {
  if (fsutil::trim_unicode_whitespace(output_root).empty()) return fail("Output root is required");
  auto resolve = [](std::string_view text) -> std::expected<fs::path, int> {
    if (text.find('\0') != std::string_view::npos) return std::unexpected(EINVAL);
    return real_path(fs::path(std::string(text)));
  };
  auto root = resolve(output_root);
  if (!root) return fail("Output root is unavailable: " + fsutil::io_error_to_string(root.error()));
  auto file = resolve(path);
  if (!file)
    return fail("Rendered file is unavailable: " + fsutil::io_error_to_string(file.error()));
  if (!lies_inside(*file, *root)) return fail(kPathEscapes);
  struct stat st {};
  if (::stat(file->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail("Rendered file path is not a file");
  }
  if (::unlink(file->c_str()) != 0) return system_error(errno);
  return {};
}

std::expected<RenderedFileFrame, std::string> decode_rendered_file_frame(
    std::span<const uint8_t> frame) {
  if (frame.size() < 4) return fail("Rendered file frame is too short");
  const uint64_t n = static_cast<uint64_t>(frame[0]) | (static_cast<uint64_t>(frame[1]) << 8) |
                     (static_cast<uint64_t>(frame[2]) << 16) |
                     (static_cast<uint64_t>(frame[3]) << 24);
  if (frame.size() - 4 < n) return fail("Rendered file frame header is truncated");
  const std::string_view text(reinterpret_cast<const char*>(frame.data() + 4),
                              static_cast<size_t>(n));
  const std::string invalid = "Rendered file frame header is invalid: ";
  if (auto utf8 = json::check_utf8(text); !utf8) return fail(invalid + utf8.error());
  auto doc = json::parse_document(text);
  if (!doc) return fail(invalid + doc.error().text());
  // The record reader also takes the positional (array) form; a header is an object only.
  if (!doc->is_object()) {
    const json::ReadError e{"invalid type: " + doc->describe() + ", expected " +
                                RenderedFileFrameHeader::json_record().expected(),
                            doc->at()};
    return fail(invalid + e.text());
  }
  auto header = RenderedFileFrameHeader::json_record().read(*doc);
  if (!header) return fail(invalid + header.error().text());
  return RenderedFileFrame{std::move(*header), frame.subspan(4 + static_cast<size_t>(n))};
}

std::expected<std::string, std::string> write_rendered_file_raw(std::span<const uint8_t> frame,
                                                                const TakeResult& take_result) {
  auto decoded = decode_rendered_file_frame(frame);
  if (!decoded) return std::unexpected(decoded.error());
  const RenderedFileFrameHeader& header = decoded->header;
  if (!header.result_handle)
    return write_rendered_file(header.output_root, header.relative_path, decoded->content);
  // The handle is used up by this call, whatever it answers.
  std::optional<std::vector<uint8_t>> kept;
  if (take_result) kept = take_result(*header.result_handle);
  if (!kept) return fail(std::string(kResultUnavailable));
  if (!decoded->content.empty())
    return fail("Rendered file frame names a result handle and also carries file bytes");
  return write_rendered_file(header.output_root, header.relative_path, *kept);
}

}  // namespace wendelark::output
