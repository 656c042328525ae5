#pragma once
// The application's own configuration, fixed at build time: identity, version, product
// name, the capability that grants platform commands to our two windows, plugin settings
// and the embedded page.
#include <string>
#include <vector>

namespace wendelark::config {

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;      // window labels the capability applies to
  std::vector<std::string> permissions;  // platform and plugin commands granted
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string public_key;
  std::string install_mode;
};

struct AppConfiguration {
  std::string identifier;
  std::string version;
  std::string product_name;
  std::vector<std::string> windows;  // none: both windows are created in code
  std::vector<Capability> capabilities;
  std::vector<std::string> asset_scope;
  UpdaterSettings updater;
  std::string default_page;
};

inline constexpr const char* kIdentifier = "com.wendelark.desktop";
inline constexpr const char* kProductName = "Wendelark";
const char* app_version();

// Builds the record. Throws when it cannot; start-up runs it on a thread of its own.
AppConfiguration build_app_configuration();

}  // namespace wendelark::config
