/*
 * Covers two stores with opposite habits, plus the text-file writer behind automation settings.
 * The scan cache is parsed and printed again, so its layout and key order are normalised, and it
 * lives in the app-data folder. Collections are validated on saving but stored as the caller's own
 * text, inside a library folder passed with each call. All three writers must leave the previous
 * file intact when a save fails.
 */
#include <gtest/gtest.h>

#include "automation/json_text_file.h"
#include "store_fixture.h"
#include "stores/stores.h"

namespace ws = wendelark::stores;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using ScanCache = wendelark::testing::AppDataTest;

TEST_F(ScanCache, StoresAnyValuePrettyWithSortedKeys) {
  EXPECT_TRUE(ws::read_library_scan_cache().value().is_null());
  // The keys arrive out of order at each level and must come out sorted: entries before version,
  // a.psd before b.psd, scan before sizeBytes. The small number checks that its exponent form
  // survives the round trip.
  auto cache = wendelark::json::parse_ipc_body(
      R"({"version":1,"entries":{"b.psd":{"sizeBytes":10,"scan":[]},"a.psd":{"modifiedMs":1.5e-7}}})");
  ASSERT_TRUE(ws::write_library_scan_cache(*cache).has_value());  // creates the app-data folder
  EXPECT_EQ(read(app_data_ / "library-scan-cache.json"),
            "{\n"
            "  \"entries\": {\n"
            "    \"a.psd\": {\n"
            "      \"modifiedMs\": 1.5e-7\n"
            "    },\n"
            "    \"b.psd\": {\n"
            "      \"scan\": [],\n"
            "      \"sizeBytes\": 10\n"
            "    }\n"
            "  },\n"
            "  \"version\": 1\n"
            "}");
  EXPECT_EQ(ws::read_library_scan_cache().value(), *cache);
  // Saving null creates a file holding the word null, which then reads the same as having no file.
  // An empty object stays distinct from both.
  ASSERT_TRUE(ws::write_library_scan_cache(nullptr).has_value());
  EXPECT_EQ(read(app_data_ / "library-scan-cache.json"), "null");
  EXPECT_TRUE(ws::read_library_scan_cache().value().is_null());
  ASSERT_TRUE(ws::write_library_scan_cache(json::object()).has_value());
  EXPECT_EQ(ws::read_library_scan_cache().value(), json::object());
}

// A save does not depend on the old content being readable, so writing is the way out of a damaged
// cache. The second text holds the first byte of a two-byte UTF-8 sequence with no second byte,
// and fails before any JSON message.
TEST_F(ScanCache, BrokenFileFailsUntilTheNextWrite) {
  write(app_data_ / "library-scan-cache.json", "{} {}");
  EXPECT_EQ(ws::read_library_scan_cache().error(), "trailing characters at line 1 column 4");
  write(app_data_ / "library-scan-cache.json", "\"\xC3\"");
  EXPECT_EQ(ws::read_library_scan_cache().error(), "stream did not contain valid UTF-8");
  ASSERT_TRUE(ws::write_library_scan_cache(json::array()).has_value());
  EXPECT_EQ(ws::read_library_scan_cache().value(), json::array());
}

TEST_F(ScanCache, FailedWriteKeepsThePreviousFile) {
  ASSERT_TRUE(ws::write_library_scan_cache(json{{"version", 1}}).has_value());
  std::string before = read(app_data_ / "library-scan-cache.json");
  {
    wendelark::testing::FileSizeLimit limit(4096);
    EXPECT_EQ(ws::write_library_scan_cache(json{{"big", std::string(10000, 'x')}}).error(),
              "File too large (os error 27)");
  }
  EXPECT_EQ(read(app_data_ / "library-scan-cache.json"), before);
  // One entry means the failed save left no partial or temporary file beside the cache.
  EXPECT_EQ(std::distance(fs::directory_iterator(app_data_), fs::directory_iterator()), 1);
}

class Collections : public wendelark::testing::AppDataTest {
 protected:
  void SetUp() override {
    // The base step must still run, because it points the environment variable at this test's
    // folder.
    AppDataTest::SetUp();
    root_ = base_ / "lib";
    fs::create_directories(root_);
  }
  fs::path root_;
};

TEST_F(Collections, StoresTheTextByteForByte) {
  EXPECT_EQ(ws::read_library_collections("   ").value(), std::nullopt);
  EXPECT_EQ(ws::read_library_collections((base_ / "missing").string()).value(), std::nullopt);
  EXPECT_EQ(ws::read_library_collections(root_.string()).value(), std::nullopt);
  const std::string text = "{\n  \"version\": 1,\n  \"collections\": [ ]\n}\n";
  // Spaces and the newline around the root are trimmed before the path is used, but the text keeps
  // its odd spacing and its final newline.
  ASSERT_TRUE(ws::write_library_collections("  " + root_.string() + "\n", text).has_value());
  EXPECT_EQ(read(root_ / "collections.json"), text);
  EXPECT_EQ(ws::read_library_collections(" " + root_.string()).value(), text);
  for (const char* other : {"[]", "null", " 5 \r\n"}) {
    ASSERT_TRUE(ws::write_library_collections(root_.string(), other).has_value());
    EXPECT_EQ(read(root_ / "collections.json"), other);
  }
  // A hand-edited file that is not JSON is answered as it is.
  write(root_ / "collections.json", "{broken");
  EXPECT_EQ(ws::read_library_collections(root_.string()).value(), "{broken");
}

TEST_F(Collections, RefusalsLeaveTheFileAlone) {
  // Known content is planted first, so the loop can prove after every refusal that nothing was
  // overwritten.
  write(root_ / "collections.json", "[1]");
  struct Case {
    std::string root;
    std::string text;
    std::string error;
  } cases[] = {
      {" ", "[]", "Choose a library folder before saving collections."},
      {(base_ / "nope").string(), "[]",
       "Library folder '" + (base_ / "nope").string() + "' does not exist"},
      {root_.string(), "",
       "Invalid collections JSON: EOF while parsing a value at line 1 column 0"},
      {root_.string(), "[] x", "Invalid collections JSON: trailing characters at line 1 column 4"},
      {root_.string(), "{\"a\":1,}", "Invalid collections JSON: trailing comma at line 1 column 8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ws::write_library_collections(c.root, c.text).error(), c.error);
    EXPECT_EQ(read(root_ / "collections.json"), "[1]");
  }
  // A plain file in place of the library folder gets the same answer as a missing path.
  write(base_ / "afile", "x");
  EXPECT_EQ(ws::write_library_collections((base_ / "afile").string(), "[]").error(),
            "Library folder '" + (base_ / "afile").string() + "' does not exist");
  fs::remove(root_ / "collections.json");
  fs::create_directories(root_ / "collections.json");
  EXPECT_EQ(ws::read_library_collections(root_.string()).error(),
            "Failed to read collections '" + (root_ / "collections.json").string() +
                "': Is a directory (os error 21)");
}

TEST_F(Collections, JsonTextFileWriterMessagesAndInterruptedWrite) {
  namespace wa = wendelark::automation;
  fs::path target = base_ / "deep" / "er" / "automation-settings.json";
  // The parent folders do not exist yet and are created by the call. The third argument is only a
  // label: it appears in the error messages, as the later calls show.
  ASSERT_TRUE(
      wa::write_json_text_file(target, "{\"b\": 1,  \"a\": 2}", "automation settings").has_value());
  EXPECT_EQ(read(target), "{\"b\": 1,  \"a\": 2}");
  // The parser expects null after the n, so it stops at the second character, column 2.
  EXPECT_EQ(wa::write_json_text_file(target, "nope", "automation settings").error(),
            "Invalid automation settings JSON: expected ident at line 1 column 2");
  write(base_ / "blocker", "x");
  // A folder cannot be made where the plain file "blocker" already stands, so the call fails
  // before it reaches the target.
  EXPECT_EQ(wa::write_json_text_file(base_ / "blocker" / "c.json", "[]", "collections").error(),
            "Failed to create directory for collections: File exists (os error 17)");
  {
    wendelark::testing::FileSizeLimit limit(4096);
    std::string big = "\"" + std::string(10000, 'x') + "\"";
    EXPECT_EQ(wa::write_json_text_file(target, big, "automation settings").error(),
              "Failed to write automation settings '" + target.string() +
                  "': File too large (os error 27)");
  }
  EXPECT_EQ(read(target), "{\"b\": 1,  \"a\": 2}");
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()),
            1);
}

}  // namespace
