/*
 * Answers the page's file-dialog calls and, under automation, the test routes that steer dialogs,
 * drops, zoom and a simulated full disk. handle_platform_route claims a request by its route,
 * parses the body, and then either finishes the responder itself or leaves that to the dialog's
 * callback. Native and queued dialog answers run through the same closure, which registers the
 * chosen paths before the page receives them. Drops follow the same order in deliver_drop_to_page.
 */
#include "app/platform_commands.h"

#include <mutex>

#include "app/ipc_router.h"
#include "app/local_files.h"
#include "json/json.h"
#include "output/rendered_file.h"

namespace wendelark::app {

using nlohmann::json;

namespace {

std::string bad_args(std::string_view command, std::string_view key, std::string_view inner) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(inner);
}

// Guards the answers and requests of DialogAnswerQueue, whose methods each take it once and never
// call one another.
std::mutex g_queue_mutex;

platform::IpcReply json_reply(const json& value) {
  platform::IpcReply reply;
  reply.kind = platform::IpcReply::Kind::json;
  reply.text = ::wendelark::json::write_compact(value);
  return reply;
}

// The sentence is sent as a JSON string, so quotes and line breaks in it arrive escaped.
platform::IpcReply error_reply(const std::string& sentence) {
  platform::IpcReply reply;
  reply.kind = platform::IpcReply::Kind::error;
  reply.text = ::wendelark::json::write_compact(json(sentence));
  return reply;
}

std::expected<json, std::string> parse_body(const platform::IpcRequest& request) {
  // A call without a body counts as one without arguments, so callers can look up keys in either
  // case.
  if (request.body.empty()) return json::object();
  std::string_view text(reinterpret_cast<const char*>(request.body.data()), request.body.size());
  // Parsed with exceptions off: broken text gives a discarded value. Valid JSON that is not an
  // object, such as [1], is refused as well, because the callers look up keys by name.
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) {
    return std::unexpected("Command " + request.route +
                           " received arguments that are not valid JSON");
  }
  return value;
}

}  // namespace

std::expected<platform::FileDialogRequest, std::string> parse_dialog_request(
    std::string_view command, const json& args) {
  platform::FileDialogRequest request;
  request.save = command == kDialogSave;
  // The options may be nested under "options" or stand at the top level. Anything but an object
  // under that key is ignored, and the top level is read instead.
  const json& options =
      args.contains("options") && args["options"].is_object() ? args["options"] : args;
  // An absent key and a null both leave the target as it was, so the request's defaults hold; a
  // value of another type is an error that names the key.
  auto text = [&](const char* key,
                  std::optional<std::string>& out) -> std::expected<void, std::string> {
    if (!options.contains(key) || options[key].is_null()) return {};
    if (!options[key].is_string())
      return std::unexpected(bad_args(command, key, "expected a string"));
    out = options[key].get<std::string>();
    return {};
  };
  auto flag = [&](const char* key, bool& out) -> std::expected<void, std::string> {
    if (!options.contains(key) || options[key].is_null()) return {};
    if (!options[key].is_boolean())
      return std::unexpected(bad_args(command, key, "expected a boolean"));
    out = options[key].get<bool>();
    return {};
  };
  std::optional<std::string> title;
  if (auto r = text("title", title); !r) return std::unexpected(r.error());
  request.title = title.value_or("");
  if (auto r = text("defaultPath", request.default_path); !r) return std::unexpected(r.error());
  if (auto r = flag("multiple", request.multiple); !r) return std::unexpected(r.error());
  if (auto r = flag("directory", request.directory); !r) return std::unexpected(r.error());
  if (options.contains("filters") && !options["filters"].is_null()) {
    if (!options["filters"].is_array())
      return std::unexpected(bad_args(command, "filters", "expected a list"));
    for (const json& f : options["filters"]) {
      // One malformed filter refuses the whole request; none is dropped silently.
      if (!f.is_object() || !f.contains("name") || !f["name"].is_string() ||
          !f.contains("extensions") || !f["extensions"].is_array()) {
        return std::unexpected(
            bad_args(command, "filters", "each filter needs a name and extensions"));
      }
      platform::FileFilter filter;
      filter.name = f["name"].get<std::string>();
      for (const json& e : f["extensions"]) {
        if (!e.is_string())
          return std::unexpected(bad_args(command, "filters", "extensions must be text"));
        filter.extensions.push_back(e.get<std::string>());
      }
      request.filters.push_back(std::move(filter));
    }
  }
  // For a save these two flags are cleared, not refused, so dialog_answer_json gives a save one
  // path and never a list.
  if (request.save) {
    request.multiple = false;
    request.directory = false;
  }
  return request;
}

json dialog_request_json(const platform::FileDialogRequest& request) {
  json filters = json::array();
  for (const auto& f : request.filters)
    filters.push_back({{"name", f.name}, {"extensions", f.extensions}});
  return {{"kind", request.save ? "save" : "open"},
          {"title", request.title},
          {"defaultPath", request.default_path ? json(*request.default_path) : json(nullptr)},
          {"multiple", request.multiple},
          {"directory", request.directory},
          {"filters", filters}};
}

json dialog_answer_json(const platform::FileDialogRequest& request,
                        const std::optional<std::vector<std::string>>& chosen) {
  // An empty list counts as cancelled too, which keeps front() valid below. With multiple set, one
  // pick "/a/b.png" still answers as the list ["/a/b.png"]; without it, as plain text.
  if (!chosen || chosen->empty()) return nullptr;
  if (request.multiple) return json(*chosen);
  return json(chosen->front());
}

json drop_event_json(const platform::DropSignal& signal) {
  switch (signal.kind) {
    case platform::DropSignal::Kind::over:
      return {{"type", "over"}, {"x", signal.x}, {"y", signal.y}};
    case platform::DropSignal::Kind::drop:
      return {{"type", "drop"}, {"paths", signal.paths}, {"x", signal.x}, {"y", signal.y}};
    case platform::DropSignal::Kind::leave:
      // Leaves the switch so that the return below serves this kind and the function has a result
      // on every path.
      break;
  }
  return {{"type", "leave"}};
}

std::expected<platform::DropSignal, std::string> parse_drop_signal(const json& args) {
  platform::DropSignal signal;
  std::string type = args.value("type", "");
  if (type == "over") {
    signal.kind = platform::DropSignal::Kind::over;
  } else if (type == "drop") {
    signal.kind = platform::DropSignal::Kind::drop;
  } else if (type == "leave") {
    signal.kind = platform::DropSignal::Kind::leave;
  } else {
    return std::unexpected(std::string("A drop signal's type is over, drop or leave"));
  }
  // Only a missing or unknown type is refused with a sentence: coordinates that are not numbers
  // keep the signal's defaults, and list entries that are not text are skipped.
  if (args.contains("x") && args["x"].is_number()) signal.x = args["x"].get<double>();
  if (args.contains("y") && args["y"].is_number()) signal.y = args["y"].get<double>();
  if (args.contains("paths") && args["paths"].is_array()) {
    for (const json& p : args["paths"]) {
      if (p.is_string()) signal.paths.push_back(p.get<std::string>());
    }
  }
  return signal;
}

void DialogAnswerQueue::push(json answer) {
  std::lock_guard lock(g_queue_mutex);
  answers_.push_back(std::move(answer));
}

std::optional<std::vector<std::string>> DialogAnswerQueue::take(
    const platform::FileDialogRequest& request) {
  std::lock_guard lock(g_queue_mutex);
  // Recorded before the answer is looked up, so a request that ends as cancelled is listed as
  // well.
  requests_.push_back(dialog_request_json(request));
  if (answers_.empty()) return std::nullopt;  // no answer queued: cancelled
  json answer = std::move(answers_.front());
  answers_.erase(answers_.begin());
  std::vector<std::string> paths;
  // A queued null matches neither form and leaves paths empty, which reads as cancelled below, yet
  // it has used up its place in the queue. An empty list does the same.
  if (answer.is_string()) paths.push_back(answer.get<std::string>());
  if (answer.is_array()) {
    for (const json& p : answer) {
      if (p.is_string()) paths.push_back(p.get<std::string>());
    }
  }
  if (paths.empty()) return std::nullopt;
  return paths;
}

json DialogAnswerQueue::take_requests() {
  std::lock_guard lock(g_queue_mutex);
  json out = std::move(requests_);
  // The move leaves null behind. Without this reset, a second call with no dialog in between would
  // answer null instead of [].
  requests_ = json::array();
  return out;
}

void DialogAnswerQueue::clear() {
  std::lock_guard lock(g_queue_mutex);
  answers_.clear();
  requests_ = json::array();
}

DialogAnswerQueue& dialog_answer_queue() {
  // Built on first use and shared by the whole process; the language makes that first use safe
  // across threads.
  static DialogAnswerQueue queue;
  return queue;
}

void deliver_drop_to_page(platform::Desktop& desktop, const std::string& label,
                          const platform::DropSignal& signal) {
  // Registered before the event goes out: the page may ask for a dropped image as soon as it hears
  // of it, and decide_local_file would refuse one that lies outside the served roots.
  if (signal.kind == platform::DropSignal::Kind::drop) allow_user_chosen_paths(signal.paths);
  desktop.emit_to(label, kDropEvent, ::wendelark::json::write_compact(drop_event_json(signal)));
}

bool handle_platform_route(platform::Desktop* desktop, const platform::IpcRequest& request,
                           const platform::ResponderPtr& responder, bool automation) {
  const std::string& route = request.route;
  bool dialog = route == kDialogOpen || route == kDialogSave;
  bool test = automation && (route == "__dialog_answers" || route == "__dialog_requests" ||
                             route == "__drop" || route == "__zoom" || route == "__full_disk");
  // The responder is untouched here, so the caller may still answer the request. Without
  // automation the test routes end here too.
  if (!dialog && !test) return false;
  auto args = parse_body(request);
  if (!args) {
    responder->finish(error_reply(args.error()));
    return true;
  }
  if (route == "__dialog_answers") {
    // Looking up a missing key inserts null, so a body without "answers" fails the list check
    // below.
    const json& answers = (*args)["answers"];
    if (!answers.is_array()) {
      responder->finish(error_reply("__dialog_answers needs a list of answers"));
      return true;
    }
    // Each element answers one dialog, behind those already queued: ["/a", null, ["/b", "/c"]]
    // serves three dialogs with one path, a cancel and two paths.
    for (const json& a : answers) dialog_answer_queue().push(a);
    responder->finish(json_reply(nullptr));
    return true;
  }
  if (route == "__dialog_requests") {
    responder->finish(json_reply(dialog_answer_queue().take_requests()));
    return true;
  }
  if (route == "__zoom") {
    double level = (*args).value("level", 0.0);
    // A missing desktop and a window that cannot be zoomed give the same error; the short circuit
    // keeps a null desktop from being used.
    bool set = desktop && desktop->set_zoom_level(request.window_label, level);
    responder->finish(set ? json_reply(nullptr) : error_reply("No window to zoom"));
    return true;
  }
  if (route == "__full_disk") {
    // {"afterFiles": n}: n more rendered files fit, then writes fail as on a full disk;
    // {"afterFiles": null} gives the space back.
    const json& after = (*args)["afterFiles"];
    // The parser stores 3 as unsigned but not -1 or 2.5, so those are refused. A missing key reads
    // as null and therefore also gives the space back.
    if (!after.is_null() && !after.is_number_unsigned()) {
      responder->finish(error_reply("__full_disk needs afterFiles: a count or null"));
      return true;
    }
    output::simulate_full_output_disk(after.is_null() ? std::nullopt
                                                      : std::optional(after.get<uint64_t>()));
    responder->finish(json_reply(nullptr));
    return true;
  }
  if (route == "__drop") {
    auto signal = parse_drop_signal(*args);
    if (!signal) {
      responder->finish(error_reply(signal.error()));
      return true;
    }
    bool injected = desktop && desktop->inject_drop(request.window_label, std::move(*signal));
    responder->finish(injected ? json_reply(nullptr) : error_reply("No window to drop onto"));
    return true;
  }
  auto parsed = parse_dialog_request(route, *args);
  if (!parsed) {
    responder->finish(error_reply(parsed.error()));
    return true;
  }
  platform::FileDialogRequest dialog_request = std::move(*parsed);
  // Holds its own copies of the responder and the request, because a native dialog may answer
  // after this function has returned.
  auto answer = [responder, dialog_request](std::optional<std::vector<std::string>> chosen) {
    // The file named in a save often does not exist yet; allow_user_chosen_paths then skips it,
    // and the page still receives the path.
    if (chosen) allow_user_chosen_paths(*chosen);
    responder->finish(json_reply(dialog_answer_json(dialog_request, chosen)));
  };
  if (automation) {
    // WebDriver cannot reach a native dialog: tests queue its answers instead.
    answer(dialog_answer_queue().take(dialog_request));
    return true;
  }
  // Comes after the automation branch, so queued answers work without a desktop.
  if (!desktop) {
    responder->finish(error_reply("Dialogs need a window"));
    return true;
  }
  // From here the request is pending: true is returned now, and the closure finishes the responder
  // once the user has answered.
  desktop->show_file_dialog(request.window_label, dialog_request, std::move(answer));
  return true;
}

}  // namespace wendelark::app
