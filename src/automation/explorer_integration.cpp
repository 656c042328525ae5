/*
 * Installs, compares and removes a right-click menu that lives both in a registry store and in
 * files that file managers read. Status and install read the collection summaries, resolve the
 * executable paths and derive the expected entries from them; install writes the registry roots,
 * the App Paths key and then the files, while status compares without writing. Uninstall deletes
 * first and reads the summaries afterwards. The settings check calls status and, when that finds a
 * difference, install. The first failing step ends a command and comes back as text.
 */
#include "automation/explorer_integration.h"

#include <sys/stat.h>

#include <algorithm>

#include "automation/cli_docs.h"
#include "automation/context_menu.h"
#include "automation/file_manager_menus.h"
#include "automation/job_markers.h"
#include "fs/paths.h"
#include "json/json.h"
#include "library/library.h"
#include "platform/installation.h"

namespace wendelark::automation {

namespace fs = std::filesystem;

namespace {

std::string path_text(const fs::path& path) { return fsutil::utf8_lossy(path.native()); }

// stat follows links, so a link whose target is gone counts as missing. Any other failure, such as
// a parent folder that may not be searched, gives false too.
bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Duplicates stay in the list, so counts matter as well: {"Open", "open"} does not equal {"open"}.
std::vector<std::string> sorted_lower(std::vector<std::string> names) {
  for (std::string& n : names) n = library::unicode_lower(n);
  std::sort(names.begin(), names.end());
  return names;
}

struct Executables {
  fs::path app;
  fs::path cli;
};

// The menus outlive this process and its version: in an installation they name the
// `current` link, which updates and reinstalls keep pointing at a present program.
std::expected<Executables, std::string> resolve_executables() {
  auto app_exe = resolve_app_executable_path();
  if (!app_exe) return std::unexpected(app_exe.error());
  fs::path stable = platform::stable_executable_path(*app_exe);
  // The companion is looked up from the stable path, not from the running executable, so both
  // paths survive an update together.
  return Executables{stable, resolve_cli_executable_path(stable)};
}

bool menus_current(const IntegrationPlaces& places, platform::Registry& registry,
                   const std::string& exe, const std::vector<CollectionSummary>& summaries) {
  // The registry is compared first; the files are planned and read when it matches. Install and
  // status share this test, so they agree on what installed means.
  return registry_readback_matches(registry, exe, summaries) &&
         file_manager_menus_match(
             plan_file_manager_menus(places.data_home, places.config_home, exe, summaries));
}

}  // namespace

nlohmann::ordered_json to_json(const ExplorerIntegrationStatus& status) {
  // This type keeps keys in insertion order; a plain json object would sort them and put
  // appExePath first.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["installed"] = status.installed;
  out["appExePath"] = status.app_exe_path;
  out["cliExePath"] = status.cli_exe_path;
  out["registryRoots"] = status.registry_roots;
  out["collectionCount"] = status.collection_count;
  return out;
}

std::expected<IntegrationPlaces, std::string> resolve_integration_places(const fs::path& app_data) {
  auto data_home = resolve_data_home();
  if (!data_home) return std::unexpected(data_home.error());
  auto config_home = resolve_config_home();
  if (!config_home) return std::unexpected(config_home.error());
  return IntegrationPlaces{app_data / "registry.json", *data_home, *config_home};
}

bool registry_readback_matches(platform::Registry& registry, std::string_view exe,
                               const std::vector<CollectionSummary>& summaries) {
  // Two passes are needed. The first proves that the planned values are there; the second finds
  // extra subkeys, such as the entry of a deleted collection, which the first would pass over.
  const auto roots = explorer_registry_roots();
  for (const RegistryRoot& root : roots) {
    for (const PlannedRegistryWrite& write : plan_root_writes(root, exe, summaries)) {
      auto value = registry.read_registry_value(write.key_path, write.value_name);
      // A read error counts as a difference and is not reported, so callers see a menu that needs
      // installing.
      if (!value || *value != write.data) return false;
    }
  }
  for (const RegistryRoot& root : roots) {
    auto items = build_context_menu(root, exe, summaries);
    for (const auto& [shell_key, names] : expected_menu_subkeys(root.key_path, items)) {
      auto found = registry.read_registry_subkey_names(shell_key);
      if (!found || sorted_lower(*found) != sorted_lower(names)) return false;
    }
  }
  return true;
}

std::expected<void, std::string> register_cli_app_path(platform::Registry& registry,
                                                       const fs::path& cli) {
  const std::string key = cli_app_path_key();
  if (auto w = registry.write_registry_value(key, "", path_text(cli)); !w) return w;
  auto parent = fsutil::parent_of(cli);
  if (parent && !parent->empty()) {
    if (auto w = registry.write_registry_value(key, "Path", path_text(*parent)); !w) return w;
  }
  return {};
}

std::expected<ExplorerIntegrationStatus, std::string> build_explorer_integration_status(
    const IntegrationPlaces& places, const std::vector<CollectionSummary>& summaries) {
  auto exes = resolve_executables();
  if (!exes) return std::unexpected(exes.error());
  platform::Registry registry(places.registry_store);
  ExplorerIntegrationStatus status;
  status.app_exe_path = path_text(exes->app);
  status.cli_exe_path = path_text(exes->cli);
  // The comparison uses the very text reported as app_exe_path, so the two cannot disagree.
  status.installed = menus_current(places, registry, status.app_exe_path, summaries);
  for (const RegistryRoot& root : explorer_registry_roots())
    status.registry_roots.push_back(root.key_path);
  status.collection_count = summaries.size();
  return status;
}

std::expected<ExplorerIntegrationStatus, std::string> install_explorer_integration(
    const IntegrationPlaces& places) {
  auto summaries = read_collection_summaries();
  if (!summaries) return std::unexpected(summaries.error());
  auto exes = resolve_executables();
  if (!exes) return std::unexpected(exes.error());
  // Both programs are checked before anything is written, so a missing one leaves the present menu
  // untouched.
  if (!path_exists(exes->app)) {
    return std::unexpected(
        "Cannot enable file manager integration because wendelark-desktop was not found at '" +
        path_text(exes->app) + "'.");
  }
  if (!path_exists(exes->cli)) {
    return std::unexpected(
        "Cannot enable file manager integration because wendelark was not found at '" +
        path_text(exes->cli) +
        "'. Build or reinstall Wendelark so the companion CLI is installed next to the desktop "
        "app.");
  }
  // One text serves the registry, the files and the comparison below; a different spelling of the
  // same path would read back as a mismatch.
  const std::string exe = path_text(exes->app);
  platform::Registry registry(places.registry_store);
  // Each root is cleared right before it is written, so entries of an earlier layout never
  // survive, and saved as one change.
  for (const RegistryRoot& root : explorer_registry_roots()) {
    platform::Registry::Batch batch(registry);
    if (auto d = registry.delete_registry_tree(root.key_path); !d)
      return std::unexpected(d.error());
    for (const PlannedRegistryWrite& w : plan_root_writes(root, exe, *summaries)) {
      auto written = registry.write_registry_value(w.key_path, w.value_name, w.data);
      if (!written) return std::unexpected(written.error());
    }
    // Commit comes after the last write of the root; a failed delete or write returns before it.
    if (auto saved = batch.commit(); !saved) return std::unexpected(saved.error());
  }
  if (auto r = register_cli_app_path(registry, exes->cli); !r) return std::unexpected(r.error());
  auto menus = plan_file_manager_menus(places.data_home, places.config_home, exe, *summaries);
  if (auto w = write_file_manager_menus(menus); !w) return std::unexpected(w.error());
  // The reload must come before the comparison, so that it judges the stored registry and not what
  // the writes left in memory.
  registry.reload();
  if (!menus_current(places, registry, exe, *summaries)) {
    return std::unexpected(
        "File manager integration was written but did not read back completely. Re-enable it "
        "from Settings; if it persists, attach `" +
        path_text(places.registry_store) + "` for support.");
  }
  return build_explorer_integration_status(places, *summaries);
}

std::expected<ExplorerIntegrationStatus, std::string> uninstall_explorer_integration(
    const IntegrationPlaces& places) {
  platform::Registry registry(places.registry_store);
  for (const RegistryRoot& root : explorer_registry_roots()) {
    if (auto d = registry.delete_registry_tree(root.key_path); !d)
      return std::unexpected(d.error());
  }
  if (auto d = registry.delete_registry_tree(cli_app_path_key()); !d)
    return std::unexpected(d.error());
  if (auto r = remove_file_manager_menus(places.data_home, places.config_home); !r)
    return std::unexpected(r.error());
  // A damaged collections.json must not keep the menu in place.
  auto summaries = read_collection_summaries();
  // With unreadable summaries the status is built for zero collections, so collection_count is 0.
  return build_explorer_integration_status(
      places, summaries ? *summaries : std::vector<CollectionSummary>{});
}

std::expected<ExplorerIntegrationStatus, std::string> get_explorer_integration_status(
    const IntegrationPlaces& places) {
  auto summaries = read_collection_summaries();
  // Unlike uninstall, this cannot go on without the summaries: an empty list would plan a smaller
  // menu and make a good one look outdated.
  if (!summaries) return std::unexpected(summaries.error());
  return build_explorer_integration_status(places, *summaries);
}

std::expected<std::string, std::string> ensure_right_click_menus(const fs::path& app_data,
                                                                 const IntegrationPlaces& places) {
  auto text = read_automation_settings(app_data);
  if (!text) return std::unexpected(text.error());
  // Missing or empty settings text, a value that is not an object and a missing key all leave this
  // false; text that does not parse is an error instead.
  bool enabled = false;
  if (*text && !(*text)->empty()) {
    auto value = json::parse_value(**text);
    if (!value) return std::unexpected(value.error().text());
    if (value->is_object()) {
      auto explorer = value->find("explorer");
      if (explorer != value->end() && explorer->is_object()) {
        auto flag = explorer->find("enabled");
        // Only a JSON boolean counts: the string "true" or the number 1 leaves the menu disabled.
        enabled = flag != explorer->end() && flag->is_boolean() && flag->get<bool>();
      }
    }
  }
  if (!enabled) return std::string("disabled");
  auto status = get_explorer_integration_status(places);
  if (!status) return std::unexpected(status.error());
  if (status->installed) return std::string("current");
  auto installed = install_explorer_integration(places);
  if (!installed) return std::unexpected(installed.error());
  return std::string("reinstalled");
}

}  // namespace wendelark::automation
