// The framework's own plugins over the desktop layer: window, event, app, process exit and
// the opener.
#include <cstdlib>

#include "platform/desktop.h"
#include "platform/opener.h"
#include "platform/plugins.h"

namespace wendelark::platform {

namespace {

using nlohmann::json;

// The JSON library turns a braced list of pairs that each start with a string into an object, not
// an array.
json size_json(Window::Size s) { return {{"width", s.width}, {"height", s.height}}; }
json position_json(Window::Position p) { return {{"x", p.x}, {"y", p.y}}; }
json monitor_json(const std::optional<Window::Monitor>& m) {
  // An unknown monitor is answered as JSON null, which the page receives as a success and not as
  // an error.
  if (!m) return nullptr;
  return {{"name", m->name},
          {"size", size_json(m->size)},
          {"position", position_json(m->position)},
          {"workArea",
           {{"position", position_json(m->work_position)}, {"size", size_json(m->work_size)}}},
          {"scaleFactor", m->scale_factor}};
}

// The window a window command acts on: its `label` argument, else the caller's window.
std::expected<Window*, std::string> target_window(const CorePluginOptions& o,
                                                  const PluginCall& call) {
  Desktop* desktop = o.desktop ? o.desktop() : nullptr;
  if (!desktop) return std::unexpected(std::string("The window system is not running."));
  std::string label = call.window_label;
  // A label that is missing or not text is passed over and the caller's window stays the target; a
  // text label that matches no window fails below.
  if (auto it = call.args.find("label"); it != call.args.end() && it->is_string()) label = *it;
  Window* w = desktop->find_window(label);
  if (!w) return std::unexpected("There is no window labelled " + label + ".");
  return w;
}

// A size argument: {Logical: {width, height}}, {Physical: {...}}, {type, data} or {width, height}.
std::expected<std::pair<Window::Size, bool>, std::string> size_argument(const json& args) {
  // Without a "value" key the arguments themselves are taken as the size, which admits the plain
  // {width, height} form.
  const json* value = args.contains("value") ? &args["value"] : &args;
  bool physical = false;
  const json* dims = value;
  // The first form that matches wins: Logical, then Physical, then type with data. An object with
  // none of these keys is read as plain dimensions in logical pixels.
  if (value->is_object()) {
    if (value->contains("Logical")) {
      dims = &(*value)["Logical"];
    } else if (value->contains("Physical")) {
      dims = &(*value)["Physical"];
      physical = true;
    } else if (value->contains("type") && value->contains("data")) {
      // Any type other than exactly "Physical" is treated as logical.
      physical = (*value)["type"] == "Physical";
      dims = &(*value)["data"];
    }
  }
  if (!dims->is_object() || !(*dims)["width"].is_number() || !(*dims)["height"].is_number()) {
    return std::unexpected(std::string("The size must have a numeric width and height."));
  }
  double w = (*dims)["width"].get<double>(), h = (*dims)["height"].get<double>();
  // Written as a negated test so that a NaN, for which every comparison is false, is refused too.
  // The upper bound also keeps the casts to int below within range.
  if (!(w >= 1 && h >= 1 && w <= 100000 && h <= 100000)) {
    return std::unexpected(std::string("The size must be between 1 and 100000 pixels."));
  }
  // Adding 0.5 before the cast rounds to the nearest pixel: 799.6 becomes 800. The flag tells the
  // caller whether the numbers still need dividing by the scale factor.
  return std::pair{Window::Size{static_cast<int>(w + 0.5), static_cast<int>(h + 0.5)}, physical};
}

using WindowFn = std::function<PluginResult(Window&, const PluginCall&)>;

// The handler keeps its own copies of the options and of fn, so it stays usable after registration
// has returned. The window is looked up anew on each call and no pointer is kept between calls,
// since a window may have closed in the meantime.
void add_window(PluginRegistry& r, const CorePluginOptions& o, const char* name, WindowFn fn) {
  r.add(std::string("plugin:window|") + name, [o, fn](PluginCall call, PluginReply reply) {
    auto w = target_window(o, call);
    if (!w) return reply(std::unexpected(w.error()));
    reply(fn(**w, call));
  });
}

}  // namespace

void register_core_plugins(PluginRegistry& r, CorePluginOptions o) {
  // Window.
  add_window(r, o, "title", [](Window& w, const PluginCall&) -> PluginResult { return w.title(); });
  add_window(r, o, "set_title", [](Window& w, const PluginCall& c) -> PluginResult {
    auto it = c.args.find("value");
    if (it == c.args.end() || !it->is_string())
      return std::unexpected(std::string("The title must be text."));
    w.set_title(*it);
    // nullptr becomes JSON null, the answer of the commands that succeed with nothing to report.
    return nullptr;
  });
  // The answer is in physical pixels, while a bare size given to set_size is logical. A page that
  // sends this value back must mark it Physical, or the window grows at any scale factor above 1.
  add_window(r, o, "inner_size", [](Window& w, const PluginCall&) -> PluginResult {
    return size_json(w.inner_size());
  });
  add_window(r, o, "outer_size", [](Window& w, const PluginCall&) -> PluginResult {
    return size_json(w.outer_size());
  });
  add_window(r, o, "inner_position", [](Window& w, const PluginCall&) -> PluginResult {
    return position_json(w.inner_position());
  });
  add_window(r, o, "outer_position", [](Window& w, const PluginCall&) -> PluginResult {
    return position_json(w.outer_position());
  });
  add_window(r, o, "scale_factor",
             [](Window& w, const PluginCall&) -> PluginResult { return w.scale_factor(); });
  add_window(r, o, "set_size", [](Window& w, const PluginCall& c) -> PluginResult {
    auto size = size_argument(c.args);
    if (!size) return std::unexpected(size.error());
    auto [s, physical] = *size;
    double scale = physical ? w.scale_factor() : 1;
    // Window::set_size takes logical pixels, so physical ones are divided first: a physical width
    // of 1000 at scale 1.5 gives 666.67 and is rounded to 667. For logical input the scale is 1
    // and the numbers pass unchanged.
    w.set_size(static_cast<int>(s.width / scale + 0.5), static_cast<int>(s.height / scale + 0.5));
    return nullptr;
  });
  add_window(r, o, "center", [](Window& w, const PluginCall&) -> PluginResult {
    w.center();
    return nullptr;
  });
  add_window(r, o, "current_monitor", [](Window& w, const PluginCall&) -> PluginResult {
    return monitor_json(w.current_monitor());
  });
  add_window(r, o, "primary_monitor", [](Window& w, const PluginCall&) -> PluginResult {
    return monitor_json(w.primary_monitor());
  });
  add_window(r, o, "show", [](Window& w, const PluginCall&) -> PluginResult {
    w.show();
    return nullptr;
  });
  add_window(r, o, "set_focus", [](Window& w, const PluginCall&) -> PluginResult {
    w.focus();
    return nullptr;
  });
  add_window(r, o, "close", [](Window& w, const PluginCall&) -> PluginResult {
    // The page is not asked before its window goes, so it must finish whatever it wants to save
    // before it calls this.
    w.destroy();
    return nullptr;
  });
  add_window(r, o, "is_visible",
             [](Window& w, const PluginCall&) -> PluginResult { return w.is_visible(); });
  add_window(r, o, "is_focused",
             [](Window& w, const PluginCall&) -> PluginResult { return w.is_focused(); });
  add_window(r, o, "is_maximized",
             [](Window& w, const PluginCall&) -> PluginResult { return w.is_maximized(); });
  add_window(r, o, "is_minimized",
             [](Window& w, const PluginCall&) -> PluginResult { return w.is_minimized(); });
  // Registered directly and not through add_window because it has no target window. With no
  // desktop running it answers an empty list, where the commands above fail.
  r.add("plugin:window|get_all_windows", [o](PluginCall, PluginReply reply) {
    json labels = json::array();
    if (Desktop* d = o.desktop ? o.desktop() : nullptr) {
      for (Window* w : d->windows()) labels.push_back(w->label());
    }
    reply(labels);
  });

  // Events. Every page receives every event through its bridge, so a subscription needs no
  // bookkeeping here; listen answers an id the page can hand back to unlisten.
  auto next_id = std::make_shared<int64_t>(0);
  // The counter sits behind a shared pointer so that copies of the handler go on counting
  // together; the first id is 1. It has no lock, so calls to listen must not overlap.
  r.add("plugin:event|listen", [next_id](PluginCall, PluginReply reply) { reply(++*next_id); });
  r.add("plugin:event|unlisten", [](PluginCall, PluginReply reply) { reply(nullptr); });
  r.add("plugin:event|emit", [o](PluginCall call, PluginReply reply) {
    auto event = call.args.find("event");
    if (event == call.args.end() || !event->is_string())
      return reply(std::unexpected(std::string("The event name must be text.")));
    // value() throws on anything but an object, but the successful find above has already shown
    // that args is one. A missing payload travels as the text "null".
    json payload = call.args.value("payload", json());
    // Without a desktop the event is dropped and the caller still gets a success.
    if (Desktop* d = o.desktop ? o.desktop() : nullptr)
      d->emit_all(event->get<std::string>(), payload.dump());
    reply(nullptr);
  });
  r.add("plugin:event|emit_to", [o](PluginCall call, PluginReply reply) {
    auto event = call.args.find("event");
    if (event == call.args.end() || !event->is_string())
      return reply(std::unexpected(std::string("The event name must be text.")));
    json target = call.args.value("target", json());
    // The target may be the label itself, as "main", or an object, as {"label": "main"}. Any other
    // shape leaves the label empty.
    std::string label = target.is_string() ? target.get<std::string>()
                        : target.is_object() && target.value("label", json()).is_string()
                            ? target["label"].get<std::string>()
                            : std::string();
    json payload = call.args.value("payload", json());
    // The result of emit_to is not passed on, so the reply is null whether or not a window took
    // the event.
    if (Desktop* d = o.desktop ? o.desktop() : nullptr)
      d->emit_to(label, event->get<std::string>(), payload.dump());
    reply(nullptr);
  });

  // App.
  r.add("plugin:app|name", [o](PluginCall, PluginReply reply) { reply(o.product_name); });
  r.add("plugin:app|version", [o](PluginCall, PluginReply reply) { reply(o.version); });
  r.add("plugin:app|identifier", [o](PluginCall, PluginReply reply) { reply(o.identifier); });
  // Answers the same string as plugin:app|version.
  r.add("plugin:app|framework_version", [o](PluginCall, PluginReply reply) { reply(o.version); });
  r.add("plugin:app|supports_multiple_windows", [](PluginCall, PluginReply reply) { reply(true); });

  // Process exit (restart belongs to the updater).
  r.add("plugin:process|exit", [](PluginCall call, PluginReply) {
    int code =
        call.args.value("code", json(0)).is_number_integer() ? call.args["code"].get<int>() : 0;
    // std::exit does not return, so the page gets no reply. It destroys static objects such as the
    // runtime in AsyncRuntime::instance, if that was started, but not the locals of this call.
    std::exit(code);
  });

  // Opener: links only within the URL scope; paths are not granted to pages.
  r.add("plugin:opener|open_url", [o](PluginCall call, PluginReply reply) {
    auto url = call.args.find("url");
    if (url == call.args.end() || !url->is_string())
      return reply(std::unexpected(std::string("The address must be text.")));
    std::string text = *url;
    // With no scope function set every address is refused. The check must stay ahead of open_url,
    // since nothing later in this handler looks at the address.
    if (!o.opener_url_allowed || !o.opener_url_allowed(text)) {
      return reply(std::unexpected("Not allowed to open url " + text));
    }
    auto opened = opener().open_url(text);
    if (!opened) return reply(std::unexpected(opened.error()));
    reply(nullptr);
  });
  r.add("plugin:opener|reveal_item_in_dir", [](PluginCall call, PluginReply reply) {
    auto path = call.args.find("path");
    if (path == call.args.end() || !path->is_string())
      return reply(std::unexpected(std::string("The path must be text.")));
    auto shown = opener().reveal_path(path->get<std::string>());
    if (!shown) return reply(std::unexpected(shown.error()));
    reply(nullptr);
  });
}

}  // namespace wendelark::platform
