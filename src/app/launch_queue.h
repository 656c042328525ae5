#pragma once
// Putting launch work into the queue (with the event that announces it) and taking it out
// for a page. Context-menu jobs of the same request merge while the earlier one still waits.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/app_handle.h"
#include "app/launch_arguments.h"
#include "app/pending_automation.h"

namespace wendelark::app {

// Adds (or merges) the jobs, then emits "automation-jobs-updated"; nothing for an empty list.
void queue_automation_jobs(AppHandle& app, std::vector<AutomationJob> jobs);
// Appends the paths, duplicates kept, then emits "launch-open-paths"; nothing for an empty list.
void queue_open_paths(AppHandle& app, std::vector<std::string> paths);

// Every queued job, oldest first, as the JSON array the page receives; the queue is emptied.
nlohmann::ordered_json take_automation_jobs(PendingAutomation& pending);
nlohmann::json take_pending_open_paths(PendingAutomation& pending);
// Whether a Settings request is waiting; taking it clears it.
bool take_pending_open_settings(PendingAutomation& pending);

}  // namespace wendelark::app
