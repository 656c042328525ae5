/*
 * Checks how export-format presets are kept in export-formats.json, either by saving through the
 * store and comparing exact bytes or by planting text and reading it back. One reader answers JSON
 * in declared key order and the other answers typed presets; both fill in defaults. A missing file
 * reads as null, while bad content gives an error whose wording and position are compared in full.
 * Each test gets a fresh app-data folder from the fixture, so no state passes between them.
 */
#include <gtest/gtest.h>

#include "store_fixture.h"
#include "stores/stores.h"

namespace ws = wendelark::stores;
namespace wj = wendelark::json;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

class ExportFormats : public wendelark::testing::AppDataTest {
 protected:
  fs::path file() const { return app_data_ / "export-formats.json"; }
  // Compression, pasting mode, alignment and custom size are left untouched, so the expected text
  // in GoldenFiles also pins the struct's defaults. The name covers escaping: its quotes gain a
  // backslash, while the accented letter is written as it is.
  static ws::ExportFormatPreset preset() {
    ws::ExportFormatPreset p;
    p.id = "p1";
    p.name = "Caf\u00e9 \"PNG\"";
    p.extension = "png";
    p.dpi = 300;
    p.size_mode = "mockup-original";
    p.alignment_override = false;
    p.dpi_override = false;
    return p;
  }
};

TEST_F(ExportFormats, GoldenFiles) {
  EXPECT_TRUE(ws::read_export_formats().value().is_null());
  EXPECT_FALSE(fs::exists(app_data_));
  ASSERT_TRUE(ws::write_export_formats({}).has_value());
  EXPECT_EQ(read(file()), "[]");
  EXPECT_EQ(ws::read_export_formats().value(), nlohmann::ordered_json::array());

  ws::ExportFormatPreset sized = preset();
  sized.id = "p2";
  sized.custom_size = ws::CustomSize{1200, 800, "cover"};
  // Absent values differ on disk: an unset custom size is written as null, but an unset override
  // drops its key, so p2 has no alignmentOverride line.
  sized.alignment_override.reset();
  sized.dpi_override = true;
  ASSERT_TRUE(ws::write_export_formats({preset(), sized}).has_value());
  EXPECT_EQ(read(file()),
            "[\n"
            "  {\n"
            "    \"id\": \"p1\",\n"
            "    \"name\": \"Caf\u00e9 \\\"PNG\\\"\",\n"
            "    \"extension\": \"png\",\n"
            "    \"dpi\": 300,\n"
            "    \"sizeMode\": \"mockup-original\",\n"
            "    \"customSize\": null,\n"
            "    \"compression\": \"none\",\n"
            "    \"pastingMode\": \"contentFit\",\n"
            "    \"alignment\": \"center\",\n"
            "    \"alignmentOverride\": false,\n"
            "    \"dpiOverride\": false\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"p2\",\n"
            "    \"name\": \"Caf\u00e9 \\\"PNG\\\"\",\n"
            "    \"extension\": \"png\",\n"
            "    \"dpi\": 300,\n"
            "    \"sizeMode\": \"mockup-original\",\n"
            "    \"customSize\": {\n"
            "      \"width\": 1200,\n"
            "      \"height\": 800,\n"
            "      \"fit\": \"cover\"\n"
            "    },\n"
            "    \"compression\": \"none\",\n"
            "    \"pastingMode\": \"contentFit\",\n"
            "    \"alignment\": \"center\",\n"
            "    \"dpiOverride\": true\n"
            "  }\n"
            "]");
  auto back = ws::read_export_formats_file().value().value();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0], preset());
  EXPECT_EQ(back[1], sized);
}

TEST_F(ExportFormats, DefaultsFlagsAndUndeclaredKeys) {
  // The first record has an undeclared key, which is dropped, and a null override, which reads as
  // unset and so disappears from the answer. The second keeps dpiOverride because false is a set
  // value. Both share the id "a" and both survive, since reading does not merge duplicates; a dpi
  // of 0 is accepted too.
  std::string text =
      R"([{"id":"a","name":"n","extension":"tiff","dpi":0,"sizeMode":"custom","extra":{"x":1},)"
      R"("alignmentOverride":null},{"id":"a","name":"m","extension":"jpg","dpi":72,"sizeMode":"s",)"
      R"("customSize":null,"dpiOverride":false}])";
  write(file(), text);
  EXPECT_EQ(
      wj::write_compact(ws::read_export_formats().value()),
      R"([{"id":"a","name":"n","extension":"tiff","dpi":0,"sizeMode":"custom","customSize":null,)"
      R"("compression":"none","pastingMode":"contentFit","alignment":"center"},)"
      R"({"id":"a","name":"m","extension":"jpg","dpi":72,"sizeMode":"s","customSize":null,)"
      R"("compression":"none","pastingMode":"contentFit","alignment":"center","dpiOverride":false}])");
  EXPECT_EQ(read(file()), text);  // reading never rewrites

  // A record may also be an array of its eleven fields in declared order, and so may the nested
  // custom size. Reordering the struct's fields would change what such a file means.
  write(file(),
        R"([["a","n","png",72,"custom",[10,20,"contain"],"low","contentFit","top",true,false]])");
  auto list = ws::read_export_formats_file().value().value();
  EXPECT_EQ(list[0].custom_size, (ws::CustomSize{10, 20, "contain"}));
  EXPECT_EQ(list[0].alignment_override, true);
  // Six elements are enough, because the fields after customSize have defaults; ReadErrors shows
  // that five are not.
  write(file(), R"([["a","n","png",72,"custom",null]])");
  EXPECT_EQ(ws::read_export_formats_file().value().value()[0].compression, "none");
}

TEST_F(ExportFormats, ReadErrors) {
  // The prefix is 61 characters long, which explains the columns below: a value's error points at
  // its last character, so 72.5 ends at 65 and -1 at 63. A duplicate key is reported at the end of
  // the second key, 61 + 2 + 5 = 68. The value 4294967296 is one more than a u32 can hold.
  const std::string head = R"([{"id":"a","name":"n","extension":"png","sizeMode":"s","dpi":)";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"null", "invalid type: null, expected a sequence at line 1 column 4"},
      {"\xEF\xBB\xBF[]", "expected value at line 1 column 1"},
      {"[] x", "trailing characters at line 1 column 4"},
      {"[5]", "invalid type: integer `5`, expected struct ExportFormatPreset at line 1 column 2"},
      {R"([{"extension":"png","dpi":1}])", "missing field `id` at line 1 column 28"},
      {R"([{"id":"a","name":"n","extension":"png","sizeMode":"s"}])",
       "missing field `dpi` at line 1 column 55"},
      {head + "72.5}]", "invalid type: floating point `72.5`, expected u32 at line 1 column 65"},
      {head + "\"72\"}]", "invalid type: string \"72\", expected u32 at line 1 column 65"},
      {head + "-1}]", "invalid value: integer `-1`, expected u32 at line 1 column 63"},
      {head + "4294967296}]",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 71"},
      {head + "1,\"dpi\":2}]", "duplicate field `dpi` at line 1 column 68"},
      {head + "1,\"customSize\":\"big\"}]",
       "invalid type: string \"big\", expected struct CustomSize at line 1 column 81"},
      {head + "1,\"customSize\":[1,2]}]",
       "invalid length 2, expected struct CustomSize with 3 elements at line 1 column 81"},
      {head + "1,\"compression\":null}]",
       "invalid type: null, expected a string at line 1 column 81"},
      {head + "1,\"dpiOverride\":\"yes\"}]",
       "invalid type: string \"yes\", expected a boolean at line 1 column 82"},
      {R"([["a","n","png",72,"s"]])",
       "invalid length 5, expected struct ExportFormatPreset with 11 elements at line 1 column 23"},
      {R"([["a","n","png",72,"s",null,"none","contentFit","center",true,false,1]])",
       "trailing characters at line 1 column 69"},
  };
  for (const auto& c : cases) {
    write(file(), c.text);
    EXPECT_EQ(ws::read_export_formats().error(), c.error) << c.text;
  }
  fs::remove(file());
  fs::create_directories(file());
  EXPECT_EQ(ws::read_export_formats().error(), "Is a directory (os error 21)");
}

TEST_F(ExportFormats, IpcArgumentHasNoPositionAndFailedWriteKeepsFile) {
  // Reading from an already parsed value has no source text, so the message ends without a line
  // and column. Of the several missing fields, the first in declared order is named.
  auto bad = wj::read_json<std::vector<ws::ExportFormatPreset>>(json::parse(R"([{"id":"a"}])"));
  EXPECT_EQ(bad.error(), "missing field `name`");
  ASSERT_TRUE(ws::write_export_formats({preset()}).has_value());
  std::string before = read(file());
  ws::ExportFormatPreset big = preset();
  big.name = std::string(50000, 'n');
  {
    // The inner block ends the limit as soon as the write has failed. The 50000-character name
    // cannot fit in 4096 bytes, and the old file must survive whole rather than be cut short.
    wendelark::testing::FileSizeLimit limit(4096);
    EXPECT_EQ(ws::write_export_formats({big}).error(), "File too large (os error 27)");
  }
  EXPECT_EQ(read(file()), before);
}

}  // namespace
