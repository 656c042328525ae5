#include "config/app_config.h"

#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "config/embedded_assets.h"

#ifndef WENDELARK_VERSION
#define WENDELARK_VERSION "0.0.0"
#endif

namespace wendelark::config {

const char* app_version() { return WENDELARK_VERSION; }

const EmbeddedAsset* find_asset(std::string_view path) {
  for (const EmbeddedAsset& asset : embedded_assets()) {
    if (path == asset.path) return &asset;
  }
  return nullptr;
}

AppConfiguration build_app_configuration() {
  // Tests make the build fail on purpose to check how start-up ends.
  if (const char* force = std::getenv("WENDELARK_TEST_FAIL_CONFIG"); force && std::string_view(force) == "1") {
    throw std::runtime_error("configuration build failed on request");
  }
  AppConfiguration c;
  c.identifier = kIdentifier;
  c.version = app_version();
  c.product_name = kProductName;
  c.capabilities.push_back(Capability{
      "default",
      {"main", "automation"},
      {"core:default", "dialog:default", "opener:default", "process:default", "updater:default"}});
  c.asset_scope = {"$APPDATA/**", "$HOME/**"};
  c.updater.install_mode = "passive";
  c.default_page = "index.html";
  if (!find_asset(c.default_page)) throw std::runtime_error("the embedded page index.html is missing");
  return c;
}

}  // namespace wendelark::config
