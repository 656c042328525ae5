// The local-file scheme's decisions and the dialog and drop records of the platform commands.
#include "app/local_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/platform_commands.h"
#include "common/temp_dir.h"
#include "output/registry.h"

namespace wendelark::app {
namespace {

namespace fs = std::filesystem;

// Checks which local paths decide_local_file serves, against a temporary tree with a library, a
// neighbour folder, a generated-output root, thumbnails and user-picked files. The fixture points
// the app data variable at that tree and writes settings there, so decisions follow the test's own
// roots. Paths the user picked live outside the fixture and are cleared before and after each
// test. The remaining tests cover how dialog requests, their answers and drop signals are turned
// into and out of JSON.
class LocalFiles : public ::testing::Test {
 protected:
  // env_ is given the variable's name before the body changes it, so the guard has to be
  // constructed ahead of the set call.
  LocalFiles() : env_({"WENDELARK_APP_DATA_DIR"}) {
    // Links in the temp path itself are resolved first, so the roots built from base_ match fully
    // resolved file paths.
    base_ = fs::canonical(dir_.path());
    testing::EnvGuard::set("WENDELARK_APP_DATA_DIR", (base_ / "data").string());
    fs::create_directories(base_ / "data");
    // The stream is a temporary that closes at the end of the statement, so the settings are on
    // disk before anything reads them.
    std::ofstream(base_ / "data" / "settings.json")
        << R"({"libraryRoot": ")" << (base_ / "lib").string()
        << R"(", "settingsVersion": 2, "outputRoot": "", "defaultExportFormatId": "", "exportDpi": 72,
              "defaultAlignment": "center", "renderConcurrency": null, "previewQuality": "",
              "mockupViewMode": "grid", "designViewMode": "grid"})";
    // "lib2" starts with the same letters as "lib", so a check that compares path text without a
    // separator would wrongly let it in.
    for (const char* f : {"lib/Designs/a.png", "lib/Designs/notes.txt", "lib2/b.png", "out/r.jpg",
                          "data/thumbnails/t.jpg", "picked/p.webp", "picked/q.png",
                          "folder/deep/d.svg", "lib/Mockups/m.PSD"}) {
      testing::write_text(base_ / f);
    }
    // Both links sit inside the library. The first leads out of it, and the second gives a text
    // file an image name.
    fs::create_symlink(base_ / "lib2" / "b.png", base_ / "lib" / "link.png");
    fs::create_symlink(base_ / "lib" / "Designs" / "notes.txt", base_ / "lib" / "notes.png");
    // Without this registration "out" would be an unknown place and its jpg would be refused.
    EXPECT_TRUE(output::add_generated_root(base_ / "data", (base_ / "out").string()));
    forget_user_chosen_paths();
  }
  ~LocalFiles() override { forget_user_chosen_paths(); }

  int status(const std::string& relative) {
    return decide_local_file((base_ / relative).string()).status;
  }

  testing::TempDir dir_;
  testing::EnvGuard env_;
  fs::path base_;
};

TEST_F(LocalFiles, ServesImagesAndPsdsOfTheKnownPlacesOnly) {
  // A link is judged by its target: lib/link.png gets 403 because it resolves into lib2, and
  // lib/notes.png because it resolves to a txt file. A missing image in a known place gets 404.
  // The extension is matched without regard to case, as m.PSD shows.
  struct Case {
    const char* path;
    int status;
  } cases[] = {
      {"lib/Designs/a.png", 200},     {"lib/Mockups/m.PSD", 200},     {"out/r.jpg", 200},
      {"data/thumbnails/t.jpg", 200}, {"lib/Designs/notes.txt", 403}, {"lib2/b.png", 403},
      {"lib/link.png", 403},          {"lib/notes.png", 403},         {"picked/p.webp", 403},
      {"lib/Designs/none.png", 404},
  };
  for (const Case& c : cases) EXPECT_EQ(status(c.path), c.status) << c.path;
  // A relative path is refused outright instead of being resolved against the working directory.
  EXPECT_EQ(decide_local_file("relative/a.png").status, 403);
  EXPECT_EQ(decide_local_file((base_ / "lib/Designs/a.png").string()).content_type, "image/png");
  EXPECT_EQ(decide_local_file((base_ / "lib/Mockups/m.PSD").string()).content_type,
            "image/vnd.adobe.photoshop");
}

TEST_F(LocalFiles, ServesWhatTheUserPickedOrDropped) {
  // Choosing a file opens up just that file, so its neighbour q.png stays refused. Choosing a
  // folder opens up what lies below it, at any depth.
  allow_user_chosen_paths({(base_ / "picked/p.webp").string(), (base_ / "folder").string()});
  EXPECT_EQ(status("picked/p.webp"), 200);
  EXPECT_EQ(status("picked/q.png"), 403);
  EXPECT_EQ(status("folder/deep/d.svg"), 200);
  EXPECT_EQ(decide_local_file((base_ / "folder/deep/d.svg").string()).content_type,
            "image/svg+xml");
}

TEST(PlatformCommands, ReadsDialogRequestsAndShapesAnswersAndDrops) {
  auto request = parse_dialog_request(
      kDialogOpen,
      {{"multiple", true}, {"filters", {{{"name", "Mockup PSDs"}, {"extensions", {"psd"}}}}}});
  ASSERT_TRUE(request) << request.error();
  EXPECT_TRUE(request->multiple);
  EXPECT_EQ(request->filters.at(0).extensions.at(0), "psd");
  // No selection means the dialog was cancelled, which is answered with null. A "multiple" request
  // otherwise gets an array, and a single one gets a plain string.
  EXPECT_EQ(dialog_answer_json(*request, std::nullopt), nullptr);
  EXPECT_EQ(dialog_answer_json(*request, std::vector<std::string>{"/a", "/b"}),
            nlohmann::json({"/a", "/b"}));
  // A save dialog has one destination, so "multiple" is ignored rather than refused.
  auto save = parse_dialog_request(kDialogSave, {{"title", "Export PSD"}, {"multiple", true}});
  ASSERT_TRUE(save);
  EXPECT_FALSE(save->multiple);
  EXPECT_EQ(dialog_answer_json(*save, std::vector<std::string>{"/x.psd"}), "/x.psd");
  // A value of the wrong type or a filter without extensions fails the whole request; nothing is
  // filled in with a default.
  EXPECT_FALSE(parse_dialog_request(kDialogOpen, {{"multiple", "yes"}}));
  EXPECT_FALSE(parse_dialog_request(kDialogOpen, {{"filters", {{{"name", "x"}}}}}));

  platform::DropSignal drop{platform::DropSignal::Kind::drop, 1.5, 2, {"/a b.png"}};
  EXPECT_EQ(drop_event_json(drop),
            nlohmann::json({{"type", "drop"}, {"paths", {"/a b.png"}}, {"x", 1.5}, {"y", 2}}));
  // Leaving reports just its type, although the signal carries a position.
  EXPECT_EQ(drop_event_json({platform::DropSignal::Kind::leave, 3, 4, {}}),
            nlohmann::json({{"type", "leave"}}));
  // An "enter" signal without paths and position is refused.
  EXPECT_FALSE(parse_drop_signal({{"type", "enter"}}));
}

TEST(PlatformCommands, TestAnswersComeInOrderAndAnEmptyQueueCancels) {
  DialogAnswerQueue queue;
  platform::FileDialogRequest request;
  // A queued answer may be one string or an array; take returns a list in both cases.
  queue.push("/one");
  queue.push(nlohmann::json::array({"/a", "/b"}));
  EXPECT_EQ(queue.take(request), std::vector<std::string>{"/one"});
  EXPECT_EQ(queue.take(request), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(queue.take(request), std::nullopt);
  // Each take records its request, including the one that found no answer, so three are reported.
  // Reading the requests also clears them.
  EXPECT_EQ(queue.take_requests().size(), 3u);
  EXPECT_TRUE(queue.take_requests().empty());
}

}  // namespace
}  // namespace wendelark::app
