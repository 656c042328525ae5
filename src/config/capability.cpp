/*
 * Decides which commands a page may call and which addresses the opener may be given. A table of
 * named permissions and a capability that grants some of them are flattened once, in the
 * RuntimeAuthority constructor, into allowed commands and address patterns. Later calls only read
 * that result, combined with the calling window's label and the page's address. Permissions are
 * tied together by their identifier text alone, so a name in the capability or in an includes list
 * must match a table row exactly.
 */
#include "config/capability.h"

#include <algorithm>
#include <stdexcept>

namespace wendelark::config {

namespace {

// Builds full command names, so "plugin:app|" with "version" gives "plugin:app|version". The
// separator is part of the prefix the caller passes.
std::vector<std::string> prefixed(std::string_view prefix,
                                  std::initializer_list<const char*> names) {
  std::vector<std::string> out;
  for (const char* n : names) out.push_back(std::string(prefix) + n);
  return out;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

// Each row holds an identifier, the commands it allows, the identifiers it includes and its
// address patterns. A row grants nothing by itself; it counts once the capability names it,
// directly or through an include. Row order is free because the authority looks rows up by
// identifier, but identifiers must be unique, as a later duplicate would replace the earlier row.
std::vector<PermissionSet> permission_tables() {
  std::vector<PermissionSet> t;
  t.push_back({"core:app:default",
               prefixed("plugin:app|", {"bundle_type", "identifier", "name", "register_listener",
                                        "remove_listener", "supports_multiple_windows", "version",
                                        "framework_version"}),
               {},
               {}});
  t.push_back({"core:event:default",
               prefixed("plugin:event|", {"emit", "emit_to", "listen", "unlisten"}),
               {},
               {}});
  t.push_back({"core:image:default",
               prefixed("plugin:image|", {"from_bytes", "from_path", "new", "rgba", "size"}),
               {},
               {}});
  t.push_back({"core:menu:default",
               prefixed("plugin:menu|", {"append",
                                         "create_default",
                                         "get",
                                         "insert",
                                         "is_checked",
                                         "is_enabled",
                                         "items",
                                         "new",
                                         "popup",
                                         "prepend",
                                         "remove",
                                         "remove_at",
                                         "set_accelerator",
                                         "set_as_app_menu",
                                         "set_as_help_menu_for_nsapp",
                                         "set_as_window_menu",
                                         "set_as_windows_menu_for_nsapp",
                                         "set_checked",
                                         "set_enabled",
                                         "set_icon",
                                         "set_text",
                                         "text"}),
               {},
               {}});
  t.push_back({"core:path:default",
               prefixed("plugin:path|", {"basename", "dirname", "extname", "is_absolute", "join",
                                         "normalize", "resolve", "resolve_directory"}),
               {},
               {}});
  t.push_back({"core:resources:default", {"plugin:resources|close"}, {}, {}});
  t.push_back({"core:tray:default",
               prefixed("plugin:tray|",
                        {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                         "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                         "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}),
               {},
               {}});
  t.push_back({"core:webview:default",
               prefixed("plugin:webview|", {"get_all_webviews", "internal_toggle_devtools",
                                            "webview_position", "webview_size"}),
               {},
               {}});
  t.push_back({"core:window:default",
               prefixed("plugin:window|", {"activity_name",
                                           "available_monitors",
                                           "current_monitor",
                                           "cursor_position",
                                           "get_all_windows",
                                           "inner_position",
                                           "inner_size",
                                           "internal_toggle_maximize",
                                           "is_always_on_top",
                                           "is_closable",
                                           "is_decorated",
                                           "is_enabled",
                                           "is_focused",
                                           "is_fullscreen",
                                           "is_maximizable",
                                           "is_maximized",
                                           "is_minimizable",
                                           "is_minimized",
                                           "is_resizable",
                                           "is_visible",
                                           "monitor_from_point",
                                           "outer_position",
                                           "outer_size",
                                           "primary_monitor",
                                           "scale_factor",
                                           "scene_identifier",
                                           "theme",
                                           "title"}),
               {},
               {}});
  // Each window command also has its own allow- permission; only those the capability
  // grants are listed.
  for (const char* name : {"center", "close", "current_monitor", "inner_size", "scale_factor",
                           "set_focus", "set_size", "set_title", "show", "minimize"}) {
    std::string permission = std::string("core:window:allow-") + name;
    // Only the permission identifier uses hyphens. For "set_focus" the row is
    // "core:window:allow-set-focus", while the command it allows stays "plugin:window|set_focus",
    // the spelling that calls are checked against.
    std::replace(permission.begin(), permission.end(), '_', '-');
    t.push_back({permission, {std::string("plugin:window|") + name}, {}, {}});
  }
  // Has no commands of its own and works only through its includes, which the authority expands in
  // turn.
  t.push_back({"core:default",
               {},
               {"core:path:default", "core:event:default", "core:window:default",
                "core:webview:default", "core:app:default", "core:image:default",
                "core:resources:default", "core:menu:default", "core:tray:default"},
               {}});
  t.push_back({"dialog:default", prefixed("plugin:dialog|", {"message", "open", "save"}), {}, {}});
  // These patterns limit the addresses that opener_url_allowed accepts. They are kept apart from
  // the command names, so being allowed to call open_url does not settle whether a given address
  // may be opened.
  t.push_back({"opener:default",
               prefixed("plugin:opener|", {"open_url", "reveal_item_in_dir"}),
               {},
               {"mailto:*", "tel:*", "http://*", "https://*"}});
  // Kept outside "opener:default", so granting that set does not also grant opening local paths.
  t.push_back({"opener:allow-open-path", {"plugin:opener|open_path"}, {}, {}});
  t.push_back({"process:default", prefixed("plugin:process|", {"exit", "restart"}), {}, {}});
  t.push_back(
      {"updater:default",
       prefixed("plugin:updater|", {"check", "download", "download_and_install", "install"}),
       {},
       {}});
  return t;
}

// The window labels are compared exactly when a plugin command is checked, so a window with
// another label gets no plugin commands until it is added here.
Capability app_capability() {
  Capability c;
  c.identifier = "default";
  c.windows = {"main", "automation"};
  c.local_only = true;
  // The window entries add commands that "core:default" does not bring in, such as
  // "plugin:window|show" and "plugin:window|close". Every name here needs a row in
  // permission_tables, or building the authority throws.
  c.permissions = {"core:default",
                   "core:window:allow-center",
                   "core:window:allow-close",
                   "core:window:allow-current-monitor",
                   "core:window:allow-inner-size",
                   "core:window:allow-scale-factor",
                   "core:window:allow-set-focus",
                   "core:window:allow-set-size",
                   "core:window:allow-set-title",
                   "core:window:allow-show",
                   "dialog:default",
                   "opener:default",
                   "process:default",
                   "updater:default"};
  return c;
}

// Walks the grants with a work list instead of recursion. "core:default", for example, adds no
// commands when it is taken off, but puts its includes on the list, and "core:event:default" among
// them then adds "plugin:event|listen" and the rest. The map points into the caller's tables,
// which is enough because it is gone when the constructor ends and the commands and patterns are
// copied.
RuntimeAuthority::RuntimeAuthority(const std::vector<PermissionSet>& tables,
                                   const Capability& capability)
    : windows_(capability.windows) {
  std::map<std::string, const PermissionSet*, std::less<>> by_id;
  for (const PermissionSet& set : tables) by_id[set.identifier] = &set;
  std::vector<std::string> pending = capability.permissions;
  std::set<std::string> seen;
  while (!pending.empty()) {
    std::string id = std::move(pending.back());
    pending.pop_back();
    // An identifier reached twice is expanded once. This also ends the loop if sets include each
    // other in a circle.
    if (!seen.insert(id).second) continue;
    auto it = by_id.find(id);
    if (it == by_id.end())
      throw std::runtime_error("the capability grants an unknown permission " + id);
    const PermissionSet& set = *it->second;
    allowed_.insert(set.commands.begin(), set.commands.end());
    for (const std::string& scope : set.url_scope) {
      // Keeps each pattern once, even when several granted sets carry it.
      if (std::find(opener_scope_.begin(), opener_scope_.end(), scope) == opener_scope_.end()) {
        opener_scope_.push_back(scope);
      }
    }
    pending.insert(pending.end(), set.includes.begin(), set.includes.end());
  }
}

CallDecision RuntimeAuthority::check(std::string_view command, std::string_view window_label,
                                     std::string_view page_url) const {
  bool local = is_local_page(page_url);
  if (!is_plugin_command(command)) return local ? CallDecision::app_command : CallDecision::refused;
  bool window_ok = std::find(windows_.begin(), windows_.end(), window_label) != windows_.end();
  if (local && window_ok && allows(command)) return CallDecision::plugin_command;
  return CallDecision::refused;
}

// One matching pattern is enough, and with no patterns every address is refused.
bool RuntimeAuthority::opener_url_allowed(std::string_view url) const {
  for (const std::string& pattern : opener_scope_) {
    if (glob_match(pattern, url)) return true;
  }
  return false;
}

std::string acl_refusal(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::string command_not_found_sentence(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

bool is_plugin_command(std::string_view command) { return command.starts_with("plugin:"); }

bool is_local_page(std::string_view url) {
  // Scheme and host compare without case; the start address is "app://localhost/".
  std::string u = lower(url.substr(0, std::min<size_t>(url.size(), 32)));
  if (u == "app://localhost") return true;
  return u.starts_with("app://localhost/");
}

// A star matches any run of characters, slashes and the empty run included; everything else must
// match exactly, letter case too. With "a*bc" against "abbc", the star first takes nothing and "b"
// matches, then "c" meets the second "b". The star is widened to take the first "b", and "bc"
// matches the rest.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative wildcard match with one backtrack point.
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    // The star is tested before the literal comparison, so a star in the pattern stays a wildcard
    // even where the text has a star as well.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Gives the latest star one more character and retries the pattern after it. Earlier stars
      // need no second try, because their shortest match already leaves the most text for what
      // follows.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace wendelark::config
