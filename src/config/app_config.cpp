/*
 * Fills one configuration record from constants, then checks it and assembles the start-up context
 * around it. The page address, the permission grants, the version text and the presence of the
 * index page are each tested before anything is returned. A failure leaves by exception, so a
 * caller never holds a half-built context.
 */
#include "config/app_config.h"

#include <cstdlib>
#include <stdexcept>

namespace wendelark::config {

namespace {

// Our release key's public half (minisign, two-line text, base64). The secret half is kept
// outside the repository and signs every released package.
constexpr const char* kUpdaterPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDE4REQxMzdEOEE5RjlGOTAK"
    "UldTUW41K0tmUlBkR0RyWm9vdVcrUk9QUlEwWUhJa3lld3ZGUnJRVGozQ2xYM0F1VHdCTWpaNTQK";

constexpr const char* kUpdateEndpoint =
    "https://releases.wendelark.app/apps/updates/dev/latest.json";

}  // namespace

// The static null gives an absent plugin something to refer to after the call ends. For a present
// one the reference points into plugins and lasts only as long as that entry.
const nlohmann::json& AppConfiguration::plugin_settings(std::string_view plugin) const {
  static const nlohmann::json null_value;
  auto it = plugins.find(std::string(plugin));
  return it == plugins.end() ? null_value : *it;
}

AppConfiguration app_configuration() {
  AppConfiguration c;
  c.product_name = kProductName;
  c.version = app_version();
  c.identifier = kIdentifier;
  c.security.asset_protocol.enabled = true;
  c.security.asset_protocol.scope_allow = {"**"};
  c.build.dev_url = "http://127.0.0.1:1420/";
  c.build.frontend_dist = "../dist";
  c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico"};
  c.bundle.external_binaries = {"binaries/wendelark"};
  c.plugins = {{"updater",
                {{"endpoints", nlohmann::json::array({kUpdateEndpoint})},
                 {"pubkey", kUpdaterPublicKey},
                 {"windows", {{"installMode", "passive"}}}}}};
  return c;
}

AppContext build_app_context(AssetSet assets) {
  // Tests make the build fail on purpose to check how start-up ends.
  if (const char* force = std::getenv("WENDELARK_TEST_FAIL_CONFIG");
      force && std::string_view(force) == "1") {
    throw std::runtime_error("configuration build failed on request");
  }
  AppConfiguration configuration = app_configuration();
  if (!configuration.build.dev_url.starts_with("http://")) {
    throw std::runtime_error("the development server address is not a URL");
  }
  // Expands the capability against the tables and throws when a granted identifier has no row, so
  // a misspelt permission stops start-up here.
  RuntimeAuthority authority(permission_tables(), app_capability());
  auto version = parse_semver(configuration.version);
  if (!version)
    throw std::runtime_error("the version " + configuration.version + " does not parse");
  PackageInfo info{kProductName, *version, "Wendelark", "Wendelark desktop app", kPackageName};
  if (!find_asset(assets, "/index.html"))
    throw std::runtime_error("the embedded page /index.html is missing");
  // The record is moved only now because the steps above still read its version. The asset set is
  // a span, so the table behind it must outlive the context.
  return AppContext{std::move(configuration), std::move(info), default_window_icon(),
                    std::move(authority), assets};
}

}  // namespace wendelark::config
