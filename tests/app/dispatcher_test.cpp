/*
 * Checks how a command name and its JSON or raw body become one reply, without a real window or
 * event loop. A test parses text with parse_call_body, hands the body to dispatch with a reply
 * callback and usually a spawn callback, then reads the stored reply. In the Call helper, spawned
 * tasks and event loop work are queued in vectors, so a test runs each step by hand and can look
 * at the state in between. The router test runs tasks at once instead, and the appearance tests
 * put a recording desktop behind the same fake app.
 */
#include "app/dispatcher.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "app/app_handle.h"
#include "app/ipc_router.h"
#include "app/pending_automation.h"
#include "platform/desktop.h"

namespace wendelark::app {
namespace {

// Records what commands ask of the app instead of doing it. A broadcast is stored under the label
// "*", so it can be told apart from an event sent to one window.
struct FakeApp : AppHandle {
  PendingAutomation pending;
  std::vector<std::function<void()>> posted;
  std::vector<std::pair<std::string, std::string>> emitted;
  bool loop_alive = true;
  void emit(std::string_view e, const nlohmann::json&) override { emitted.emplace_back("*", e); }
  bool emit_to(std::string_view l, std::string_view e, const nlohmann::json&) override {
    emitted.emplace_back(l, e);
    return true;
  }
  bool post_to_event_loop(std::function<void()> w) override {
    // With loop_alive off the work is dropped and false returned, which is how a command learns
    // that the event loop has gone.
    if (!loop_alive) return false;
    posted.push_back(std::move(w));
    return true;
  }
  PendingAutomation& pending_automation() override { return pending; }
};

// One app with its queued tasks and its latest reply. The callbacks handed to dispatch capture
// this object, so it must stay in place and outlive any task still held in spawned.
struct Call {
  FakeApp app;
  std::vector<std::function<void()>> spawned;
  std::optional<CommandResult> result;

  // Returns what dispatch returns: whether the name was found, not whether the command succeeded.
  // The outcome goes to result, which stays empty until the command answers.
  bool run(std::string_view name, CallBody body) {
    return dispatch(
        name, std::move(body), app, [this](CommandResult r) { result = std::move(r); },
        [this](std::function<void()> t) { spawned.push_back(std::move(t)); });
  }
  // For text that parses; bodies that do not parse are tested through parse_call_body directly.
  bool run_json(std::string_view name, std::string_view text) {
    auto body = parse_call_body(name, text);
    EXPECT_TRUE(body.has_value()) << body.error();
    return run(name, std::move(*body));
  }
  // Gives "<no error>" both for a success and for no reply yet, so tests that care about the
  // difference look at result as well.
  std::string error() const { return result && !*result ? result->error() : "<no error>"; }
};

// The match is on the whole name and minds case, trailing white space and length: "file" is only
// the start of a known name and is declined too. A declined name returns false and leaves the
// reply callback uncalled, so the caller has to produce the "not found" answer itself.
TEST(Dispatcher, DeclinesNamesThatAreNotExactlyInTheTable) {
  for (std::string_view name : {"File_exists", "file_exists ", "file", "", "read_binary_file\n",
                                "a_name_that_is_longer_than_thirty_one_bytes"}) {
    Call call;
    EXPECT_FALSE(call.run(name, CallBody{})) << name;
    EXPECT_FALSE(call.result.has_value());
  }
  EXPECT_EQ(command_not_found("Open_url"), "Command Open_url not found");
}

TEST(Dispatcher, ArgumentErrorsUseTheDispatcherSentence) {
  struct Case {
    const char* command;
    const char* body;
    const char* error;
  } cases[] = {
      {"file_exists", "{}",
       "invalid args `path` for command `file_exists`: command file_exists missing required key "
       "path"},
      {"file_exists", R"({"path":5})",
       "invalid args `path` for command `file_exists`: invalid type: integer `5`, expected a "
       "string"},
      {"write_file_at_path", R"({"bytes":[1]})",
       "invalid args `path` for command `write_file_at_path`: command write_file_at_path missing "
       "required key path"},
      {"write_file_at_path", R"({"path":"/tmp/x","bytes":"AAEC"})",
       "invalid args `bytes` for command `write_file_at_path`: invalid type: string \"AAEC\", "
       "expected a sequence"},
      {"write_file_at_path", R"({"path":"/tmp/x","bytes":[1,256]})",
       "invalid args `bytes` for command `write_file_at_path`: invalid value: integer `256`, "
       "expected u8"},
      {"write_file_at_path", R"({"path":"/tmp/x","bytes":[-1]})",
       "invalid args `bytes` for command `write_file_at_path`: invalid value: integer `-1`, "
       "expected u8"},
      {"append_debug_log", R"({"event":"x"})",
       "invalid args `payload` for command `append_debug_log`: command append_debug_log missing "
       "required key payload"},
      {"append_debug_events", R"({"events":{"event":"x"}})",
       "invalid args `events` for command `append_debug_events`: expected a sequence"},
      {"append_debug_events", R"({"events":[{"event":"x","payload":1},{"event":2,"payload":1}]})",
       "invalid args `events` for command `append_debug_events`: expected entries with a text "
       "`event` and a `payload`"},
      {"append_debug_events", R"({"events":[{"event":"x"}]})",
       "invalid args `events` for command `append_debug_events`: expected entries with a text "
       "`event` and a `payload`"},
  };
  // dispatch returns true even for bad arguments, because the name was found; the fault arrives as
  // the reply. The append_debug_events rows also show that one bad entry, here the second of two,
  // makes the whole list fail.
  for (const Case& c : cases) {
    Call call;
    ASSERT_TRUE(call.run_json(c.command, c.body)) << c.command;
    EXPECT_EQ(call.error(), c.error) << c.body;
  }
}

TEST(Dispatcher, RawBodyWhereJsonIsExpected) {
  Call call;
  CallBody body;
  // Raw bytes have no keys to look up, so the error speaks of the payload kind and not of a
  // missing key.
  body.value = Bytes{1, 2, 3};
  ASSERT_TRUE(call.run("file_exists", std::move(body)));
  EXPECT_EQ(call.error(),
            "invalid args `path` for command `file_exists`: command file_exists expected a value "
            "for key path but the IPC call used a bytes payload");
}

TEST(Dispatcher, ExtraKeysAreIgnoredAndBodiesAnswer) {
  Call call;
  ASSERT_TRUE(call.run_json("file_exists", R"({"path":"/definitely/not/here","other":[1,2]})"));
  ASSERT_TRUE(call.result && *call.result);
  // The path is missing on disk, yet the reply is a success holding false: "not there" is an
  // answer, not an error.
  EXPECT_EQ(std::get<nlohmann::json>((*call.result)->value), false);
}

TEST(Dispatcher, AsynchronousCommandsAnswerFromTheirTask) {
  Call call;
  ASSERT_TRUE(call.run_json("close_automation_window", "{}"));
  // Nothing may be answered inside dispatch for such a command; the reply comes when its spawned
  // task is run.
  EXPECT_FALSE(call.result.has_value());
  ASSERT_EQ(call.spawned.size(), 1u);
  call.spawned[0]();
  ASSERT_TRUE(call.result && *call.result);
  // The reply is already there while the posted work has not run, so this command answers once its
  // work is queued and does not wait for the loop.
  EXPECT_EQ(call.app.posted.size(), 1u);

  Call gone;
  gone.app.loop_alive = false;
  ASSERT_TRUE(gone.run_json("open_main_window_from_popup", "{}"));
  gone.spawned.at(0)();
  // A refused post has to reach the page as an error. Only the start of the sentence is compared,
  // which leaves the reason after the colon free to change.
  EXPECT_TRUE(gone.error().starts_with("Failed to open the Wendelark settings: "));
}

TEST(Dispatcher, TheSettingsRequestWaitsUntilTheMainPageTakesIt) {
  Call call;
  ASSERT_TRUE(call.run_json("open_main_window_from_popup", "{}"));
  call.spawned.at(0)();
  ASSERT_EQ(call.app.posted.size(), 1u);
  // Two steps are needed before the event goes out: the spawned task posts the work, and the
  // posted work emits to "main". Both are run by hand here, in that order.
  call.app.posted[0]();
  using Emitted = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(call.app.emitted, (Emitted{{"main", "automation-open-settings"}}));
  // Taken once, whether the page saw the event or loaded after it.
  for (bool expected : {true, false}) {
    // The request is kept in the app, so both takes must go through the same Call. The first gives
    // true and clears it, the second gives false.
    ASSERT_TRUE(call.run_json("take_pending_open_settings", "{}"));
    ASSERT_TRUE(call.result && *call.result);
    EXPECT_EQ(std::get<nlohmann::json>((*call.result)->value), expected);
  }
}

TEST(Dispatcher, BodiesThatAreNotJsonGetASentence) {
  // An unclosed object, a cut-off literal, a byte that is not valid UTF-8 and an unclosed array.
  // They fail in parsing, before any command is looked up or run.
  for (std::string_view text : {"{", "nul", "{\"path\": \"\xff\"}", "[1,2"}) {
    auto body = parse_call_body("file_exists", text);
    ASSERT_FALSE(body.has_value()) << text;
    EXPECT_TRUE(body.error().starts_with(
        "Command file_exists received arguments that are not valid JSON: "));
  }
}

TEST(Dispatcher, BigByteArraysReadTheSameAsSmallOnes) {
  // Writes n numbers counting 0 to 255 over and over, then last. Every seventh separator, starting
  // after the first number, has spaces and a line break in it, so the reader must accept white
  // space between elements.
  auto big_array = [](size_t n, std::string_view last) {
    std::string text = "[";
    for (size_t i = 0; i < n; ++i) text += std::to_string(i % 256) + (i % 7 ? "," : " ,\n ");
    return text + std::string(last) + "]";
  };
  struct Case {
    std::string body;
    std::string error;  // empty: success with the bytes 0..n-1 mod 256 and then 7
  } cases[] = {
      {R"({"path":"/nonexistent-dir/x","bytes":)" + big_array(10000, "7") + "}", ""},
      {R"({"bytes":)" + big_array(10000, "7") + R"(,"path":"/nonexistent-dir/x"})", ""},
      {R"({"path":"/nonexistent-dir/x","bytes":)" + big_array(10000, "256") + "}",
       "invalid args `bytes` for command `write_file_at_path`: invalid value: integer `256`, "
       "expected u8"},
      {R"({"path":"/nonexistent-dir/x","bytes":)" + big_array(10000, "-1") + "}",
       "invalid args `bytes` for command `write_file_at_path`: invalid value: integer `-1`, "
       "expected u8"},
      // A repeated key keeps its last value, as the general parser does.
      {R"({"path":"/nonexistent-dir/x","bytes":)" + big_array(10000, "7") + R"(,"bytes":"x"})",
       "invalid args `bytes` for command `write_file_at_path`: invalid type: string \"x\", "
       "expected a sequence"},
      // A "bytes" key inside a nested object is not the argument.
      {R"({"path":"/nonexistent-dir/x","other":{"bytes":)" + big_array(10000, "7") + "}}",
       "invalid args `bytes` for command `write_file_at_path`: command write_file_at_path missing "
       "required key bytes"},
  };
  // Stops at Args and never dispatches, so nothing is written to the paths in the bodies. The
  // error rows put the bad number behind 10000 good ones, which means the range check must hold to
  // the very end of the array.
  for (const Case& c : cases) {
    auto body = parse_call_body("write_file_at_path", c.body);
    ASSERT_TRUE(body.has_value());
    Args args("write_file_at_path", *body);
    auto bytes = args.bytes("bytes");
    if (c.error.empty()) {
      ASSERT_TRUE(bytes.has_value()) << bytes.error();
      // 10000 counted numbers plus the last one. Index 9999 holds 9999 - 39 * 256 = 15, and the
      // closing 7 sits behind it.
      ASSERT_EQ(bytes->size(), 10001u);
      EXPECT_EQ((*bytes)[9999], 9999 % 256);
      EXPECT_EQ(bytes->back(), 7);
    } else {
      EXPECT_EQ(bytes.has_value() ? "<ok>" : bytes.error(), c.error);
    }
  }
}

// Keeps the reply for the test to read; a second finish would replace the first.
struct CapturingResponder : platform::Responder {
  std::optional<platform::IpcReply> reply;
  void finish(platform::IpcReply r) override { reply = std::move(r); }
};

TEST(IpcRouter, RepliesCarryTheirKind) {
  FakeApp app;
  IpcRouter router;
  router.app = &app;
  // Running the task on the spot means that even an asynchronous command has answered before the
  // router returns. The send helper depends on this, as it reads the reply straight after the
  // call.
  router.spawn = [](std::function<void()> t) { t(); };
  auto send = [&](std::string route, std::string body, bool raw = false) {
    platform::IpcRequest request;
    request.route = std::move(route);
    request.raw_body = raw;
    request.body.assign(body.begin(), body.end());
    auto responder = std::make_shared<CapturingResponder>();
    router(std::move(request), responder);
    return *responder->reply;
  };
  auto missing = send("nope", "{}");
  EXPECT_EQ(missing.kind, platform::IpcReply::Kind::error);
  // The error text is itself JSON, hence the quotes inside the string.
  EXPECT_EQ(missing.text, "\"Command nope not found\"");

  auto exists = send("file_exists", R"({"path":"/"})");
  EXPECT_EQ(exists.kind, platform::IpcReply::Kind::json);
  // "/" exists but is a folder, and file_exists is true for regular files only.
  EXPECT_EQ(exists.text, "false");

  // The same two bytes would be a valid empty object; the raw_body flag alone makes them a bytes
  // payload.
  auto raw_where_json = send("file_exists", "{}", true);
  EXPECT_EQ(raw_where_json.kind, platform::IpcReply::Kind::error);

  auto engine = send("__engine/renderer", "");
  EXPECT_EQ(engine.kind, platform::IpcReply::Kind::error);

  // Test routes exist only when switched on.
  EXPECT_EQ(send("__echo_len", "abc", true).kind, platform::IpcReply::Kind::error);
  // The flag is read on each request, so the same router that just refused this route now answers
  // it.
  router.test_routes = true;
  EXPECT_EQ(send("__echo_len", "abc", true).text, R"({"length":3})");
}

}  // namespace
}  // namespace wendelark::app

namespace wendelark::app {
namespace {

// Only the label and the list of zoom levels matter here; the other window actions do nothing.
struct ZoomWindow : platform::Window {
  std::string name = "main";
  std::vector<double> levels;
  const std::string& label() const override { return name; }
  void restore() override {}
  void show() override {}
  void set_always_on_top(bool) override {}
  void focus() override {}
  void move_to(int, int) override {}
  void destroy() override {}
};

struct SchemeDesktop : platform::Desktop {
  ZoomWindow main;
  std::vector<platform::ColorScheme> schemes;
  std::expected<void, std::string> run() override { return {}; }
  std::expected<platform::Window*, std::string> build_window(
      const platform::WindowBuilder&) override {
    return std::unexpected(std::string("no"));
  }
  // The pointer leads to a member, so it is good only while this desktop lives. Any label but
  // "main" gives null, the sign for a window that is not open.
  platform::Window* find_window(std::string_view label) override {
    return label == "main" ? &main : nullptr;
  }
  std::vector<platform::Window*> windows() override { return {&main}; }
  void emit_all(std::string_view, std::string_view) override {}
  bool emit_to(std::string_view, std::string_view, std::string_view) override { return false; }
  void evaluate(std::string_view, std::string) override {}
  void apply_color_scheme(platform::ColorScheme scheme) override { schemes.push_back(scheme); }
  bool set_zoom_level(std::string_view label, double level) override {
    if (label != "main") return false;
    main.levels.push_back(level);
    return true;
  }
};

// A null desk stands for an app without a desktop, which is the state a new DesktopApp starts in.
struct DesktopApp : FakeApp {
  SchemeDesktop* desk = nullptr;
  platform::Desktop* desktop() override { return desk; }
};

// Passes no spawn function, so it suits only commands that answer before dispatch returns. A
// command that leaves the callback uncalled shows up as the "<no reply>" error.
CommandResult run_on(DesktopApp& app, std::string_view name, std::string_view text) {
  std::optional<CommandResult> result;
  auto body = parse_call_body(name, text);
  EXPECT_TRUE(body.has_value());
  EXPECT_TRUE(dispatch(
      name, std::move(*body), app, [&](CommandResult r) { result = std::move(r); }, nullptr));
  return result ? std::move(*result) : std::unexpected(std::string("<no reply>"));
}

TEST(AppearanceCommands, UiZoomIsClampedRoundedAndSetOnTheMainWebView) {
  SchemeDesktop desk;
  DesktopApp app;
  app.desk = &desk;
  // Levels are held between 0.5 and 2.0 and rounded to two decimals: 3 becomes 2.0, 0.1 becomes
  // 0.5 and 1.234 becomes 1.23. The reply carries the level that was set, not the one asked for.
  for (auto [text, level] : {std::pair{"0.75", 0.75}, {"3", 2.0}, {"0.1", 0.5}, {"1.234", 1.23}}) {
    auto reply = run_on(app, "set_ui_zoom", std::string(R"({"zoom":)") + text + "}");
    ASSERT_TRUE(reply.has_value()) << text;
    EXPECT_DOUBLE_EQ(std::get<nlohmann::json>(reply->value).get<double>(), level) << text;
  }
  EXPECT_EQ(desk.main.levels, (std::vector<double>{0.75, 2.0, 0.5, 1.23}));
  EXPECT_EQ(run_on(app, "set_ui_zoom", R"({"zoom":"big"})").error(),
            "invalid args `zoom` for command `set_ui_zoom`: expected a number");
  // Still four: the bad argument was refused before the desktop was touched.
  EXPECT_EQ(desk.main.levels.size(), 4u);
  DesktopApp none;
  EXPECT_EQ(run_on(none, "set_ui_zoom", R"({"zoom":1})").error(), "The main window is not open.");
}

TEST(AppearanceCommands, DesktopColorSchemeSwitchExistsOnlyUnderAutomation) {
  SchemeDesktop desk;
  DesktopApp app;
  app.desk = &desk;
  unsetenv("WENDELARK_E2E_AUTOMATION");
  // The name is in the table, so dispatch returns true and the refusal is a reply. Its text equals
  // that for an unknown name, so the page cannot tell the two apart.
  EXPECT_EQ(run_on(app, "e2e_set_desktop_color_scheme", R"({"scheme":"dark"})").error(),
            command_not_found("e2e_set_desktop_color_scheme"));
  setenv("WENDELARK_E2E_AUTOMATION", "1", 1);
  EXPECT_TRUE(run_on(app, "e2e_set_desktop_color_scheme", R"({"scheme":"dark"})").has_value());
  EXPECT_TRUE(run_on(app, "e2e_set_desktop_color_scheme", R"({"scheme":"default"})").has_value());
  EXPECT_FALSE(run_on(app, "e2e_set_desktop_color_scheme", R"({"scheme":"blue"})").has_value());
  // Cleared before the last check so that later tests in this process start without it. The checks
  // above are EXPECT, not ASSERT, because an early return would skip this line.
  unsetenv("WENDELARK_E2E_AUTOMATION");
  EXPECT_EQ(desk.schemes, (std::vector<platform::ColorScheme>{
                              platform::ColorScheme::dark, platform::ColorScheme::no_preference}));
}

}  // namespace
}  // namespace wendelark::app
