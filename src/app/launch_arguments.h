#pragma once
// Launch arguments: the command line (or one forwarded by a second start) parsed into paths
// to open and launch actions, and the actions turned into queued `AutomationJob` records.
// Nothing here fails: incomplete flags are skipped, unpreparable work becomes an error job.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "automation/job_file.h"
#include "json/json.h"

namespace wendelark::app {

struct AutomationJob {
  std::string id;
  std::string kind;
  std::string source;
  std::vector<std::string> inputs;
  std::optional<std::string> collection;
  std::optional<std::string> target;
  std::optional<std::vector<std::string>> sets;
  std::optional<std::string> format_id;
  std::optional<std::string> output_root;
  std::optional<std::string> error;  // left out of the JSON when absent

  static const json::Record<AutomationJob>& json_record();
  bool operator==(const AutomationJob&) const = default;
};

// The compact JSON object of one job, keys in declared order.
nlohmann::ordered_json automation_job_json(const AutomationJob& job);

struct RunCollection {
  std::string collection_id;
  std::string path;
  bool operator==(const RunCollection&) const = default;
};
struct AddToLibrary {
  std::string target;
  std::string path;
  bool operator==(const AddToLibrary&) const = default;
};
struct RunSlot {
  std::string slot;  // ASCII letters upper-cased
  bool operator==(const RunSlot&) const = default;
};
struct RunJob {
  std::string file;
  bool operator==(const RunJob&) const = default;
};
using LaunchAction = std::variant<RunCollection, AddToLibrary, RunSlot, RunJob>;

struct LaunchArguments {
  std::vector<std::string> open_paths;
  std::vector<LaunchAction> actions;
};

// The value after every "--open", in order.
std::vector<std::string> collect_open_paths(const std::vector<std::string>& args);
// `args` without the program path.
LaunchArguments parse_launch_arguments(const std::vector<std::string>& args);

// One job per action, in order. Reads job files and walks folders on the calling thread. A
// job file whose id already has a progress file or finished marker in the jobs folder of
// `app_data`, or whose id an earlier job file of the same actions had, becomes an error job
// with a fresh id.
std::vector<AutomationJob> jobs_from_launch_actions(
    const std::vector<LaunchAction>& actions, const std::optional<std::filesystem::path>& app_data);
// The same with the app-data folder of the process.
std::vector<AutomationJob> jobs_from_launch_actions(const std::vector<LaunchAction>& actions);

AutomationJob failed_automation_job(std::string id, std::string kind, std::string source,
                                    std::string error);
// The job file's stem when it passes the job id rule, else "unreadable-<ms>-<n>" with a
// counter of the process, so two such ids never repeat.
std::string job_id_for_job_file(std::string_view file);
// "unreadable-<ms>-<n>", never the same twice in a process.
std::string unreadable_job_id();
// Why `id` cannot be used again: given before in `earlier`, or its progress file or finished
// marker exists; nothing when it is free.
std::optional<std::string> reused_job_id(std::string_view id, const std::set<std::string>& earlier,
                                         const std::optional<std::filesystem::path>& app_data);
AutomationJob job_from_job_file(automation::AutomationJobFile file);

// The error of a retired --run-slot job.
std::string retired_slot_message(std::string_view slot);

// Shared by every context-menu job of the process; the first job gets 1.
std::atomic<uint64_t>& explorer_job_counter();

}  // namespace wendelark::app
