/*
 * Exercises the settings store from reading and migration through to the full save. A save first
 * reads the stored file, then creates library folders, remembers output roots in a separate list
 * and replaces settings.json, so a failure part-way can leave earlier effects behind. Reading can
 * write as well: a record older than version 2 is moved to the default library and saved again.
 * The fixture supplies a valid record that individual tests spoil in one respect.
 */
#include <gtest/gtest.h>

#include "output/registry.h"
#include "store_fixture.h"
#include "stores/stores.h"

namespace ws = wendelark::stores;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

class SettingsStore : public wendelark::testing::AppDataTest {
 protected:
  fs::path file() const { return app_data_ / "settings.json"; }
  // Reads the list of output roots through the output module rather than the settings store, so
  // the tests see what a save really recorded.
  std::vector<std::string> remembered() const {
    return wendelark::output::read_generated_roots(app_data_).value();
  }
  // The version is deliberately the old 1, since a save must stamp 2 whatever the caller passes.
  // Default alignment and design view mode are left to the struct's defaults, "center" and "grid".
  ws::WendelarkSettings sample() const {
    ws::WendelarkSettings s;
    s.library_root = (base_ / "lib").string();
    s.settings_version = 1;
    s.output_root = (base_ / "out").string();
    s.default_export_format_id = "png-default";
    s.export_dpi = 300;
    s.render_concurrency = "auto";
    s.preview_quality = "fast";
    s.mockup_view_mode = "list";
    return s;
  }
  // Everything after settingsVersion, in the exact layout the store writes. The migration test
  // uses it both as input and as expected output, which proves that migration changes nothing in
  // this part.
  static constexpr const char* kBody =
      "  \"outputRoot\": \"C:\\\\Out\\\\\u00e9\",\n"
      "  \"defaultExportFormatId\": \"png\",\n"
      "  \"exportDpi\": 300,\n"
      "  \"defaultAlignment\": \"top\",\n"
      "  \"renderConcurrency\": null,\n"
      "  \"previewQuality\": \"fast\",\n"
      "  \"mockupViewMode\": \"grid\",\n"
      "  \"designViewMode\": \"list\"\n"
      "}";
};

TEST_F(SettingsStore, NoFileReadsNullAndCreatesNothing) {
  EXPECT_TRUE(ws::read_settings().value().is_null());
  EXPECT_FALSE(fs::exists(app_data_));
}

TEST_F(SettingsStore, SaveWritesTheGoldenFileAndSideEffects) {
  ws::WendelarkSettings s = sample();
  // The DPI setting accepts any JSON value. Its inner keys are sorted on saving, a before b, while
  // the record's own fields keep their declared order.
  s.export_dpi = json::parse(R"({"b":[1,2.5],"a":{}})");
  ASSERT_TRUE(ws::write_settings(s).has_value());
  std::string lib = (base_ / "lib").string(), out = (base_ / "out").string();
  EXPECT_EQ(read(file()),
            "{\n"
            "  \"libraryRoot\": \"" +
                lib +
                "\",\n"
                "  \"settingsVersion\": 2,\n"
                "  \"outputRoot\": \"" +
                out +
                "\",\n"
                "  \"defaultExportFormatId\": \"png-default\",\n"
                "  \"exportDpi\": {\n"
                "    \"a\": {},\n"
                "    \"b\": [\n"
                "      1,\n"
                "      2.5\n"
                "    ]\n"
                "  },\n"
                "  \"defaultAlignment\": \"center\",\n"
                "  \"renderConcurrency\": \"auto\",\n"
                "  \"previewQuality\": \"fast\",\n"
                "  \"mockupViewMode\": \"list\",\n"
                "  \"designViewMode\": \"grid\"\n"
                "}");
  // Saving prepares the library's subfolders, creating the library folder itself on the way.
  for (const char* sub : {"Mockups", "Designs", "Mockup images"})
    EXPECT_TRUE(fs::is_directory(base_ / "lib" / sub));
  EXPECT_EQ(remembered(), std::vector<std::string>{out});
  // The reply keeps declared order.
  EXPECT_EQ(
      wendelark::json::write_compact(ws::read_settings().value()),
      "{\"libraryRoot\":\"" + lib + "\",\"settingsVersion\":2,\"outputRoot\":\"" + out +
          "\",\"defaultExportFormatId\":\"png-default\",\"exportDpi\":{\"a\":{},\"b\":[1,2.5]},"
          "\"defaultAlignment\":\"center\",\"renderConcurrency\":\"auto\",\"previewQuality\":"
          "\"fast\","
          "\"mockupViewMode\":\"list\",\"designViewMode\":\"grid\"}");
}

TEST_F(SettingsStore, OldVersionsMigrateNewerOnesStayUntouched) {
  // A missing version counts as older than 2, just like 0 and 1. Each of these rounds must replace
  // the custom library root with the app-data default, drop the undeclared key and rewrite the
  // file.
  for (const char* version : {"", "  \"settingsVersion\": 0,\n", "  \"settingsVersion\": 1,\n"}) {
    std::string text = std::string("{\n  \"libraryRoot\": \"D:\\\\Custom\",\n  \"extra\": [1],\n") +
                       version + kBody;
    write(file(), text);
    auto answer = ws::read_settings_record().value().value();
    std::string lib = (app_data_ / "Library").string();
    EXPECT_EQ(answer.library_root, lib);
    EXPECT_EQ(answer.settings_version, 2u);
    EXPECT_EQ(answer.default_alignment, "top");
    EXPECT_TRUE(fs::is_directory(app_data_ / "Library" / "Mockup images"));
    EXPECT_EQ(read(file()),
              "{\n  \"libraryRoot\": \"" + lib + "\",\n  \"settingsVersion\": 2,\n" + kBody);
  }
  // From version 2 on, the file is left byte for byte as it was, including the undeclared key and
  // the two final newlines. Missing fields are filled in only in the answer, such as 72 for the
  // DPI and "grid" for the mockup view.
  for (const char* version : {"2", "7"}) {
    std::string text =
        std::string("{\"libraryRoot\":\"x\",\"extra\":1,\"settingsVersion\":") + version +
        ",\"outputRoot\":\"\",\"defaultExportFormatId\":\"p\",\"renderConcurrency\":4,"
        "\"previewQuality\":\"fast\"}\n\n";
    write(file(), text);
    auto answer = ws::read_settings_record().value().value();
    EXPECT_EQ(answer.library_root, "x");
    EXPECT_EQ(answer.export_dpi, json(72));
    EXPECT_EQ(answer.mockup_view_mode, "grid");
    EXPECT_EQ(read(file()), text);
  }
}

TEST_F(SettingsStore, ReadErrorsCarryMessageAndPosition) {
  // Holds the other required fields but leaves out renderConcurrency. That field may be null, as a
  // later case shows, yet it may not be absent.
  const std::string good_tail =
      R"("outputRoot":"","defaultExportFormatId":"p","previewQuality":"f")";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{}", "missing field `libraryRoot` at line 1 column 2"},
      {R"({"libraryRoot":5})", "invalid type: integer `5`, expected a string at line 1 column 16"},
      {R"({"libraryRoot":"a",)" + good_tail + "}",
       "missing field `renderConcurrency` at line 1 column 84"},
      {R"({"libraryRoot":"a","libraryRoot":"b"})",
       "duplicate field `libraryRoot` at line 1 column 32"},
      {R"({"libraryRoot":"a","settingsVersion":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 39"},
      {R"({"libraryRoot":"a","settingsVersion":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 47"},
      {R"({"libraryRoot":"a","settingsVersion":1.5})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 40"},
      {R"({"libraryRoot":"a","settingsVersion":"2"})",
       "invalid type: string \"2\", expected u32 at line 1 column 40"},
      {R"({"libraryRoot":"a","settingsVersion":null})",
       "invalid type: null, expected u32 at line 1 column 41"},
      {"[]",
       "invalid length 0, expected struct WendelarkSettings with 10 elements at line 1 column 2"},
      {"true",
       "invalid type: boolean `true`, expected struct WendelarkSettings at line 1 column 4"},
      {R"({"libraryRoot":"a",)" + good_tail + R"(,"renderConcurrency":null} x)",
       "trailing characters at line 1 column 111"},
      {"{\"libraryRoot\":\"\xFF\"}", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    write(file(), c.text);
    EXPECT_EQ(ws::read_settings().error(), c.error) << c.text;
    // Several of these texts have no version and would be due for migration, so this proves that a
    // record which fails to parse is never rewritten.
    EXPECT_EQ(read(file()), c.text);
  }
  // A folder in the file's place is a read error, not a missing file.
  fs::remove(file());
  fs::create_directories(file());
  EXPECT_EQ(ws::read_settings().error(), "Is a directory (os error 21)");
}

TEST_F(SettingsStore, SaveStepsRunInOrderAndStopAtTheFirstFailure) {
  ASSERT_TRUE(ws::write_settings(sample()).has_value());
  std::string before = read(file());
  ws::WendelarkSettings next = sample();
  // The padding separates two uses of the root: folders are created at the trimmed path, while the
  // file keeps the string exactly as given.
  next.library_root = "  " + (base_ / "lib2").string() + " \t";
  next.output_root = "relative/out";
  EXPECT_EQ(ws::write_settings(next).error(), "Output folder must be an absolute path");
  // Library folders were made and the stored root remembered before the failure; the file is
  // unchanged.
  EXPECT_TRUE(fs::is_directory(base_ / "lib2" / "Designs"));
  EXPECT_EQ(remembered(), std::vector<std::string>{(base_ / "out").string()});
  EXPECT_EQ(read(file()), before);

  // A blank output root passes the absolute-path check and adds nothing to the remembered list.
  next.output_root = "  ";
  ASSERT_TRUE(ws::write_settings(next).has_value());
  EXPECT_EQ(ws::read_settings_record().value()->library_root,
            next.library_root);  // saved untrimmed
  EXPECT_EQ(remembered(), std::vector<std::string>{(base_ / "out").string()});

  // A blank library root does not stop a save either. The new output root is appended after the
  // old one, so folders used earlier stay on record.
  ws::WendelarkSettings blank = sample();
  blank.library_root = " ";
  blank.output_root = (base_ / "out3").string();
  ASSERT_TRUE(ws::write_settings(blank).has_value());
  EXPECT_EQ(remembered(),
            (std::vector<std::string>{(base_ / "out").string(), (base_ / "out3").string()}));
}

// The absolute-path rule applies to the incoming record only. The stored "renders" is relative, so
// it is passed over instead of failing the save, and only the new root is remembered.
TEST_F(SettingsStore, BadStoredOutputRootDoesNotBlockTheSaveThatFixesIt) {
  write(
      file(),
      R"({"libraryRoot":"","settingsVersion":2,"outputRoot":"renders","defaultExportFormatId":"p",)"
      R"("renderConcurrency":null,"previewQuality":"fast"})");
  ws::WendelarkSettings fixed = sample();
  fixed.library_root = "";
  ASSERT_TRUE(ws::write_settings(fixed).has_value());
  EXPECT_EQ(ws::read_settings_record().value()->output_root, fixed.output_root);
  EXPECT_EQ(remembered(), std::vector<std::string>{fixed.output_root});
}

// The stored file is parsed before anything is recorded, so a broken one ends the save with its
// own parse error. It is neither replaced nor followed by a roots list.
TEST_F(SettingsStore, UnreadableStoredFileBlocksSaves) {
  write(file(), "{oops");
  EXPECT_EQ(ws::write_settings(sample()).error(), "key must be a string at line 1 column 2");
  EXPECT_EQ(read(file()), "{oops");
  EXPECT_FALSE(fs::exists(app_data_ / "generated-roots.json"));
}

TEST_F(SettingsStore, FailedWriteKeepsThePreviousFile) {
  ASSERT_TRUE(ws::write_settings(sample()).has_value());
  std::string before = read(file());
  ws::WendelarkSettings big = sample();
  big.preview_quality = std::string(20000, 'q');
  {
    wendelark::testing::FileSizeLimit limit(4096);
    // Calls the file-writing step directly, so the error comes from that step alone and not from
    // the folder or root handling of a full save.
    EXPECT_EQ(ws::write_settings_file(big).error(), "File too large (os error 27)");
  }
  EXPECT_EQ(read(file()), before);
  // The remembered roots are kept in this folder too, so the entries cannot simply be counted. Any
  // leftover without a .json extension would betray an unfinished write.
  for (const auto& e : fs::directory_iterator(app_data_)) {
    EXPECT_EQ(e.path().extension(), ".json") << "left behind: " << e.path();
  }
}

TEST_F(SettingsStore, PositionalFormAndIpcReading) {
  // Eight positional values suffice because the two view modes have defaults. The 2 in second
  // place is the version, which keeps the record from being migrated.
  write(file(), R"(["lib", 2, "", "p", 96, "left", null, "fast"])");
  auto s = ws::read_settings_record().value().value();
  EXPECT_EQ(s.export_dpi, json(96));
  EXPECT_EQ(s.mockup_view_mode, "grid");
  // The reported length is 2 although one element is given: the version in second place has a
  // default, so the first gap that matters is outputRoot at index 2.
  write(file(), R"(["lib"])");
  EXPECT_EQ(
      ws::read_settings().error(),
      "invalid length 2, expected struct WendelarkSettings with 10 elements at line 1 column 7");
  auto ipc =
      wendelark::json::read_json<ws::WendelarkSettings>(json::parse(R"({"libraryRoot":"a"})"));
  EXPECT_EQ(ipc.error(), "missing field `outputRoot`");
}

TEST_F(SettingsStore, LibraryRootFromSettings) {
  // No settings file and a blank saved root are different cases. The first answers the default
  // library path without creating it, while the second answers no root at all.
  EXPECT_EQ(ws::library_root_from_settings().value(), (app_data_ / "Library").string());
  EXPECT_FALSE(fs::exists(app_data_ / "Library"));
  ws::WendelarkSettings s = sample();
  s.library_root = "  " + (base_ / "lib").string() + "  ";
  ASSERT_TRUE(ws::write_settings(s).has_value());
  EXPECT_EQ(ws::library_root_from_settings().value(), (base_ / "lib").string());
  s.library_root = " ";
  ASSERT_TRUE(ws::write_settings(s).has_value());
  EXPECT_EQ(ws::library_root_from_settings().value(), std::nullopt);
  EXPECT_GE(ws::detect_render_concurrency(), 1u);
}

}  // namespace
