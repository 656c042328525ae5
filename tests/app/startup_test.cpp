/*
 * Exercises start-up choices and window opening without a real display. The start-up tests compare
 * returned strings, settings and yes-or-no answers, and one of them drives its case through
 * environment variables, which belong to the whole process and so must be put back at its end. The
 * window tests hand a FakeDesktop to the open functions; it builds FakeWindow objects that log
 * each request as a word, so the order of calls can be compared as a plain list.
 */
#include "app/startup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "app/windows.h"

namespace wendelark::app {
namespace {

TEST(Startup, HeadlessBrowserArgumentsExtendOrReplace) {
  const std::string flags(kHeadlessBrowserFlags);
  // The other expectations are built from this same constant and would follow a change to it; the
  // fixed length is what fails when a flag is edited.
  EXPECT_EQ(flags.size(), 117u);
  EXPECT_EQ(headless_browser_arguments(std::nullopt), flags);
  EXPECT_EQ(headless_browser_arguments(std::string("   ")), flags);
  EXPECT_EQ(headless_browser_arguments(std::string("")), flags);
  // One blank joins the old value and the flags, and the old value comes first.
  EXPECT_EQ(headless_browser_arguments(std::string("--mine")), "--mine " + flags);
  // The old value stays exactly as it was, its trailing blank included.
  EXPECT_EQ(headless_browser_arguments(std::string("--mine ")), "--mine  " + flags);
}

TEST(Startup, SingleInstanceGateIsOffOnlyForExactlyOne) {
  EXPECT_TRUE(single_instance_gate_on(nullptr));
  EXPECT_FALSE(single_instance_gate_on("1"));
  // The match is on the exact bytes: a blank on either side, an empty value or a byte that is not
  // valid UTF-8 leaves the gate on.
  for (const char* v : {"0", "true", " 1", "1 ", "", "\xff"}) EXPECT_TRUE(single_instance_gate_on(v)) << v;
}

TEST(Startup, WebviewDataDirIsUsedUntrimmedAndBlanksFallBackToAppData) {
  const char* old = std::getenv("WENDELARK_APP_DATA_DIR");
  // The value is copied before the first setenv, because changing the environment can invalidate
  // the pointer that getenv returned.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("WENDELARK_APP_DATA_DIR", "/tmp/wendelark-app-data", 1);
  setenv("WENDELARK_WEBVIEW_DATA_DIR", "   ", 1);
  EXPECT_EQ(apply_webview_data_dir({}).webview_data_dir, "/tmp/wendelark-app-data/webview");
  // Blanks decide only whether the variable counts as set; once it does, its leading blank stays
  // part of the path.
  setenv("WENDELARK_WEBVIEW_DATA_DIR", " /tmp/wv", 1);
  EXPECT_EQ(apply_webview_data_dir({}).webview_data_dir, " /tmp/wv");
  unsetenv("WENDELARK_WEBVIEW_DATA_DIR");
  EXPECT_EQ(apply_webview_data_dir({}).webview_data_dir, "/tmp/wendelark-app-data/webview");
  // An unset variable and an empty one are different states, so the absent case is put back with
  // unsetenv.
  if (saved)
    setenv("WENDELARK_APP_DATA_DIR", saved->c_str(), 1);
  else
    unsetenv("WENDELARK_APP_DATA_DIR");
}

TEST(Windows, BuilderSettings) {
  auto main = main_window_builder();
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.page, "index.html");
  EXPECT_EQ(main.title, "Wendelark");
  // std::tie compares all four sizes at once, in the order width, height, minimum width, minimum
  // height.
  EXPECT_EQ(std::tie(main.inner_width, main.inner_height, main.min_width, main.min_height),
            std::make_tuple(1440, 900, 1040, 720));
  EXPECT_FALSE(main.center);
  auto automation = automation_window_builder();
  EXPECT_EQ(automation.label, "automation");
  EXPECT_EQ(std::tie(automation.inner_width, automation.inner_height, automation.min_width,
                     automation.min_height),
            std::make_tuple(470, 360, 420, 360));
  EXPECT_TRUE(automation.center);
}

struct FakeWindow : platform::Window {
  std::string name;
  std::vector<std::string> requests;
  explicit FakeWindow(std::string l) : name(std::move(l)) {}
  const std::string& label() const override { return name; }
  void restore() override { requests.push_back("restore"); }
  void show() override { requests.push_back("show"); }
  // Raising and releasing are logged as different words, so a window left pinned shows up as "top"
  // with no "untop" after it.
  void set_always_on_top(bool on) override { requests.push_back(on ? "top" : "untop"); }
  void focus() override { requests.push_back("focus"); }
  void move_to(int x, int y) override { requests.push_back("move " + std::to_string(x) + "," + std::to_string(y)); }
  void destroy() override { requests.push_back("destroy"); }
};

struct FakeDesktop : platform::Desktop {
  // Callers get raw pointers to these windows. Holding them by unique_ptr keeps those addresses
  // valid when the vector grows.
  std::vector<std::unique_ptr<FakeWindow>> made;
  std::optional<std::string> fail;
  std::expected<void, std::string> run() override { return {}; }
  std::expected<platform::Window*, std::string> build_window(const platform::WindowBuilder& b) override {
    // The failure is returned before anything is stored, so a failed build leaves no window to be
    // found later.
    if (fail) return std::unexpected(*fail);
    made.push_back(std::make_unique<FakeWindow>(b.label));
    return made.back().get();
  }
  platform::Window* find_window(std::string_view label) override {
    // A null result tells the caller that no window with this label has been built.
    for (auto& w : made) if (w->label() == label) return w.get();
    return nullptr;
  }
  // This list stays empty even after a build; find_window is the lookup that sees the windows made
  // here.
  std::vector<platform::Window*> windows() override { return {}; }
  void emit_all(std::string_view, std::string_view) override {}
  bool emit_to(std::string_view, std::string_view, std::string_view) override { return true; }
  void evaluate(std::string_view, std::string) override {}
};

TEST(Windows, OpenTwiceMakesOneWindowAndRaisesIt) {
  FakeDesktop desktop;
  ASSERT_TRUE(open_main_window(desktop).has_value());
  ASSERT_TRUE(open_main_window(desktop).has_value());
  ASSERT_EQ(desktop.made.size(), 1u);
  // Outside headless mode: restore, show, lift above others without pinning, focus; twice.
  std::vector<std::string> raise = {"restore", "show", "top", "untop", "focus"};
  // The first opening raises the new window as well, so two openings log ten requests, five for
  // each call.
  std::vector<std::string> twice = raise;
  twice.insert(twice.end(), raise.begin(), raise.end());
  EXPECT_EQ(desktop.made[0]->requests, twice);
}

TEST(Windows, BuildFailureGivesTheWindowSentence) {
  FakeDesktop desktop;
  // The desktop's reason is passed through unchanged after a sentence that differs for each
  // window.
  desktop.fail = "no display";
  EXPECT_EQ(open_main_window(desktop).error(), "Failed to open the Wendelark window: no display");
  EXPECT_EQ(open_automation_window(desktop).error(),
            "Failed to open the Wendelark processing window: no display");
}

}  // namespace
}  // namespace wendelark::app
