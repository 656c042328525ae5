#pragma once
// Installing, checking and removing the right-click menu: the menu's keys in our per-user
// registry (the layout of context_menu.h) and their projection into the files that Linux file
// managers read (file_manager_menus.h). Nothing is remembered between calls: every command
// recomputes the expected menu from collections.json and the executable's location, and the
// menu is "installed" only when both the registry and the files hold exactly that menu.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "automation/collection_summaries.h"
#include "platform/registry.h"

namespace wendelark::automation {

struct ExplorerIntegrationStatus {
  bool installed = false;
  std::string app_exe_path;
  std::string cli_exe_path;
  std::vector<std::string> registry_roots;
  uint64_t collection_count = 0;
};

// {installed, appExePath, cliExePath, registryRoots, collectionCount}, in this order.
nlohmann::ordered_json to_json(const ExplorerIntegrationStatus& status);

// Where the integration lives: the registry file (<app data>/registry.json) and the user's
// data folder that the file managers read.
struct IntegrationPlaces {
  std::filesystem::path registry_store;
  std::filesystem::path data_home;
  std::filesystem::path config_home;
};
std::expected<IntegrationPlaces, std::string> resolve_integration_places(
    const std::filesystem::path& app_data);

// True when every planned value reads back byte for byte and every menu `shell` key holds
// exactly the planned subkeys (names compared ignoring case and order). Never fails.
bool registry_readback_matches(platform::Registry& registry, std::string_view exe,
                               const std::vector<CollectionSummary>& summaries);
// The companion tool's App Paths key: its path as the default value, its folder as `Path`.
std::expected<void, std::string> register_cli_app_path(platform::Registry& registry,
                                                       const std::filesystem::path& cli);

std::expected<ExplorerIntegrationStatus, std::string> build_explorer_integration_status(
    const IntegrationPlaces& places, const std::vector<CollectionSummary>& summaries);

// The three commands.
std::expected<ExplorerIntegrationStatus, std::string> install_explorer_integration(
    const IntegrationPlaces& places);
std::expected<ExplorerIntegrationStatus, std::string> uninstall_explorer_integration(
    const IntegrationPlaces& places);
std::expected<ExplorerIntegrationStatus, std::string> get_explorer_integration_status(
    const IntegrationPlaces& places);

// The menu follows the automation settings: "disabled" when `explorer.enabled` is not true
// there (nothing is touched), "current" when the status reads installed, else "reinstalled"
// after an install. Unreadable settings text fails with the JSON reader's message.
std::expected<std::string, std::string> ensure_right_click_menus(
    const std::filesystem::path& app_data, const IntegrationPlaces& places);

}  // namespace wendelark::automation
