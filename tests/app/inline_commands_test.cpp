// The opener and automation rows of the command table, through the dispatcher.
#include <gtest/gtest.h>

#include <optional>

#include "app/app_handle.h"
#include "app/dispatcher.h"
#include "app/no_windows_app.h"
#include "app/pending_automation.h"
#include "automation/cli_docs.h"
#include "common/temp_dir.h"
#include "json/json.h"

namespace wendelark::app {
namespace {

using testing::EnvGuard;
using testing::read_text;
using testing::TempDir;

// Sends each row through parsing and dispatch against a private folder. The variables are set in
// SetUp, after app has been built, so commands must look them up when they run. Members are
// destroyed in reverse order, which keeps the folder in place until app and guard are gone.
class CommandRowsTest : public ::testing::Test {
 protected:
  TempDir dir;
  EnvGuard guard{{"WENDELARK_TEST_OPENER_LOG", "WENDELARK_APP_DATA_DIR"}};
  NoWindowsApp app;
  void SetUp() override {
    ::setenv("WENDELARK_TEST_OPENER_LOG", (dir / "opened.ndjson").c_str(), 1);
    ::setenv("WENDELARK_APP_DATA_DIR", (dir / "data").c_str(), 1);
  }
  // The reply as compact JSON text, or "error: <sentence>".
  std::string call(std::string_view name, std::string_view body) {
    // Tasks are run as soon as they are spawned, so rows that answer at once and rows that answer
    // from a task can be tested alike.
    auto parsed = parse_call_body(name, body);
    EXPECT_TRUE(parsed.has_value());
    std::optional<CommandResult> result;
    bool handled = dispatch(
        name, std::move(*parsed), app, [&](CommandResult r) { result = std::move(r); },
        [](std::function<void()> t) { t(); });
    EXPECT_TRUE(handled) << name;
    if (!result) return "<no reply>";
    if (!*result) return "error: " + result->error();
    // A reply may hold either JSON type. The ordered one keeps its keys as they were inserted
    // while the plain one sorts them, and tests here compare the start and end of the text, so the
    // order has to survive.
    if (auto* ordered = std::get_if<nlohmann::ordered_json>(&(*result)->value))
      return json::write_compact(*ordered);
    // Throws if the reply holds neither JSON type, so this helper is not for commands that answer
    // with raw bytes.
    return json::write_compact(std::get<nlohmann::json>((*result)->value));
  }
  // The log gets one JSON line for each open request, and nothing for a refused one.
  std::string opened() { return read_text(dir / "opened.ndjson"); }
};

TEST_F(CommandRowsTest, OpenUrlPassesOnlyHttpAndHttps) {
  const std::string refused = "error: Only http and https links can be opened";
  struct Case {
    const char* url;
    const char* opened;  // nullptr: refused
  };
  const Case cases[] = {
      {"  HTTPS://Example.com/A \n", "HTTPS://Example.com/A"},
      {"http://", "http://"},
      {"\xe2\x80\x83http://x\xe2\x80\x83", "http://x"},  // Unicode white space
      {"http:/", nullptr},
      {"https:/", nullptr},
      {"https:", nullptr},
      {"mailto:a@b.c", nullptr},
      {"file:///etc/passwd", nullptr},
      {"ftp://x", nullptr},
      {"", nullptr},
      {"   ", nullptr},
      {"javascript:alert(1)//http://", nullptr},
  };
  for (const Case& c : cases) {
    // Each case must see only its own line, and a refused case must find no log at all. Removing a
    // file that is not there is no error.
    std::filesystem::remove(dir / "opened.ndjson");
    nlohmann::json body = {{"url", c.url}, {"extra", 1}};
    std::string reply = call("open_url", body.dump());
    if (c.opened) {
      EXPECT_EQ(reply, "null") << c.url;
      // The plain JSON type sorts its keys, so "op" comes before "target" just as in the log.
      EXPECT_EQ(opened(), nlohmann::json({{"op", "open_url"}, {"target", c.opened}}).dump() + "\n")
          << c.url;
    } else {
      EXPECT_EQ(reply, refused) << c.url;
      EXPECT_FALSE(std::filesystem::exists(dir / "opened.ndjson")) << c.url;
    }
  }
  EXPECT_EQ(call("open_url", "{}"),
            "error: invalid args `url` for command `open_url`: command open_url missing required "
            "key url");
}

TEST_F(CommandRowsTest, OpenAndRevealTakeThePathAsSent) {
  // Unlike open_url, the spaces around the path are kept, since they can be part of a file name.
  // Neither path has to exist, and both requests end up in one log in the order sent.
  EXPECT_EQ(call("open_path", R"({"path":" relative/x.png "})"), "null");
  EXPECT_EQ(call("reveal_path", R"({"path":"/nowhere/y"})"), "null");
  EXPECT_EQ(opened(),
            "{\"op\":\"open_path\",\"target\":\" relative/x.png \"}\n"
            "{\"op\":\"reveal_path\",\"target\":\"/nowhere/y\"}\n");
  // Without the test switch and without a desktop there is no opener: a sentence, not a crash.
  ::unsetenv("WENDELARK_TEST_OPENER_LOG");
  EXPECT_EQ(call("open_path", R"({"path":"/x"})"), "error: No system opener is available");
}

TEST_F(CommandRowsTest, CliDocsAndAutomationRows) {
  EXPECT_EQ(call("read_cli_docs", "{}"),
            json::write_compact(nlohmann::json(std::string(automation::cli_docs()))));
  // Before the first write there are no settings, which is null and not an error or an empty
  // object.
  EXPECT_EQ(call("read_automation_settings", "{}"), "null");
  EXPECT_EQ(call("write_automation_settings", R"({"json":"{ \"version\" : 1 }"})"), "null");
  // The settings travel as text inside a JSON string and come back with their spacing untouched,
  // so they are not parsed and written anew.
  EXPECT_EQ(call("read_automation_settings", "{}"), R"("{ \"version\" : 1 }")");
  // The line end sent with a line is replaced by a single "\n": "x\r\n" is stored as "x\n". The
  // call below uses "lines" and adds each entry as a line of its own behind it.
  EXPECT_EQ(call("append_automation_progress", R"({"jobId":"j","line":"x\r\n"})"), "null");
  EXPECT_EQ(read_text(dir / "data/automation/jobs/j.progress.ndjson"), "x\n");
  EXPECT_EQ(call("append_automation_progress", R"({"jobId":"j","lines":["y","z"]})"), "null");
  EXPECT_EQ(read_text(dir / "data/automation/jobs/j.progress.ndjson"), "x\ny\nz\n");
  EXPECT_EQ(call("is_automation_job_cancelled", R"({"jobId":"j"})"), "false");
  EXPECT_EQ(call("finish_automation_job", R"({"jobId":"j","ok":"yes"})"),
            "error: invalid args `ok` for command `finish_automation_job`: invalid type: string "
            "\"yes\", expected a boolean");
  // The arguments are checked before anything is written, so a bad call cannot mark the job as
  // finished.
  EXPECT_FALSE(std::filesystem::exists(dir / "data/automation/jobs/j.finished.json"));
  EXPECT_EQ(call("finish_automation_job", R"({"jobId":"j","ok":true})"), "null");
  // The id becomes part of a file name, as in j.progress.ndjson, so dots and slashes are refused
  // before they can lead out of the jobs folder.
  EXPECT_EQ(call("is_automation_job_cancelled", R"({"jobId":"../j"})"),
            "error: Automation job id '../j' may only contain letters, digits, '-' and '_'");
  // The kind is checked, with its case, even when there are no paths to resolve.
  EXPECT_EQ(
      call("resolve_automation_input_paths", R"({"paths":[],"recursive":true,"kind":"Designs"})"),
      "error: Unknown input kind 'Designs' (expected 'designs' or 'library')");
  EXPECT_EQ(
      call("resolve_automation_input_paths", R"({"paths":[],"recursive":false,"kind":"library"})"),
      "[]");
  // With nothing queued, both take commands answer an empty list and not null.
  EXPECT_EQ(call("take_automation_jobs", "{}"), "[]");
  EXPECT_EQ(call("take_pending_open_paths", R"({"ignored":1})"), "[]");
  std::string locations = call("get_automation_file_locations", "{}");
  EXPECT_TRUE(locations.starts_with(R"({"directory":")" + (dir / "data").string() + "\","))
      << locations;
}

TEST_F(CommandRowsTest, RightClickMenuRows) {
  EnvGuard more{{"XDG_DATA_HOME", "WENDELARK_CLI_EXE"}};
  ::setenv("XDG_DATA_HOME", (dir / "share").c_str(), 1);
  ::setenv("WENDELARK_CLI_EXE", (dir / "bin/wendelark").c_str(), 1);
  testing::write_text(dir / "data/Library/collections.json",
                      R"({"collections":[{"id":"tees","name":"Tees"}]})");
  // Kept whole, because the uninstall at the end must give back exactly this text.
  std::string off = call("get_explorer_integration_status", "{}");
  EXPECT_TRUE(off.starts_with(R"({"installed":false,"appExePath":")")) << off;
  EXPECT_TRUE(off.ends_with(R"("],"collectionCount":1})")) << off;
  // The named CLI file does not exist yet, so the install has to refuse and say where it looked.
  EXPECT_EQ(call("install_explorer_integration", "{}"),
            "error: Cannot enable file manager integration because wendelark was not found at '" +
                (dir / "bin/wendelark").string() +
                "'. Build or reinstall Wendelark so the companion CLI is installed next to the "
                "desktop app.");
  testing::write_text(dir / "bin/wendelark", "#!/bin/sh\n");
  EXPECT_TRUE(call("install_explorer_integration", "{}").starts_with(R"({"installed":true,)"));
  EXPECT_TRUE(call("get_explorer_integration_status", "{}").starts_with(R"({"installed":true,)"));
  EXPECT_TRUE(
      std::filesystem::exists(dir / "share/applications/com.wendelark.desktop-open.desktop"));
  // The menus are installed by now, yet the answer is "disabled": the stored setting decides, not
  // what is on disk. Once the setting is on, the same call finds nothing to change and says
  // "current".
  EXPECT_EQ(call("ensure_right_click_menus", "{}"), R"("disabled")");
  testing::write_text(dir / "data/automation-settings.json", R"({"explorer":{"enabled":true}})");
  EXPECT_EQ(call("ensure_right_click_menus", "{}"), R"("current")");
  // Uninstalling answers with the new status, equal to the first one although the CLI file and the
  // settings have been added since.
  EXPECT_EQ(call("uninstall_explorer_integration", "{}"), off);
  EXPECT_FALSE(
      std::filesystem::exists(dir / "share/applications/com.wendelark.desktop-open.desktop"));
}

}  // namespace
}  // namespace wendelark::app
