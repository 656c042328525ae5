/*
 * Tells from an executable's path whether it belongs to an installation with version folders, and
 * where that installation's root is. Both public functions first make the path canonical, so a
 * start through `current` lands in the real version folder, and then let installation_root_of
 * check the folders around it. A path that fails a check gives nothing or comes back unchanged.
 */
#include "platform/installation.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

namespace wendelark::platform {

namespace fs = std::filesystem;

namespace {

// The installation root of a file directly inside <root>/versions/<v>/.
std::optional<fs::path> installation_root_of(const fs::path& file) {
  fs::path versions = file.parent_path().parent_path();
  fs::path root = versions.parent_path();
  if (versions.filename() != "versions") return std::nullopt;
  std::error_code ec;
  if (!fs::is_symlink(root / "current", ec) || !fs::is_regular_file(root / "install.json", ec))
    return std::nullopt;
  return root;
}

}  // namespace

std::optional<Installation> find_installation(const fs::path& executable) {
  std::error_code ec;
  fs::path exe = fs::canonical(executable, ec);
  if (ec || exe.filename() != "wendelark-desktop") return std::nullopt;
  auto root = installation_root_of(exe);
  if (!root) return std::nullopt;
  Installation install{*root, "user"};
  std::ifstream in(*root / "install.json");
  // With exceptions off, a missing or malformed marker parses to a discarded value, which is not
  // an object, so kind stays "user".
  nlohmann::json marker = nlohmann::json::parse(in, nullptr, false);
  if (marker.is_object() && marker.value("kind", nlohmann::json()).is_string())
    install.kind = marker["kind"];
  return install;
}

std::filesystem::path stable_executable_path(const fs::path& executable) {
  std::error_code ec;
  fs::path exe = fs::canonical(executable, ec);
  if (ec) return executable;
  auto root = installation_root_of(exe);
  if (!root) return executable;
  // For example, /a/versions/3/wendelark becomes /a/current/wendelark.
  fs::path stable = *root / "current" / exe.filename();
  // Only when `current` really leads to a file of that name (the version in use).
  if (!fs::exists(stable, ec)) return executable;
  return stable;
}

}  // namespace wendelark::platform
