// automation-settings.json as the command-line tool reads and changes it: the page's
// normalisation and stored form, the keys of `wendelark settings`, and the output choice.
#include "automation/automation_settings.h"

#include <gtest/gtest.h>

#include <regex>

#include "common/temp_dir.h"
#include "json/json.h"

namespace wendelark::automation {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The parser throws on malformed text, so the argument must be valid JSON. Broken files are tested
// through load_automation_settings instead.
AutomationSettings normalized(const char* text) {
  return normalize_automation_settings(nlohmann::json::parse(text));
}

TEST(AutomationSettingsModel, NormalisesMemberByMember) {
  // A root that is not an object gives the full defaults and no error.
  EXPECT_EQ(normalized("[1,2]"), AutomationSettings{});
  EXPECT_EQ(normalized("null"), AutomationSettings{});
  // Each wrong member falls back alone: "false" is a string and not a boolean, so autoClose keeps
  // its default of true, and "Custom" with a capital is no known mode. The valid neighbours are
  // still taken, with the blanks around them trimmed.
  AutomationSettings s = normalized(R"({"explorer":{"enabled":true,"autoClose":"false"},
    "output":{"mode":"Custom","customPath":"  /srv/out  ","subfolder":" renders "},"slots":{}})");
  EXPECT_TRUE(s.explorer_enabled);
  EXPECT_TRUE(s.explorer_auto_close);
  EXPECT_EQ(s.output_mode, "default");
  EXPECT_EQ(s.output_custom_path, "/srv/out");
  EXPECT_EQ(s.output_subfolder, "renders");
  struct Case {
    const char* subfolder;
    // The name expected after normalising; "mockups" is the default that replaces a refused one.
    const char* read;
  } cases[] = {{"..", "mockups"}, {"a/b", "mockups"}, {"", "mockups"}, {" ok ", "ok"}};
  for (const Case& c : cases) {
    // nlohmann reads nested pairs that start with a string as an object, so this builds an output
    // object with two members. A relative customPath counts as no path at all.
    nlohmann::json v = {{"output", {{"subfolder", c.subfolder}, {"customPath", "relative"}}}};
    EXPECT_EQ(normalize_automation_settings(v).output_subfolder, c.read) << c.subfolder;
    EXPECT_EQ(normalize_automation_settings(v).output_custom_path, std::nullopt);
  }
  // These two calls fix the limit from both sides: 121 characters give a message, while 120 give
  // nullopt, which means accepted.
  EXPECT_EQ(validate_automation_subfolder(std::string(121, 'x')), "Use at most 120 characters.");
  EXPECT_EQ(validate_automation_subfolder(std::string(120, 'x')), std::nullopt);
}

TEST(AutomationSettingsModel, StoredFormIsThePagesOne) {
  // The comparison is byte for byte: member order, two-space indentation, an explicit null for the
  // missing path and no newline at the end.
  EXPECT_EQ(automation_settings_text(AutomationSettings{}, "2026-01-02T03:04:05.678Z"),
            "{\n  \"version\": 1,\n  \"explorer\": {\n    \"enabled\": false,\n    \"autoClose\": "
            "true\n  },\n  \"output\": {\n    \"mode\": \"default\",\n    \"customPath\": null,\n "
            "   \"subfolder\": \"mockups\"\n  },\n  \"syncedAt\": \"2026-01-02T03:04:05.678Z\"\n}");
  EXPECT_TRUE(std::regex_match(iso_timestamp_now(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
}

TEST(AutomationSettingsModel, KeysNameWhatIsValid) {
  auto unknown = find_setting_key("explorer.auto");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(),
            "Unknown setting: explorer.auto. Valid keys: explorer.enabled, explorer.autoClose, "
            "output.mode, output.customPath, output.subfolder");
  // All rows below work on this one object, so the checks after the loop see the sum of the
  // accepted assignments.
  AutomationSettings s;
  // Relative paths are resolved against this folder: "out/../renders/" becomes
  // "/home/u/work/renders", with "out/.." cancelled and the last slash dropped.
  const fs::path cwd = "/home/u/work";
  struct Case {
    const char* key;
    const char* value;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"explorer.autoClose", "maybe", "explorer.autoClose must be one of: true, false"},
      {"explorer.autoClose", "false", nullptr},
      {"output.mode", "elsewhere",
       "output.mode must be one of: default, custom, same-folder, subfolder"},
      {"output.mode", "subfolder", nullptr},
      {"output.subfolder", "a/b",
       "output.subfolder: Use one folder name, without \\ / : * ? \" < > |."},
      {"output.subfolder", "renders", nullptr},
      {"output.customPath", "out/../renders/", nullptr},
  };
  for (const Case& c : cases) {
    auto key = find_setting_key(c.key);
    ASSERT_TRUE(key);
    // The first star opens the expected and the second follows the pointer-like value inside it,
    // which is why the key is asserted first.
    auto done = assign_setting(s, **key, c.value, cwd);
    if (c.error) {
      ASSERT_FALSE(done) << c.key << "=" << c.value;
      EXPECT_EQ(done.error(), c.error);
    } else {
      EXPECT_TRUE(done) << c.key << "=" << c.value;
    }
  }
  EXPECT_FALSE(s.explorer_auto_close);
  EXPECT_EQ(s.output_mode, "subfolder");
  EXPECT_EQ(s.output_subfolder, "renders");
  EXPECT_EQ(s.output_custom_path, "/home/u/work/renders");
  // The installation switch belongs to the app.
  auto enabled = assign_setting(s, **find_setting_key("explorer.enabled"), "true", cwd);
  // The key is a known one, so the lookup succeeds and it is the assignment that refuses, leaving
  // the setting as it was.
  ASSERT_FALSE(enabled);
  EXPECT_TRUE(enabled.error().starts_with("explorer.enabled cannot be changed from the CLI."));
  EXPECT_FALSE(s.explorer_enabled);
}

TEST(AutomationSettingsModel, OutputFollowsTheOptionThenTheMode) {
  AutomationSettings s;
  // The option wins before the mode or the default root is looked at, so an empty default root
  // does no harm here.
  EXPECT_EQ(resolve_automation_output("/o", "", s)->mode, "option");
  EXPECT_EQ(resolve_automation_output(std::nullopt, " /d ", s)->root, "/d");
  // A default root of blanks only counts as missing, whereas " /d " above is trimmed and used.
  EXPECT_EQ(resolve_automation_output(std::nullopt, "  ", s).error().message,
            "Choose a default output root in Settings › Folders first.");
  s.output_mode = "custom";
  // Custom mode without a custom path is an error, even though a usable default root is given.
  EXPECT_EQ(resolve_automation_output(std::nullopt, "/d", s).error().code, "output-root-missing");
  s.output_mode = "subfolder";
  // Subfolder mode needs no default root: the result has no root and carries only the folder name.
  auto beside = resolve_automation_output(std::nullopt, "", s);
  ASSERT_TRUE(beside);
  EXPECT_EQ(beside->root, std::nullopt);
  EXPECT_EQ(beside->subfolder, "mockups");
}

TEST(AutomationSettingsModel, LoadsDefaultsWithoutAFileAndRefusesText) {
  TempDir dir;
  auto missing = load_automation_settings(dir.path());
  ASSERT_TRUE(missing);
  // A missing file is a success that yields the defaults, and this flag tells it apart from a file
  // that was read.
  EXPECT_FALSE(missing->file_exists);
  write_text(dir / "automation-settings.json", "{ nope");
  auto broken = load_automation_settings(dir.path());
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("automation-settings.json is not valid JSON: "));
  AutomationSettings s;
  s.output_mode = "same-folder";
  // The broken text is still on disk at this point, so this also shows that saving replaces an
  // unreadable file.
  ASSERT_TRUE(save_automation_settings(dir.path(), s));
  EXPECT_EQ(load_automation_settings(dir.path())->settings, s);
}

}  // namespace
}  // namespace wendelark::automation
