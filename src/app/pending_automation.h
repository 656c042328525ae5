#pragma once
// The process-wide launch-work queue: automation jobs and paths to open, each behind its
// own lock, filled on the event-loop thread and drained by the pages.
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace wendelark::app {

struct PendingAutomation {
  std::mutex jobs_lock;
  std::vector<nlohmann::json> jobs;
  std::mutex open_paths_lock;
  std::vector<std::string> open_paths;
};

}  // namespace wendelark::app
