// Where command bodies run: off the event loop on the work pool, one lane per store kept in
// call order, independent commands side by side.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <memory>

#include "app/app_handle.h"
#include "app/dispatcher.h"
#include "app/no_windows_app.h"
#include "app/pending_automation.h"
#include "common/temp_dir.h"
#include "platform/async_runtime.h"
#include "stores/stores.h"

namespace wendelark::app {
namespace {

namespace fs = std::filesystem;

// The lanes as the application runs them: serial lanes are strands of one pool.
class Lanes : public ::testing::Test {
 protected:
  Lanes() : env_({"WENDELARK_APP_DATA_DIR"}) {
    testing::EnvGuard::set("WENDELARK_APP_DATA_DIR", (dir_ / "app data").string());
    // One strand per lane over the same pool: tasks on one strand run one after another, while
    // different strands may overlap.
    for (auto& strand : strands_) strand = pool_.make_strand();
  }
  // Waits for running tasks before any member goes away, since they still use app_ and the folder
  // in dir_.
  ~Lanes() override { pool_.join(); }

  // Sends a command the way a page would, with its arguments as JSON bytes, and returns at once.
  // The future is filled when the command replies, so a test can have many calls under way
  // together.
  std::future<CommandResult> call(std::string_view name, const nlohmann::json& args) {
    // Shared because std::function needs a copyable callable and a promise can only be moved.
    auto replied = std::make_shared<std::promise<CommandResult>>();
    auto future = replied->get_future();
    const std::string text = args.dump();
    EXPECT_TRUE(dispatch_request(
        name, Bytes(text.begin(), text.end()), false, app_,
        [replied](CommandResult r) { replied->set_value(std::move(r)); },
        [](std::function<void()> task) { task(); },
        [this](Lane lane, std::function<void()> task) {
          // Parallel work goes straight to the pool without any order; every other lane uses its
          // number as the index of its strand.
          if (lane == Lane::parallel) {
            pool_.post(std::move(task));
          } else {
            strands_[static_cast<size_t>(lane)].post(std::move(task));
          }
        }))
        << name;
    return future;
  }

  // Waits for a reply; the deadline only keeps a broken build from hanging the suite.
  static CommandResult answer(std::future<CommandResult>& future) {
    EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return future.get();
  }
  // Folds the three kinds of reply into one JSON value for EXPECT_EQ. The prefixes "error: " and
  // "raw: " keep a failure or raw bytes from passing for an ordinary string result.
  static nlohmann::json value(const CommandResult& r) {
    if (!r) return "error: " + r.error();
    if (r->is_raw()) {
      const Bytes& b = std::get<Bytes>(r->value);
      return "raw: " + std::string(b.begin(), b.end());
    }
    return std::get<nlohmann::json>(r->value);
  }

  testing::TempDir dir_;
  testing::EnvGuard env_;
  NoWindowsApp app_;
  // The first test parks two tasks in blocked reads, so the pool must be larger than two for the
  // quick commands to get through.
  platform::WorkPool pool_{4};
  std::array<platform::WorkPool::Strand, kLaneCount> strands_;
};

TEST_F(Lanes, SlowCommandsDoNotHoldUpLaterQuickOnes) {
  // A named pipe blocks its reader until someone writes: a command as slow as the test wants.
  const fs::path library = fs::canonical(dir_.path());
  const fs::path pipe = library / "slow.pipe";
  // This pipe takes the place of collections.json, which makes the ordinary store read block
  // inside its own lane.
  const fs::path store_pipe = library / stores::kCollectionsFile;
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(store_pipe.c_str(), 0600), 0);
  auto slow_read = call("read_binary_file", {{"path", pipe.string()}});
  auto slow_store = call("read_library_collections", {{"libraryRoot", library.string()}});
  // Behind the blocked read on its own lane: it waits its turn.
  auto queued = call("write_library_collections",
                     {{"libraryRoot", (library / "elsewhere").string()}, {"json", "[]"}});

  // The quick commands are sent only after the slow ones, so their replies show that they overtook
  // them.
  testing::write_text(library / "here.txt");
  auto quick = call("file_exists", {{"path", (library / "here.txt").string()}});
  auto other_store = call("read_settings", nlohmann::json::object());
  EXPECT_EQ(value(answer(quick)), true);
  EXPECT_TRUE(answer(other_store).has_value());
  // A zero wait only asks for the state. The queued write would fail at once if it ran, so its
  // being unanswered shows that it is still held behind the blocked read.
  EXPECT_EQ(queued.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(slow_read.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  for (const fs::path& p : {pipe, store_pipe}) {
    const char* text = R"({"a":1})";
    // Opening for writing waits for a reader and releases it; closing afterwards gives the reader
    // its end of file, without which a whole-file read would not finish.
    const int fd = ::open(p.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // The text {"a":1} is exactly 7 bytes; the terminating zero is not sent.
    ASSERT_EQ(::write(fd, text, 7), 7);
    ::close(fd);
  }
  // The same bytes come back in two forms: raw from the binary read, and as a JSON string from the
  // collections store, which does not parse them.
  EXPECT_EQ(value(answer(slow_read)), R"(raw: {"a":1})");
  EXPECT_EQ(value(answer(slow_store)), R"({"a":1})");
  EXPECT_EQ(value(answer(queued)),
            "error: Library folder '" + (library / "elsewhere").string() + "' does not exist");
}

TEST_F(Lanes, StoreCallsKeepTheirOrder) {
  const std::string library = fs::canonical(dir_.path()).string();
  std::vector<std::pair<int, std::future<CommandResult>>> reads;
  std::vector<std::future<CommandResult>> writes;
  // No reply is awaited inside the loop, so calls pile up and only the lane can keep them in
  // order.
  for (int i = 1; i <= 120; ++i) {
    writes.push_back(
        call("write_library_collections",
             {{"libraryRoot", library}, {"json", "{\"n\":" + std::to_string(i) + "}"}}));
    // Reads are mixed in after writes 7, 14 and so on up to 119, which makes 17 of them.
    if (i % 7 == 0)
      reads.emplace_back(i, call("read_library_collections", {{"libraryRoot", library}}));
  }
  // A write that succeeds replies with null; an error would arrive here as a string and fail the
  // comparison.
  for (auto& w : writes) EXPECT_EQ(value(answer(w)), nullptr);
  // Each read sees exactly the writes called before it.
  for (auto& [after, r] : reads) {
    // The read sent after write 14 must return {"n":14}: a smaller number means it overtook a
    // write, a larger one that a later write overtook it.
    EXPECT_EQ(value(answer(r)), "{\"n\":" + std::to_string(after) + "}");
  }
  auto last = call("read_library_collections", {{"libraryRoot", library}});
  // Write 120 is not followed by a read in the loop, so this last call checks it.
  EXPECT_EQ(value(answer(last)), R"({"n":120})");
}

TEST(CommandLanes, WindowsStayOnTheEventLoopAndEachStoreHasOneSerialLane) {
  auto lane = [](std::string_view name) { return find_command(name)->lane; };
  for (std::string_view name : {"set_ui_zoom", "e2e_set_desktop_color_scheme"}) {
    EXPECT_EQ(lane(name), Lane::event_loop) << name;
  }
  // Each row lists commands that work on the same stored state. Reads belong there too:
  // read_settings, for one, may migrate and save the file, so it must not overlap with
  // write_settings.
  const std::vector<std::vector<std::string_view>> stores = {
      {"read_settings", "write_settings"},
      {"read_export_formats", "write_export_formats"},
      {"read_library_scan_cache", "write_library_scan_cache"},
      {"read_library_collections", "write_library_collections"},
      {"read_automation_settings", "write_automation_settings"},
      {"remember_generated_root", "list_generated_files", "delete_generated_file"},
      {"append_automation_progress", "finish_automation_job", "is_automation_job_cancelled"},
  };
  std::vector<Lane> seen;
  for (const auto& names : stores) {
    const Lane first = lane(names.front());
    EXPECT_NE(first, Lane::parallel) << names.front();
    EXPECT_NE(first, Lane::event_loop) << names.front();
    // No earlier row may use this lane; otherwise a slow command of one store would hold up
    // another store.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), first), 0) << names.front();
    seen.push_back(first);
    for (std::string_view name : names) EXPECT_EQ(lane(name), first) << name;
  }
  // These commands have no order to keep between them, so a serial lane would only make them wait
  // for each other.
  for (std::string_view name : {"file_exists", "list_psd_files", "list_design_sets",
                                "write_rendered_file_raw", "store_template_thumbnail"}) {
    EXPECT_EQ(lane(name), Lane::parallel) << name;
  }
}

}  // namespace
}  // namespace wendelark::app
