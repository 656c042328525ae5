// The collections that the right-click menu lists under "Render with".
#include "automation/collection_summaries.h"

#include <gtest/gtest.h>

#include "common/temp_dir.h"

namespace wendelark::automation {
namespace {

using testing::EnvGuard;
using testing::TempDir;
using testing::write_text;
using List = std::vector<CollectionSummary>;

// The error text is evaluated only when the expectation fails, so error() is not called on a good
// result. A failure goes on with an empty list.
List from(const std::string& text) {
  auto r = collection_summaries_from_text(text, "/lib/collections.json");
  EXPECT_TRUE(r.has_value()) << r.error();
  return r.value_or(List{});
}

// The mirror of from: an unexpected success is reported with its text, and the empty string
// returned then fails the caller's comparison as well.
std::string failure(const std::string& text) {
  auto r = collection_summaries_from_text(text, "/lib/collections.json");
  EXPECT_FALSE(r.has_value()) << text;
  return r ? std::string() : r.error();
}

TEST(CollectionSummaries, DocumentsWithoutAListGiveNoCollections) {
  // Blank text, a missing or null list and a list of the wrong type all mean "no collections", not
  // an error.
  for (const char* text : {"", "  \n\t", "{}", R"({"version":2})", R"({"collections":null})",
                           R"({"collections":{"id":"a","name":"A"}})", "[]"}) {
    EXPECT_EQ(from(text), List{}) << text;
  }
  // A root list of one element stands for `collections`.
  EXPECT_EQ(from(R"([[{"id":"a","name":"A"}]])"), (List{{"a", "A"}}));
}

TEST(CollectionSummaries, InvalidDocumentsNameTheFileAndItsPath) {
  // A bare null is refused although empty text is accepted. Column 4 is the last letter of the
  // four-letter word.
  EXPECT_EQ(failure("null"),
            "collections.json is not valid JSON: invalid type: null, expected struct "
            "CollectionsDocument at line 1 column 4 (/lib/collections.json)");
  // The text stops inside a string. Only the start and the end of the message are fixed, which
  // leaves the reported position free.
  std::string cut = failure(R"({"collections":[{"id":"a","na)");
  EXPECT_TRUE(cut.starts_with("collections.json is not valid JSON: EOF while parsing")) << cut;
  EXPECT_TRUE(cut.ends_with(" (/lib/collections.json)")) << cut;
  // A repeated member, a root list of two elements, a second value after the first and a bare
  // scalar are all refused.
  for (const char* text :
       {R"({"collections":[],"collections":[]})", "[[], []]", "{} {}", "5", "\"text\"", "true"}) {
    EXPECT_TRUE(failure(text).starts_with("collections.json is not valid JSON: ")) << text;
  }
}

TEST(CollectionSummaries, UnusableEntriesArePassedOverAndTheFirstOfAClashIsKept) {
  // The id limit is tested from both sides: 64 characters are kept and 65 are passed over.
  const std::string id64(64, 'x');
  const std::string id65(65, 'y');
  // The raw string is closed and reopened to splice in the two long ids. The first seven entries
  // are unusable; after them "shirts-2" clashes by name and the second "shirts" by id. In the
  // result "strasse" comes before "straße", because the fifth letter "s" has a lower code than
  // "ß", and the Greek name sorts after the Latin ones.
  std::string text = R"({"version":1,"collections":[
    "not an object",
    {"id":"has space","name":"Space"},
    {"id":")" + id65 +
                     R"(","name":"Long"},
    {"id":"","name":"Empty"},
    {"id":7,"name":"Number"},
    {"id":"blank","name":"   "},
    {"id":"noname"},
    {"id":")" + id64 +
                     R"(","name":"  Max  ","psds":["/a.psd"]},
    {"id":"shirts","name":"Shirts"},
    {"id":"shirts-2","name":"SHIRTS"},
    {"id":"shirts","name":"Other name"},
    {"id":"eszett","name":"Straße"},
    {"id":"eszett-upper","name":"STRASSE"},
    {"id":"sigma","name":"ΟΔΟΣ"},
    {"id":"sigma-lower","name":"οδος"}
  ]})";
  // Full Unicode lower-casing: "ΟΔΟΣ" and "οδος" clash, "Straße" and "STRASSE" do not.
  EXPECT_EQ(from(text), (List{{id64, "Max"},
                              {"shirts", "Shirts"},
                              {"eszett-upper", "STRASSE"},
                              {"eszett", "Straße"},
                              {"sigma", "ΟΔΟΣ"}}));
}

TEST(CollectionSummaries, SortedByLowerCasedNameThenId) {
  // The ids run 1, 2, 3 in the input but 2, 1, 3 in the result, so the name decides before the id
  // does.
  EXPECT_EQ(from(R"({"collections":[{"id":"1","name":"b"},{"id":"2","name":"A"},
                     {"id":"3","name":"c"}]})"),
            (List{{"2", "A"}, {"1", "b"}, {"3", "c"}}));
}

class CollectionFiles : public ::testing::Test {
 protected:
  TempDir dir;
  // Built before SetUp runs, so it saves the variable's original value. Members are destroyed in
  // reverse order, so the variable is restored before the folder is deleted.
  EnvGuard env{{"WENDELARK_APP_DATA_DIR"}};
  void SetUp() override { ::setenv("WENDELARK_APP_DATA_DIR", dir.str("data").c_str(), 1); }
  // The path is pasted into the JSON as it is, so it must not contain quotes or backslashes.
  void write_settings(const std::string& library_root) {
    write_text(dir / "data/settings.json",
               R"({"libraryRoot":")" + library_root +
                   R"(","settingsVersion":2,"outputRoot":"","defaultExportFormatId":"",)"
                   R"("renderConcurrency":null,"previewQuality":"balanced"})");
  }
};

TEST_F(CollectionFiles, WithoutSettingsTheDefaultLibraryIsRead) {
  EXPECT_EQ(read_collection_summaries(), List{});  // neither settings nor collections.json
  // With no settings file, the library is the Library folder inside the app data folder.
  write_text(dir / "data/Library/collections.json", R"({"collections":[{"id":"a","name":"A"}]})");
  EXPECT_EQ(read_collection_summaries(), (List{{"a", "A"}}));
}

TEST_F(CollectionFiles, ABlankLibraryRootReadsNothing) {
  // This text would give an error if it were read, so the empty list below proves that a blank
  // root does not fall back to the default library.
  write_text(dir / "data/Library/collections.json", "not json");
  write_settings("   ");
  EXPECT_EQ(read_collection_summaries(), List{});
  write_settings(dir.str("lib"));
  EXPECT_EQ(read_collection_summaries(), List{});  // no library folder yet
  write_text(dir / "lib/collections.json", R"({"collections":[{"id":"a","name":" A "}]})");
  EXPECT_EQ(read_collection_summaries(), (List{{"a", "A"}}));
}

TEST_F(CollectionFiles, UnreadableFilesGiveTheReadSentence) {
  // The byte 0xff cannot occur in UTF-8, so the failure comes with the read sentence and not the
  // JSON one.
  write_text(dir / "lib/collections.json", "{\"collections\":[{\"id\":\"a\",\"name\":\"\xff\"}]}");
  auto bad = read_collection_summaries_at(dir.str("lib"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "Failed to read collections '" + dir.str("lib/collections.json") +
                             "': stream did not contain valid UTF-8");
  // The file has to go first, because a folder cannot be created where a file has the same name.
  // The rest of that message is left open.
  std::filesystem::remove(dir / "lib/collections.json");
  std::filesystem::create_directories(dir / "lib/collections.json");
  auto folder = read_collection_summaries_at(dir.str("lib"));
  ASSERT_FALSE(folder.has_value());
  EXPECT_TRUE(folder.error().starts_with("Failed to read collections '" +
                                         dir.str("lib/collections.json") + "': "))
      << folder.error();
}

}  // namespace
}  // namespace wendelark::automation
