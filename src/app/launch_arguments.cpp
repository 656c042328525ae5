/*
 * Turns command-line words into launch actions, and those into job records, in two stages.
 * parse_launch_arguments only sorts the words, without disk access; jobs_from_launch_actions then
 * reads job files, expands input folders and looks for ids that were used before. A failure in the
 * second stage becomes a job with `error` set, so the other actions of the launch still get their
 * jobs. Generated ids combine the clock with one of two process-wide counters, one for
 * context-menu jobs and one for job files that cannot keep an id of their own.
 */
#include "app/launch_arguments.h"

#include <sys/stat.h>

#include <chrono>
#include <set>

#include "automation/input_paths.h"
#include "fs/paths.h"

namespace wendelark::app {

namespace {

// A clock set before 1970 gives 0; a plain cast would turn the negative count into a huge number.
uint64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

bool is_collection_id(std::string_view id) {
  return automation::validate_automation_job_id(id).has_value();
}

bool is_library_section(std::string_view s) {
  return s == "mockup-psds" || s == "mockup-images" || s == "design-images";
}

std::string next_explorer_job_id() {
  // fetch_add returns the value before the addition, so the + 1 makes the first id end in "-1".
  // The counter keeps ids apart that are made within the same millisecond.
  uint64_t n = explorer_job_counter().fetch_add(1, std::memory_order_seq_cst) + 1;
  return "explorer-" + std::to_string(now_ms()) + "-" + std::to_string(n);
}

// The final component without its last dot and what follows; a leading dot starts no extension.
std::string file_stem(std::string_view file) {
  auto name = fsutil::final_name(std::filesystem::path(std::string(file)));
  if (!name || !fsutil::is_valid_utf8(*name)) return {};
  size_t dot = name->rfind('.');
  // "a.b.json" gives "a.b", while ".json" has its last dot at position 0 and is returned whole.
  if (dot == std::string::npos || dot == 0) return *name;
  return name->substr(0, dot);
}

}  // namespace

// The record is built once, on first use, and the language makes that initialization thread-safe.
// A new member of AutomationJob reaches the JSON only when it gets a field line here, and the
// place of that line sets the place of its key.
const json::Record<AutomationJob>& AutomationJob::json_record() {
  static const auto record = json::Record<AutomationJob>("AutomationJob")
                                 .field("id", &AutomationJob::id)
                                 .field("kind", &AutomationJob::kind)
                                 .field("source", &AutomationJob::source)
                                 .field("inputs", &AutomationJob::inputs)
                                 .field("collection", &AutomationJob::collection)
                                 .field("target", &AutomationJob::target)
                                 .field("sets", &AutomationJob::sets)
                                 .field("formatId", &AutomationJob::format_id)
                                 .field("outputRoot", &AutomationJob::output_root)
                                 .field("error", &AutomationJob::error, json::kOmitEmpty);
  return record;
}

nlohmann::ordered_json automation_job_json(const AutomationJob& job) {
  return json::write_json(job);
}

std::atomic<uint64_t>& explorer_job_counter() {
  static std::atomic<uint64_t> counter{0};
  return counter;
}

std::vector<std::string> collect_open_paths(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size();) {
    // A match steps over its value, so the value is not read as a flag: "--open --open x" yields
    // the single path "--open" and passes over "x". A last "--open" with nothing after it is
    // ignored.
    if (args[i] == "--open" && i + 1 < args.size()) {
      out.push_back(args[i + 1]);
      i += 2;
    } else {
      i += 1;
    }
  }
  return out;
}

LaunchArguments parse_launch_arguments(const std::vector<std::string>& args) {
  LaunchArguments out;
  out.open_paths = collect_open_paths(args);
  const size_t n = args.size();
  // A flag that lacks values, or names an unknown section or an invalid collection id, moves on by
  // one word only, so the words after it are still tested as flags. For example "--add-to-library
  // other --run-job f" skips two words and then yields RunJob with "f".
  for (size_t i = 0; i < n;) {
    const std::string& flag = args[i];
    if (flag == "--run-job" && i + 1 < n) {
      out.actions.push_back(RunJob{args[i + 1]});
      i += 2;
    } else if (flag == "--run-slot" && i + 2 < n) {
      std::string slot = args[i + 1];
      for (char& c : slot) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      // The second value, args[i + 2], is required and stepped over but not stored: a slot action
      // only leads to the error of a retired slot, which needs the slot name alone.
      out.actions.push_back(RunSlot{std::move(slot)});
      i += 3;
    } else if (flag == "--run-collection" && i + 2 < n && is_collection_id(args[i + 1])) {
      out.actions.push_back(RunCollection{args[i + 1], args[i + 2]});
      i += 3;
    } else if (flag == "--add-to-library" && i + 2 < n && is_library_section(args[i + 1])) {
      out.actions.push_back(AddToLibrary{args[i + 1], args[i + 2]});
      i += 3;
    } else {
      i += 1;
    }
  }
  return out;
}

// Inputs, collection and the other optional members stay empty. The error text also keeps the
// launch queue from merging this job with another.
AutomationJob failed_automation_job(std::string id, std::string kind, std::string source,
                                    std::string error) {
  AutomationJob job;
  job.id = std::move(id);
  job.kind = std::move(kind);
  job.source = std::move(source);
  job.error = std::move(error);
  return job;
}

std::string retired_slot_message(std::string_view slot) {
  return "\"Render with Set " + std::string(slot) +
         "\" no longer exists: mockup sets A-D were replaced by collections. Open Wendelark once "
         "to "
         "refresh the right-click menu, then use Render with > <collection> (collections are "
         "managed "
         "in Library > Mockup PSDs).";
}

std::string unreadable_job_id() {
  // Two unreadable files within one millisecond must not share an id: the processing window
  // merges jobs by id and would drop the second error.
  static std::atomic<uint64_t> counter{0};
  // Relaxed order is enough because the number only has to be unique; no other data is published
  // through this counter.
  uint64_t n = counter.fetch_add(1, std::memory_order_relaxed) + 1;
  return "unreadable-" + std::to_string(now_ms()) + "-" + std::to_string(n);
}

std::string job_id_for_job_file(std::string_view file) {
  std::string stem = file_stem(file);
  if (automation::validate_automation_job_id(stem)) return stem;
  return unreadable_job_id();
}

std::optional<std::string> reused_job_id(std::string_view id, const std::set<std::string>& earlier,
                                         const std::optional<std::filesystem::path>& app_data) {
  if (earlier.contains(std::string(id)))
    return "Automation job id '" + std::string(id) +
           "' is given to more than one job in this launch";
  // Without an app-data folder there is nowhere to look, and an id that breaks the id rule is not
  // made into a file name. In both cases only the check against `earlier` above counts.
  if (!app_data || !automation::validate_automation_job_id(id)) return std::nullopt;
  for (const char* suffix : {".progress.ndjson", ".finished.json"}) {
    const std::filesystem::path file = automation::job_file_path(*app_data, id, suffix);
    struct stat info {};
    // lstat does not follow links, so a link whose target is gone still counts as an existing
    // file.
    if (::lstat(file.c_str(), &info) == 0)
      return "Automation job id '" + std::string(id) + "' was used before: '" + file.string() +
             "' already exists";
  }
  return std::nullopt;
}

AutomationJob job_from_job_file(automation::AutomationJobFile file) {
  AutomationJob job;
  job.id = std::move(file.id);
  job.kind = std::move(file.kind);
  job.source = std::move(file.source);
  job.inputs = std::move(file.inputs);
  job.collection = std::move(file.collection);
  job.target = std::move(file.target);
  job.sets = std::move(file.sets);
  job.format_id = std::move(file.format_id);
  job.output_root = std::move(file.output_root);
  // Only render jobs get their folders expanded into design files; other kinds keep the inputs as
  // the job file gave them. When expansion fails, the returned error job carries over just the id
  // and source, with the kind "render".
  if (job.kind == "render") {
    auto expanded =
        automation::expand_input_paths(job.inputs, true, automation::InputKind::designs);
    if (!expanded)
      return failed_automation_job(std::move(job.id), "render", std::move(job.source),
                                   expanded.error());
    job.inputs = std::move(*expanded);
  }
  return job;
}

std::vector<AutomationJob> jobs_from_launch_actions(const std::vector<LaunchAction>& actions) {
  std::optional<std::filesystem::path> app_data;
  // If the folder cannot be resolved, app_data stays empty and only ids repeated within this
  // launch are noticed.
  if (auto resolved = fsutil::resolve_app_data_dir()) app_data = std::move(*resolved);
  return jobs_from_launch_actions(actions, app_data);
}

std::vector<AutomationJob> jobs_from_launch_actions(
    const std::vector<LaunchAction>& actions,
    const std::optional<std::filesystem::path>& app_data) {
  std::vector<AutomationJob> jobs;
  jobs.reserve(actions.size());
  // Holds ids from job files only; the context-menu branches draw theirs from the counter and do
  // not look here.
  std::set<std::string> job_file_ids;
  for (const LaunchAction& action : actions) {
    if (auto* run = std::get_if<RunCollection>(&action)) {
      // The id is drawn before the expansion because both outcomes need it, the render job and the
      // error job.
      std::string id = next_explorer_job_id();
      auto expanded =
          automation::expand_input_paths({run->path}, true, automation::InputKind::designs);
      AutomationJob job;
      if (expanded) {
        job.id = std::move(id);
        job.kind = "render";
        job.source = "explorer";
        job.inputs = std::move(*expanded);
      } else {
        job = failed_automation_job(std::move(id), "render", "explorer", expanded.error());
      }
      // Set after both branches, so an error job also tells which collection was asked for.
      job.collection = run->collection_id;
      jobs.push_back(std::move(job));
    } else if (auto* add = std::get_if<AddToLibrary>(&action)) {
      AutomationJob job;
      job.id = next_explorer_job_id();
      job.kind = "import";
      job.source = "explorer";
      // The path is passed on as given; unlike the render branch, a folder is not expanded here.
      job.inputs = {add->path};
      job.target = add->target;
      jobs.push_back(std::move(job));
    } else if (auto* slot = std::get_if<RunSlot>(&action)) {
      jobs.push_back(failed_automation_job(next_explorer_job_id(), "render", "explorer",
                                           retired_slot_message(slot->slot)));
    } else if (auto* job_file = std::get_if<RunJob>(&action)) {
      auto file = automation::read_automation_job_file(job_file->file);
      AutomationJob job = file ? job_from_job_file(std::move(*file))
                               : failed_automation_job(job_id_for_job_file(job_file->file),
                                                       "render", "cli", file.error());
      // A job whose id ran before (or comes twice now) gets a fresh id and its own error, so
      // the earlier run's progress file and finished marker are never touched.
      if (auto reused = reused_job_id(job.id, job_file_ids, app_data)) {
        // The refused id is noted before `job` is overwritten with a fresh one, so a later job
        // file with the same id is reported as repeated in this launch.
        job_file_ids.insert(job.id);
        job = failed_automation_job(unreadable_job_id(), std::move(job.kind), std::move(job.source),
                                    std::move(*reused));
      } else {
        // Must follow the reuse check: inserted any earlier, the id would be found in the set and
        // the job would refuse itself.
        job_file_ids.insert(job.id);
      }
      jobs.push_back(std::move(job));
    }
  }
  return jobs;
}

}  // namespace wendelark::app
