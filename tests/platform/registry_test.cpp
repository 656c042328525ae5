// The per-user registry: keys and string values below HKCU\, kept in one JSON file.
#include "platform/registry.h"

#include <gtest/gtest.h>

#include "common/temp_dir.h"

namespace wendelark::platform {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;
using Names = std::vector<std::string>;

// Gives each test its own directory, since GoogleTest builds a new fixture object per test. The
// fixture just names the store's path; the file appears when a test or a registry write creates
// it.
class RegistryTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path store() const { return dir / "data/registry.json"; }
};

TEST_F(RegistryTest, WritesCreateKeysAndReadBackFromTheFile) {
  {
    Registry r(store());
    EXPECT_FALSE(r.registry_key_exists("HKCU\\Software"));
    // Writing to a deep path creates the levels above it as well, so A exists before it has a
    // value of its own.
    ASSERT_TRUE(r.write_registry_value("HKCU\\Software\\Classes\\A\\command", "", "run \"%1\""));
    ASSERT_TRUE(r.write_registry_value("HKCU\\Software\\Classes\\A", "MUIVerb", "Label"));
    ASSERT_TRUE(r.write_registry_value("HKCU\\Software\\Classes\\A", "SubCommands", ""));
    ASSERT_TRUE(r.write_registry_value("HKCU\\Software\\Classes\\B", "MUIVerb", "x"));
  }
  // A fresh instance reads only what the file holds.
  Registry r(store());
  EXPECT_EQ(r.read_registry_value("HKCU\\Software\\Classes\\A\\command", ""), "run \"%1\"");
  EXPECT_EQ(r.read_registry_value("HKCU\\Software\\Classes\\A", "SubCommands"), "");
  // Lists direct children, so "command", one level further down, is absent here and shows up under
  // A instead.
  EXPECT_EQ(r.read_registry_subkey_names("HKCU\\Software\\Classes"), (Names{"A", "B"}));
  EXPECT_EQ(r.read_registry_subkey_names("HKCU\\Software\\Classes\\A"), (Names{"command"}));
  EXPECT_TRUE(r.registry_key_exists("HKCU\\Software\\Classes\\A\\command"));
  // Missing values, keys and values of a missing key read as nothing.
  EXPECT_EQ(r.read_registry_value("HKCU\\Software\\Classes\\A", "Icon"), std::nullopt);
  EXPECT_EQ(r.read_registry_value("HKCU\\Software\\Classes\\C", "MUIVerb"), std::nullopt);
  EXPECT_EQ(r.read_registry_subkey_names("HKCU\\Software\\Nope"), std::nullopt);
  // No temporary file is left beside the store.
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir / "data")) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(RegistryTest, NamesAreFoundIgnoringCaseAndKeepTheirOwnCase) {
  Registry r(store());
  ASSERT_TRUE(r.write_registry_value("HKCU\\Software\\Wendelark\\Shell", "MUIVerb", "a"));
  // Must land on the key and value created one line earlier. The first spelling stays, so the
  // listing shows a single "Shell", while the data becomes "b".
  ASSERT_TRUE(r.write_registry_value("HKCU\\software\\WENDELARK\\shell", "muiverb", "b"));
  EXPECT_EQ(r.read_registry_subkey_names("HKCU\\SOFTWARE\\wendelark"), (Names{"Shell"}));
  EXPECT_EQ(r.read_registry_value("HKCU\\Software\\Wendelark\\Shell", "MUIVERB"), "b");
  ASSERT_TRUE(r.delete_registry_tree("HKCU\\SOFTWARE\\WENDELARK"));
  EXPECT_FALSE(r.registry_key_exists("HKCU\\Software\\Wendelark"));
  // Deleting a tree removes the named key and what is below it, but leaves the parent.
  EXPECT_TRUE(r.registry_key_exists("HKCU\\Software"));
}

TEST_F(RegistryTest, OnlyTheCurrentUsersHiveIsAccepted) {
  Registry r(store());
  // The root is matched exactly, unlike the names below it: lower-case "hkcu" and the long form
  // are refused too. Writes and deletes return an error for such paths, while reads answer as if
  // nothing were there.
  for (const char* path : {"HKLM\\Software\\X", "hkcu\\Software\\X", "HKEY_CURRENT_USER\\X", ""}) {
    auto written = r.write_registry_value(path, "v", "x");
    ASSERT_FALSE(written.has_value()) << path;
    EXPECT_EQ(written.error(),
              std::string("Expected an HKCU registry key, received '") + path + "'");
    EXPECT_FALSE(r.registry_key_exists(path));
    EXPECT_EQ(r.read_registry_value(path, "v"), std::nullopt);
    EXPECT_FALSE(r.delete_registry_tree(path).has_value());
  }
  // Unescaped, this path has two backslashes in a row, which makes an empty key name. It passes
  // the root check and fails later, hence the different sentence.
  auto empty_name = r.write_registry_value("HKCU\\Software\\\\X", "v", "x");
  ASSERT_FALSE(empty_name.has_value());
  EXPECT_TRUE(empty_name.error().starts_with(
      "Failed to write registry value 'v' for HKCU\\Software\\\\X: "));
  // Rejected writes must not create the store file.
  EXPECT_FALSE(std::filesystem::exists(store()));
}

TEST_F(RegistryTest, DeletingAMissingTreeSucceedsAndTakesEverythingBelow) {
  Registry r(store());
  EXPECT_TRUE(r.delete_registry_tree("HKCU\\Software\\Missing\\Deeper"));
  ASSERT_TRUE(r.write_registry_value("HKCU\\A\\shell\\x\\command", "", "c"));
  ASSERT_TRUE(r.write_registry_value("HKCU\\A\\shell\\y", "", "l"));
  ASSERT_TRUE(r.delete_registry_tree("HKCU\\A\\shell"));
  // The key itself is still there, so the result is an empty list; a missing key would give
  // nullopt.
  EXPECT_EQ(r.read_registry_subkey_names("HKCU\\A"), Names{});
  EXPECT_EQ(r.read_registry_value("HKCU\\A\\shell\\y", ""), std::nullopt);
}

TEST_F(RegistryTest, NonStringValuesAndTrailingZerosAreReadAsTheRegistryReadsThem) {
  write_text(store(), R"({"version":1,"HKCU":{"values":{},"subkeys":{"K":{"values":{
    "n":5,"z":"text\u0000\u0000","s":"ok"},"subkeys":{}}}}})");
  Registry r(store());
  EXPECT_EQ(r.read_registry_value("HKCU\\K", "n"), std::nullopt);
  // The comparison covers the string's full length, so it would fail if either of the two trailing
  // NULs were kept.
  EXPECT_EQ(r.read_registry_value("HKCU\\K", "z"), "text");
  EXPECT_EQ(r.read_registry_value("HKCU\\K", "s"), "ok");
}

TEST_F(RegistryTest, ADamagedFileReadsEmptyAndIsKeptAsideOnTheNextWrite) {
  // JSON cut off in the middle, so parsing fails. Reading treats that as an empty registry, and
  // the next write moves the old bytes to the ".damaged" name before a new store takes their
  // place.
  write_text(store(), "{\"HKCU\": [1, 2");
  Registry r(store());
  EXPECT_FALSE(r.registry_key_exists("HKCU\\K"));
  ASSERT_TRUE(r.write_registry_value("HKCU\\K", "v", "x"));
  EXPECT_EQ(read_text(dir / "data/registry.json.damaged"), "{\"HKCU\": [1, 2");
  Registry again(store());
  EXPECT_EQ(again.read_registry_value("HKCU\\K", "v"), "x");
}

TEST_F(RegistryTest, BatchesSaveOnceOnCommitAndForgetWithout) {
  Registry r(store());
  ASSERT_TRUE(r.write_registry_value("HKCU\\Kept", "v", "1"));
  {
    // While a batch is open, changes show through this instance but do not reach the file. Leaving
    // the block without commit() undoes them, deletions included, so "Kept" comes back.
    Registry::Batch batch(r);
    ASSERT_TRUE(r.delete_registry_tree("HKCU\\Kept"));
    ASSERT_TRUE(r.write_registry_value("HKCU\\Dropped", "v", "2"));
    EXPECT_EQ(r.read_registry_value("HKCU\\Dropped", "v"), "2");
    Registry other(store());
    EXPECT_FALSE(other.registry_key_exists("HKCU\\Dropped"));  // not saved yet
  }
  EXPECT_EQ(r.read_registry_value("HKCU\\Kept", "v"), "1");
  EXPECT_FALSE(r.registry_key_exists("HKCU\\Dropped"));
  {
    Registry::Batch batch(r);
    ASSERT_TRUE(r.write_registry_value("HKCU\\Saved", "v", "3"));
    ASSERT_TRUE(batch.commit());
  }
  // Reads the file afresh, which proves that the commit saved "Saved" and that the abandoned
  // deletion of "Kept" never got there.
  Registry other(store());
  EXPECT_EQ(other.read_registry_value("HKCU\\Saved", "v"), "3");
  EXPECT_EQ(other.read_registry_value("HKCU\\Kept", "v"), "1");
}

TEST_F(RegistryTest, AFailedSaveReportsTheSentenceAndLeavesNoTemporaryFile) {
  Registry r(store());
  ASSERT_TRUE(r.write_registry_value("HKCU\\K", "v", "old"));
  // A folder in the store's place cannot be replaced, whoever runs the test.
  std::filesystem::remove(store());
  // Turns registry.json into a folder with a file inside, so moving a finished file onto that name
  // fails.
  write_text(store() / "in-the-way");
  auto written = r.write_registry_value("HKCU\\K", "v", "new");
  ASSERT_FALSE(written.has_value());
  // Just the start is compared, because the text after the colon gives the cause and can vary by
  // system.
  EXPECT_TRUE(written.error().starts_with("Failed to write registry value 'v' for HKCU\\K: "))
      << written.error();
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir / "data")) ++entries;
  // The one entry is the registry.json folder itself. The iterator does not descend, so
  // "in-the-way" is not counted.
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace wendelark::platform
