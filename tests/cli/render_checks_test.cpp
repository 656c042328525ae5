// What the command-line tool checks before it writes a job: the same lookups as the processing
// window (collections, sets, formats, output), each failure with its documented code.
#include "cli/render_checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "automation/job_file.h"
#include "cli/job_runner.h"
#include "common/temp_dir.h"

namespace wendelark::cli {
namespace {

namespace fs = std::filesystem;
using automation::LibraryCollection;
using testing::TempDir;
using testing::write_text;

TEST(CliCodes, EveryErrorCodeHasItsExitCode) {
  // Several codes share an exit number, eight of them exit 3, so a caller that needs the exact
  // cause has to read the code as well.
  const std::pair<const char*, int> table[] = {
      {"invalid-args", 2},
      {"collection-not-found", 3},
      {"collection-empty", 3},
      {"set-not-found", 3},
      {"format-not-found", 3},
      {"output-root-missing", 3},
      {"library-root-missing", 3},
      {"input-not-found", 3},
      {"no-design-images", 3},
      {"app-not-found", 5},
      {"app-launch-failed", 5},
      {"app-timeout", 5},
      {"no-inputs", 1},
      {"render-failed", 1},
      {"job-unreadable", 1},
      {"collections-unreadable", 1},
      {"settings-unreadable", 1},
      {"cancelled", 1},
      {"interrupted", 130},
  };
  for (const auto& [code, exit] : table) EXPECT_EQ(exit_code_of(code), exit) << code;
}

TEST(CliLookups, CollectionsFormatsAndPathsAsTheAppFindsThem) {
  std::vector<LibraryCollection> collections = {{"tees", "Tees", {}}, {"c-2", "Tote Bags", {}}};
  // The text is trimmed and compared with the id first; the next line finds a collection by its
  // name, where case does not matter.
  EXPECT_EQ(find_collection(collections, " tees ")->id, "tees");
  EXPECT_EQ(find_collection(collections, "tote bags")->id, "c-2");
  // Part of a name is not a match, and no match gives a null pointer.
  EXPECT_EQ(find_collection(collections, "Totes"), nullptr);
  const auto& formats = builtin_export_formats();
  EXPECT_EQ(find_export_format(formats, "amazon-png-300")->name, "Preset 2");
  EXPECT_EQ(find_export_format(formats, " preset 3 ")->id, "jpg-compressed");
  // Ids are compared with their case. This text differs from the id only in case and is nobody's
  // name, so nothing is found.
  EXPECT_EQ(find_export_format(formats, "Amazon-PNG-300"), nullptr);
  EXPECT_EQ(find_export_format(formats, ""), nullptr);
  // A path with a leading slash loses its outer blanks and its last slash but keeps its case. A
  // path with a drive letter is also turned to forward slashes and lower case.
  EXPECT_EQ(normalize_automation_path(" /a/B/ "), "/a/B");
  EXPECT_EQ(normalize_automation_path("C:\\Renders\\"), "c:/renders");
  // A relative path is completed from the folder passed in, not from the folder the process runs
  // in.
  EXPECT_EQ(absolute_text("rel/x.png", "/home/u"), "/home/u/rel/x.png");
  EXPECT_EQ(absolute_text("./x.png", "/home/u"), "/home/u/x.png");
  EXPECT_EQ(absolute_text("/abs", "/home/u"), "/abs");
}

TEST(CliLookups, ExportFormatsFromTheFileElseTheBuiltInOnes) {
  TempDir dir;
  EXPECT_TRUE(read_export_format_list(dir.path()).from_defaults);
  // A file that is not JSON is treated like a missing one: the built-in formats are used and no
  // error is raised.
  write_text(dir / "export-formats.json", "not json");
  EXPECT_TRUE(read_export_format_list(dir.path()).from_defaults);
  // Covers the repairs in one list. The id " a " is trimmed; "My JPG!" has no id and gets "my-jpg"
  // from its name, with jpg as the extension; the second "a" is taken already and becomes "a2"
  // from its name; the number 7 is dropped. Three of four entries remain.
  write_text(
      dir / "export-formats.json",
      R"([{"id":" a ","name":"A","extension":"png"},{"name":"My JPG!"},{"id":"a","name":"A2","extension":"tiff"},7])");
  ExportFormats f = read_export_format_list(dir.path());
  ASSERT_FALSE(f.from_defaults);
  ASSERT_EQ(f.formats.size(), 3u);
  EXPECT_EQ(f.formats[0].id, "a");
  EXPECT_EQ(f.formats[1].id, "my-jpg");
  EXPECT_EQ(f.formats[1].extension, "jpg");
  EXPECT_EQ(f.formats[2].id, "a2");
}

// Builds a small library, one design image and a settings file, then runs the planner on requests
// that name only what a test is about. Tests may rewrite the settings or the collections file to
// provoke a refusal.
class Plan : public ::testing::Test {
 protected:
  // Has to stay the first member, because the paths below are initialised from it in order of
  // declaration.
  TempDir dir;
  fs::path app_data = dir / "data";
  fs::path library = dir / "Library";
  fs::path design = dir / "designs/cat.png";

  void SetUp() override {
    write_text(library / "Mockups/Tees/one.psd");
    write_text(library / "Mockups/Tees/deep/two.psd");
    write_text(library / "Mockups/Mugs/mug.psd");
    write_text(design);
    write_text(dir / "designs/notes.txt");
    // Passes the members as raw JSON text; the closing quote of the last value is added at the
    // end.
    settings(R"("libraryRoot":")" + library.string() + R"(","outputRoot":")" +
             (dir / "out").string() + "\"");
    // "tees" names two PSDs that exist, one of them with backslashes, and one that does not.
    // "none" has an empty list.
    write_text(
        library / "collections.json",
        R"({"version":1,"collections":[{"id":"tees","name":"Tees","psds":["Tees/one.psd","Tees\\deep\\two.psd","Gone/x.psd"]},{"id":"none","name":"None","psds":[]}]})");
  }
  // Replaces the whole file, so a test that changes one root has to give the other again. The text
  // follows a comma and must therefore hold at least one member.
  void settings(const std::string& members) {
    write_text(app_data / "settings.json", R"({"settingsVersion":2,)" + members + "}");
  }
  std::expected<RenderPlan, CliError> plan(RenderRequest r) {
    // Fills in the cat design when a request has no inputs, so a test here cannot reach the
    // planner with an empty list.
    if (r.inputs.empty()) r.inputs = {design.string()};
    // The last argument is the folder from which relative inputs and outputs are completed.
    return plan_render(r, app_data, dir.path());
  }
  void expect_error(RenderRequest r, int exit, const std::string& code, const std::string& text) {
    auto p = plan(std::move(r));
    // An ASSERT in a helper leaves only the helper, so the later cases of the calling test still
    // run.
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().exit_code, exit) << p.error().message;
    EXPECT_EQ(p.error().code, code) << p.error().message;
    // The text only has to occur somewhere in the message, so cases can leave out the parts with
    // temporary paths.
    EXPECT_NE(p.error().message.find(text), std::string::npos) << p.error().message;
  }
};

TEST_F(Plan, ACollectionKeepsItsPresentPsdsAndReportsTheMissingOnes) {
  auto p = plan({.collection = "TEES"});
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->collection->id, "tees");
  ASSERT_EQ(p->sets.size(), 1u);
  EXPECT_EQ(p->sets[0].name, "Tees");
  // deep/two.psd counts towards the set Tees, the folder directly under Mockups, and does not form
  // a set of its own.
  EXPECT_EQ(p->sets[0].psd_files.size(), 2u);
  EXPECT_EQ(p->missing, std::vector<std::string>{(library / "Mockups/Gone/x.psd").string()});
  // One design times two present PSDs; the missing one is not counted.
  EXPECT_EQ(p->total, 2u);
  // Neither the request nor the settings name a format, so the built-in default applies and the
  // source says so.
  EXPECT_EQ(p->format_id, "etsy-jpg-300");
  EXPECT_EQ(p->format_source, "default");
  EXPECT_EQ(p->output.mode, "default");
  EXPECT_EQ(p->output.root, (dir / "out").string());
}

TEST_F(Plan, SetsByNameOrPathFormatAndOutputOption) {
  // The input is a folder, from which only the image is taken. Mugs is asked for twice, in
  // different case, and Tees by its path with a final slash.
  auto p = plan({.inputs = {"designs"},
                 .sets = {"mugs", (library / "Mockups/Tees/").string(), "Mugs"},
                 .format = "Preset 2",
                 .output = "renders"});
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->designs, std::vector<std::string>{design.string()});
  // Three references give two sets, in the order of their first mention.
  ASSERT_EQ(p->sets.size(), 2u);
  EXPECT_EQ(p->sets[0].name, "Mugs");
  EXPECT_EQ(p->sets[1].name, "Tees");
  // One design times one PSD in Mugs plus two in Tees.
  EXPECT_EQ(p->total, 3u);
  EXPECT_EQ(p->format_id, "amazon-png-300");
  EXPECT_EQ(p->format_source, "option");
  EXPECT_EQ(p->output.mode, "option");
  EXPECT_EQ(p->output.root, (dir / "renders").string());
  // Planning already creates the output folder, before any render starts.
  EXPECT_TRUE(fs::is_directory(dir / "renders"));
}

TEST_F(Plan, EachRefusalHasItsCode) {
  // The cases run in a fixed order, because from the blank output root on, each rewrite of a file
  // stays in force for the cases after it.
  expect_error({.sets = {"Tees"}, .format = "nope"}, 3, "format-not-found",
               "Export format \"nope\" was not found; available formats: \"etsy-jpg-300\"");
  expect_error({.collection = "Hats"}, 3, "collection-not-found",
               "available collections: \"Tees\", \"None\".");
  expect_error({.collection = "none"}, 3, "collection-empty", "Collection \"None\" has no PSDs.");
  expect_error({.sets = {"Hats"}}, 3, "set-not-found", "available sets: \"Mugs\", \"Tees\".");
  expect_error({.inputs = {"missing.png"}, .sets = {"Tees"}}, 3, "input-not-found",
               "Input path 'missing.png' does not exist.");
  // A PSD given as input is a mistake in the arguments, exit 2, while a file that is merely no
  // image gives exit 3.
  expect_error({.inputs = {(library / "Mockups/Mugs/mug.psd").string()}, .sets = {"Tees"}}, 2,
               "invalid-args", "is a PSD mockup, not a design image");
  expect_error({.inputs = {(dir / "designs/notes.txt").string()}, .sets = {"Tees"}}, 3,
               "no-design-images", "No design images");
  expect_error({.collection = "Tees", .sets = {"Tees"}}, 2, "invalid-args", "not both");
  // The helper fills in the design, so the missing collection or set is all that can be refused.
  expect_error({}, 2, "invalid-args", "Choose a target");
  write_text(dir / "a-file");
  // A plain file stands in the middle of the output path, so the folder cannot be created.
  expect_error({.sets = {"Tees"}, .output = "a-file/out"}, 3, "output-root-missing",
               "Cannot create the output folder");
  settings(R"("libraryRoot":")" + library.string() + R"(","outputRoot":"  ")");
  expect_error({.sets = {"Tees"}}, 3, "output-root-missing",
               "Choose a default output root in Settings › Folders first.");
  settings(R"("libraryRoot":" ","outputRoot":"/o")");
  expect_error({.sets = {"Tees"}}, 3, "library-root-missing", "No library root is set");
  // A settings file that cannot be read names no root either: the same code, the same exit.
  fs::remove(app_data / "settings.json");
  // A folder in place of the file makes reading fail, which is different from having no settings
  // file.
  fs::create_directory(app_data / "settings.json");
  expect_error({.sets = {"Tees"}}, 3, "library-root-missing", "Cannot read");
  fs::remove(app_data / "settings.json");
  // An empty default format id is refused, whereas the settings without this member fell back to
  // the built-in default.
  settings(R"("libraryRoot":")" + library.string() +
           R"(","outputRoot":"/o","defaultExportFormatId":"")");
  expect_error({.sets = {"Tees"}}, 3, "format-not-found", "The app has no default export format.");
  // The empty default format id is still in the settings, yet the collections error is the one
  // reported, so the collections file is read before the default format is settled.
  write_text(library / "collections.json", "{ broken");
  expect_error({.collection = "Tees"}, 1, "collections-unreadable",
               "collections.json is not valid JSON");
}

TEST(CliJobs, FreshIdsAndStaleFilesGo) {
  TempDir dir;
  std::string a = new_job_id(dir.path());
  std::string b = new_job_id(dir.path());
  EXPECT_NE(a, b);
  EXPECT_TRUE(automation::validate_automation_job_id(a));
  // Files of a job older than a day go; fresh ones, other names and folders stay.
  for (const char* name : {"old.json", "old.progress.ndjson", "old.finished.json", "new.json",
                           "notes.txt", "bad name.json"})
    write_text(dir / name);
  fs::create_directory(dir / "dir.json");
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(25);
  // notes.txt and "bad name.json" are made old as well, so they survive by name and not by age:
  // the first lacks a job file's ending, the second has a blank that the id rule forbids.
  for (const char* name :
       {"old.json", "old.progress.ndjson", "old.finished.json", "notes.txt", "bad name.json"})
    fs::last_write_time(dir / name, old);
  remove_stale_job_files(dir.path());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename());
  // A folder is listed in no particular order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"bad name.json", "dir.json", "new.json", "notes.txt"}));
}

}  // namespace
}  // namespace wendelark::cli
