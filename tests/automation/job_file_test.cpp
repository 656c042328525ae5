/*
 * Feeds texts and paths to the job file reader and compares the parsed record, or the exact
 * sentence that refuses it. The id rule and the marker path are tested on their own; the rest goes
 * through a fixture that writes a text into its temporary folder and reads it back by path. Errors
 * come in two families, "Failed to read" for trouble before parsing and "Invalid job file" for the
 * content, and the tests tell the two stages apart by that prefix.
 */
#include "automation/job_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/temp_dir.h"

namespace wendelark::automation {
namespace {

using testing::TempDir;
using testing::write_text;

TEST(JobId, RuleAndItsSentencesInOrder) {
  struct Case {
    std::string id;
    std::string error;  // "" when valid
  };
  // One character over the limit; the 64-character id in the table is the longest that passes.
  const std::string long65(65, 'a');
  const Case cases[] = {
      {"a", ""},
      {std::string(64, 'Z'), ""},
      {"job-42_X", ""},
      {"", "Automation job id must not be empty"},
      {long65, "Automation job id '" + long65 + "' is longer than 64 characters"},
      // Length is tested before the characters.
      {long65.substr(0, 64) + " ",
       "Automation job id '" + long65.substr(0, 64) + " ' is longer than 64 characters"},
      {"a.b", "Automation job id 'a.b' may only contain letters, digits, '-' and '_'"},
      {"a/b", "Automation job id 'a/b' may only contain letters, digits, '-' and '_'"},
      {"..", "Automation job id '..' may only contain letters, digits, '-' and '_'"},
      {"caf\xc3\xa9",
       "Automation job id 'caf\xc3\xa9' may only contain letters, digits, '-' and '_'"},
  };
  for (const Case& c : cases) {
    // The rule is called directly here, so its sentences come without the file prefix that the
    // reader puts in front.
    auto r = validate_automation_job_id(c.id);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.id;
    } else {
      // Stops the test when an id is wrongly accepted, because the next line reads an error that
      // would not exist.
      ASSERT_FALSE(r.has_value()) << c.id;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(JobId, FileNamesStayInTheJobsFolder) {
  EXPECT_EQ(job_file_path("/data", "j1", ".cancel"),
            std::filesystem::path("/data/automation/jobs/j1.cancel"));
}

class JobFileTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Calls that leave out the name share job.json, so each text has to be read before the next one
  // is written.
  std::string write(const std::string& text, const std::string& name = "job.json") {
    write_text(dir / name, text);
    return (dir / name).string();
  }
  // Returns only the part of the error after the path, which differs from run to run. An accepted
  // file gives "<ok>", so a case that should fail shows up as a plain text mismatch.
  std::string error_of(const std::string& text) {
    auto path = write(text);
    auto r = read_automation_job_file(path);
    if (r) return "<ok>";
    std::string prefix = "Invalid job file '" + path + "': ";
    // A message with another prefix, such as "Failed to read", is returned whole instead of being
    // cut at the wrong place.
    return r.error().starts_with(prefix) ? r.error().substr(prefix.size()) : r.error();
  }
};

TEST_F(JobFileTest, FullRecordIsRead) {
  // The "extra" member is not part of the record; it has to be skipped, nested array included,
  // without an error.
  auto path = write(R"({"id":"j1","kind":"render","inputs":["a","b"],"collection":"  tote-bags ",
    "sets":["Bags"],"formatId":"png","outputRoot":"/out","source":"explorer","createdAt":"2024",
    "cliPid":42,"extra":{"nested":[1,2]}})");
  auto r = read_automation_job_file(path);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->id, "j1");
  EXPECT_EQ(r->inputs, (std::vector<std::string>{"a", "b"}));
  // The blanks around the stored name are trimmed.
  EXPECT_EQ(r->collection, "tote-bags");
  EXPECT_EQ(r->sets, (std::vector<std::string>{"Bags"}));
  EXPECT_EQ(r->format_id, "png");
  EXPECT_EQ(r->output_root, "/out");
  EXPECT_EQ(r->source, "explorer");
  // Compared as a JSON value because this field keeps what the file held, unlike the string fields
  // around it.
  EXPECT_EQ(r->created_at, nlohmann::json("2024"));
  EXPECT_EQ(r->cli_pid, 42u);
}

TEST_F(JobFileTest, DefaultsAndBlanks) {
  // A collection of blanks only and a null cliPid both count as not given.
  auto r =
      read_automation_job_file(write(R"({"id":"j","kind":"import","collection":"   ","cliPid":null,
                                          "target":"mockup-psds"})"));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->source, "cli");
  EXPECT_TRUE(r->inputs.empty());
  EXPECT_FALSE(r->collection.has_value());
  EXPECT_FALSE(r->cli_pid.has_value());
  EXPECT_EQ(r->target, "mockup-psds");
  // An import job without a target passes; so does the positional form.
  EXPECT_TRUE(read_automation_job_file(write(R"({"id":"j","kind":"import"})")).has_value());
  // In the positional form the array elements stand for id, kind and inputs in that order, and the
  // members left off at the end take their defaults.
  auto positional = read_automation_job_file(write(R"(["j","render",["x"]])"));
  ASSERT_TRUE(positional.has_value()) << positional.error();
  EXPECT_EQ(positional->inputs, std::vector<std::string>{"x"});
  // Blanks, tabs and line ends after the record are accepted; anything else there is refused as
  // trailing characters in the next test.
  EXPECT_TRUE(
      read_automation_job_file(write("{\"id\":\"j\",\"kind\":\"render\"} \r\n\t")).has_value());
}

TEST_F(JobFileTest, EverySentenceInCheckOrder) {
  struct Case {
    std::string text;
    std::string starts;  // the text after "Invalid job file '<path>': "
  };
  // Kinds, targets and sources are matched with their case, so 'Render' is unknown. A null is
  // accepted for cliPid but not for source or inputs, whose defaults apply only when the member is
  // absent. A byte order mark is refused like any other stray character.
  const Case cases[] = {
      {R"({"id":"","kind":"render"})", "Automation job id must not be empty"},
      {R"({"id":"a b","kind":"render"})",
       "Automation job id 'a b' may only contain letters, digits, '-' and '_'"},
      {R"({"id":"j","kind":"Render"})", "unknown kind 'Render'"},
      {R"({"id":"j","kind":"render","target":"mockup-psds"})",
       "unknown library target 'mockup-psds' for a render job"},
      {R"({"id":"j","kind":"import","target":"Mockup-PSDs"})",
       "unknown library target 'Mockup-PSDs' for a import job"},
      {R"({"id":"j","kind":"render","source":"Explorer"})", "unknown source 'Explorer'"},
      {R"({"kind":"render"})", "missing field `id`"},
      {R"({})", "missing field `id`"},
      {R"({"id":"j","id":"k","kind":"render"})", "duplicate field `id`"},
      {R"({"id":"j","kind":"render","source":null})", "invalid type: null, expected a string"},
      {R"({"id":"j","kind":"render","inputs":null})", "invalid type: null, expected a sequence"},
      {R"({"id":"j","kind":"render","cliPid":-1})", "invalid value: integer `-1`"},
      {R"({"id":"j","kind":"render","cliPid":1.5})", "invalid type: floating point `1.5`"},
      {R"({"id":"j","kind":"render"} {})", "trailing characters"},
      {R"({"id":"j","kind":"render","x":[1,})", "expected value"},
      {"\xef\xbb\xbf{\"id\":\"j\",\"kind\":\"render\"}", "expected value"},
      {R"(["j","render",[],null,null,null,null,null,"cli",null,null,1])", "trailing characters"},
  };
  // Only the start is compared, since reader messages go on with a position. The check after the
  // loop pins one whole: the first object fills columns 1 to 26, a space is column 27, and the
  // second brace is reported at column 28.
  for (const Case& c : cases) {
    std::string error = error_of(c.text);
    EXPECT_TRUE(error.starts_with(c.starts)) << c.text << " gave " << error;
  }
  // Reader messages carry the position.
  EXPECT_EQ(error_of(R"({"id":"j","kind":"render"} {})"),
            "trailing characters at line 1 column 28");
}

TEST_F(JobFileTest, UnreadableFileNamesThePathAsGiven) {
  std::string missing = (dir / "nope.json").string();
  auto r = read_automation_job_file(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "Failed to read job file '" + missing + "': No such file or directory (os error 2)");
  // The byte 0xff cannot occur in UTF-8. That is reported as a failed read, before the JSON is
  // looked at.
  auto bad = read_automation_job_file(write("{\"id\":\"\xff\"}"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().ends_with("': stream did not contain valid UTF-8")) << bad.error();
  EXPECT_TRUE(bad.error().starts_with("Failed to read job file '")) << bad.error();
}

// A device, a pipe with no writer and a file far beyond any job are refused at once, unread.
TEST_F(JobFileTest, OnlyRegularFilesUpToTheLimitAreRead) {
  // Opening a pipe for reading normally waits for a writer, and none comes here, so a reader that
  // did not check the file type would hang the test.
  const std::string fifo = (dir / "pipe.json").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = (dir / "big.json").string();
  write_text(dir / "big.json", "{\"id\":\"big\",\"kind\":\"render\"}");
  // Grows the file with zero bytes to 100 MiB, well over the 16 MiB limit, though its start is a
  // valid record.
  std::filesystem::resize_file(big, 100u << 20);
  const std::string at_limit = (dir / "limit.json").string();
  write_text(dir / "limit.json", "{\"id\":\"lim\",\"kind\":\"render\"}");
  std::filesystem::resize_file(at_limit, kMaxJobFileBytes);
  // A folder keeps the system's own error text, while the device and the pipe get "not a regular
  // file".
  struct Case {
    std::string path, cause;
  } cases[] = {
      {"/dev/zero", "not a regular file"},
      {fifo, "not a regular file"},
      {big, "the file is larger than 16 MiB"},
      {dir.path().string(), "Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    auto r = read_automation_job_file(c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error(), "Failed to read job file '" + c.path + "': " + c.cause);
  }
  // A file of exactly the limit is read (and fails only on what follows the JSON: zero bytes).
  auto limit = read_automation_job_file(at_limit);
  ASSERT_FALSE(limit.has_value());
  // The "Invalid" prefix shows that the size check let the file through and the parser refused it.
  EXPECT_TRUE(limit.error().starts_with("Invalid job file '" + at_limit + "': ")) << limit.error();
}

}  // namespace
}  // namespace wendelark::automation
