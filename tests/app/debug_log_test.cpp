/*
 * Checks the debug log from the switch and the line format up to real appends in a temporary app
 * data folder. The first two tests call pure functions; the fixture tests steer the log through
 * environment variables and then read the file back. Together they fix the contract that each
 * event is one complete JSON line, that earlier content survives, and that a disabled log leaves
 * no trace.
 */
#include "app/debug_log.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "common/temp_dir.h"

namespace wendelark::app {
namespace {

namespace fs = std::filesystem;
using wendelark::testing::EnvGuard;
using wendelark::testing::read_text;
using wendelark::testing::TempDir;
using wendelark::testing::write_text;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops the line ends, so a final newline adds no empty entry, but an unfinished last
  // line would still be counted.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(DebugLog, EnablingValues) {
  struct Case {
    std::string value;
    bool on;
  };
  // Only "1" and "true" in any letter case switch the log on. The values with spaces show that
  // nothing is trimmed, and "11" and "truee" that a matching start is not enough.
  const std::vector<Case> cases = {
      {"1", true},      {"true", true},   {"TRUE", true}, {"tRuE", true}, {"0", false},
      {"yes", false},   {"", false},      {" 1", false},  {"1 ", false},  {"true ", false},
      {" true", false}, {"truee", false}, {"on", false},  {"11", false},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_log_value_enables(c.value), c.on) << c.value;
}

TEST(DebugLog, LineFormat) {
  // Built with path before exists, then passed through text into the sorting JSON type; the
  // expected line has exists first, so insertion order must not leak into the log.
  nlohmann::ordered_json sent;
  sent["path"] = "/a/b.psd";
  sent["exists"] = true;
  struct Case {
    std::string event;
    nlohmann::json payload;
    std::string line;
  };
  // The third case sorts keys inside an object within an array and keeps the control character
  // escaped but é and / plain. In the last one the invalid byte FF turns into EF BF BD, the UTF-8
  // form of the replacement character, instead of making the dump throw.
  const std::vector<Case> cases = {
      {"adapter.fileExists", nlohmann::json::parse(sent.dump()),
       R"({"event":"adapter.fileExists","payload":{"exists":true,"path":"/a/b.psd"},"timestampMs":1234})"
       "\n"},
      {"e", nullptr,
       R"({"event":"e","payload":null,"timestampMs":0})"
       "\n"},
      {"e", nlohmann::json::parse(R"({"b":{"z":1,"a":[{"y":2,"x":3}]},"a":"\u0001é/"})"),
       R"({"event":"e","payload":{"a":"\u0001é/","b":{"a":[{"x":3,"y":2}],"z":1}},"timestampMs":5})"
       "\n"},
      {"e", "bad \xFF text",
       "{\"event\":\"e\",\"payload\":\"bad \xEF\xBF\xBD text\",\"timestampMs\":7}\n"},
  };
  // Matched to the cases by position, so a new case needs a stamp at the same index.
  const std::vector<uint64_t> stamps = {1234, 0, 5, 7};
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(format_debug_line(cases[i].event, cases[i].payload, stamps[i]), cases[i].line);
  }
}

class DebugLogFile : public ::testing::Test {
 protected:
  EnvGuard guard_{{"WENDELARK_DEBUG_LOG", "WENDELARK_APP_DATA_DIR"}};
  TempDir dir_;
  // Only the folder is set here; each test chooses the value of the log switch itself.
  void SetUp() override { EnvGuard::set("WENDELARK_APP_DATA_DIR", dir_.path().string()); }
  fs::path log() const { return dir_ / "logs/debug.log"; }
};

TEST_F(DebugLogFile, OffTouchesNothing) {
  for (std::optional<std::string> value :
       {std::optional<std::string>(), std::optional<std::string>("0"),
        std::optional<std::string>(" 1")}) {
    EnvGuard::set("WENDELARK_DEBUG_LOG", value);
    // A disabled log reports success, so callers need not ask whether it is on.
    EXPECT_TRUE(append_debug_event("x", nullptr).has_value());
  }
  EXPECT_FALSE(fs::exists(dir_ / "logs"));
}

TEST_F(DebugLogFile, AppendsOneLinePerCallAndNeverTruncates) {
  // Content from before the first append shows that the file is opened for appending, not
  // recreated.
  write_text(log(), "earlier line\n");
  EnvGuard::set("WENDELARK_DEBUG_LOG", "True");
  ASSERT_TRUE(append_debug_event("one", nlohmann::json{{"b", 1}, {"a", 2}}).has_value());
  EnvGuard::set("WENDELARK_DEBUG_LOG", "1");
  ASSERT_TRUE(append_debug_event("two", nullptr).has_value());
  const auto lines = lines_of(read_text(log()));
  // One earlier line plus two events.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "earlier line");
  const auto one = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(one["event"], "one");
  // Only the start is compared, because the timestamp is the real clock's. The payload was given
  // as b, a and must come out as a, b.
  EXPECT_TRUE(lines[1].starts_with(R"({"event":"one","payload":{"a":2,"b":1},"timestampMs":)"));
  EXPECT_TRUE(one["timestampMs"].is_number_unsigned());
  EXPECT_TRUE(lines[2].starts_with(R"({"event":"two","payload":null,"timestampMs":)"));
  // The closing newline is what lets the next append start on a line of its own.
  EXPECT_EQ(read_text(log()).back(), '\n');
}

TEST_F(DebugLogFile, ABatchAppendsItsLinesInOrder) {
  EnvGuard::set("WENDELARK_DEBUG_LOG", "1");
  ASSERT_TRUE(append_debug_event("first", nullptr).has_value());
  ASSERT_TRUE(append_debug_events({{"second", 2}, {"third", nlohmann::json{{"z", 1}, {"a", 0}}}})
                  .has_value());
  // An empty batch succeeds and adds nothing, not even a blank line: the count below stays at 1 +
  // 2 = 3.
  ASSERT_TRUE(append_debug_events({}).has_value());
  const auto lines = lines_of(read_text(log()));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with(R"({"event":"first","payload":null,)"));
  EXPECT_TRUE(lines[1].starts_with(R"({"event":"second","payload":2,)"));
  EXPECT_TRUE(lines[2].starts_with(R"({"event":"third","payload":{"a":0,"z":1},)"));
}

TEST_F(DebugLogFile, CreatesMissingFolders) {
  // Neither deep nor app exists, so the append has to create three levels, logs included.
  EnvGuard::set("WENDELARK_APP_DATA_DIR", (dir_ / "deep/app").string());
  EnvGuard::set("WENDELARK_DEBUG_LOG", "1");
  ASSERT_TRUE(append_debug_event("x", 1).has_value());
  EXPECT_EQ(lines_of(read_text(dir_ / "deep/app/logs/debug.log")).size(), 1u);
}

TEST_F(DebugLogFile, BlockedLogsFolderFailsAndNextCallRetries) {
  // A regular file under the folder's name makes creating the folder fail, even for a privileged
  // user.
  write_text(dir_ / "logs", "a file where the folder should be");
  EnvGuard::set("WENDELARK_DEBUG_LOG", "1");
  auto failed = append_debug_event("x", nullptr);
  ASSERT_FALSE(failed.has_value());
  // The error must end with the system's code in the form "(os error N)"; the number is left open.
  EXPECT_TRUE(failed.error().ends_with(")")) << failed.error();
  EXPECT_NE(failed.error().find(" (os error "), std::string::npos) << failed.error();

  fs::remove(dir_ / "logs");
  // The failure must not be remembered: once the obstacle is gone, the next call creates the
  // folder and writes its line.
  EXPECT_TRUE(append_debug_event("x", nullptr).has_value());
  EXPECT_EQ(lines_of(read_text(log())).size(), 1u);
}

TEST_F(DebugLogFile, ConcurrentCallersNeverInterleave) {
  EnvGuard::set("WENDELARK_DEBUG_LOG", "1");
  constexpr int kThreads = 8, kLines = 200;
  const std::string filler(3000, 'z');  // long lines make torn writes visible
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while the thread runs; the filler is shared by
    // reference and only read.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        (void)append_debug_event("t", nlohmann::json{{"t", t}, {"i", i}, {"f", filler}});
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = lines_of(read_text(log()));
  // 8 threads times 200 lines make 1600. The threads ignore their results, so a failed append
  // shows up here as a missing line.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  for (const auto& line : lines) {
    // With exceptions off, a torn line gives a discarded value, and the assertion can then print
    // the start of that line.
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << line.substr(0, 80);
    EXPECT_EQ(parsed["payload"]["f"], filler);
  }
}

}  // namespace
}  // namespace wendelark::app
