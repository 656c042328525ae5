// Launch arguments, the launch-work queue and what a launch does to the windows.
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "app/app_handle.h"
#include "app/launch_arguments.h"
#include "app/launch_queue.h"
#include "app/single_instance.h"
#include "common/temp_dir.h"
#include "json/json.h"
#include "platform/desktop.h"

namespace wendelark::app {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;
using Args = std::vector<std::string>;

// Drives launch handling from raw arguments through parsed actions and jobs to queued work and
// opened windows, with fakes standing in for the platform. FakeApp owns the pending lists, a
// recording desktop and the posted callbacks, so a test can read back what was queued, announced
// and shown, and in which order. The windows write into their desktop's log by reference, which
// gives one ordered list of builds and shows. Forwarded launches stay in FakeApp's posted list
// until a test calls run_posted, while an initial launch acts at once. Taking jobs or paths
// empties the pending list, so a second take shows what is left.
struct RecordingWindow : platform::Window {
  std::string name;
  std::vector<std::string>& log;
  RecordingWindow(std::string l, std::vector<std::string>& g) : name(std::move(l)), log(g) {}
  const std::string& label() const override { return name; }
  void restore() override {}
  void show() override { log.push_back("show " + name); }
  void set_always_on_top(bool) override {}
  void focus() override {}
  void move_to(int, int) override {}
  void destroy() override {}
};

// Windows hold a reference to this object's log, so a desktop must stay where it is once it has
// built one.
struct RecordingDesktop : platform::Desktop {
  // Held by pointer so that the addresses given out by build_window stay valid when the vector
  // grows.
  std::vector<std::unique_ptr<RecordingWindow>> made;
  std::vector<std::string> log;  // "build <label>", "show <label>"
  bool fail = false;
  std::expected<void, std::string> run() override { return {}; }
  std::expected<platform::Window*, std::string> build_window(
      const platform::WindowBuilder& b) override {
    // Fails before anything is logged or stored, so a refused build leaves no entry and
    // find_window cannot return a half-made window.
    if (fail) return std::unexpected(std::string("no display"));
    log.push_back("build " + b.label);
    made.push_back(std::make_unique<RecordingWindow>(b.label, log));
    return made.back().get();
  }
  platform::Window* find_window(std::string_view label) override {
    // A null result tells the caller that no window with this label was built yet. The
    // forwarded-launch test depends on this to tell raising from building.
    for (auto& w : made)
      if (w->label() == label) return w.get();
    return nullptr;
  }
  std::vector<platform::Window*> windows() override { return {}; }
  void emit_all(std::string_view, std::string_view) override {}
  bool emit_to(std::string_view, std::string_view, std::string_view) override { return true; }
  void evaluate(std::string_view, std::string) override {}
};

// The lists are public so that tests can inspect or break them directly.
struct FakeApp : AppHandle {
  PendingAutomation pending;
  RecordingDesktop windows;
  std::vector<std::string> events;
  std::vector<std::function<void()>> posted;
  bool loop_alive = true;
  void emit(std::string_view e, const nlohmann::json& payload) override {
    // Checks each announcement as it is made: the events carry no data, and the receiver has to
    // fetch the work with a take call.
    EXPECT_TRUE(payload.is_null());
    events.emplace_back(e);
  }
  bool emit_to(std::string_view, std::string_view, const nlohmann::json&) override { return true; }
  bool post_to_event_loop(std::function<void()> w) override {
    // A refused callback is neither stored nor run, which is how a finished event loop looks to
    // the caller.
    if (!loop_alive) return false;
    posted.push_back(std::move(w));
    return true;
  }
  PendingAutomation& pending_automation() override { return pending; }
  platform::Desktop* desktop() override { return &windows; }
  void run_posted() {
    // The list is moved out first, so a callback that posts more work adds to a fresh list instead
    // of changing the one being walked. Such work waits for the next run_posted call.
    auto work = std::move(posted);
    posted.clear();
    for (auto& w : work) w();
  }
  // Takes the jobs for good and returns them as compact JSON; an empty queue gives "[]".
  std::string taken_jobs() { return json::write_compact(take_automation_jobs(pending)); }
};

// Parsing never reports an error: incomplete or unknown arguments simply add nothing to the
// result.
TEST(LaunchArguments, OpenPathsAndActions) {
  struct Case {
    Args args;
    Args open;
    std::vector<LaunchAction> actions;
  };
  // Sixty-four characters is the longest collection id accepted here; the case that appends one
  // more "c" makes 65 and yields no action.
  const std::string id64(64, 'c');
  // A flag takes the next argument as its value even if that looks like a flag: "--open --run-job
  // j.json" opens "--run-job", yet the scan still turns "--run-job j.json" into an action. A flag
  // with too few values after it is dropped. Flags and library targets are case-sensitive, while
  // slot "b" becomes "B". Repeated actions are kept, in order.
  const Case cases[] = {
      {{}, {}, {}},
      {{"--open", "a", "--open", "b", "--open"}, {"a", "b"}, {}},
      {{"--open", "--run-job", "j.json"}, {"--run-job"}, {RunJob{"j.json"}}},
      {{"--run-collection", "tote-bags", "/x.png"}, {}, {RunCollection{"tote-bags", "/x.png"}}},
      {{"--run-collection", id64, "/x"}, {}, {RunCollection{id64, "/x"}}},
      // A would-be id that breaks the rule is looked at again as an argument of its own.
      {{"--run-collection", id64 + "c", "/x"}, {}, {}},
      {{"--run-collection", "", "/x"}, {}, {}},
      {{"--run-collection", "a b", "--run-job", "j"}, {}, {RunJob{"j"}}},
      {{"--run-collection", "a.b", "/x"}, {}, {}},
      {{"--run-collection", "tote-bags"}, {}, {}},
      {{"--add-to-library", "mockup-psds", "/a.psd"}, {}, {AddToLibrary{"mockup-psds", "/a.psd"}}},
      {{"--add-to-library", "Mockup-PSDs", "/a.psd"}, {}, {}},
      {{"--run-slot", "b", "/x.png"}, {}, {RunSlot{"B"}}},
      {{"--run-slot", "b"}, {}, {}},
      {{"--run-job"}, {}, {}},
      {{"--RUN-JOB", "j"}, {}, {}},
      {{"--run-job", "a", "--run-job", "a"}, {}, {RunJob{"a"}, RunJob{"a"}}},
      {{"--open", "p", "--add-to-library", "design-images", "d", "--run-job", "--open"},
       {"p"},
       {AddToLibrary{"design-images", "d"}, RunJob{"--open"}}},
  };
  // The arguments are printed with a failure because the cases have no names.
  for (const Case& c : cases) {
    LaunchArguments parsed = parse_launch_arguments(c.args);
    EXPECT_EQ(parsed.open_paths, c.open) << ::testing::PrintToString(c.args);
    EXPECT_EQ(parsed.actions, c.actions) << ::testing::PrintToString(c.args);
  }
}

// Gives each test its own folder tree, so expected paths have to be put together at run time with
// p().
class LaunchJobsTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string p(const std::string& rel) const { return (dir / rel).string(); }
  // A render job over "designs" should pick up the png and the nested svg but not the psd, so the
  // tree shows both recursion and filtering by type.
  void SetUp() override {
    write_text(dir / "designs/a.png", "x");
    write_text(dir / "designs/sub/b.svg", "x");
    write_text(dir / "designs/c.psd", "x");
  }
};

TEST_F(LaunchJobsTest, ContextMenuJobs) {
  // Four actions give four jobs in the same order, including those that cannot run. A failure
  // travels as the job's error text, so it reaches the queue like other work.
  auto jobs = jobs_from_launch_actions(
      {RunCollection{"tote", p("designs")}, RunCollection{"tote", p("missing")},
       AddToLibrary{"mockup-psds", p("not-there.psd")}, RunSlot{"B"}});
  // Fatal on a mismatch, because the checks below index into the list.
  ASSERT_EQ(jobs.size(), 4u);
  // Ids "explorer-<ms>-<n>" with consecutive counter values.
  uint64_t first = std::stoull(jobs[0].id.substr(jobs[0].id.rfind('-') + 1));
  // The counter is compared with the first job's value rather than with zero, since other tests in
  // the same process may have advanced it.
  for (size_t i = 0; i < jobs.size(); ++i) {
    EXPECT_TRUE(jobs[i].id.starts_with("explorer-")) << jobs[i].id;
    EXPECT_EQ(jobs[i].id.substr(jobs[i].id.rfind('-') + 1), std::to_string(first + i));
  }
  // Works on a copy with a fixed id, because the real id contains a time and a counter and could
  // not be compared as text.
  auto json_of = [&](size_t i) {
    AutomationJob j = jobs[i];
    j.id = "X";
    return json::write_compact(automation_job_json(j));
  };
  // The folder is replaced by the images below it, and unset fields are written as null rather
  // than left out.
  EXPECT_EQ(
      json_of(0),
      R"({"id":"X","kind":"render","source":"explorer","inputs":[")" + p("designs/a.png") +
          R"(",")" + p("designs/sub/b.svg") +
          R"("],"collection":"tote","target":null,"sets":null,"formatId":null,"outputRoot":null})");
  // A missing input leaves the list empty but keeps the collection "tote". The "error" key is
  // present here and absent from the job above, so a reader can test for the key itself.
  EXPECT_EQ(
      json_of(1),
      R"({"id":"X","kind":"render","source":"explorer","inputs":[],"collection":"tote","target":null,)"
      R"("sets":null,"formatId":null,"outputRoot":null,"error":"Input path ')" +
          p("missing") + R"(' does not exist"})");
  // An import keeps its path as given, not expanded.
  EXPECT_EQ(jobs[2].inputs, Args{p("not-there.psd")});
  EXPECT_EQ(jobs[2].target, "mockup-psds");
  EXPECT_EQ(jobs[2].kind, "import");
  // A slot action no longer renders. It becomes a job whose error tells the user how to renew the
  // menu entry.
  EXPECT_EQ(jobs[3].error,
            "\"Render with Set B\" no longer exists: mockup sets A-D were replaced by collections. "
            "Open Wendelark "
            "once to refresh the right-click menu, then use Render with > <collection> "
            "(collections are managed in "
            "Library > Mockup PSDs).");
}

TEST_F(LaunchJobsTest, JobFileJobs) {
  // This file names its own source, which is kept, and a "cliPid" that does not appear in the
  // job's JSON.
  write_text(
      dir / "jobs/job-42.json",
      R"({"id":"r1","kind":"render","inputs":[")" + p("designs") +
          R"("],"collection":"c","sets":["S"],"formatId":"f","outputRoot":"/o","source":"explorer","cliPid":7})");
  // Without a "source" the job counts as "cli". Both paths are missing and equal, which would
  // matter for a render but not for an import.
  write_text(dir / "jobs/imp.json",
             R"({"id":"i1","kind":"import","inputs":["/nope","/nope"],"target":"design-images"})");
  write_text(dir / "jobs/bad-input.json",
             R"({"id":"b1","kind":"render","inputs":["/nope"],"collection":"c"})");
  write_text(dir / "jobs/broken.json", "{");
  // One file per outcome: a good render, an import, a render with a missing input, malformed JSON,
  // an absent file, and an absent file whose name cannot serve as an id.
  auto jobs =
      jobs_from_launch_actions({RunJob{p("jobs/job-42.json")}, RunJob{p("jobs/imp.json")},
                                RunJob{p("jobs/bad-input.json")}, RunJob{p("jobs/broken.json")},
                                RunJob{p("jobs/gone.json")}, RunJob{p("jobs/has space.json")}});
  ASSERT_EQ(jobs.size(), 6u);
  EXPECT_EQ(
      json::write_compact(automation_job_json(jobs[0])),
      R"({"id":"r1","kind":"render","source":"explorer","inputs":[")" + p("designs/a.png") +
          R"(",")" + p("designs/sub/b.svg") +
          R"("],"collection":"c","target":null,"sets":["S"],"formatId":"f","outputRoot":"/o"})");
  // Import inputs are passed on unchecked: duplicates stay, and a path that does not exist raises
  // no error at this stage.
  EXPECT_EQ(jobs[1].inputs, (Args{"/nope", "/nope"}));
  EXPECT_EQ(jobs[1].source, "cli");
  // The file's own id survives the failure but its collection is reset to null, unlike the failed
  // context-menu job, which keeps its collection.
  EXPECT_EQ(
      json::write_compact(automation_job_json(jobs[2])),
      R"({"id":"b1","kind":"render","source":"cli","inputs":[],"collection":null,"target":null,"sets":null,)"
      R"("formatId":null,"outputRoot":null,"error":"Input path '/nope' does not exist"})");
  // The content cannot supply an id here, so the file name without its extension is used and
  // whoever wrote the file can still match the failure to it.
  EXPECT_EQ(jobs[3].id, "broken");
  // Only the start is compared, because the rest is the JSON parser's own wording.
  EXPECT_TRUE(jobs[3].error->starts_with("Invalid job file '" + p("jobs/broken.json") + "': "))
      << *jobs[3].error;
  EXPECT_EQ(jobs[4].id, "gone");
  // Kind and source fall back to "render" and "cli" when the file could not be read.
  EXPECT_EQ(jobs[4].kind, "render");
  EXPECT_EQ(jobs[4].source, "cli");
  EXPECT_EQ(*jobs[4].error, "Failed to read job file '" + p("jobs/gone.json") +
                                "': No such file or directory (os error 2)");
  // The stem "has space" breaks the id rule, so a generated id takes its place.
  EXPECT_TRUE(jobs[5].id.starts_with("unreadable-")) << jobs[5].id;
  EXPECT_EQ(job_id_for_job_file("/x/job-42.json"), "job-42");
  // Only the last extension is removed, which leaves "a.b", and a dot is not allowed in an id.
  EXPECT_TRUE(job_id_for_job_file("/x/a.b.json").starts_with("unreadable-"));
}

// A job file whose id ran before, or that comes twice, is an error job of its own: a fresh id,
// so the earlier run's progress file and finished marker stay untouched.
TEST_F(LaunchJobsTest, ReusedAndRepeatedIdsGetErrorsOfTheirOwn) {
  const std::filesystem::path data = dir / "data";
  const std::filesystem::path jobs = automation::jobs_folder(data);
  // Either file alone marks an id as used: "ran" has just a progress file and "done" just a
  // finished marker.
  write_text(jobs / "ran.progress.ndjson", "{\"type\":\"result\"}\n");
  write_text(jobs / "done.finished.json", "{\"finishedAt\":1,\"ok\":true}");
  for (const char* id : {"ran", "done", "twice", "fresh"})
    write_text(dir / "in" / (std::string(id) + ".json"),
               "{\"id\":\"" + std::string(id) + "\",\"kind\":\"import\",\"inputs\":[\"/x\"]}");
  // The data folder is passed so that ids can be compared with earlier runs. "twice" is listed two
  // times to cover a repeat within one launch.
  auto list = jobs_from_launch_actions(
      {RunJob{p("in/ran.json")}, RunJob{p("in/done.json")}, RunJob{p("in/twice.json")},
       RunJob{p("in/twice.json")}, RunJob{p("in/fresh.json")}},
      data);
  ASSERT_EQ(list.size(), 5u);
  // Empty text stands for no error. The first "twice" wins the id and runs, and only the second is
  // refused.
  const std::string expected[] = {
      "Automation job id 'ran' was used before: '" + (jobs / "ran.progress.ndjson").string() +
          "' already exists",
      "Automation job id 'done' was used before: '" + (jobs / "done.finished.json").string() +
          "' already exists",
      "",
      "Automation job id 'twice' is given to more than one job in this launch",
      "",
  };
  std::set<std::string> ids;
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].error.value_or(""), expected[i]) << i;
    ids.insert(list[i].id);
    // A refused job keeps the kind from its file but gives up the id, because reporting under the
    // old id would write over the earlier run's records.
    if (!expected[i].empty()) {
      EXPECT_TRUE(list[i].id.starts_with("unreadable-")) << list[i].id;
      EXPECT_EQ(list[i].kind, "import");
    }
  }
  // Five distinct ids from five jobs, so no two of them can share a progress file.
  EXPECT_EQ(ids.size(), 5u);
  EXPECT_EQ(list[2].id, "twice");
  EXPECT_EQ(list[4].id, "fresh");
  // The earlier records must read exactly as they were written above.
  EXPECT_EQ(read_text(jobs / "ran.progress.ndjson"), "{\"type\":\"result\"}\n");
  EXPECT_EQ(read_text(jobs / "done.finished.json"), "{\"finishedAt\":1,\"ok\":true}");
}

TEST(LaunchJobs, UnreadableJobIdsNeverRepeat) {
  // Far more calls than fit in one millisecond each.
  std::set<std::string> ids;
  // The same path is used each time, so uniqueness has to come from the generated part and not
  // from the file name.
  for (int i = 0; i < 1000; ++i) {
    std::string id = job_id_for_job_file("/x/has space.json");
    // A generated id must pass the same rule as a given one, since it is used in the same places.
    EXPECT_TRUE(automation::validate_automation_job_id(id).has_value()) << id;
    ids.insert(std::move(id));
  }
  EXPECT_EQ(ids.size(), 1000u);
}

// Builds jobs with source "explorer", the source whose jobs may be merged in the queue. Leaves
// error unset; callers change source or error to make a job that must stay separate.
AutomationJob explorer_job(std::string id, std::string kind, std::optional<std::string> collection,
                           std::optional<std::string> target, Args inputs) {
  AutomationJob j;
  j.id = std::move(id);
  j.kind = std::move(kind);
  j.source = "explorer";
  j.collection = std::move(collection);
  j.target = std::move(target);
  j.inputs = std::move(inputs);
  return j;
}

// Merging needs the same kind and the same destination, and both jobs must come from the explorer
// without an error. The first job keeps its id and place and gains the inputs it lacks.
TEST(LaunchQueue, MergeRules) {
  FakeApp app;
  queue_automation_jobs(app, {explorer_job("e1", "render", "tote", std::nullopt, {"a", "b"})});
  // Each job is merged in turn: e1 has a,b; e2 adds c, as b is already there; e3 adds d. The
  // result is e1 with a,b,c,d.
  queue_automation_jobs(app, {explorer_job("e2", "render", "tote", std::nullopt, {"b", "c"}),
                              explorer_job("e3", "render", "tote", std::nullopt, {"c", "d"})});
  // i2 joins i1 and adds just y. i3 has another target, r1 has no collection, and t1 has a target
  // that e1 lacks, so these three stay apart.
  queue_automation_jobs(app, {explorer_job("i1", "import", std::nullopt, "mockup-psds", {"x"}),
                              explorer_job("i2", "import", std::nullopt, "mockup-psds", {"y", "x"}),
                              explorer_job("i3", "import", std::nullopt, "design-images", {"z"}),
                              explorer_job("r1", "render", std::nullopt, "mockup-psds", {"q"}),
                              explorer_job("t1", "render", "tote", "design-images", {"w"})});
  // Command-line jobs are queued as they come, even two identical ones, because a caller may be
  // waiting on each.
  AutomationJob cli = explorer_job("c1", "render", "tote", std::nullopt, {"a"});
  cli.source = "cli";
  AutomationJob failed = explorer_job("f1", "render", "tote", std::nullopt, {});
  failed.error = "broken";
  queue_automation_jobs(app, {cli, cli, failed});
  // Four queue calls give four announcements, however many jobs each call brought and even where
  // they were merged.
  EXPECT_EQ(app.events, Args(4, "automation-jobs-updated"));
  nlohmann::json taken = nlohmann::json::parse(app.taken_jobs());
  std::vector<std::string> summary;
  for (auto& j : taken) summary.push_back(j["id"].get<std::string>() + ":" + j["inputs"].dump());
  EXPECT_EQ(summary, (Args{R"(e1:["a","b","c","d"])", R"(i1:["x","y"])", R"(i3:["z"])",
                           R"(r1:["q"])", R"(t1:["w"])", R"(c1:["a"])", R"(c1:["a"])", "f1:[]"}));
  // The take above emptied the queue, so no job can be handed out twice.
  EXPECT_EQ(app.taken_jobs(), "[]");
  // Once taken, the same request forms a new job.
  queue_automation_jobs(app, {explorer_job("e9", "render", "tote", std::nullopt, {"a"})});
  EXPECT_EQ(nlohmann::json::parse(app.taken_jobs())[0]["id"], "e9");
}

TEST(LaunchQueue, EmptyOffersAreSilentAndPathsKeepDuplicates) {
  FakeApp app;
  // An empty offer makes no announcement, so the page is not woken to fetch nothing.
  queue_automation_jobs(app, {});
  queue_open_paths(app, {});
  EXPECT_TRUE(app.events.empty());
  queue_open_paths(app, {"/a.psd", "/a.psd"});
  queue_open_paths(app, {"/a.psd"});
  EXPECT_EQ(app.events, Args(2, "launch-open-paths"));
  // Open paths are appended without merging: two from the first call and one from the second give
  // three entries.
  EXPECT_EQ(take_pending_open_paths(app.pending), nlohmann::json({"/a.psd", "/a.psd", "/a.psd"}));
  EXPECT_EQ(take_pending_open_paths(app.pending), nlohmann::json::array());
}

TEST(LaunchQueue, PoisonedLockDropsNewWorkButStillAnnounces) {
  FakeApp app;
  queue_open_paths(app, {"/kept-out"});
  queue_automation_jobs(app, {explorer_job("e1", "render", "c", std::nullopt, {"a"})});
  // An exception thrown while the list is held poisons it, and with() passes that exception on to
  // the caller.
  auto fail_inside = [](auto& list) {
    EXPECT_THROW(list.with([](auto&) { throw std::runtime_error("holder failed"); }),
                 std::runtime_error);
  };
  fail_inside(app.pending.jobs);
  fail_inside(app.pending.open_paths);
  // Removes the announcements made by the setup calls, so the next check sees just those made
  // after the failure.
  app.events.clear();
  queue_automation_jobs(app, {explorer_job("e2", "render", "c", std::nullopt, {"b"})});
  queue_open_paths(app, {"/b"});
  EXPECT_EQ(app.events, (Args{"automation-jobs-updated", "launch-open-paths"}));
  // Nothing comes out of a poisoned list, not even e1, which was queued before the failure.
  EXPECT_EQ(app.taken_jobs(), "[]");
  EXPECT_EQ(take_pending_open_paths(app.pending), nlohmann::json::array());
}

TEST_F(LaunchJobsTest, InitialLaunchOpensTheWindowsItNeeds) {
  struct Case {
    Args args;
    Args log;
    Args events;
  };
  // Jobs alone open just the processing window, paths alone just the main one, and no arguments
  // the main one. With both, the processing window and its announcement come first.
  const Case cases[] = {
      {{}, {"build main", "show main"}, {}},
      {{"--run-collection", "tote", p("designs")},
       {"build automation", "show automation"},
       {"automation-jobs-updated"}},
      {{"--open", p("designs/c.psd"), "--run-collection", "tote", p("designs")},
       {"build automation", "show automation", "build main", "show main"},
       {"automation-jobs-updated", "launch-open-paths"}},
      {{"--open", p("designs/c.psd")}, {"build main", "show main"}, {"launch-open-paths"}},
  };
  for (const Case& c : cases) {
    // A fresh app for each case, so windows and pending work from one launch cannot change what
    // the next one does.
    FakeApp app;
    auto done = apply_initial_launch(false, app, c.args);
    EXPECT_TRUE(done.has_value());
    EXPECT_EQ(app.windows.log, c.log) << ::testing::PrintToString(c.args);
    EXPECT_EQ(app.events, c.events) << ::testing::PrintToString(c.args);
  }
  FakeApp broken;
  broken.windows.fail = true;
  // The named file does not exist, but that still makes an error job, so the launch needs the
  // processing window and runs into the failing build.
  auto failed = apply_initial_launch(false, broken, {"--run-job", p("jobs/none.json")});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Failed to open the Wendelark processing window: no display");
  // The job was queued before the window failed.
  EXPECT_EQ(nlohmann::json::parse(broken.taken_jobs()).size(), 1u);
}

TEST_F(LaunchJobsTest, ForwardedLaunchQueuesThenRaises) {
  FakeApp app;
  // A forwarded list begins with the program path, which is skipped. The lists given to
  // apply_initial_launch above have no such entry.
  handle_forwarded_launch(app, {"/usr/bin/wendelark-desktop", "--open", p("designs/c.psd")});
  // The inner check needs an empty list; the outer one fails if with() did not run it, as a
  // poisoned list would otherwise pass unseen.
  EXPECT_TRUE(app.pending_automation().open_paths.with([](auto& l) { EXPECT_TRUE(l.empty()); }));
  ASSERT_EQ(app.posted.size(), 1u);  // nothing happens off the event-loop thread
  app.run_posted();
  EXPECT_EQ(app.events, Args{"launch-open-paths"});
  EXPECT_EQ(take_pending_open_paths(app.pending), nlohmann::json({p("designs/c.psd")}));
  // A second forward raises the window that is already open.
  handle_forwarded_launch(app, {"/usr/bin/wendelark-desktop"});
  app.run_posted();
  // The second forward adds a lone "show main": the window was found by its label and not built
  // again.
  EXPECT_EQ(app.windows.log, (Args{"build main", "show main", "show main"}));
  // --run-job touches only the processing window.
  write_text(dir / "jobs/j1.json", R"({"id":"j1","kind":"import","inputs":["/x"]})");
  handle_forwarded_launch(app, {"exe", "--run-job", p("jobs/j1.json")});
  app.run_posted();
  EXPECT_EQ(app.windows.log.back(), "show automation");
  // Five entries: three for the main window from before, then "build automation" and "show
  // automation".
  EXPECT_EQ(app.windows.log.size(), 5u);
  EXPECT_EQ(app.events.back(), "automation-jobs-updated");
  EXPECT_EQ(nlohmann::json::parse(app.taken_jobs())[0]["id"], "j1");
  // With the loop gone the work is dropped, not run elsewhere.
  app.loop_alive = false;
  handle_forwarded_launch(app, {"exe", "--open", "/y"});
  // The posted list was emptied by the last run_posted, so an entry here could only come from the
  // refused post.
  EXPECT_TRUE(app.posted.empty());
  EXPECT_EQ(take_pending_open_paths(app.pending), nlohmann::json::array());
}

TEST(SingleInstancePayload, RoundTripAndRefusals) {
  // Covers what quoting can damage: a space, quotes, a line break and a non-ASCII character.
  Args argv = {"/usr/bin/wendelark-desktop", "--open", "/a \"b\"\n.psd", "caf\xc3\xa9"};
  std::string message = single_instance_payload(argv);
  // The message is a JSON array of strings. Quotes and line breaks are escaped, while UTF-8 text
  // is sent as it is.
  EXPECT_EQ(message,
            "[\"/usr/bin/wendelark-desktop\",\"--open\",\"/a \\\"b\\\"\\n.psd\",\"caf\xc3\xa9\"]");
  EXPECT_EQ(parse_single_instance_payload(message), argv);
  // Whitespace around the array is accepted, but anything else after it is refused below.
  EXPECT_EQ(parse_single_instance_payload(" \n" + message + " \r\n\t"), argv);
  // Refused are values that are not an array of strings, text after the array, a second array and
  // invalid UTF-8.
  for (const char* bad : {"", "{}", "[1,2]", "[\"a\"] x", "[\"a\"][]", "[\"\xff\"]", "garbage"}) {
    EXPECT_FALSE(parse_single_instance_payload(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace wendelark::app
