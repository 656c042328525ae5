#pragma once
// The right-click menu as data: the eight registry roots, the menu tree each root receives, and
// every key, value and command line of it. Pure functions of the root, the desktop executable's
// path and the collection summaries; writing is the integration's job.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "automation/collection_summaries.h"

namespace wendelark::automation {

inline constexpr std::string_view kMenuProductWord = "Wendelark";

enum class RootKind { folder, image, psd };

struct RegistryRoot {
  std::string key_path;     // begins with "HKCU\"
  std::string placeholder;  // "%1", or "%V" for the background of an open folder
  RootKind kind;
};

struct ContextMenuItem {
  std::string key_name;
  std::string label;
  std::string command_line;               // leaves only
  std::vector<ContextMenuItem> children;  // submenus only
  bool submenu = false;
  // What a leaf runs, apart from the executable and the clicked item: the launch flags, e.g.
  // {"--run-collection", "<id>"}. The file-manager projections build their own command lines
  // from them.
  std::vector<std::string> flags;
};

struct PlannedRegistryWrite {
  std::string key_path;
  std::string value_name;  // empty: the key's default value
  std::string data;
  bool operator==(const PlannedRegistryWrite&) const = default;
};

// "HKCU\Software\Microsoft\Windows\CurrentVersion\App Paths\<tool name>".
std::string cli_app_path_key();

// A double quote, the path with each double quote written as backslash + quote, a double quote.
std::string quote_executable_path(std::string_view exe);
// The collection's name with every "&" doubled (a single one marks a menu mnemonic).
std::string escape_menu_label(std::string_view name);
// "<n>_<id>", n counted from 1 with leading zeros to max(3, digits of `count`).
std::string collection_key_name(size_t position, size_t count, std::string_view id);

std::vector<RegistryRoot> explorer_registry_roots();
std::vector<ContextMenuItem> build_context_menu(const RegistryRoot& root, std::string_view exe,
                                                const std::vector<CollectionSummary>& summaries);
std::vector<PlannedRegistryWrite> plan_root_writes(const RegistryRoot& root, std::string_view exe,
                                                   const std::vector<CollectionSummary>& summaries);
// (shell key path, child key names) for `key_path` and every submenu below it.
std::vector<std::pair<std::string, std::vector<std::string>>> expected_menu_subkeys(
    std::string_view key_path, const std::vector<ContextMenuItem>& items);

}  // namespace wendelark::automation
