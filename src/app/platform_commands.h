#pragma once
// The platform commands the page reaches beside the application's own: the native open and
// save dialogs (`plugin:dialog|open`, `plugin:dialog|save`), and what the window hands the
// page of files dropped onto it (the `drag-drop` event). Under automation a dialog never
// shows: it takes the next answer that a test queued, and drops can be injected.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"

namespace wendelark::app {

inline constexpr std::string_view kDialogOpen = "plugin:dialog|open";
inline constexpr std::string_view kDialogSave = "plugin:dialog|save";
inline constexpr std::string_view kDropEvent = "drag-drop";

// {title?, defaultPath?, multiple?, directory?, filters?: [{name, extensions}]}.
std::expected<platform::FileDialogRequest, std::string> parse_dialog_request(
    std::string_view command, const nlohmann::json& args);
nlohmann::json dialog_request_json(const platform::FileDialogRequest& request);

// null when cancelled; a list for a multiple pick, else one path.
nlohmann::json dialog_answer_json(const platform::FileDialogRequest& request,
                                  const std::optional<std::vector<std::string>>& chosen);

// The page's form of a drag signal: {type "over", x, y}, {type "drop", paths, x, y}, {type
// "leave"}.
nlohmann::json drop_event_json(const platform::DropSignal& signal);
std::expected<platform::DropSignal, std::string> parse_drop_signal(const nlohmann::json& args);

// Test answers of the dialogs, in order: null (cancel), a path, or a list of paths.
class DialogAnswerQueue {
 public:
  void push(nlohmann::json answer);
  std::optional<std::vector<std::string>> take(const platform::FileDialogRequest& request);
  nlohmann::json take_requests();  // the requests answered since the last call
  void clear();

 private:
  std::vector<nlohmann::json> answers_;
  nlohmann::json requests_ = nlohmann::json::array();
};
DialogAnswerQueue& dialog_answer_queue();

// Routes "plugin:..." and, under automation, the test routes "__dialog_answers",
// "__dialog_requests", "__drop", "__zoom" and "__full_disk". True when the route was handled
// (answered or pending).
bool handle_platform_route(platform::Desktop* desktop, const platform::IpcRequest& request,
                           const platform::ResponderPtr& responder, bool automation);

// A drop reaching the page: the dropped paths become showable, then the window's page hears it.
void deliver_drop_to_page(platform::Desktop& desktop, const std::string& label,
                          const platform::DropSignal& signal);

}  // namespace wendelark::app
