// The rules the tool checks before the app runs, against the table of cases the page's tests
// read as well (shared-rule-cases.J): both sides must answer every case alike.
#include <gtest/gtest.h>

#include "automation/automation_settings.h"
#include "cli/render_checks.h"
#include "common/temp_dir.h"
#include "json/json.h"
#include "stores/stores.h"

namespace wendelark::cli {
namespace {

using automation::AutomationSettings;
using J = nlohmann::json;

// Parses the table on the first call and hands out the same object afterwards. If the file cannot
// be parsed, the failure is recorded and an empty object is returned, so the lookups with at()
// then throw and fail the tests that use them.
const J& cases() {
  static const J table = [] {
    auto value = json::parse_value(testing::read_text(WENDELARK_SHARED_RULE_CASES));
    EXPECT_TRUE(value.has_value()) << WENDELARK_SHARED_RULE_CASES;
    return value ? *value : J::object();
  }();
  return table;
}

// The table writes null where the C++ side has no value, so null, like anything else that is not a
// string, becomes an empty optional.
std::optional<std::string> text_or_none(const J& v) {
  return v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
}

// Expects all five members in the table; at() throws if one is absent, so an incomplete case fails
// instead of being compared with defaults.
AutomationSettings settings_of(const J& v) {
  AutomationSettings s;
  s.explorer_enabled = v.at("explorer").at("enabled").get<bool>();
  s.explorer_auto_close = v.at("explorer").at("autoClose").get<bool>();
  s.output_mode = v.at("output").at("mode").get<std::string>();
  s.output_custom_path = text_or_none(v.at("output").at("customPath"));
  s.output_subfolder = v.at("output").at("subfolder").get<std::string>();
  return s;
}

std::string text(const J& v, const char* key) { return v.at(key).get<std::string>(); }

// Builds the table's items from their key and name, then checks that `find` answers each
// case's "found" (the key, null for none).
template <typename T>
void check_lookup(const J& table, const char* items_key, const char* text_key,
                  const T* (*find)(const std::vector<T>&, const std::string&),
                  std::string T::*key) {
  // The finder returns pointers into this vector, so it is filled completely before the first
  // lookup; growing it later could leave such a pointer dangling.
  std::vector<T> items;
  for (const J& item : table.at(items_key)) {
    T made{};
    // Collections and formats are keyed by id, template sets by path, and the presence of "id"
    // tells which. The member pointer decides which field receives the key.
    made.*key = item.contains("id") ? text(item, "id") : text(item, "path");
    made.name = text(item, "name");
    items.push_back(std::move(made));
  }
  for (const J& c : table.at("cases")) {
    const T* found = find(items, text(c, text_key));
    // A null pointer becomes a JSON null, so "found": null in the table means that nothing may
    // match.
    EXPECT_EQ(found ? J(found->*key) : J(), c.at("found")) << c.dump();
  }
}

TEST(SharedRules, CollectionsFormatsAndSetsByIdElseName) {
  check_lookup(cases().at("collectionLookup"), "collections", "text", &find_collection,
               &automation::LibraryCollection::id);
  check_lookup(cases().at("exportFormatLookup"), "formats", "text", &find_export_format,
               &ExportFormat::id);
  check_lookup(cases().at("setLookup"), "sets", "reference", &find_template_set,
               &library::TemplateSet::path);
  std::vector<ExportFormat> formats;
  // Only the id matters for the choice of a default, so name and extension stay empty.
  for (const J& id : cases().at("defaultFormat").at("formats")) formats.push_back({id, "", ""});
  for (const J& c : cases().at("defaultFormat").at("cases"))
    EXPECT_EQ(pick_default_format_id(formats, text(c, "stored")), text(c, "id")) << c.dump();
  for (const J& c : cases().at("automationPath"))
    EXPECT_EQ(normalize_automation_path(c.at("text").get<std::string>()), c.at("normalized"));
}

TEST(SharedRules, CollectionsFileAndACollectionsPsds) {
  for (const J& c : cases().at("absoluteLibraryPath")) {
    EXPECT_EQ(absolute_library_path(c.at("folder").get<std::string>(),
                                    c.at("relative").get<std::string>()),
              c.at("path").get<std::string>());
  }
  for (const J& c : cases().at("relativePsdPath")) {
    // An empty optional means the path was refused, which the table writes as null.
    EXPECT_EQ(automation::normalize_relative_psd_path(c.at("text").get<std::string>()),
              text_or_none(c.at("normalized")))
        << c.dump();
  }
  for (const J& c : cases().at("collectionsDocument")) {
    auto read = automation::library_collections_from_text(c.at("text").get<std::string>(), "x");
    // Stops before the loop below dereferences a result that holds no collections.
    ASSERT_TRUE(read.has_value()) << c.at("about");
    J got = J::array();
    for (const auto& collection : *read)
      got.push_back({{"id", collection.id}, {"name", collection.name}, {"psds", collection.psds}});
    // Comparing JSON arrays checks the order of the collections and of their PSDs too, while the
    // order of members inside an object does not count.
    EXPECT_EQ(got, c.at("collections")) << c.at("about");
  }
  const J& table = cases().at("collectionPsds");
  std::vector<library::TemplateSet> sets;
  for (const J& s : table.at("sets")) {
    library::TemplateSet set{s.at("path").get<std::string>(), s.at("name").get<std::string>(), {}};
    // Only the path is compared below; the other values just fill the record.
    for (const J& path : s.at("psds")) set.psd_files.push_back({path.get<std::string>(), "", 1, 1});
    sets.push_back(std::move(set));
  }
  for (const J& c : table.at("cases")) {
    automation::LibraryCollection collection{"c", "C",
                                             c.at("psds").get<std::vector<std::string>>()};
    ResolvedCollection resolved =
        resolve_collection_psds(collection, table.at("mockupsRoot").get<std::string>(), sets);
    J got = J::array();
    // Counted from the returned sets, so that the function's own count is checked against what it
    // really returned.
    size_t present = 0;
    for (const auto& set : resolved.sets) {
      J paths = J::array();
      for (const auto& file : set.psd_files) paths.push_back(file.path);
      present += set.psd_files.size();
      got.push_back({{"name", set.name}, {"psds", paths}});
    }
    EXPECT_EQ(got, c.at("sets")) << c.dump();
    EXPECT_EQ(resolved.present, present);
    // The missing paths must also come in the table's order.
    EXPECT_EQ(J(resolved.missing), c.at("missing")) << c.dump();
  }
}

TEST(SharedRules, StoredExportFormatsElseTheBuiltInOnes) {
  for (const J& c : cases().at("exportFormatList")) {
    // A new folder for each case, so that no formats file is left over from the one before.
    testing::TempDir app_data;
    // A case without "stored" writes no file and so covers the missing one.
    if (c.contains("stored"))
      testing::write_text(app_data / stores::kExportFormatsFile, c.at("stored").dump());
    // A string under "formats" stands for the built-in list; an array is the expected list itself.
    // The same test gives the expected from_defaults flag at the end of the loop.
    const J& expected = c.at("formats").is_string()
                            ? stores::builtin_export_format_data().at("presets")
                            : c.at("formats");
    ExportFormats read = read_export_format_list(app_data.path());
    J got = J::array();
    for (const ExportFormat& f : read.formats)
      got.push_back({{"id", f.id}, {"name", f.name}, {"extension", f.extension}});
    // Copies only the three compared members, so others in the expected entries cannot cause a
    // mismatch.
    J want = J::array();
    for (const J& f : expected)
      want.push_back(
          {{"id", f.at("id")}, {"name", f.at("name")}, {"extension", f.at("extension")}});
    EXPECT_EQ(got, want) << c.at("about");
    EXPECT_EQ(read.from_defaults, c.at("formats").is_string()) << c.at("about");
  }
}

TEST(SharedRules, CustomFoldersAndSubfolderNames) {
  for (const J& c : cases().at("absoluteFolderPath")) {
    EXPECT_EQ(automation::is_absolute_folder_path(c.at("text").get<std::string>()),
              c.at("absolute").get<bool>())
        << c.dump();
  }
  for (const J& c : cases().at("subfolder")) {
    std::string text;
    // Long names are stored as a piece and a count, so "ab" with 3 times would be tested as
    // "ababab".
    if (c.contains("repeat")) {
      for (int i = 0; i < c.at("repeat").at("times").get<int>(); ++i)
        text += c.at("repeat").at("text").get<std::string>();
    } else {
      text = c.at("text").get<std::string>();
    }
    // An empty optional means the name is accepted; otherwise the whole sentence must match.
    EXPECT_EQ(automation::validate_automation_subfolder(text), text_or_none(c.at("message")))
        << text;
  }
}

TEST(SharedRules, AutomationSettingsReadAndWritten) {
  // Takes the stored JSON as it is and checks the settings that come out after normalising.
  for (const J& c : cases().at("normalizeSettings")) {
    EXPECT_EQ(automation::normalize_automation_settings(c.at("stored")),
              settings_of(c.at("settings")))
        << c.at("stored").dump();
  }
  for (const J& c : cases().at("storedText")) {
    // Compared as text, so spacing and member order count. The sync time is passed in, which keeps
    // the result independent of the clock.
    EXPECT_EQ(automation::automation_settings_text(settings_of(c.at("settings")),
                                                   c.at("syncedAt").get<std::string>()),
              c.at("text").get<std::string>());
  }
}

TEST(SharedRules, WhereARenderWrites) {
  for (const J& c : cases().at("outputResolution")) {
    // Only the three output members are set from the table; the explorer members keep their
    // defaults.
    AutomationSettings s;
    s.output_mode = c.at("output").at("mode").get<std::string>();
    s.output_custom_path = text_or_none(c.at("output").at("customPath"));
    s.output_subfolder = c.at("output").at("subfolder").get<std::string>();
    // A null jobRoot becomes an empty optional, meaning that the job names no folder of its own.
    auto resolved = automation::resolve_automation_output(
        text_or_none(c.at("jobRoot")), c.at("appOutputRoot").get<std::string>(), s);
    // Refusals share one code and differ only in the sentence. The rest of the loop reads the
    // resolved output, so such a case must leave here.
    if (c.contains("error")) {
      ASSERT_FALSE(resolved.has_value()) << c.dump();
      EXPECT_EQ(resolved.error().code, "output-root-missing");
      EXPECT_EQ(resolved.error().message, c.at("error").get<std::string>());
      continue;
    }
    ASSERT_TRUE(resolved.has_value()) << c.dump();
    // Root and subfolder are compared as separate values, and null in the table means that there
    // is none. The label is then built from the same resolved output.
    EXPECT_EQ(resolved->root, text_or_none(c.at("root"))) << c.dump();
    EXPECT_EQ(resolved->subfolder, text_or_none(c.at("subfolder"))) << c.dump();
    EXPECT_EQ(automation::output_label(*resolved), c.at("label").get<std::string>());
  }
}

TEST(SharedRules, TextsFilledIn) {
  for (const J& c : cases().at("messages")) {
    std::vector<std::pair<std::string, std::string>> fill;
    // The JSON object is walked in sorted key order, so the pairs may arrive in another order than
    // the table shows. The values have to be strings, or the conversion throws.
    for (const auto& [key, value] : c.at("fill").items()) fill.emplace_back(key, value);
    std::string text = automation::automation_message(c.at("name").get<std::string>(), fill);
    EXPECT_EQ(text, c.at("text").get<std::string>()) << c.dump();
  }
}

}  // namespace
}  // namespace wendelark::cli
