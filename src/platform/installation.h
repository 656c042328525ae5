#pragma once
// The per-user installation that scripts/install makes and the updater switches:
//   <root>/install.json               {"kind": "user", ...}
//   <root>/current -> versions/<v>    switched atomically by an update
//   <root>/versions/<v>/wendelark-desktop and the companion tool `wendelark`
// Anything that must outlive an update (menu entries, the tool's path) names `current`, never
// a version folder.
#include <filesystem>
#include <optional>
#include <string>

namespace wendelark::platform {

struct Installation {
  std::filesystem::path root;
  std::string kind;
  std::filesystem::path executable() const { return root / "current" / "wendelark-desktop"; }
};

// The installation that holds `executable` (the running copy), or nothing for a build tree.
std::optional<Installation> find_installation(const std::filesystem::path& executable);

// `executable` as seen through the `current` link when it lies in an installation's version
// folder (a file of the same name there), else unchanged.
std::filesystem::path stable_executable_path(const std::filesystem::path& executable);

}  // namespace wendelark::platform
