/*
 * Turns a release manifest into an offer, the offer into a verified package on disk, and the
 * package into the version that `current` points at. check_now stores an offer in pending_ under a
 * new rid, download_now attaches a checked package to that entry, and install_now consumes it, so
 * the three must run in that order for one rid. The commands wrap these halves in tasks given to
 * options_.spawn and pass the outcome to the reply. Both kinds of transfer go through perform,
 * which feeds a Sink, in memory for the manifest and on disk for the package. Errors travel up as
 * short clauses, and the outer functions make them full sentences.
 */
#include "platform/updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sodium.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>

#include "fs/file_io.h"

namespace wendelark::platform {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Starts with a space because it is appended after the period of an error sentence.
constexpr const char* kUnchanged = " The installed application was not changed.";

// Each byte gives two digits, high half first, so 0x3f becomes "3f" and random_hex(6) yields 12
// characters. sodium_init may be called repeatedly; only a negative result is a failure, and
// without a random source the process stops.
std::string random_hex(size_t bytes) {
  if (sodium_init() < 0) std::abort();
  std::string out;
  static const char* digits = "0123456789abcdef";
  for (size_t i = 0; i < bytes; ++i) {
    uint8_t b = static_cast<uint8_t>(randombytes_uniform(256));
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

bool is_https(std::string_view url) {
  return url.size() > 8 && (url.substr(0, 8) == "https://" || url.substr(0, 8) == "HTTPS://");
}

bool is_loopback_https(std::string_view url) {
  for (std::string_view host : {"https://127.0.0.1:", "https://127.0.0.1/", "https://localhost:",
                                "https://localhost/", "https://[::1]:", "https://[::1]/"}) {
    if (url.starts_with(host)) return true;
  }
  return false;
}

// libcurl's global setup must be done once before handles are made, and transfers can start on
// several threads, hence the once_flag.
void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Where a transfer's bytes go and why it was cut short. A non-null `memory` takes the data;
// otherwise `fd` must be an open, writable descriptor, which the caller closes.
struct Sink {
  size_t limit = 0;
  size_t received = 0;
  bool too_large = false;
  std::string* memory = nullptr;
  int fd = -1;
  int write_errno = 0;
};

// libcurl calls this for each piece of the body. Returning anything but the piece's size aborts
// the transfer with a general write error, so the real cause is left in the sink for perform to
// read.
size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  // Tested before storing, so the sink never holds more than `limit` bytes; exactly `limit` is
  // still accepted.
  if (sink->received + n > sink->limit) {
    sink->too_large = true;
    return 0;
  }
  if (sink->memory) {
    sink->memory->append(data, n);
  } else {
    auto written = fsutil::write_all(sink->fd, std::string_view(data, n));
    if (!written) {
      // perform takes a zero write_errno to mean that no write failed, so an error without a code
      // is recorded as EIO.
      sink->write_errno = written.error() ? written.error() : EIO;
      return 0;
    }
  }
  sink->received += n;
  return n;
}

// Whole mebibytes are shown as such: 536870912 gives "512 MiB", while 1500 gives "1500 bytes".
std::string limit_text(size_t limit) {
  if (limit % (1u << 20) == 0) return std::to_string(limit >> 20) + " MiB";
  return std::to_string(limit) + " bytes";
}

// One HTTPS GET into the sink; the error is a short clause for the caller's sentence.
std::expected<long, std::string> perform(const std::string& url, Sink& sink,
                                         const std::optional<std::string>& ca_file,
                                         std::string_view what) {
  if (!is_https(url)) return std::unexpected("the address " + url + " is not an HTTPS address");
  curl_init_once();
  CURL* curl = curl_easy_init();
  if (!curl) return std::unexpected(std::string("the network library could not start"));
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Both the first address and every redirect are held to HTTPS, so a server cannot redirect the
  // transfer to plain HTTP. At most five redirects are followed.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  // Keeps libcurl from using signals for its timeouts, which does not work well in a process with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  // There is no limit on the total time. A transfer is given up only when it stays below 1 byte
  // per second for 60 seconds, so a slow but steady download of a large package can finish.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "Wendelark-Updater");
  // Lets libcurl refuse a body whose announced length is over the limit; on_data counts the bytes
  // that really arrive, which covers an answer that announces no length.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.limit));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  if (ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file->c_str());
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // Stays negative when the server announced no length. It has to be read before the handle is
  // cleaned up.
  curl_off_t expected = -1;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
  curl_easy_cleanup(curl);
  // The sink's own reasons come before the general result code, because a stop made by on_data
  // reaches this point only as a write error.
  if (rc == CURLE_FILESIZE_EXCEEDED || sink.too_large) {
    return std::unexpected(std::string(what) + " is larger than " + limit_text(sink.limit));
  }
  if (sink.write_errno) return std::unexpected(std::string(std::strerror(sink.write_errno)));
  // The connection ended early. With 1000 bytes received of an announced 5000 the clause reads
  // "the download stopped after 1000 of 5000 bytes".
  if (rc == CURLE_PARTIAL_FILE) {
    std::string clause = "the download stopped after " + std::to_string(sink.received);
    if (expected > 0) clause += " of " + std::to_string(expected);
    return std::unexpected(clause + " bytes");
  }
  if (rc != CURLE_OK)
    return std::unexpected(std::string(error[0] ? error : curl_easy_strerror(rc)));
  // An HTTP error such as 404 still counts as a completed transfer, with its body already in the
  // sink, so callers must judge the status themselves.
  return status;
}

// Callers put foreign error texts inside their own sentences and add the period themselves; "timed
// out.\n" becomes "timed out", which avoids a doubled period.
std::string strip_period(std::string text) {
  while (!text.empty() && (text.back() == '.' || text.back() == '\n')) text.pop_back();
  return text;
}

// Opening read-only also works for a folder, and syncing a folder makes the names created or
// renamed in it durable.
bool fsync_path(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Writes one archive entry to `target`; the error is errno's text.
std::expected<void, std::string> extract_entry(struct archive* a, const fs::path& target,
                                               uint64_t& budget) {
  // O_EXCL makes a second entry of the same name fail instead of overwriting the first. The mode
  // is fixed here, less the umask, and the one recorded in the archive is not used.
  fsutil::UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755));
  if (fd.get() < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::vector<char> buf(1 << 16);
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      std::string why = archive_error_string(a) ? archive_error_string(a) : "unreadable data";
      return std::unexpected("the package is damaged (" + strip_period(why) + ")");
    }
    // `budget` is shared by all entries of the package and counts unpacked bytes, since a small
    // compressed file can expand to a very large one. The piece is checked before it is written.
    if (static_cast<uint64_t>(n) > budget) {
      return std::unexpected(std::string("the package unpacks to more than it may"));
    }
    budget -= static_cast<uint64_t>(n);
    auto written =
        fsutil::write_all(fd.get(), std::string_view(buf.data(), static_cast<size_t>(n)));
    if (!written)
      return std::unexpected(std::string(std::strerror(written.error() ? written.error() : EIO)));
  }
  // The data must be on disk before `current` is switched, or a power loss could leave the link
  // pointing at an incomplete executable. The explicit close lets a late write error be reported.
  if (::fsync(fd.get()) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (int e = fd.close(); e != 0) return std::unexpected(std::string(std::strerror(e)));
  return {};
}

// Reads a tar archive compressed with gzip or xz and extracts into `staging`, which must exist.
// After an error the folder may hold partial files; install_package removes it.
std::expected<void, std::string> unpack(const fs::path& package, const fs::path& staging) {
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_filter_xz(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_filename(a, package.c_str(), 1 << 16) != ARCHIVE_OK) {
    std::string why = archive_error_string(a) ? archive_error_string(a) : "unreadable";
    archive_read_free(a);
    return std::unexpected("the package is damaged (" + strip_period(why) + ")");
  }
  // 4 GiB for both executables together; extract_entry takes each piece it writes off this amount.
  uint64_t budget = 4ull << 30;
  bool has_app = false;
  std::expected<void, std::string> result;
  for (;;) {
    struct archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) break;
    // A warning still leaves a usable entry, so only harder errors end the loop.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      std::string why = archive_error_string(a) ? archive_error_string(a) : "unreadable";
      result = std::unexpected("the package is damaged (" + strip_period(why) + ")");
      break;
    }
    // Tar files are often made with a leading "./", so "./wendelark" is taken as "wendelark",
    // while "bin/wendelark" matches neither name and is skipped. An entry without a readable name
    // becomes an empty one and is skipped too.
    std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    while (name.starts_with("./")) name.erase(0, 2);
    // Only the two executables are taken, by their exact names: nothing in a package can
    // write anywhere else.
    bool wanted = (name == "wendelark-desktop" || name == "wendelark") &&
                  archive_entry_filetype(entry) == AE_IFREG;
    if (!wanted) {
      archive_read_data_skip(a);
      continue;
    }
    // The joined path stays inside `staging` because `name` is by now one of two fixed names
    // without a slash.
    if (auto written = extract_entry(a, staging / name, budget); !written) {
      result = std::unexpected(written.error());
      break;
    }
    // The desktop executable is required, since the installation is started through it; the
    // companion tool may be absent.
    has_app = has_app || name == "wendelark-desktop";
  }
  // Errors inside the loop leave by `break` with `result` set, so the archive is freed here once
  // for all of them.
  archive_read_free(a);
  if (!result) return result;
  if (!has_app)
    return std::unexpected(std::string("the package holds no wendelark-desktop executable"));
  if (!fsync_path(staging)) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

}  // namespace

// Missing or non-array endpoints give an empty list, which check_now reports later, but a single
// bad endpoint rejects the whole settings value. `ca_file` is not read from the JSON; only
// apply_test_override sets it.
std::expected<UpdaterSettings, std::string> UpdaterSettings::from_json(const json& value) {
  UpdaterSettings s;
  if (!value.is_object()) return std::unexpected(std::string("the updater has no settings"));
  if (auto it = value.find("endpoints"); it != value.end() && it->is_array()) {
    for (const json& e : *it) {
      if (!e.is_string() || !is_https(e.get<std::string>())) {
        return std::unexpected(std::string("every update endpoint must be an HTTPS address"));
      }
      s.endpoints.push_back(e);
    }
  }
  if (auto it = value.find("pubkey"); it != value.end() && it->is_string()) s.pubkey = *it;
  return s;
}

// Each variable is looked at on its own, and one that is unset or empty leaves its setting as it
// was. An accepted endpoint replaces the whole list instead of being added to it.
UpdaterSettings apply_test_override(UpdaterSettings settings, bool automation) {
  if (!automation) return settings;
  const char* endpoint = std::getenv("WENDELARK_E2E_UPDATER_ENDPOINT");
  if (endpoint && *endpoint) {
    // A test server on this machine only: the override can never point an install elsewhere.
    if (is_loopback_https(endpoint)) {
      settings.endpoints = {endpoint};
    } else {
      std::fprintf(stderr,
                   "ignoring WENDELARK_E2E_UPDATER_ENDPOINT: not a loopback HTTPS address\n");
    }
  }
  if (const char* key = std::getenv("WENDELARK_E2E_UPDATER_PUBKEY"); key && *key)
    settings.pubkey = key;
  if (const char* ca = std::getenv("WENDELARK_E2E_UPDATER_CA"); ca && *ca)
    settings.ca_file = std::string(ca);
  return settings;
}

// Success means only that an answer arrived, whatever its status; evaluate_manifest interprets the
// status together with the body.
std::expected<HttpResult, std::string> curl_fetch(const std::string& url, size_t limit,
                                                  const std::optional<std::string>& ca_file) {
  HttpResult result;
  Sink sink;
  sink.limit = limit;
  sink.memory = &result.body;
  auto status = perform(url, sink, ca_file, "the release manifest");
  if (!status) return std::unexpected(status.error());
  result.status = *status;
  return result;
}

// A failed transfer can leave a partial file behind, and removing it is up to the caller, as
// download_now does. Unlike curl_fetch, this treats a status outside 200 to 299 as an error.
std::expected<void, std::string> curl_download(const std::string& url, const fs::path& file,
                                               size_t limit,
                                               const std::optional<std::string>& ca_file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  Sink sink;
  sink.limit = limit;
  sink.fd = fd;
  auto status = perform(url, sink, ca_file, "the update package");
  // Closed before any result is looked at, so no return path leaks the descriptor. A close error
  // matters only when the transfer itself went well.
  int close_rc = ::close(fd);
  if (!status) return std::unexpected(status.error());
  // Without this test, the page sent along with a 404 would pass for the package.
  if (*status < 200 || *status > 299) {
    return std::unexpected("the update server answered with status " + std::to_string(*status));
  }
  if (close_rc != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

// An empty optional means there is nothing to offer: either the server answered 204, or its
// version is not newer than `current`. Everything else that yields no Release is an error in
// sentence form.
std::expected<std::optional<Release>, std::string> evaluate_manifest(
    long status, const std::string& body, const SemVer& current, const std::string& install_kind) {
  const std::string fail = "Could not check for updates: ";
  if (status == 204) return std::nullopt;
  if (status < 200 || status > 299) {
    return std::unexpected(fail + "the update server answered with status " +
                           std::to_string(status) + ".");
  }
  // With exceptions turned off, malformed text gives a discarded value instead of throwing.
  json manifest = json::parse(body, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object()) {
    return std::unexpected(fail + "the answer of the update server is not a release manifest.");
  }
  auto version = manifest.find("version");
  if (version == manifest.end() || !version->is_string()) {
    return std::unexpected(fail + "the release manifest has no version.");
  }
  std::string text = *version;
  // `bare` is a view into `text`, so "v1.4.0" is parsed as 1.4.0 while the error message can still
  // quote the original spelling.
  std::string_view bare = text;
  if (bare.starts_with('v')) bare.remove_prefix(1);
  auto offered = parse_semver(bare);
  if (!offered)
    return std::unexpected(fail + "the release manifest's version \"" + text +
                           "\" is not a version.");
  // Equal and older versions are not offered. Since this comes before the package lookup, a
  // manifest that is not newer needs no entry for this platform.
  if (compare_semver(*offered, current) <= 0) return std::nullopt;

  const json* entry = nullptr;
  if (auto platforms = manifest.find("platforms"); platforms != manifest.end()) {
    if (!platforms->is_object())
      return std::unexpected(fail + "the release manifest's platforms are not an object.");
    // The more specific key is tried first: for the kind "user" it is "linux-x86_64-user", then
    // plain "linux-x86_64". Without an installation the kind is empty and only the plain key is
    // tried.
    std::vector<std::string> keys;
    if (!install_kind.empty())
      keys.push_back(std::string(kUpdaterPlatformKey) + "-" + install_kind);
    keys.push_back(kUpdaterPlatformKey);
    for (const std::string& key : keys) {
      if (auto it = platforms->find(key); it != platforms->end()) {
        entry = &*it;
        break;
      }
    }
  } else if (manifest.contains("url") || manifest.contains("signature")) {
    // A manifest without "platforms" may carry the address and signature at its top level, so the
    // manifest itself serves as the entry.
    entry = &manifest;
  }
  if (!entry) {
    return std::unexpected(fail + "the release manifest names no package for " +
                           kUpdaterPlatformKey + ".");
  }
  // The null default makes a missing member fail the same string test as one of the wrong type.
  // The object test has to come first, because value() throws on anything else.
  if (!entry->is_object() || !entry->value("url", json()).is_string() ||
      !entry->value("signature", json()).is_string()) {
    return std::unexpected(fail + "the release manifest's package for " + kUpdaterPlatformKey +
                           " lacks its address or its signature.");
  }
  Release r;
  // The parsed version is written out again, so a leading "v" reaches neither the reply nor the
  // folder name made from it.
  r.version = offered->to_string();
  r.url = (*entry)["url"];
  r.signature = (*entry)["signature"];
  if (!is_https(r.url))
    return std::unexpected(fail + "the package address " + r.url + " is not an HTTPS address.");
  if (manifest.value("pub_date", json()).is_string())
    r.date = manifest["pub_date"].get<std::string>();
  if (manifest.value("notes", json()).is_string()) r.notes = manifest["notes"].get<std::string>();
  r.manifest = manifest;
  return r;
}

// Builds the new version in a hidden staging folder, renames it to its final name and only then
// switches `current`, so the link never points at a half-unpacked version. The "versions" folder
// must already exist, and checking the package's signature is the caller's task.
std::expected<void, std::string> install_package(const Installation& install,
                                                 const fs::path& package,
                                                 const std::string& version) {
  const std::string fail = "Could not install the update: ";
  std::error_code ec;
  fs::path versions = install.root / "versions";
  // Placed inside "versions" so that the later rename stays within one folder and needs no
  // copying.
  fs::path staging = versions / (".staging-" + version + "-" + random_hex(6));
  if (!fs::create_directory(staging, ec)) {
    return std::unexpected(fail + ec.message() + "." + kUnchanged);
  }
  auto discard = [&] { fs::remove_all(staging, ec); };
  if (auto unpacked = unpack(package, staging); !unpacked) {
    discard();
    return std::unexpected(fail + unpacked.error() + "." + kUnchanged);
  }
  // An existing folder is never reused, as it may be the one in use: if "1.4.0" exists the new one
  // is "1.4.0-2", then "1.4.0-3".
  std::string name = version;
  for (int n = 2; fs::exists(versions / name, ec); ++n) name = version + "-" + std::to_string(n);
  fs::rename(staging, versions / name, ec);
  if (ec) {
    discard();
    return std::unexpected(fail + ec.message() + "." + kUnchanged);
  }
  // Read before the switch, because afterwards the link no longer tells which version was
  // replaced. The cleanup below compares this value with paths of the form "versions/<name>".
  fs::path previous = fs::read_symlink(install.root / "current", ec);
  // The switch: a new link renamed over the old one, which the file system does at once.
  fs::path link = install.root / (".current-" + random_hex(6));
  // The link target is relative to the root, so it stays valid if the whole installation folder is
  // moved. A symlink cannot be created over an existing one, hence the temporary name and the
  // rename.
  fs::create_symlink(fs::path("versions") / name, link, ec);
  if (!ec) fs::rename(link, install.root / "current", ec);
  if (ec) {
    // Saved first, because the removals below reuse `ec` and would overwrite the reason.
    std::string why = ec.message();
    fs::remove(link, ec);
    fs::remove_all(versions / name, ec);
    return std::unexpected(fail + why + "." + kUnchanged);
  }
  // Makes the renamed link itself durable.
  fsync_path(install.root);
  // Keep the version just replaced for a manual step back; drop older ones.
  for (const auto& dir : fs::directory_iterator(versions, ec)) {
    std::string dir_name = dir.path().filename().string();
    // Everything else in "versions" goes, including staging folders left by an interrupted
    // install. Errors here are not reported, as the update is already in place.
    if (dir_name == name || fs::path("versions") / dir_name == previous) continue;
    fs::remove_all(dir.path(), ec);
  }
  return {};
}

// Packages are downloaded into the installation root, or into the system's temporary folder when
// this copy is not installed. The executable's path is read from options_, since `options` has
// been moved from.
Updater::Updater(Options options) : options_(std::move(options)) {
  installation_ = find_installation(options_.running_executable);
  download_dir_ = installation_ ? installation_->root : fs::temp_directory_path();
}

std::expected<Updater::Pending*, std::string> Updater::pending(int64_t rid) {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(rid);
  if (it == pending_.end())
    return std::unexpected(std::string("That update is not known: check for updates again."));
  return &it->second;
}

std::expected<json, std::string> Updater::check_now() {
  if (options_.settings.endpoints.empty()) {
    return std::unexpected(
        std::string("Could not check for updates: no update address is configured."));
  }
  std::string last_error;
  for (const std::string& endpoint : options_.settings.endpoints) {
    auto fetched = options_.fetch(endpoint, kManifestLimit, options_.settings.ca_file);
    // Only a failed transfer leads to the next endpoint. The first one that answers settles the
    // check, even if its status or manifest is an error.
    if (!fetched) {
      last_error = "Could not check for updates: " + strip_period(fetched.error()) + ".";
      continue;
    }
    auto release = evaluate_manifest(fetched->status, fetched->body, options_.current_version,
                                     installation_ ? installation_->kind : std::string());
    if (!release) return std::unexpected(release.error());
    if (!*release) return json(nullptr);
    // Taken only after the network work, so a slow server does not block the other users of
    // pending_.
    std::lock_guard lock(mutex_);
    // Ids rise from 1 and the map is ordered by them, so its first entry is the oldest: with
    // offers 1 to 4 held, the next check gets 5 and drops 1.
    int64_t rid = ++next_rid_;
    // Only the newest offers matter; older ones are forgotten.
    while (pending_.size() >= 4) pending_.erase(pending_.begin());
    json reply = {{"rid", rid},
                  {"currentVersion", options_.current_version.to_string()},
                  {"version", (*release)->version},
                  {"date", (*release)->date ? json(*(*release)->date) : json(nullptr)},
                  {"body", (*release)->notes ? json(*(*release)->notes) : json(nullptr)},
                  {"rawJson", (*release)->manifest}};
    // Moved only now, because the reply above still reads from the release.
    pending_[rid] = Pending{std::move(**release), std::nullopt};
    return reply;
  }
  // Reached only when every endpoint failed to transfer; the last failure is the one reported.
  return std::unexpected(last_error);
}

std::expected<void, std::string> Updater::download_now(int64_t rid) {
  auto p = pending(rid);
  if (!p) return std::unexpected(p.error());
  // Parsed before the transfer, so an unusable key is reported without downloading a large package
  // first.
  auto key = parse_minisign_key(options_.settings.pubkey);
  if (!key) return std::unexpected(key.error());
  fs::path file = download_dir_ / (".download-" + random_hex(8) + ".tar.gz");
  auto got = options_.download((*p)->release.url, file, kPackageLimit, options_.settings.ca_file);
  std::error_code ec;
  if (!got) {
    fs::remove(file, ec);
    return std::unexpected("Could not download the update: " + strip_period(got.error()) + "." +
                           (installation_ ? kUnchanged : ""));
  }
  // A file is attached to the offer only after its signature has been checked; one that fails is
  // deleted at once.
  if (auto checked = verify_minisign_file(*key, (*p)->release.signature, file); !checked) {
    fs::remove(file, ec);
    return std::unexpected(checked.error());
  }
  std::lock_guard lock(mutex_);
  // Downloading the same offer again replaces its earlier package, whose file has a different
  // random name and would otherwise stay behind.
  if ((*p)->package) fs::remove(*(*p)->package, ec);
  (*p)->package = file;
  return {};
}

std::expected<void, std::string> Updater::install_now(int64_t rid) {
  // Comes before the rid is looked up, which download_and_install relies on to get this message
  // for any rid.
  if (!installation_) {
    return std::unexpected(
        "This copy of Wendelark is not installed (it runs from " +
        options_.running_executable.parent_path().string() +
        "), so it cannot install updates; nothing was changed. Install it with scripts/install.");
  }
  auto p = pending(rid);
  if (!p) return std::unexpected(p.error());
  if (!(*p)->package)
    return std::unexpected(std::string("Download the update before installing it."));
  // Checked again right before the files change: the download may have been touched since.
  auto key = parse_minisign_key(options_.settings.pubkey);
  if (!key) return std::unexpected(key.error());
  if (auto checked = verify_minisign_file(*key, (*p)->release.signature, *(*p)->package);
      !checked) {
    return std::unexpected(checked.error());
  }
  auto installed = install_package(*installation_, *(*p)->package, (*p)->release.version);
  std::error_code ec;
  // The package is used up whether or not the install succeeded, so another try has to begin with
  // download_now.
  fs::remove(*(*p)->package, ec);
  (*p)->package.reset();
  return installed;
}

// A given integer rid is returned without a lookup; pending reports it later if it is unknown.
std::expected<int64_t, std::string> Updater::resolve_rid(const json& args) {
  std::lock_guard lock(mutex_);
  if (auto it = args.find("rid"); it != args.end() && it->is_number_integer())
    return it->get<int64_t>();
  const std::string* version = nullptr;
  if (auto it = args.find("version"); it != args.end() && it->is_string())
    version = &it->get_ref<const std::string&>();
  // Goes from the highest rid down. With offers 3 (1.4.0), 4 (1.5.0) and 5 (1.4.0), the version
  // "1.4.0" or no version gives 5, and "1.5.0" gives 4. A version that matches no offer is an
  // error.
  for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
    if (!version || it->second.release.version == *version) return it->first;
  }
  return std::unexpected(std::string("Check for updates before installing one."));
}

void Updater::check(PluginReply reply) {
  options_.spawn([this, reply] {
    auto r = check_now();
    reply(r ? PluginResult(std::move(*r)) : PluginResult(std::unexpected(r.error())));
  });
}

void Updater::download(int64_t rid, PluginReply reply) {
  options_.spawn([this, rid, reply] {
    auto r = download_now(rid);
    reply(r ? PluginResult(json(nullptr)) : PluginResult(std::unexpected(r.error())));
  });
}

void Updater::install(int64_t rid, PluginReply reply) {
  options_.spawn([this, rid, reply] {
    auto r = install_now(rid);
    reply(r ? PluginResult(json(nullptr)) : PluginResult(std::unexpected(r.error())));
  });
}

void Updater::download_and_install(int64_t rid, PluginReply reply) {
  if (!installation_) {
    // Run directly on the calling thread, because without an installation install_now fails in its
    // first check. This avoids downloading a package that could not be installed.
    auto r = install_now(rid);
    return reply(std::unexpected(r.error()));
  }
  options_.spawn([this, rid, reply] {
    auto r = download_now(rid);
    // Runs only if the download succeeded; otherwise `r` keeps the download's error for the reply.
    if (r) r = install_now(rid);
    reply(r ? PluginResult(json(nullptr)) : PluginResult(std::unexpected(r.error())));
  });
}

std::string Updater::restart() {
  // An installation is started through its own path, so a restart after an update runs the new
  // version rather than the file this process came from.
  fs::path target = installation_ ? installation_->executable() : options_.running_executable;
  std::vector<std::string> args;
  args.push_back(target.string());
  args.insert(args.end(), options_.launch_arguments.begin(), options_.launch_arguments.end());
  // argv points into the strings of `args`, so `args` must not change from here on. execv needs
  // the closing null pointer.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Nothing of this process but the standard streams may reach the new one.
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    // Used when the close_range call fails, for example on a kernel without it; errors for numbers
    // that are not open are ignored. Marking the descriptors instead of closing them keeps them
    // usable should execv fail.
    for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::execv(target.c_str(), argv.data());
  // execv returns only on failure; on success the process image has been replaced and nothing
  // after it runs.
  return "Could not restart Wendelark: " + std::string(std::strerror(errno)) + ".";
}

void Updater::register_commands(PluginRegistry& registry) {
  registry.add("plugin:updater|check",
               [this](PluginCall, PluginReply reply) { check(std::move(reply)); });
  using Step = void (Updater::*)(int64_t, PluginReply);
  // The three commands differ only in the member function they call, so they share one handler
  // that first resolves the offer. `step` is captured by value because the loop variable is gone
  // when a command arrives.
  for (auto [name, step] :
       {std::pair<const char*, Step>{"download", &Updater::download},
        std::pair<const char*, Step>{"install", &Updater::install},
        std::pair<const char*, Step>{"download_and_install", &Updater::download_and_install}}) {
    std::string command = std::string("plugin:updater|") + name;
    registry.add(command, [this, step](PluginCall call, PluginReply reply) {
      auto rid = resolve_rid(call.args);
      if (!rid) return reply(std::unexpected(rid.error()));
      (this->*step)(*rid, std::move(reply));
    });
  }
  // A reply is sent only when the restart failed, so its value is always an error.
  registry.add("plugin:process|restart",
               [this](PluginCall, PluginReply reply) { reply(std::unexpected(restart())); });
}

}  // namespace wendelark::platform
