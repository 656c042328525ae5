#include "app/file_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "app/paths.h"

namespace wendelark::app {

namespace fs = std::filesystem;

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::expected<void, int> write_all(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return std::unexpected(EIO);
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

std::string temp_name_for(const std::string& target_name) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char suffix[17];
  snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
  return "." + target_name + ".wendelark-" + suffix + ".tmp";
}

}  // namespace

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::expected<std::vector<uint8_t>, std::string> read_binary_file(const std::string& path) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(io_error_to_string(errno));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return std::unexpected(io_error_to_string(errno));

  std::vector<uint8_t> bytes;
  size_t filled = 0;
  // One allocation of the reported size; files that report no size (or grow) read on.
  bytes.resize(st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0);
  for (;;) {
    if (filled == bytes.size()) {
      // Probe for more with a small read so an exact-size file costs no reallocation.
      uint8_t probe[4096];
      const ssize_t n = ::read(file.fd, probe, sizeof probe);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(io_error_to_string(errno));
      }
      if (n == 0) break;
      bytes.insert(bytes.end(), probe, probe + n);
      filled += static_cast<size_t>(n);
      continue;
    }
    const size_t want = std::min<size_t>(bytes.size() - filled, SSIZE_MAX);
    const ssize_t n = ::read(file.fd, bytes.data() + filled, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_to_string(errno));
    }
    if (n == 0) {
      bytes.resize(filled);  // the file shrank while we read it
      break;
    }
    filled += static_cast<size_t>(n);
  }
  return bytes;
}

std::expected<std::string, std::string> write_file_at_path(const std::string& path,
                                                           const std::vector<uint8_t>& bytes) {
  if (trim_unicode_whitespace(utf8_lossy(path)).empty()) {
    return std::unexpected(std::string("Save path is required"));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return std::unexpected(std::string("Save path is a directory"));
  }
  const auto parent = parent_of(path);
  if (!parent || parent->empty()) {
    return std::unexpected(std::string("Save path has no parent folder"));
  }
  struct stat parent_st {};
  if (::stat(parent->c_str(), &parent_st) != 0 || !S_ISDIR(parent_st.st_mode)) {
    return std::unexpected(std::string("Save folder does not exist"));
  }

  // A link keeps pointing at the user's file: write beside its target.
  fs::path target = path;
  mode_t mode = 0666;
  bool existing = false;
  if (::stat(path.c_str(), &st) == 0) {
    existing = true;
    mode = st.st_mode & 07777;
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      target = real;
      std::free(real);
    }
  }
  const fs::path folder = parent_of(target).value_or(*parent);
  const std::string name = final_name(target).value_or("file");
  const fs::path temp = folder / temp_name_for(name);

  Fd out{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666)};
  if (out.fd < 0) return std::unexpected(io_error_to_string(errno));
  auto fail = [&](int err) -> std::expected<std::string, std::string> {
    ::close(out.fd);
    out.fd = -1;
    ::unlink(temp.c_str());
    return std::unexpected(io_error_to_string(err));
  };
  if (existing && ::fchmod(out.fd, mode) != 0) return fail(errno);
  if (auto w = write_all(out.fd, bytes.data(), bytes.size()); !w) return fail(w.error());
  if (::fsync(out.fd) != 0) return fail(errno);
  if (::close(out.fd) != 0) {
    out.fd = -1;
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(io_error_to_string(err));
  }
  out.fd = -1;
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(io_error_to_string(err));
  }
  return path_to_display_string(path);
}

}  // namespace wendelark::app
