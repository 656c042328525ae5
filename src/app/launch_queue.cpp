/*
 * Holds launch work in PendingAutomation until a page takes it. Adding changes the queue first and
 * emits afterwards, so a page that reacts to the event finds the work there; the event itself
 * carries no data. Taking swaps the queue with an empty local vector inside the locked call and
 * builds the JSON outside it.
 */
#include "app/launch_queue.h"

#include <algorithm>

namespace wendelark::app {

namespace {

// Error jobs stay separate so that no message is lost in a merge.
bool mergeable(const AutomationJob& job) { return job.source == "explorer" && !job.error; }

bool same_request(const AutomationJob& a, const AutomationJob& b) {
  return a.kind == b.kind && a.collection == b.collection && a.target == b.target;
}

}  // namespace

void queue_automation_jobs(AppHandle& app, std::vector<AutomationJob> jobs) {
  if (jobs.empty()) return;
  // A poisoned lock drops the new jobs; the event still goes out.
  app.pending_automation().jobs.with([&](std::vector<AutomationJob>& queued) {
    for (AutomationJob& job : jobs) {
      // Looked up anew for each job, since push_back may move the elements. Jobs added earlier in
      // this same call can be merge targets too.
      AutomationJob* into = nullptr;
      if (!queued.empty() && mergeable(job)) {
        auto found = std::find_if(queued.begin(), queued.end(), [&](const AutomationJob& q) {
          return mergeable(q) && same_request(q, job);
        });
        if (found != queued.end()) into = &*found;
      }
      if (!into) {
        queued.push_back(std::move(job));
        continue;
      }
      // Inputs [b, c] merged into [a, b] give [a, b, c]; the earlier job keeps its id and the
      // later id is dropped.
      for (std::string& input : job.inputs) {
        if (std::find(into->inputs.begin(), into->inputs.end(), input) == into->inputs.end()) {
          into->inputs.push_back(std::move(input));
        }
      }
    }
  });
  app.emit("automation-jobs-updated", nullptr);
}

void queue_open_paths(AppHandle& app, std::vector<std::string> paths) {
  if (paths.empty()) return;
  app.pending_automation().open_paths.with([&](std::vector<std::string>& queued) {
    for (std::string& p : paths) queued.push_back(std::move(p));
  });
  app.emit("launch-open-paths", nullptr);
}

nlohmann::ordered_json take_automation_jobs(PendingAutomation& pending) {
  std::vector<AutomationJob> taken;
  pending.jobs.with([&](std::vector<AutomationJob>& queued) { taken.swap(queued); });
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const AutomationJob& job : taken) out.push_back(automation_job_json(job));
  return out;
}

nlohmann::json take_pending_open_paths(PendingAutomation& pending) {
  std::vector<std::string> taken;
  pending.open_paths.with([&](std::vector<std::string>& queued) { taken.swap(queued); });
  nlohmann::json out = nlohmann::json::array();
  for (std::string& p : taken) out.push_back(std::move(p));
  return out;
}

bool take_pending_open_settings(PendingAutomation& pending) {
  // Reading and clearing are one step, so two callers cannot both receive the same request.
  return pending.open_settings.exchange(false);
}

}  // namespace wendelark::app
