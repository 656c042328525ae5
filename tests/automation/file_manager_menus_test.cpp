// The right-click menu as Linux file managers read it: the desktop entry, the GNOME Files
// scripts and the Dolphin service menus, checked by running them the way those programs do.
#include "automation/file_manager_menus.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "automation/context_menu.h"
#include "common/temp_dir.h"

namespace wendelark::automation {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;
using Args = std::vector<std::string>;

// A folder name with every character that the formats must quote, except "%": GLib refuses
// to load an entry whose program path holds one (it checks the program before expanding "%%").
const std::string kAwkwardFolder = "Apps 'o' \"q\" $HOME `x` \\b; a&b (c) #d *";

// Runs `argv` in `cwd` and waits for it; the exit status.
int run(const Args& argv, const fs::path& cwd) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    std::vector<char*> c;
    for (const auto& a : argv) c.push_back(const_cast<char*>(a.c_str()));
    c.push_back(nullptr);
    ::execvp(c[0], c.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Args split_nul(const std::string& text) {
  Args out;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\0') continue;
    out.push_back(text.substr(start, i - start));
    start = i + 1;
  }
  return out;
}

TEST(MenuQuoting, EachFormatsOwnRules) {
  struct Case {
    std::string arg, exec;
  };
  const Case exec_cases[] = {
      {"--open", "--open"},
      {"/usr/bin/wendelark-desktop", "/usr/bin/wendelark-desktop"},
      {"/a b/x", "\"/a b/x\""},
      {"/a\"b", "\"/a\\\\\"b\""},
      {"/$x`y`", "\"/\\\\$x\\\\`y\\\\`\""},
      {"/back\\slash", "\"/back\\\\\\\\slash\""},
      {"/100%", "/100%%"},
      {"/100% x", "\"/100%% x\""},
      {"/it's", "\"/it's\""},
      {"", "\"\""},
  };
  for (const Case& c : exec_cases) EXPECT_EQ(desktop_exec_argument(c.arg), c.exec) << c.arg;
  EXPECT_EQ(desktop_string_value(" a\\b\nc\td\x01"), "\\sa\\\\b\\nc\\td ");
  EXPECT_EQ(shell_single_quote("it's $x"), "'it'\\''s $x'");
  EXPECT_EQ(script_file_name("Tees/Shirts"), "Tees\u2215Shirts");
  EXPECT_EQ(script_file_name(".hidden\nname"), "\u2024hidden name");
  EXPECT_EQ(script_file_name(".."), "\u2024.");
  std::string long_name = std::string(239, 'a') + "\u00e9\u00e9";
  EXPECT_EQ(script_file_name(long_name), std::string(239, 'a'));
}

class Projection : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path home = dir / "share";
  fs::path config = dir / "config";
  fs::path exe = dir / kAwkwardFolder / "wendelark desktop";
  fs::path received = dir / "received";
  std::vector<CollectionSummary> summaries = {{"mugs", "Mugs & Cups"}, {"tees", "Tees/Shirts"}};

  void SetUp() override {
    // Stands in for the application: records its arguments, then renames the record into place
    // so that a reader never sees half of it.
    write_text(exe, "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + received.string() + ".tmp' && mv '" +
                        received.string() + ".tmp' '" + received.string() + "'\n");
    fs::permissions(exe, fs::perms::owner_all);
  }

  FileManagerMenus plan() const {
    return plan_file_manager_menus(home, config, exe.string(), summaries);
  }

  Args take_received() {
    // Programs started through gio run detached: wait for the record to appear.
    for (int i = 0; i < 600 && !fs::exists(received); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Args args = split_nul(read_text(received));
    fs::remove(received);
    return args;
  }

  // Starts a desktop entry as the GLib launcher of GNOME Files and other GTK programs does.
  Args launch(const fs::path& entry, const std::string& item) {
    EXPECT_EQ(run({"gio", "launch", entry.string(), item}, dir.path()), 0) << entry;
    return take_received();
  }
};

const MenuFile* find(const FileManagerMenus& m, const fs::path& p) {
  for (const MenuFile& f : m.files)
    if (f.path == p) return &f;
  return nullptr;
}

TEST_F(Projection, PlanPlacesEveryFile) {
  FileManagerMenus m = plan();
  const fs::path scripts = home / "nautilus/scripts/Wendelark";
  const fs::path nemo = home / "nemo/actions";
  const fs::path nemo_scripts = nemo / "com.wendelark.desktop-scripts";
  const fs::path caja = config / "caja/scripts/Wendelark";
  EXPECT_EQ(m.owned_folders, (std::vector<fs::path>{scripts, nemo_scripts, caja}));
  std::vector<fs::path> paths;
  for (const MenuFile& f : m.files) paths.push_back(f.path);
  std::vector<fs::path> expected = {
      home / "applications/com.wendelark.desktop-open.desktop",
      scripts / "Open in Wendelark",
      scripts / "Render with/Mugs & Cups",
      scripts / "Render with/Tees\u2215Shirts",
      scripts / "Add to library/Mockup images",
      scripts / "Add to library/Mockup PSDs",
      scripts / "Add to library/Design images",
      home / "kio/servicemenus/com.wendelark.desktop-folder.desktop",
      home / "kio/servicemenus/com.wendelark.desktop-image.desktop",
      home / "kio/servicemenus/com.wendelark.desktop-psd.desktop",
  };
  // Nemo: a script and an action for every entry of every kind of item.
  const std::vector<std::pair<std::string, std::vector<std::string>>> nemo_ids = {
      {"folder",
       {"open", "render-001", "render-002", "add-mockup-images", "add-mockup-psds",
        "add-design-images"}},
      {"image", {"open", "render-001", "render-002", "add-mockup-images", "add-design-images"}},
      {"psd", {"open", "add-mockup-psds"}},
  };
  for (const auto& [kind, ids] : nemo_ids) {
    for (const std::string& id : ids) {
      expected.push_back(nemo_scripts / (kind + "-" + id + ".sh"));
      expected.push_back(nemo / ("com.wendelark.desktop-" + kind + "-" + id + ".nemo_action"));
    }
  }
  for (const char* name : {"Open in Wendelark", "Render with/Mugs & Cups",
                           "Render with/Tees\u2215Shirts", "Add to library/Mockup images",
                           "Add to library/Mockup PSDs", "Add to library/Design images"})
    expected.push_back(caja / name);
  EXPECT_EQ(paths, expected);
  const MenuFile* add = find(m, nemo / "com.wendelark.desktop-psd-add-mockup-psds.nemo_action");
  ASSERT_NE(add, nullptr);
  EXPECT_NE(add->content.find("\nName=Wendelark - Add to library - Mockup PSDs\n"),
            std::string::npos);
  EXPECT_NE(find(m, nemo / "com.wendelark.desktop-psd-open.nemo_action")
                ->content.find("\nName=Open in Wendelark\n"),
            std::string::npos);
  const MenuFile* action = find(m, nemo / "com.wendelark.desktop-image-render-002.nemo_action");
  ASSERT_NE(action, nullptr);
  EXPECT_FALSE(action->executable);
  EXPECT_EQ(action->content,
            "[Nemo Action]\nActive=true\nName=Wendelark - Render with Tees/Shirts\n"
            "Comment=Wendelark\nExec='" +
                (nemo_scripts / "image-render-002.sh").string() +
                "' %F\nIcon-Name=com.wendelark.desktop\nSelection=notnone\n"
                "Extensions=png;jpg;jpeg;webp;svg;\n");
  const MenuFile* image = find(m, home / "kio/servicemenus/com.wendelark.desktop-image.desktop");
  ASSERT_NE(image, nullptr);
  EXPECT_TRUE(image->executable);
  EXPECT_NE(image->content.find("MimeType=image/png;image/jpeg;image/webp;image/svg+xml;\n"),
            std::string::npos);
  EXPECT_NE(image->content.find(
                "Actions=open;render-001;render-002;add-mockup-images;add-design-images;\n"),
            std::string::npos)
      << image->content;
  EXPECT_NE(image->content.find("Name=Render with \u25B8 Mugs && Cups\n"), std::string::npos);
  const MenuFile* psd = find(m, home / "kio/servicemenus/com.wendelark.desktop-psd.desktop");
  ASSERT_NE(psd, nullptr);
  EXPECT_NE(psd->content.find("Actions=open;add-mockup-psds;\n"), std::string::npos);
  const MenuFile* entry = find(m, home / "applications/com.wendelark.desktop-open.desktop");
  ASSERT_NE(entry, nullptr);
  EXPECT_NE(entry->content.find("MimeType=image/vnd.adobe.photoshop;image/png;image/jpeg;"
                                "image/webp;image/svg+xml;\n"),
            std::string::npos);
}

TEST_F(Projection, TheDesktopEntryOpensItemsWithTheApplication) {
  FileManagerMenus m = plan();
  ASSERT_TRUE(write_file_manager_menus(m));
  const fs::path entry = home / "applications/com.wendelark.desktop-open.desktop";
  EXPECT_EQ(run({"desktop-file-validate", entry.string()}, dir.path()), 0);
  const std::string item = "/tmp/mock ups/it's \"a\" $x.psd";
  EXPECT_EQ(launch(entry, item), (Args{"--open", item}));
}

TEST_F(Projection, ServiceMenuActionsRunTheirCommands) {
  FileManagerMenus m = plan();
  const MenuFile* image = find(m, home / "kio/servicemenus/com.wendelark.desktop-image.desktop");
  ASSERT_NE(image, nullptr);
  // Each action's Exec line, started as an application entry of its own: the quoting rules of
  // Exec are the same for both.
  std::vector<std::string> execs;
  // The entry's own Exec (Open, for programs that start the entry itself) comes first; the
  // actions follow.
  const std::string top = "Exec=" + desktop_exec_argument(exe.string()) + " --open %f";
  EXPECT_NE(image->content.find("\n" + top + "\n"), std::string::npos);
  for (size_t at = image->content.find("\nExec=", image->content.find("[Desktop Action"));
       at != std::string::npos; at = image->content.find("\nExec=", at + 1)) {
    size_t end = image->content.find('\n', at + 1);
    execs.push_back(image->content.substr(at + 6, end - at - 6));
  }
  const std::vector<Args> flags = {{"--open"},
                                   {"--run-collection", "mugs"},
                                   {"--run-collection", "tees"},
                                   {"--add-to-library", "mockup-images"},
                                   {"--add-to-library", "design-images"}};
  ASSERT_EQ(execs.size(), flags.size());
  const std::string item = "/tmp/a b/c'd.png";
  for (size_t i = 0; i < execs.size(); ++i) {
    fs::path entry = dir / ("action-" + std::to_string(i) + ".desktop");
    write_text(entry, "[Desktop Entry]\nType=Application\nName=A\nExec=" + execs[i] + "\n");
    Args expected = flags[i];
    expected.push_back(item);
    EXPECT_EQ(launch(entry, item), expected) << execs[i];
  }
}

// Every file in the desktop-entry format passes desktop-file-validate; Nemo's actions have their
// own group and keys, which the validator does not know, so they are read as Nemo reads them.
TEST_F(Projection, DesktopEntryFilesValidate) {
  FileManagerMenus m = plan();
  ASSERT_TRUE(write_file_manager_menus(m));
  size_t validated = 0;
  for (const MenuFile& f : m.files) {
    if (f.path.extension() != ".desktop") continue;
    EXPECT_EQ(run({"desktop-file-validate", f.path.string()}, dir.path()), 0) << f.path;
    ++validated;
  }
  EXPECT_EQ(validated, 4u);
}

TEST_F(Projection, NemoActionsRunTheirScriptsWithTheSelection) {
  FileManagerMenus m = plan();
  ASSERT_TRUE(write_file_manager_menus(m));
  const fs::path action = home / "nemo/actions/com.wendelark.desktop-folder-render-001.nemo_action";
  std::string text = read_text(action);
  size_t at = text.find("\nExec=") + 6;
  std::string exec = text.substr(at, text.find('\n', at) - at);
  // Nemo puts each selected path in place of %F, quoted, and splits the line as a shell does.
  const std::string a = "/tmp/x y/it's one";
  const std::string b = "/tmp/two";
  std::string line =
      exec.substr(0, exec.find("%F")) + shell_single_quote(a) + " " + shell_single_quote(b);
  ASSERT_EQ(run({"sh", "-c", line}, dir.path()), 0) << line;
  EXPECT_EQ(take_received(), (Args{"--run-collection", "mugs", a, "--run-collection", "mugs", b}));
  // Caja's scripts take the selection like GNOME Files' ones.
  ASSERT_EQ(
      run({(config / "caja/scripts/Wendelark/Add to library/Design images").string(), "d.png"},
          dir.path()),
      0);
  EXPECT_EQ(take_received(), (Args{"--add-to-library", "design-images", (dir / "d.png").string()}));
}

TEST_F(Projection, ScriptsHandTheSelectionOverAsAbsolutePaths) {
  ASSERT_TRUE(write_file_manager_menus(plan()));
  const fs::path scripts = home / "nautilus/scripts/Wendelark";
  const fs::path here = dir / "my designs";
  fs::create_directories(here);
  const std::string relative = "it's \"one\" $x.png";
  const std::string absolute = "/elsewhere/two.png";
  ASSERT_EQ(run({(scripts / "Render with/Mugs & Cups").string(), relative, absolute}, here), 0);
  EXPECT_EQ(take_received(), (Args{"--run-collection", "mugs", (here / relative).string(),
                                   "--run-collection", "mugs", absolute}));
  // Nothing selected: the open folder is meant.
  ASSERT_EQ(run({(scripts / "Add to library/Mockup PSDs").string()}, here), 0);
  EXPECT_EQ(take_received(), (Args{"--add-to-library", "mockup-psds", here.string()}));
}

TEST_F(Projection, MatchesOnlyTheExactFilesAndRemovalTakesThemAll) {
  FileManagerMenus m = plan();
  EXPECT_FALSE(file_manager_menus_match(m));
  // Leftovers of an earlier layout inside the scripts folder are cleared by the write.
  write_text(home / "nautilus/scripts/Wendelark/Render with/Old collection");
  write_text(home / "nautilus/scripts/Mine", "the user's own script");
  write_text(home / "applications/com.wendelark.desktop.desktop", "the installer's launcher");
  ASSERT_TRUE(write_file_manager_menus(m));
  EXPECT_TRUE(file_manager_menus_match(m));
  EXPECT_FALSE(fs::exists(home / "nautilus/scripts/Wendelark/Render with/Old collection"));

  const fs::path script = home / "nautilus/scripts/Wendelark/Open in Wendelark";
  write_text(script, "#!/bin/sh\necho edited\n");
  EXPECT_FALSE(file_manager_menus_match(m));
  ASSERT_TRUE(write_file_manager_menus(m));
  fs::permissions(home / "kio/servicemenus/com.wendelark.desktop-psd.desktop",
                  fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(file_manager_menus_match(m));
  ASSERT_TRUE(write_file_manager_menus(m));
  fs::create_directories(home / "nautilus/scripts/Wendelark/Stray folder");
  EXPECT_FALSE(file_manager_menus_match(m));
  ASSERT_TRUE(write_file_manager_menus(m));
  EXPECT_TRUE(file_manager_menus_match(m));
  // Another executable path or other collections call for other files.
  EXPECT_FALSE(
      file_manager_menus_match(plan_file_manager_menus(home, config, "/other/exe", summaries)));
  EXPECT_FALSE(file_manager_menus_match(plan_file_manager_menus(home, config, exe.string(), {})));

  // A Nemo action of a collection since deleted goes with the next write; another program's
  // action beside ours stays.
  write_text(home / "nemo/actions/com.wendelark.desktop-image-render-009.nemo_action", "old");
  write_text(home / "nemo/actions/other.nemo_action", "[Nemo Action]\n");
  EXPECT_FALSE(file_manager_menus_match(m));
  ASSERT_TRUE(write_file_manager_menus(m));
  EXPECT_TRUE(file_manager_menus_match(m));
  EXPECT_FALSE(
      fs::exists(home / "nemo/actions/com.wendelark.desktop-image-render-009.nemo_action"));

  const auto places = file_manager_menu_places(home, config);
  ASSERT_TRUE(remove_file_manager_menus(home, config));
  for (const fs::path& place : places) EXPECT_FALSE(fs::exists(place)) << place;
  EXPECT_TRUE(fs::exists(home / "nemo/actions/other.nemo_action"));
  EXPECT_FALSE(fs::exists(config / "caja/scripts/Wendelark"));
  EXPECT_EQ(read_text(home / "nautilus/scripts/Mine"), "the user's own script");
  EXPECT_EQ(read_text(home / "applications/com.wendelark.desktop.desktop"),
            "the installer's launcher");
  EXPECT_TRUE(remove_file_manager_menus(home, config));
}

}  // namespace
}  // namespace wendelark::automation
