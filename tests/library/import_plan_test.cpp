/*
 * Golden tests for planning a library import: which files are taken, into which library, set and
 * subfolder, and which sources are refused with which sentence. A typical test builds a tree in
 * its own temporary folder, calls prepare_library_import through plan(), and compares the whole
 * JSON text with one put together by item(), rejected() and golden(), so order and sizes count
 * too. The last two tests leave the planner and check the name rules and the JSON form of a single
 * item.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "library/import.h"
#include "test_tree.h"

namespace wendelark::library {
namespace {

namespace fs = std::filesystem;
using wendelark::testing::make_deep_chain;
using wendelark::testing::make_tree;
using wendelark::testing::TempDir;
using wendelark::testing::write_text;

// Plans as compact JSON with the temporary folder written as $T, so they read as golden text.
class ImportPlan : public ::testing::Test {
 protected:
  void SetUp() override {
    make_tree(dir_.path(), {"Lib/Mockups/", "Lib/Designs/", "Lib/Mockup images/"});
  }

  // Relative sources are placed under the temporary folder; an empty one is passed on as it is,
  // since a prefix would make it point into that folder. A failed plan becomes "error: ..." text,
  // so a mismatch shows the reason.
  std::string plan(std::vector<std::string> sources,
                   std::optional<LibraryImportTarget> destination = std::nullopt) {
    for (auto& s : sources) {
      if (!s.empty() && s[0] != '/') s = dir_.str(s);
    }
    auto result = prepare_library_import(dir_.str("Lib"), sources, destination);
    if (!result) return "error: " + result.error();
    std::string text = nlohmann::ordered_json(*result).dump();
    const std::string prefix = dir_.str();
    // The search resumes at the spot just replaced; "$T" has no slash, so it cannot match the
    // prefix again and the loop ends.
    for (size_t at = 0; (at = text.find(prefix, at)) != std::string::npos;) {
      text.replace(at, prefix.size(), "$T");
    }
    return text;
  }

  // The size is worked out from the path: "$T/Photos/Tee.PSD" has 17 characters, less 3 for "$T/",
  // plus 5 for "data:", which gives 19 bytes. Text goes into the JSON unescaped, so paths with
  // quotes or backslashes do not work here.
  static std::string item(const std::string& source, const std::string& library,
                          const std::string& set, const std::string& sub = "", int size = -1) {
    const std::string name = source.substr(source.rfind('/') + 1);
    // make_tree writes "data:<relative path>" into every file.
    const size_t bytes = size >= 0 ? size : std::string("data:").size() + source.size() - 3;
    return R"({"sourcePath":")" + source + R"(","name":")" + name + R"(","library":")" + library +
           R"(","destinationSetName":")" + set + R"(","destinationSubfolder":")" + sub +
           R"(","sizeBytes":)" + std::to_string(bytes) + "}";
  }
  static std::string rejected(const std::string& path, const std::string& error) {
    return R"({"path":")" + path + R"(","error":")" + error + R"("})";
  }
  static std::string golden(const std::vector<std::string>& items,
                            const std::vector<std::string>& rejections = {}) {
    auto join = [](const std::vector<std::string>& v) {
      std::string out;
      for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
      return out;
    };
    return R"({"items":[)" + join(items) + R"(],"rejected":[)" + join(rejections) + "]}";
  }

  TempDir dir_;
};

constexpr const char* kUnsupported =
    "Unsupported file type: only PSD mockups and PNG, JPG, JPEG, WEBP or SVG designs are added";

TEST_F(ImportPlan, RootFailures) {
  EXPECT_EQ(plan({}), golden({}));
  write_text(dir_ / "file");
  EXPECT_EQ(prepare_library_import(dir_.str("missing"), {dir_.str("file")}).error(),
            "Library root does not exist");
  EXPECT_EQ(prepare_library_import(dir_.str("file"), {}).error(),
            "Library root is not a directory");
}

TEST_F(ImportPlan, GivenFilesShareTheirFolderSetName) {
  make_tree(dir_.path(),
            {"Photos/Tee.PSD", "Photos/Back.psd", "Photos/logo.png", "Photos/more.psd"});
  EXPECT_EQ(plan({"Photos/Tee.PSD", "Photos/logo.png", "Photos/Back.psd"}),
            golden({item("$T/Photos/Tee.PSD", "mockups", "Photos"),
                    item("$T/Photos/logo.png", "designs", "Photos"),
                    item("$T/Photos/Back.psd", "mockups", "Photos")}));
  // Given again as a folder: its other files join the same set; planned files are not repeated.
  EXPECT_EQ(plan({"Photos/Tee.PSD", "Photos"}),
            golden({item("$T/Photos/Tee.PSD", "mockups", "Photos"),
                    item("$T/Photos/Back.psd", "mockups", "Photos"),
                    item("$T/Photos/logo.png", "designs", "Photos"),
                    item("$T/Photos/more.psd", "mockups", "Photos")}));
}

// A name is taken if the library or an earlier source in the plan uses it, ignoring case: Shirts,
// then Shirts-2, then shirts-3. Mockups and designs are counted apart, so D/Shirts keeps its plain
// name. A folder name made only of spaces falls back to Imported.
TEST_F(ImportPlan, SetNamesAvoidTheLibraryAndEachOther) {
  make_tree(dir_.path(), {"Photos/Tee.psd", "A/Shirts/a.psd", "B/Shirts/b.psd", "C/shirts/c.psd",
                          "D/Shirts/d.png", "Lib/Mockups/Photos/", "   /blank.psd"});
  EXPECT_EQ(plan({"Photos/Tee.psd", "A/Shirts", "B/Shirts", "C/shirts", "D/Shirts", "   "}),
            golden({item("$T/Photos/Tee.psd", "mockups", "Photos-2"),
                    item("$T/A/Shirts/a.psd", "mockups", "Shirts"),
                    item("$T/B/Shirts/b.psd", "mockups", "Shirts-2"),
                    item("$T/C/shirts/c.psd", "mockups", "shirts-3"),
                    item("$T/D/Shirts/d.png", "designs", "Shirts"),
                    item("$T/   /blank.psd", "mockups", "Imported")}));
}

TEST_F(ImportPlan, FolderOrderAndSubfolders) {
  make_tree(dir_.path(), {"Src/sub-2/e.psd", "Src/sub/x/d.psd", "Src/sub/c.psd", "Src/a.png",
                          "Src/B.png", "Src/sub/deeper/f.png"});
  EXPECT_EQ(plan({"Src"}),
            golden({item("$T/Src/B.png", "designs", "Src"), item("$T/Src/a.png", "designs", "Src"),
                    item("$T/Src/sub/c.psd", "mockups", "Src", "sub"),
                    item("$T/Src/sub/deeper/f.png", "designs", "Src", "sub/deeper"),
                    item("$T/Src/sub/x/d.psd", "mockups", "Src", "sub/x"),
                    item("$T/Src/sub-2/e.psd", "mockups", "Src", "sub-2")}));
}

TEST_F(ImportPlan, RejectionsAndDeduplication) {
  make_tree(dir_.path(), {"Only hidden/.a.psd", "Only hidden/__MACOSX/b.psd", "Mixed/notes.txt",
                          "Mixed/a.psd", "loose/readme.txt", "Empty/"});
  ::mkfifo(dir_.str("pipe").c_str(), 0600);
  // A missing source is reported as often as it is given, but readme.txt only once. Inside the
  // walked folder Mixed, notes.txt is passed over silently; given by name it is rejected. The
  // hidden files are skipped, which leaves their folder with nothing to import.
  EXPECT_EQ(plan({"missing", "missing", "Only hidden", "Mixed", "Mixed/notes.txt", "Mixed/a.psd",
                  "loose/readme.txt", "loose/readme.txt", "Empty", "pipe"}),
            golden({item("$T/Mixed/a.psd", "mockups", "Mixed")},
                   {rejected("$T/missing", "Import source does not exist"),
                    rejected("$T/missing", "Import source does not exist"),
                    rejected("$T/Only hidden", "Folder contains no PSD mockups or design images"),
                    rejected("$T/Mixed/notes.txt", kUnsupported),
                    rejected("$T/loose/readme.txt", kUnsupported),
                    rejected("$T/Empty", "Folder contains no PSD mockups or design images"),
                    rejected("$T/pipe", "Import source must be a file or a folder")}));
}

TEST_F(ImportPlan, InsideTheLibraryAndTheMockupImagesException) {
  make_tree(dir_.path(),
            {"Lib/Designs/D/a.png", "Lib/Mockup images/M/m.png", "Lib/Mockups/S/s.psd"});
  const std::string inside = "Import source is already inside the library root";
  EXPECT_EQ(plan({"Lib", "Lib/Designs/D/a.png", "Lib/Mockups/S"}),
            golden({}, {rejected("$T/Lib", inside), rejected("$T/Lib/Designs/D/a.png", inside),
                        rejected("$T/Lib/Mockups/S", inside)}));
  // With mockup images as the destination, a file under Designs may be planned although it lies in
  // the library, while one already in Mockup images is still refused. The PSD folder gets past the
  // location check and fails on type, reported by the path of the file instead of the folder.
  EXPECT_EQ(plan({"Lib/Designs/D/a.png", "Lib/Mockup images/M/m.png", "Lib/Mockups/S"},
                 LibraryImportTarget::kMockupImages),
            golden({item("$T/Lib/Designs/D/a.png", "mockup-images", "D")},
                   {rejected("$T/Lib/Mockup images/M/m.png", inside),
                    rejected("$T/Lib/Mockups/S/s.psd", kUnsupported)}));
}

TEST_F(ImportPlan, LinksInsideTheRootAreJudgedByTarget) {
  make_tree(dir_.path(), {"Lib/Mockups/S/s.psd", "Out/o.psd"});
  fs::create_symlink(dir_ / "Lib/Mockups/S/s.psd", dir_ / "Out/link.psd");
  fs::create_symlink(dir_ / "Out/o.psd", dir_ / "Lib/Mockups/S/out.psd");
  // The link into the library is refused under its own path. The link out of it is planned as its
  // target, so source path, name, size and set come from Out/o.psd.
  EXPECT_EQ(
      plan({"Out/link.psd", "Lib/Mockups/S/out.psd"}),
      golden({item("$T/Out/o.psd", "mockups", "Out")},
             {rejected("$T/Out/link.psd", "Import source is already inside the library root")}));
}

TEST_F(ImportPlan, ImageDestinations) {
  make_tree(dir_.path(), {"In/a.psd", "In/b.svg"});
  EXPECT_EQ(
      plan({"In"}, LibraryImportTarget::kDesigns),
      golden({item("$T/In/b.svg", "designs", "In")}, {rejected("$T/In/a.psd", kUnsupported)}));
  // kMockups changes nothing compared with no destination, whereas the image destinations turn PSD
  // files away, as the checks before and after this one show.
  EXPECT_EQ(plan({"In"}, LibraryImportTarget::kMockups), plan({"In"}));
  EXPECT_EQ(plan({"In/a.psd"}, LibraryImportTarget::kMockupImages),
            golden({}, {rejected("$T/In/a.psd", kUnsupported)}));
}

TEST_F(ImportPlan, FolderHoldingTheLibraryIsRefused) {
  // Importing the library's own parent would copy the library into itself.
  make_tree(dir_.path(), {"Lib/Mockups/S/s.psd", "other.psd"});
  EXPECT_EQ(plan({dir_.str()}),
            golden({}, {rejected("$T", "Import source contains the library root")}));
}

TEST_F(ImportPlan, WalkFailureRejectsTheSource) {
  fs::path src = dir_.path();
  // Five names of 250 characters add 5 * 251 = 1255 bytes, so that the chain below can carry the
  // path past the Linux limit of 4096 bytes.
  for (int i = 0; i < 5; ++i) src /= std::string(250, static_cast<char>('p' + i));
  fs::create_directories(src);
  write_text(src / "ok.psd");
  ASSERT_TRUE(make_deep_chain(src, 11, 255, "deep.psd"));
  auto result = prepare_library_import(dir_.str("Lib"), {src.string()});
  ASSERT_TRUE(result.has_value());
  // ok.psd can be read, yet one unreadable folder drops the whole source, with the system error
  // recorded against the source path.
  EXPECT_TRUE(result->items.empty());
  ASSERT_EQ(result->rejected.size(), 1u);
  EXPECT_EQ(result->rejected[0],
            (RejectedImportSource{src.string(), "File name too long (os error 36)"}));
}

TEST(ImportNames, SetNameAndSubfolderRules) {
  struct Case {
    std::string text;
    std::optional<std::string> set, subfolder;
  };
  // A set name is one plain folder name, with a trailing slash allowed. A subfolder may have
  // several parts or be empty; backslashes become slashes and extra slashes are dropped, so "a\b\"
  // gives a/b as a subfolder but is refused as a set name. Dot parts and colons are refused in
  // both.
  const std::vector<Case> cases = {
      {"Shirts", "Shirts", "Shirts"},
      {"Shirts/", "Shirts", "Shirts"},
      {"", std::nullopt, ""},
      {"///", std::nullopt, ""},
      {".", std::nullopt, std::nullopt},
      {"..", std::nullopt, std::nullopt},
      {"a/b", std::nullopt, "a/b"},
      {"a\\b\\", std::nullopt, "a/b"},
      {"/a", std::nullopt, "a"},
      {"a//b", std::nullopt, "a/b"},
      {"D:", std::nullopt, std::nullopt},
      {"D:x", std::nullopt, std::nullopt},
      {"./a", std::nullopt, std::nullopt},
      {"a/../b", std::nullopt, std::nullopt},
      {"D:/a", std::nullopt, std::nullopt},
      {"x:y", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto set = validate_import_set_name(c.text);
    if (c.set) {
      ASSERT_TRUE(set.has_value()) << c.text;
      EXPECT_EQ(set->string(), *c.set);
    } else {
      EXPECT_EQ(set.error(), "Import destination set name is unsafe") << c.text;
    }
    auto sub = validate_import_subfolder(c.text);
    if (c.subfolder) {
      ASSERT_TRUE(sub.has_value()) << c.text;
      EXPECT_EQ(sub->string(), *c.subfolder);
    } else {
      EXPECT_EQ(sub.error(), "Import destination subfolder is unsafe") << c.text;
    }
  }
}

// Objects may have their fields in any order and may carry unknown ones; arrays go by position, in
// the order that writing uses. The library value may be a plain word or an object with that word
// as key and null as value.
TEST(ImportItemDto, ReadsObjectsAndArrays) {
  const LibraryImportItemDto expected{"/s/a.png", "a.png", LibraryImportTarget::kMockupImages,
                                      "S",        "sub",   12};
  auto from_object = read_library_import_item(nlohmann::json::parse(
      R"({"extra":1,"sizeBytes":12,"library":"mockup-images","name":"a.png","sourcePath":"/s/a.png",)"
      R"("destinationSetName":"S","destinationSubfolder":"sub"})"));
  ASSERT_TRUE(from_object.has_value()) << from_object.error();
  EXPECT_EQ(*from_object, expected);
  auto from_array = read_library_import_item(
      nlohmann::json::parse(R"(["/s/a.png","a.png",{"mockup-images":null},"S","sub",12])"));
  ASSERT_TRUE(from_array.has_value()) << from_array.error();
  EXPECT_EQ(*from_array, expected);
  EXPECT_EQ(nlohmann::ordered_json(expected).dump(),
            R"({"sourcePath":"/s/a.png","name":"a.png","library":"mockup-images",)"
            R"("destinationSetName":"S","destinationSubfolder":"sub","sizeBytes":12})");

  struct Case {
    std::string json, error;
  };
  const std::vector<Case> cases = {
      {R"({"sourcePath":"a","name":"a","library":"designs","destinationSetName":"S","sizeBytes":1})",
       "missing field `destinationSubfolder`"},
      {R"("text")", "invalid type: string \"text\", expected struct LibraryImportItemDto"},
      {R"({"sourcePath":"a","name":"a","library":"Designs","destinationSetName":"S",)"
       R"("destinationSubfolder":"","sizeBytes":1})",
       "unknown variant `Designs`, expected one of `mockups`, `designs`, `mockup-images`"},
      {R"({"sourcePath":"a","name":"a","library":"designs","destinationSetName":"S",)"
       R"("destinationSubfolder":"","sizeBytes":-1})",
       "invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : cases) {
    auto r = read_library_import_item(nlohmann::json::parse(c.json));
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error(), c.error);
  }
  const nlohmann::json designs = "designs";
  // A null pointer means no destination: the read succeeds with an empty optional. Hence the
  // double star below, first for the result and then for the optional, while an unknown word fails
  // the read itself.
  EXPECT_EQ(read_image_destination(nullptr)->has_value(), false);
  EXPECT_EQ(**read_image_destination(&designs), LibraryImportTarget::kDesigns);
  const nlohmann::json bad = "photos";
  EXPECT_FALSE(read_image_destination(&bad).has_value());
}

}  // namespace
}  // namespace wendelark::library
