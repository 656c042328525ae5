#pragma once
// The right-click menu where Linux file managers read it, all below the user's data folder
// ($XDG_DATA_HOME, else ~/.local/share):
// - applications/com.wendelark.desktop-open.desktop: a desktop entry kept out of the menus, so
//   that "Open with" offers the application for PSDs and design images;
// - nautilus/scripts/Wendelark/: one script per menu entry, submenus as folders (GNOME Files);
// - kio/servicemenus/com.wendelark.desktop-{folder,image,psd}.desktop: service menus (Dolphin),
//   one per kind of item, each a "Wendelark" submenu;
// - nemo/actions/com.wendelark.desktop-<kind>-<action>.nemo_action: one Nemo action per entry
//   and kind of item, flat labels, each running its script in
//   nemo/actions/com.wendelark.desktop-scripts/;
// and, below the user's configuration folder ($XDG_CONFIG_HOME, else ~/.config):
// - caja/scripts/Wendelark/: the scripts menu of Caja, laid out as GNOME Files' one.
// Every entry names the executable it is given, which the integration takes through the
// installation's `current` link, so updates and reinstalls keep the menus working.
// Each format gets its own quoting, so executable paths with spaces, quotes, dollars or
// backslashes reach the application unchanged.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "automation/collection_summaries.h"

namespace wendelark::automation {

// $XDG_DATA_HOME when absolute, else $HOME/.local/share (the password entry's home without
// HOME). Read on every call.
std::expected<std::filesystem::path, std::string> resolve_data_home();

// $XDG_CONFIG_HOME when absolute, else $HOME/.config.
std::expected<std::filesystem::path, std::string> resolve_config_home();

struct MenuFile {
  std::filesystem::path path;
  std::string content;
  bool executable = false;
};

struct FileManagerMenus {
  // Folders that belong to the menu alone: removed whole before writing and on removal, and
  // holding nothing but the planned files when the menu is current.
  std::vector<std::filesystem::path> owned_folders;
  std::vector<MenuFile> files;
};

// The fixed places of the projection: the desktop entry, the scripts folder, the three service
// menus, the Nemo actions (a pattern: each action file and the scripts folder) and Caja's
// scripts folder.
std::vector<std::filesystem::path> file_manager_menu_places(
    const std::filesystem::path& data_home, const std::filesystem::path& config_home);

FileManagerMenus plan_file_manager_menus(const std::filesystem::path& data_home,
                                         const std::filesystem::path& config_home,
                                         std::string_view exe,
                                         const std::vector<CollectionSummary>& summaries);

// Removes what an earlier install left, then writes every file (each through a temporary file
// and a rename). Failure: "Failed to write file manager menu '<path>': <system text>".
std::expected<void, std::string> write_file_manager_menus(const FileManagerMenus& menus);
// True when every planned file holds exactly its content and mode, and the owned folders hold
// nothing else. Never fails.
bool file_manager_menus_match(const FileManagerMenus& menus);
// Removes every place of file_manager_menu_places; a missing one is fine.
// Failure: "Failed to remove file manager menu '<path>': <system text>".
std::expected<void, std::string> remove_file_manager_menus(
    const std::filesystem::path& data_home, const std::filesystem::path& config_home);

// --- Quoting, one rule per format ---

// An argument of a desktop entry's Exec key, as the key's value holds it: quoted when it holds
// a reserved character (double quote, backquote, dollar and backslash escaped inside), "%"
// doubled, then the string escapes of the file (\\, \n, \t, \r).
std::string desktop_exec_argument(std::string_view arg);
// A string or localestring value: \\, \n, \t, \r, and \s for a leading space; other control
// characters become spaces.
std::string desktop_string_value(std::string_view text);
// A POSIX shell word in single quotes ('\'' for each single quote).
std::string shell_single_quote(std::string_view text);
// A menu label as a file name: "/" becomes "∕", control characters spaces, a leading dot
// "․" (so the file is not hidden), at most 240 bytes.
std::string script_file_name(std::string_view label);

}  // namespace wendelark::automation
