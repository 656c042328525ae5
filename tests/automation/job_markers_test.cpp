/*
 * Exercises the files kept in the data folder: progress lines, cancel and finished markers, the
 * settings text, and the copy of the command-line docs. The marker calls build their file names
 * from the job id, so a bad id is refused before anything is created. Finishing a job removes its
 * cancel marker and writes the finished one, and the tests look at both files afterwards. Further
 * tests put links, pipes and folders where files belong, and kill a writer in the middle of its
 * work, to see that existing content survives.
 */
#include "automation/job_markers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "automation/cli_docs.h"
#include "automation/job_file.h"
#include "common/temp_dir.h"

namespace wendelark::automation {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The stored text, "<missing>" for no file, "<error: ...>" for a failure.
std::string settings_of(const std::filesystem::path& data) {
  // The result has two levels: the outer one fails when the file cannot be read, the inner one is
  // empty when there is no file. Both are folded into one string so that tests can compare with a
  // single EXPECT_EQ.
  auto r = read_automation_settings(data);
  if (!r) return "<error: " + r.error() + ">";
  return r->value_or("<missing>");
}

class MarkersTest : public ::testing::Test {
 protected:
  TempDir dir;
  // The fixture does not create this folder, so a test can tell whether a call did.
  std::filesystem::path data() const { return dir / "data"; }
  std::filesystem::path jobs() const { return jobs_folder(data()); }
};

TEST_F(MarkersTest, ProgressLinesAppendWithOneLineFeed) {
  ASSERT_TRUE(append_automation_progress(data(), "j1", R"({"type":"discovered"})").has_value());
  // The run of line ends at the close of a line is dropped in any mix and replaced by one line
  // feed. A text of line ends only therefore becomes an empty line, which is why the file below
  // ends in two line feeds.
  ASSERT_TRUE(append_automation_progress(data(), "j1", "second\r\n\n\r").has_value());
  ASSERT_TRUE(append_automation_progress(data(), "j1", "\r\n").has_value());
  EXPECT_EQ(read_text(jobs() / "j1.progress.ndjson"), "{\"type\":\"discovered\"}\nsecond\n\n");
}

TEST_F(MarkersTest, SeveralProgressLinesAppendInOrderOrNotAtAll) {
  ASSERT_TRUE(append_automation_progress(data(), "j1", "first").has_value());
  ASSERT_TRUE(append_automation_progress_lines(data(), "j1", {"second\r\n", "third"}).has_value());
  // An empty list succeeds and adds nothing.
  ASSERT_TRUE(append_automation_progress_lines(data(), "j1", {}).has_value());
  // "fourth" is a good line, but it must not reach the file, because the whole list is checked
  // before the first line is written.
  auto refused = append_automation_progress_lines(data(), "j1", {"fourth", "a\nb"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Automation progress lines must not contain line breaks");
  EXPECT_EQ(read_text(jobs() / "j1.progress.ndjson"), "first\nsecond\nthird\n");
  EXPECT_FALSE(append_automation_progress_lines(data(), "../x", {"x"}).has_value());
}

TEST_F(MarkersTest, ProgressRefusals) {
  // The second text ends in a line feed, which would be dropped; it is the carriage return inside
  // that gets it refused.
  for (const char* line : {"a\nb", "a\rb\n"}) {
    auto r = append_automation_progress(data(), "j1", line);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Automation progress lines must not contain line breaks");
  }
  for (const char* id : {"../x", "a.b", "a\\b", ""}) {
    EXPECT_FALSE(append_automation_progress(data(), id, "x").has_value()) << id;
    EXPECT_FALSE(is_automation_job_cancelled(data(), id).has_value()) << id;
    EXPECT_FALSE(finish_automation_job(data(), id, true).has_value()) << id;
  }
  // None of the refused calls got as far as creating the data folder.
  EXPECT_FALSE(std::filesystem::exists(data()));
  // A plain file stands where the data folder should be. Id and line are both valid, so only
  // creating the folders can fail.
  write_text(dir / "blocker", "file");
  auto blocked = append_automation_progress(dir / "blocker", "j", "x");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().starts_with("Failed to create automation jobs directory '" +
                                          (dir / "blocker/automation/jobs").string() + "': "))
      << blocked.error();
}

TEST_F(MarkersTest, CancelMarkerAndFinish) {
  // A failed check compares unequal to both true and false, so this also proves that the call
  // succeeded.
  EXPECT_EQ(is_automation_job_cancelled(data(), "j"), false);
  std::filesystem::create_directories(jobs() / "j.cancel");  // a folder counts too
  EXPECT_EQ(is_automation_job_cancelled(data(), "j"), true);
  ASSERT_TRUE(finish_automation_job(data(), "j", false).has_value());
  EXPECT_FALSE(std::filesystem::exists(jobs() / "j.cancel"));
  std::string marker = read_text(jobs() / "j.finished.json");
  // The time comes from the clock, so only its shape is checked: digits without a leading zero,
  // and no spaces in the text.
  EXPECT_TRUE(std::regex_match(marker, std::regex(R"(\{"finishedAt":[1-9][0-9]*,"ok":false\})")))
      << marker;
  write_text(jobs() / "k.cancel", "");
  ASSERT_TRUE(finish_automation_job(data(), "k", true).has_value());
  EXPECT_FALSE(std::filesystem::exists(jobs() / "k.cancel"));
  EXPECT_TRUE(read_text(jobs() / "k.finished.json").ends_with(",\"ok\":true}"));
  // A cancel marker that is a folder with something in it stays, but the tool still gets its
  // finished marker, and the failure is reported.
  std::filesystem::create_directories(jobs() / "n.cancel" / "inside");
  // Removing the marker fails because the folder is not empty. The call still reports this after
  // the finished marker is in place, so a caller must not take an error to mean that the marker is
  // missing.
  auto stuck = finish_automation_job(data(), "n", false);
  ASSERT_FALSE(stuck.has_value());
  EXPECT_TRUE(stuck.error().starts_with("Failed to remove cancel marker '")) << stuck.error();
  EXPECT_TRUE(read_text(jobs() / "n.finished.json").ends_with(",\"ok\":false}"));
  // Without a marker, on a fresh folder.
  ASSERT_TRUE(finish_automation_job(dir / "fresh", "m", true).has_value());
  // With the time passed in, the marker text can be compared whole.
  EXPECT_EQ(job_finished_marker_text(1700000000123, true),
            R"({"finishedAt":1700000000123,"ok":true})");
}

// A link or a non-file in the place of a progress file or finished marker is never written
// through: the line and the marker are refused, the link's target stays as it was.
TEST_F(MarkersTest, LinksAndNonFilesAreNeverWrittenThrough) {
  std::filesystem::create_directories(jobs());
  // The links point to an existing, writable file, so a write that followed them would succeed and
  // change "kept".
  write_text(dir / "outside.txt", "kept");
  std::filesystem::create_symlink(dir / "outside.txt", jobs() / "linked.progress.ndjson");
  std::filesystem::create_symlink(dir / "outside.txt", jobs() / "linked.finished.json");
  // Opening a pipe for writing can block while nobody reads it, so this case also shows that the
  // append does not wait.
  ASSERT_EQ(::mkfifo((jobs() / "pipe.progress.ndjson").c_str(), 0600), 0);
  std::filesystem::create_directory(jobs() / "folder.finished.json");
  for (const char* id : {"linked", "pipe"}) {
    auto line = append_automation_progress(data(), id, "x");
    ASSERT_FALSE(line.has_value()) << id;
    EXPECT_EQ(line.error(), "Failed to open automation progress file '" +
                                (jobs() / (std::string(id) + ".progress.ndjson")).string() +
                                "': not a regular file");
  }
  for (const char* id : {"linked", "folder"}) {
    auto finished = finish_automation_job(data(), id, true);
    ASSERT_FALSE(finished.has_value()) << id;
    EXPECT_EQ(finished.error(), "Failed to write automation job finished marker '" +
                                    (jobs() / (std::string(id) + ".finished.json")).string() +
                                    "': not a regular file");
  }
  EXPECT_EQ(read_text(dir / "outside.txt"), "kept");
  // Looks at the link itself, not at its target. Had the marker been put in place by a rename, the
  // target would be untouched but the link would be gone.
  EXPECT_TRUE(std::filesystem::is_symlink(jobs() / "linked.finished.json"));
}

TEST_F(MarkersTest, SettingsStoredByteForByte) {
  EXPECT_EQ(settings_of(dir / "missing"), "<missing>");
  // The odd spacing, the key order b before a and the final line feed would be lost if the text
  // were parsed and written out again.
  const std::string text = "{ \"version\": 1,\n  \"b\": [ ], \"a\": null }\n";
  ASSERT_TRUE(write_automation_settings(data(), text).has_value());
  EXPECT_EQ(settings_of(data()), text);
  // Any JSON value is accepted, not just an object.
  for (const char* scalar : {"42", "\"text\""}) {
    ASSERT_TRUE(write_automation_settings(data(), scalar).has_value());
    EXPECT_EQ(settings_of(data()), scalar);
  }
  auto bad = write_automation_settings(data(), "{\"a\":");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("Invalid automation settings JSON: ")) << bad.error();
  // The text is checked before the file is touched, so the last good settings remain.
  EXPECT_EQ(settings_of(data()), "\"text\"");
  // Written around the settings call to get bytes into the file that are not UTF-8.
  write_text(data() / "automation-settings.json", "\xff");
  auto unreadable = read_automation_settings(data());
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error(), "Failed to read automation settings '" +
                                    (data() / "automation-settings.json").string() +
                                    "': stream did not contain valid UTF-8");
}

TEST_F(MarkersTest, KilledWriterNeverLeavesHalfAFile) {
  // A writer killed at any moment leaves either the old or the new text, never a part.
  const std::string old_text = "{\"old\":true}";
  ASSERT_TRUE(write_automation_settings(data(), old_text).has_value());
  // The text comes to 2 + 400000 * 9 + 1 = 3600003 bytes, large enough that a kill has a fair
  // chance of landing during a write.
  std::string big = "[" + std::string(1, '0');
  for (int i = 0; i < 400000; ++i) big += ",12345678";
  big += "]";
  // The delay grows from 2 ms to 59 ms so that the kill falls at different moments. The folder is
  // shared by the rounds and the old text is not put back, so once a big write has completed,
  // later rounds start from the big text.
  for (int round = 0; round < 20; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child loops until it is killed and so never returns into the test framework, where it
    // would run the remaining tests a second time.
    if (child == 0) {
      for (;;) {
        (void)write_automation_settings(data(), big);
        (void)finish_automation_job(data(), "j", true);
      }
    }
    ::usleep(2000 + 3000 * round);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The child has been waited for, so nothing writes while the files are read.
    auto text = read_automation_settings(data());
    ASSERT_TRUE(text.has_value() && text->has_value());
    EXPECT_TRUE(**text == old_text || **text == big)
        << "round " << round << ": " << (*text)->size() << " bytes";
    // The child may be killed before its first finished marker, so a missing file is fine, but one
    // that exists must be complete.
    if (std::filesystem::exists(jobs() / "j.finished.json")) {
      EXPECT_TRUE(read_text(jobs() / "j.finished.json").ends_with("\"ok\":true}"));
    }
  }
}

TEST(CliDocs, CompiledInTextAndItsCopy) {
  std::string_view docs = cli_docs();
  ASSERT_FALSE(docs.empty());
  EXPECT_TRUE(docs.starts_with("# Wendelark CLI\n"));
  EXPECT_EQ(docs.back(), '\n');
  EXPECT_EQ(docs.find('\r'), std::string_view::npos);
  // Repeated calls give a view of the same memory, not a new copy.
  EXPECT_EQ(cli_docs().data(), docs.data());
  TempDir dir;
  // Neither folder exists yet; the call creates them and writes the docs copy there.
  auto locations = get_automation_file_locations(dir / "new" / "data");
  ASSERT_TRUE(locations.has_value()) << locations.error();
  EXPECT_EQ(read_text(dir / "new/data/wendelark-cli.md"), std::string(docs));
  std::vector<std::string> keys;
  for (auto& [k, v] : locations->items()) keys.push_back(k);
  // The order of the keys is part of the check, and it is not alphabetical, so the result needs a
  // JSON type that keeps insertion order.
  EXPECT_EQ(keys, (std::vector<std::string>{"directory", "automationSettingsPath", "jobsDirectory",
                                            "cliDocsPath", "cliExePath", "appExePath"}));
  EXPECT_EQ((*locations)["jobsDirectory"], (dir / "new/data/automation/jobs").string());
  // The jobs folder is only named in the result, not created.
  EXPECT_FALSE(std::filesystem::exists(dir / "new/data/automation"));
}

TEST(CliDocs, CliExecutablePath) {
  testing::EnvGuard guard({"WENDELARK_CLI_EXE"});
  ::setenv("WENDELARK_CLI_EXE", "  /opt/w cli/wendelark  ", 1);
  // Blanks around the value are trimmed, the one inside the path stays.
  EXPECT_EQ(resolve_cli_executable_path("/usr/bin/app"), "/opt/w cli/wendelark");
  ::setenv("WENDELARK_CLI_EXE", "   ", 1);
  // A blank value counts as unset, and the tool is then expected in the same folder as the app.
  EXPECT_EQ(resolve_cli_executable_path("/usr/bin/app"), "/usr/bin/wendelark");
  ::unsetenv("WENDELARK_CLI_EXE");
  // An app path without a folder gives a bare name without a leading slash.
  EXPECT_EQ(resolve_cli_executable_path("app"), "wendelark");
}

}  // namespace
}  // namespace wendelark::automation
