#pragma once
// The platform plugins that pages reach as `plugin:<plugin>|<command>`: a registry from the
// full command name to its handler. The permission check runs before a handler is looked
// up; a name allowed but without a handler answers "Command {} not found".
#include <expected>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace wendelark::platform {

class Desktop;

struct PluginCall {
  std::string command;       // the full name, "plugin:window|set_size"
  std::string window_label;  // the calling page's window
  nlohmann::json args = nlohmann::json::object();
};

using PluginResult = std::expected<nlohmann::json, std::string>;
// Answers the call; any thread, exactly once.
using PluginReply = std::function<void(PluginResult)>;
// Runs on the event-loop thread; long work moves to the async runtime and replies later.
using PluginHandler = std::function<void(PluginCall call, PluginReply reply)>;

class PluginRegistry {
 public:
  void add(std::string command, PluginHandler handler) {
    handlers_[std::move(command)] = std::move(handler);
  }
  const PluginHandler* find(std::string_view command) const {
    auto it = handlers_.find(command);
    return it == handlers_.end() ? nullptr : &it->second;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& [name, handler] : handlers_) out.push_back(name);
    return out;
  }

 private:
  std::map<std::string, PluginHandler, std::less<>> handlers_;
};

// The framework's own plugins over the desktop layer: window, event, app and process
// (exit; restart is the updater's, it knows the installed executable) and the opener with
// its URL scope. `desktop` is read at call time (null before the loop runs).
struct CorePluginOptions {
  std::function<Desktop*()> desktop;
  std::string product_name;
  std::string version;
  std::string identifier;
  std::function<bool(std::string_view url)> opener_url_allowed;
};
void register_core_plugins(PluginRegistry& registry, CorePluginOptions options);

}  // namespace wendelark::platform
