#pragma once
// The window capability and the permission check of every call from a page. Platform and
// plugin commands (`plugin:<plugin>|<command>`) run only when the capability grants them to
// the calling window for a page of our own origin; the application's own commands are not
// looked up for our own pages.
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace wendelark::config {

// One permission set of the framework's or a plugin's table.
struct PermissionSet {
  std::string identifier;              // e.g. "core:window:default", "dialog:default"
  std::vector<std::string> commands;   // full command names it allows
  std::vector<std::string> includes;   // other sets it names
  std::vector<std::string> url_scope;  // opener URL patterns carried by the set
};

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;      // exact window labels
  bool local_only = true;                // no remote address list
  std::vector<std::string> permissions;  // granted sets and permissions
};

// What the check decided for one call.
enum class CallDecision {
  app_command,     // an application command of our own page: hand it to the dispatcher
  plugin_command,  // an allowed platform or plugin command: hand it to its plugin
  refused,         // "Command {} not allowed by ACL"; nothing runs
};

class RuntimeAuthority {
 public:
  RuntimeAuthority() = default;
  // Expands the capability's grants over the tables. Throws on a grant that names no set.
  RuntimeAuthority(const std::vector<PermissionSet>& tables, const Capability& capability);

  CallDecision check(std::string_view command, std::string_view window_label,
                     std::string_view page_url) const;

  bool allows(std::string_view command) const { return allowed_.contains(std::string(command)); }
  const std::set<std::string>& allowed_commands() const { return allowed_; }
  const std::vector<std::string>& windows() const { return windows_; }
  // The opener's global URL scope (allow patterns; the deny list is empty).
  const std::vector<std::string>& opener_url_scope() const { return opener_scope_; }
  bool opener_url_allowed(std::string_view url) const;

 private:
  std::set<std::string> allowed_;
  std::vector<std::string> windows_;
  std::vector<std::string> opener_scope_;
};

// The framework's and the plugins' tables, as far as the capability draws on them.
std::vector<PermissionSet> permission_tables();
// The application's one capability.
Capability app_capability();

// "Command {} not allowed by ACL" / "Command {} not found".
std::string acl_refusal(std::string_view command);
std::string command_not_found_sentence(std::string_view command);

bool is_plugin_command(std::string_view command);
// True for a page of our own origin: the embedded page's scheme and host (app://localhost),
// or under its start address. Pages of the local-file scheme never count: they are user files.
bool is_local_page(std::string_view url);
// "*" matches any run of characters; everything else matches itself.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace wendelark::config
