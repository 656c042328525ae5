#pragma once
// The application's own configuration, fixed at build time: identity, the security settings
// of the pages, where the page comes from, packaging, plugin settings and the package
// information. `build_app_context` puts it together with the runtime authority, the
// embedded asset set and the default window icon. Nothing here changes while the process runs.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/assets.h"
#include "config/capability.h"
#include "config/icon.h"
#include "platform/semver.h"

namespace wendelark::config {

inline constexpr const char* kIdentifier = "com.wendelark.desktop";
inline constexpr const char* kProductName = "Wendelark";
inline constexpr const char* kPackageName = "wendelark-desktop";

using platform::compare_semver;
using platform::parse_semver;
using platform::SemVer;

struct AssetProtocolSettings {
  bool enabled = true;
  std::vector<std::string> scope_allow;
  std::vector<std::string> scope_deny;
};

// The configured security of the pages, as written. Enforcement differs on purpose: the
// page is served with `served_content_security_policy()`, and the local-file scheme serves
// only the places the backend knows (see assets.h), not this "**" scope.
struct SecuritySettings {
  std::optional<std::string> csp;      // none
  std::optional<std::string> dev_csp;  // none
  bool freeze_prototype = false;
  AssetProtocolSettings asset_protocol;
  bool isolation = false;
  std::vector<std::pair<std::string, std::string>> headers;  // none
  std::vector<std::string> inline_capabilities;              // none
};

struct BuildSettings {
  std::string dev_url;        // "http://127.0.0.1:1420/"
  std::string frontend_dist;  // "../dist"
};

struct BundleSettings {
  std::vector<std::string> icons;
  std::vector<std::string> external_binaries;
  bool windows_embed_webview_bootstrapper = true;
  bool windows_allow_downgrades = true;
  std::string windows_install_mode = "passive";
};

struct AppConfiguration {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::optional<std::string> main_binary_name;  // not set: the package name is used
  SecuritySettings security;
  std::vector<std::string> windows;  // none: both windows are created in code
  bool tray_icon = false;
  BuildSettings build;
  BundleSettings bundle;
  // Plugin name to its settings; a plugin that is absent starts with null.
  nlohmann::json plugins = nlohmann::json::object();

  const nlohmann::json& plugin_settings(std::string_view plugin) const;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppContext {
  AppConfiguration configuration;
  PackageInfo package_info;
  Icon default_window_icon;
  RuntimeAuthority authority;
  AssetSet assets;
};

// The fixed configuration record.
AppConfiguration app_configuration();

// Builds the whole context from fixed values. Throws only on a fault of the build itself;
// start-up runs it on a thread of its own and ends with exit code 101 when it throws.
AppContext build_app_context(AssetSet assets);

// The version text of this build ("0.1.87").
const char* app_version();

}  // namespace wendelark::config
