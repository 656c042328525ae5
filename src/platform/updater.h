#pragma once
// The updater plugin: fetches the release manifest over HTTPS (libcurl), offers a newer
// release, downloads its package, checks the package's minisign signature against the public
// key of the plugin settings, and installs it into the per-user installation by switching
// one symbolic link, so the installed files are replaced at once or not at all. Restart
// executes the installed executable again with the launch arguments.
//
// Installation layout (scripts/install makes it):
//   <root>/install.json               {"kind": "user", ...}
//   <root>/current -> versions/<v>    switched atomically by an update
//   <root>/versions/<v>/wendelark-desktop (and the companion tool `wendelark`)
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/installation.h"
#include "platform/minisign.h"
#include "platform/plugins.h"
#include "platform/semver.h"

namespace wendelark::platform {

inline constexpr const char* kUpdaterPlatformKey = "linux-x86_64";
inline constexpr size_t kManifestLimit = 1u << 20;   // 1 MiB
inline constexpr size_t kPackageLimit = 512u << 20;  // 512 MiB

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::optional<std::string> ca_file;  // test-only trust anchor for a loopback endpoint

  // From the plugin's JSON value. Every endpoint must be an HTTPS address.
  static std::expected<UpdaterSettings, std::string> from_json(const nlohmann::json& value);
};

// The test override (endpoint, key and trust anchor of a loopback server) when the
// process runs under test automation; the settings unchanged otherwise.
UpdaterSettings apply_test_override(UpdaterSettings settings, bool automation);

struct HttpResult {
  long status = 0;
  std::string body;
};
// GET of `url` into memory, at most `limit` bytes. HTTPS only.
using FetchFn = std::function<std::expected<HttpResult, std::string>(
    const std::string& url, size_t limit, const std::optional<std::string>& ca_file)>;
// GET of `url` into `file`, at most `limit` bytes. HTTPS only.
using DownloadFn = std::function<std::expected<void, std::string>(
    const std::string& url, const std::filesystem::path& file, size_t limit,
    const std::optional<std::string>& ca_file)>;

std::expected<HttpResult, std::string> curl_fetch(const std::string& url, size_t limit,
                                                  const std::optional<std::string>& ca_file);
std::expected<void, std::string> curl_download(const std::string& url,
                                               const std::filesystem::path& file, size_t limit,
                                               const std::optional<std::string>& ca_file);

// An offered release, as the manifest names it for this platform.
struct Release {
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;
  nlohmann::json manifest;
};

// What the manifest means for this copy: nothing (no update), a release, or the check's
// error sentence. `status` is the endpoint's HTTP status.
std::expected<std::optional<Release>, std::string> evaluate_manifest(
    long status, const std::string& body, const SemVer& current, const std::string& install_kind);

// Unpacks a checked package (a .tar.gz holding `wendelark-desktop` and optionally the
// companion tool `wendelark`) into a new version folder and switches `current` to it.
// On any failure the installation is left exactly as it was.
std::expected<void, std::string> install_package(const Installation& install,
                                                 const std::filesystem::path& package,
                                                 const std::string& version);

class Updater {
 public:
  struct Options {
    UpdaterSettings settings;
    SemVer current_version;
    std::filesystem::path running_executable;   // the resolved path of this process's executable
    std::vector<std::string> launch_arguments;  // without argv[0]
    FetchFn fetch = curl_fetch;
    DownloadFn download = curl_download;
    // Runs a slow task off the event-loop thread.
    std::function<void(std::function<void()>)> spawn;
  };
  explicit Updater(Options options);

  // The commands; each replies once (possibly from another thread).
  void check(PluginReply reply);
  void download(int64_t rid, PluginReply reply);
  void install(int64_t rid, PluginReply reply);
  void download_and_install(int64_t rid, PluginReply reply);
  // Executes the installed (or the running) executable again; returns only on failure.
  std::string restart();

  // Registers plugin:updater|* and plugin:process|restart.
  void register_commands(PluginRegistry& registry);

  // Synchronous halves (tests call these).
  std::expected<nlohmann::json, std::string> check_now();
  std::expected<void, std::string> download_now(int64_t rid);
  std::expected<void, std::string> install_now(int64_t rid);
  // The offer a call means: its `rid`, else the newest offer of its `version`, else the newest.
  std::expected<int64_t, std::string> resolve_rid(const nlohmann::json& args);

 private:
  struct Pending {
    Release release;
    std::optional<std::filesystem::path> package;  // downloaded and checked
  };
  std::expected<Pending*, std::string> pending(int64_t rid);

  Options options_;
  std::optional<Installation> installation_;
  std::mutex mutex_;
  int64_t next_rid_ = 0;
  std::map<int64_t, Pending> pending_;
  std::filesystem::path download_dir_;
};

}  // namespace wendelark::platform
