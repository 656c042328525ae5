// Installing, checking and removing the right-click menu: our registry and the file-manager
// files together.
#include "automation/explorer_integration.h"

#include <gtest/gtest.h>

#include "automation/cli_docs.h"
#include "automation/context_menu.h"
#include "automation/file_manager_menus.h"
#include "common/temp_dir.h"
#include "json/json.h"

namespace wendelark::automation {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Key that the registry checks start from. Top-level entries sit under its shell subkey, and the
// per-collection entries one shell level deeper, as in shell\02RenderWith\shell\001_mugs.
const std::string kRoot = "HKCU\\Software\\Classes\\Directory\\shell\\Wendelark";

// Gives each test its own data, share and config folders below one temporary folder, selected
// through environment variables, so installing and removing work on a fresh profile. A test
// changes the collections or the files and then asks again whether the menu still counts as
// installed.
class Integration : public ::testing::Test {
 protected:
  TempDir dir;
  // Names the same four variables that SetUp and the tests set; a test that sets another one
  // should list it here. Being declared after dir, it is destroyed before the folder those
  // variables point into.
  EnvGuard env{{"WENDELARK_APP_DATA_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "WENDELARK_CLI_EXE"}};
  IntegrationPlaces places;
  std::string exe;

  // The variables must be set before the places are resolved, because the expected paths all lie
  // below dir. The two collections written last are the starting state that the tests count on,
  // for example in the collectionCount of 2.
  void SetUp() override {
    ::setenv("WENDELARK_APP_DATA_DIR", dir.str("data").c_str(), 1);
    ::setenv("XDG_DATA_HOME", dir.str("share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", dir.str("config").c_str(), 1);
    // Install refuses to run when the companion tool is not found, so a file has to exist here. A
    // script without commands is enough.
    write_text(dir / "bin/wendelark", "#!/bin/sh\n");
    ::setenv("WENDELARK_CLI_EXE", dir.str("bin/wendelark").c_str(), 1);
    auto resolved = resolve_integration_places(dir / "data");
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with places
    // left at its defaults.
    ASSERT_TRUE(resolved.has_value());
    places = *resolved;
    exe = resolve_app_executable_path()->string();
    collections(R"([{"id":"tees","name":"Tees"},{"id":"mugs","name":"Mugs"}])");
  }

  // Replaces the whole collections file; list is the text of a JSON array. Nothing is reinstalled
  // by this, so an installed menu may no longer fit the collections afterwards.
  void collections(const std::string& list) {
    write_text(dir / "data/Library/collections.json",
               R"({"version":1,"collections":)" + list + "}");
  }

  // Asks for the status afresh on each call. An error also returns false but records a test
  // failure, so a check such as EXPECT_FALSE(installed()) cannot pass just because the question
  // itself failed. The error text is only read when the check fails.
  bool installed() {
    auto status = get_explorer_integration_status(places);
    EXPECT_TRUE(status.has_value()) << status.error();
    return status && status->installed;
  }
};

TEST_F(Integration, InstallOnACleanProfileWritesTheRegistryAndTheFiles) {
  EXPECT_FALSE(installed());
  auto status = install_explorer_integration(places);
  ASSERT_TRUE(status.has_value()) << status.error();
  // An ordered_json keeps its keys in insertion order, so comparing the compact text below checks
  // the order of the fields as well as their values.
  nlohmann::ordered_json expected = {{"installed", true},
                                     {"appExePath", exe},
                                     {"cliExePath", dir.str("bin/wendelark")},
                                     {"registryRoots", nlohmann::ordered_json::array()},
                                     {"collectionCount", 2}};
  for (const RegistryRoot& root : explorer_registry_roots())
    expected["registryRoots"].push_back(root.key_path);
  EXPECT_EQ(json::write_compact(to_json(*status)), json::write_compact(expected));

  platform::Registry registry(places.registry_store);
  // Numbers follow the sorted names, not the order in the file: Tees is listed first there, yet
  // Mugs gets 001. The id makes up the rest of the key name, and the label is the key's default
  // value, read with an empty value name.
  EXPECT_EQ(registry.read_registry_value(kRoot + "\\shell\\02RenderWith\\shell\\001_mugs", ""),
            "Mugs");
  EXPECT_EQ(registry.read_registry_value(cli_app_path_key(), ""), dir.str("bin/wendelark"));
  EXPECT_EQ(registry.read_registry_value(cli_app_path_key(), "Path"), dir.str("bin"));
  for (const fs::path& place : file_manager_menu_places(places.data_home, places.config_home))
    EXPECT_TRUE(fs::exists(place)) << place;
  EXPECT_TRUE(fs::exists(dir / "share/nautilus/scripts/Wendelark/Render with/Tees"));

  // A second install gives the same content and the same answer.
  std::string first = read_text(places.registry_store);
  // The store is compared as text, so a second install that added, dropped or reordered anything
  // would show up here.
  auto again = install_explorer_integration(places);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(read_text(places.registry_store), first);
  EXPECT_EQ(json::write_compact(to_json(*again)), json::write_compact(expected));
}

TEST_F(Integration, ARenamedCollectionNeedsRepairUntilTheNextInstall) {
  ASSERT_TRUE(install_explorer_integration(places));
  EXPECT_TRUE(installed());
  // Only the name changes while the id tees stays, so the menu goes stale through its label alone.
  collections(R"([{"id":"tees","name":"Aprons"},{"id":"mugs","name":"Mugs"}])");
  EXPECT_FALSE(installed());
  ASSERT_TRUE(install_explorer_integration(places));
  EXPECT_TRUE(installed());
  platform::Registry registry(places.registry_store);
  // Aprons now sorts before Mugs, so the numbers swap: 001_mugs and 002_tees become 001_tees and
  // 002_mugs. The exact list also proves that the old keys were cleared, since otherwise four
  // names would come back.
  EXPECT_EQ(registry.read_registry_subkey_names(kRoot + "\\shell\\02RenderWith\\shell"),
            (std::vector<std::string>{"001_tees", "002_mugs"}));
  EXPECT_TRUE(fs::exists(dir / "share/nautilus/scripts/Wendelark/Render with/Aprons"));
  // Script files are named after the collection's name rather than its id, so a rename has to
  // remove the file with the old name.
  EXPECT_FALSE(fs::exists(dir / "share/nautilus/scripts/Wendelark/Render with/Tees"));
  // No collections left: the submenu goes, in the registry and in the files.
  collections("[]");
  ASSERT_TRUE(install_explorer_integration(places));
  // This object was opened before the last install wrote the store, so it must load the contents
  // again before they are compared.
  registry.reload();
  EXPECT_TRUE(registry_readback_matches(registry, exe, {}));
  // The same store checked against one collection must fail, which shows that the match above does
  // depend on the list passed in.
  EXPECT_FALSE(registry_readback_matches(registry, exe, {{"mugs", "Mugs"}}));
  EXPECT_FALSE(fs::exists(dir / "share/nautilus/scripts/Wendelark/Render with"));
}

TEST_F(Integration, TheReadBackSeesLeftoversMissingKeysButNotLetterCase) {
  ASSERT_TRUE(install_explorer_integration(places));
  {
    // The block ends this object's life before installed() looks at the store again.
    platform::Registry registry(places.registry_store);
    // A key that the plan lacks is enough to make the menu stale, unlike the extra value written
    // further down.
    ASSERT_TRUE(registry.write_registry_value(kRoot + "\\shell\\04Old", "", "Old entry"));
  }
  EXPECT_FALSE(installed());
  ASSERT_TRUE(install_explorer_integration(places));
  EXPECT_TRUE(installed());
  {
    platform::Registry registry(places.registry_store);
    EXPECT_FALSE(registry.registry_key_exists(kRoot + "\\shell\\04Old"));
    // Values the plan does not name do not matter.
    ASSERT_TRUE(registry.write_registry_value(kRoot, "Extra", "x"));
  }
  EXPECT_TRUE(installed());
  {
    // The same leaf under a key name in other letters still reads back.
    platform::Registry registry(places.registry_store);
    const std::string leaf = kRoot + "\\shell\\01OpenInWendelark";
    // Label and command are read before the deletion, because deleting the tree takes the command
    // subkey along with the leaf.
    auto label = registry.read_registry_value(leaf, "");
    auto command = registry.read_registry_value(leaf + "\\command", "");
    ASSERT_TRUE(registry.delete_registry_tree(leaf));
    const std::string lower = kRoot + "\\shell\\01openinwendelark";
    ASSERT_TRUE(registry.write_registry_value(lower, "", *label));
    // This value went with the deleted tree too, so it is put back to leave the letter case of the
    // key name as the only difference.
    ASSERT_TRUE(registry.write_registry_value(lower, "MultiSelectModel", "Player"));
    ASSERT_TRUE(registry.write_registry_value(lower + "\\command", "", *command));
  }
  EXPECT_TRUE(installed());
  {
    // Removes just the command below one nested entry and leaves the entry itself, so the
    // read-back has to look at the deepest keys as well.
    platform::Registry registry(places.registry_store);
    ASSERT_TRUE(registry.delete_registry_tree(kRoot + "\\shell\\03AddToLibrary\\shell\\"
                                                      "02MockupPsds\\command"));
  }
  EXPECT_FALSE(installed());
  // Repairs the registry first, so that the next stale answer can only come from the edited file.
  ASSERT_TRUE(install_explorer_integration(places));
  // A file manager's file edited by hand makes the menu stale as well.
  write_text(dir / "share/applications/com.wendelark.desktop-open.desktop", "[Desktop Entry]\n");
  EXPECT_FALSE(installed());
}

TEST_F(Integration, WithoutTheCompanionToolNothingIsWritten) {
  ::setenv("WENDELARK_CLI_EXE", dir.str("bin/missing").c_str(), 1);
  // The places were resolved in SetUp while the tool's path was still good, so this error shows
  // that the path is looked up again on each install.
  auto status = install_explorer_integration(places);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(),
            "Cannot enable file manager integration because wendelark was not found at '" +
                dir.str("bin/missing") +
                "'. Build or reinstall Wendelark so the companion CLI is installed next to the "
                "desktop app.");
  // Neither the store nor the share folder exists, so the tool is checked before the first write
  // and a refused install leaves nothing half done.
  EXPECT_FALSE(fs::exists(places.registry_store));
  EXPECT_FALSE(fs::exists(dir / "share"));
  // Asking for the status still succeeds without the tool and reports the path where it was
  // expected.
  auto answered = get_explorer_integration_status(places);
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(answered->cli_exe_path, dir.str("bin/missing"));
}

TEST_F(Integration, ADamagedCollectionsFileBlocksInstallAndStatusButNotRemoval) {
  ASSERT_TRUE(install_explorer_integration(places));
  write_text(dir / "data/Library/collections.json", "{\"collections\": [");
  // Only the start of the message is fixed here; the rest is the parser's own wording.
  const std::string prefix = "collections.json is not valid JSON: ";
  auto installing = install_explorer_integration(places);
  ASSERT_FALSE(installing.has_value());
  EXPECT_TRUE(installing.error().starts_with(prefix)) << installing.error();
  auto asking = get_explorer_integration_status(places);
  ASSERT_FALSE(asking.has_value());
  EXPECT_EQ(asking.error(), installing.error());
  auto removed = uninstall_explorer_integration(places);
  ASSERT_TRUE(removed.has_value()) << removed.error();
  EXPECT_FALSE(removed->installed);
  // Removal does not need the collections, so an unreadable file counts as 0 instead of failing
  // the call.
  EXPECT_EQ(removed->collection_count, 0u);
}

TEST_F(Integration, RemovalTakesEverythingAndSucceedsWhenNothingIsThere) {
  auto nothing = uninstall_explorer_integration(places);
  ASSERT_TRUE(nothing.has_value()) << nothing.error();
  EXPECT_FALSE(nothing->installed);
  // The count comes from the collections file and not from what is installed, so it is 2 although
  // nothing was there to remove.
  EXPECT_EQ(nothing->collection_count, 2u);
  ASSERT_TRUE(install_explorer_integration(places));
  // A script beside the Wendelark folder, not inside it, must survive the removal.
  write_text(dir / "share/nautilus/scripts/Mine", "kept");
  auto removed = uninstall_explorer_integration(places);
  ASSERT_TRUE(removed.has_value()) << removed.error();
  EXPECT_FALSE(removed->installed);
  platform::Registry registry(places.registry_store);
  for (const RegistryRoot& root : explorer_registry_roots())
    EXPECT_FALSE(registry.registry_key_exists(root.key_path)) << root.key_path;
  EXPECT_FALSE(registry.registry_key_exists(cli_app_path_key()));
  for (const fs::path& place : file_manager_menu_places(places.data_home, places.config_home))
    EXPECT_FALSE(fs::exists(place)) << place;
  EXPECT_EQ(read_text(dir / "share/nautilus/scripts/Mine"), "kept");
}

TEST_F(Integration, TheMenuFollowsTheAutomationSettings) {
  const fs::path settings = dir / "data/automation-settings.json";
  auto ensure = [&] { return ensure_right_click_menus(dir / "data", places); };
  EXPECT_EQ(ensure(), "disabled");  // no settings file
  // Anything but a real true counts as off: an array at the top, the string "true", a bare true in
  // place of the explorer object, and an explicit false.
  for (const char* text : {"[]", R"({"explorer":{"enabled":"true"}})", R"({"explorer":true})",
                           R"({"explorer":{"enabled":false}})"}) {
    write_text(settings, text);
    EXPECT_EQ(ensure(), "disabled") << text;
  }
  // None of the disabled calls above may have created the registry store.
  EXPECT_FALSE(fs::exists(places.registry_store));
  write_text(settings, R"({"version":1,"explorer":{"enabled":true,"autoClose":true}})");
  // The first enabled call answers "reinstalled" even though no menu existed before; "current"
  // means that nothing needed writing.
  EXPECT_EQ(ensure(), "reinstalled");
  EXPECT_EQ(ensure(), "current");
  collections(R"([{"id":"tees","name":"Shirts"}])");
  EXPECT_EQ(ensure(), "reinstalled");
  EXPECT_TRUE(installed());
  write_text(settings, "{\"explorer\":");
  auto broken = ensure();
  ASSERT_FALSE(broken.has_value());
  // Broken settings are an error and not "disabled". The text is 12 characters long, which gives
  // the column in the message.
  EXPECT_EQ(broken.error(), "EOF while parsing a value at line 1 column 12");
}

}  // namespace
}  // namespace wendelark::automation
