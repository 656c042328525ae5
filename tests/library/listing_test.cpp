/*
 * Tests for reading the library from disk. A listing turns the root into sets, one for each child
 * folder that is not skipped plus one for matching files loose in the root, and flattens what lies
 * below each into a sorted file list. The tests cover the skip and order rules this rests on,
 * depth limits, links and loops, errors, and the JSON form. The import walk is tested apart, since
 * it leaves links out and keeps relative folders, and so is the check of a design file's first
 * bytes.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "library/library.h"
#include "test_tree.h"

namespace wendelark::library {
namespace {

namespace fs = std::filesystem;
using wendelark::testing::make_deep_chain;
using wendelark::testing::make_tree;
using wendelark::testing::TempDir;
using wendelark::testing::write_text;

std::vector<std::string> names_of(const std::vector<LibraryFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.name);
  return out;
}

std::vector<std::string> paths_of(const std::vector<LibraryFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.path);
  return out;
}

template <class Set>
std::vector<std::string> set_names(const std::vector<Set>& sets) {
  std::vector<std::string> out;
  for (const auto& s : sets) out.push_back(s.name);
  return out;
}

using Names = std::vector<std::string>;

std::string numbered(std::string prefix, int n) {
  prefix += std::to_string(n);
  return prefix;
}

TEST(EntryRules, SkipAndExtensions) {
  struct Case {
    std::string path;
    bool skipped, psd, design;
  };
  // The answers are independent: "._shirt.psd" has a PSD extension but is skipped, so both
  // questions have to be asked. A leading dot starts a name, not an extension, which is why ".psd"
  // has none. __MACOSX is matched whole and in any case, and names that are not valid UTF-8 are
  // skipped.
  const std::vector<Case> cases = {
      {"/L/shirt.psd", false, true, false},   {"/L/shirt.PSD", false, true, false},
      {"/L/logo.JPEG", false, false, true},   {"/L/a.png", false, false, true},
      {"/L/a.jpg", false, false, true},       {"/L/a.WebP", false, false, true},
      {"/L/a.svg", false, false, true},       {"/L/logo.gif", false, false, false},
      {"/L/scan.tif", false, false, false},   {"/L/psd", false, false, false},
      {"/L/x.psb", false, false, false},      {"/L/.psd", true, false, false},
      {"/L/.DS_Store", true, false, false},   {"/L/._shirt.psd", true, true, false},
      {"/L/.thumbnails", true, false, false}, {"/L/__MACOSX", true, false, false},
      {"/L/__macosx", true, false, false},    {"/L/__MACOSX-old", false, false, false},
      {"/L/..", true, false, false},          {"/", true, false, false},
      {"/L/bad\xFF.psd", true, true, false},  {"/L/a.ps\xFF", true, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_skipped_library_entry(c.path), c.skipped) << c.path;
    EXPECT_EQ(has_psd_extension(c.path), c.psd) << c.path;
    EXPECT_EQ(has_design_image_extension(c.path), c.design) << c.path;
  }
}

TEST(FileOrder, UnicodeLowerCaseThenPath) {
  EXPECT_EQ(unicode_lower("ΟΔΟΣ"), "οδος");
  EXPECT_EQ(unicode_lower("ΟΔΟΣ ΑΣ"), "οδος ας");  // final sigma at each word end
  EXPECT_EQ(unicode_lower("İ"), "i\xCC\x87");      // full mapping grows the text
  EXPECT_EQ(unicode_lower("ÉMILE"), "émile");

  // Names are compared in lower case first: al.psd precedes Alpha.psd because '.' sorts before
  // 'p', and folders do not matter. A.psd and a.psd are then equal, so the path decides. Émile.psd
  // comes last because its first byte, 0xC3, is above any ASCII letter.
  std::vector<LibraryFile> files = {
      {"/s/b/gamma.psd", "gamma.psd", 0, 0}, {"/s/b/a.psd", "a.psd", 0, 0},
      {"/s/beta.psd", "beta.psd", 0, 0},     {"/s/a/A.psd", "A.psd", 0, 0},
      {"/s/Alpha.psd", "Alpha.psd", 0, 0},   {"/s/Émile.psd", "Émile.psd", 0, 0},
      {"/s/zed.psd", "zed.psd", 0, 0},       {"/s/al.psd", "al.psd", 0, 0},
  };
  sort_in_file_order(files);
  EXPECT_EQ(paths_of(files),
            (Names{"/s/a/A.psd", "/s/b/a.psd", "/s/al.psd", "/s/Alpha.psd", "/s/beta.psd",
                   "/s/b/gamma.psd", "/s/zed.psd", "/s/Émile.psd"}));
}

TEST(TemplateSets, LooseSetFirstThenByteOrder) {
  TempDir dir;
  const fs::path root = dir / "Mockups";
  // Sets are ordered by bytes, so Zebra comes before apple, unlike files, which ignore case. The
  // loose set takes the root's name and path and stands first even though Images only would sort
  // before Mockups.
  make_tree(root, {"front.psd", "back.PSD", "notes.txt", "Tees/", "Tees/t1.psd", "Tees/sub/t2.psd",
                   "bags/b.psd", "Zebra/", "apple/", "Images only/a.png"});
  auto sets = list_template_sets(root.string());
  ASSERT_TRUE(sets.has_value()) << sets.error();
  EXPECT_EQ(set_names(*sets), (Names{"Mockups", "Images only", "Tees", "Zebra", "apple", "bags"}));
  const TemplateSet& loose = sets->front();
  EXPECT_EQ(loose.path, root.string());
  EXPECT_EQ(names_of(loose.psd_files), (Names{"back.PSD", "front.psd"}));
  EXPECT_EQ((*sets)[1].psd_files.size(), 0u);  // images only: an empty set
  EXPECT_EQ((*sets)[2].path, (root / "Tees").string());
  EXPECT_EQ(paths_of((*sets)[2].psd_files),
            (Names{(root / "Tees/t1.psd").string(), (root / "Tees/sub/t2.psd").string()}));
}

TEST(TemplateSets, NoLooseFilesNoRootSet) {
  TempDir dir;
  make_tree(dir / "M", {"A/a.psd", "stray.png"});
  auto sets = list_template_sets(dir.str("M"));
  ASSERT_TRUE(sets.has_value());
  EXPECT_EQ(set_names(*sets), (Names{"A"}));
}

TEST(TemplateSets, HiddenEntriesInvisibleAtEveryLevel) {
  TempDir dir;
  const fs::path root = dir / "M";
  // Only the exact name __MACOSX is hidden, so f.psd in Set/__MACOSX-old is found. The skipped
  // folders directly under the root do not become sets, not even empty ones.
  make_tree(root, {".DS_Store", "._shirt.psd", ".git/a.psd", "__MACOSX/a.psd", "__macosx/b.psd",
                   "Set/.thumbnails/c.psd", "Set/__MACOSX/d.psd", "Set/._e.psd", "Set/.psd",
                   "Set/__MACOSX-old/f.psd", "Set/g.psd"});
  auto sets = list_template_sets(root.string());
  ASSERT_TRUE(sets.has_value());
  ASSERT_EQ(set_names(*sets), (Names{"Set"}));
  EXPECT_EQ(names_of(sets->front().psd_files), (Names{"f.psd", "g.psd"}));
}

TEST(TemplateSets, DepthLimits) {
  TempDir dir;
  const fs::path root = dir / "M";
  // Levels are counted from the start folder. From the root, Set is level 1 and d11 is level 12,
  // the last one read, so twelve.psd in d12 is left out without an error. Starting at Set, d12 is
  // itself level 12 and is read.
  fs::path level11 = root / "Set", level12;
  for (int i = 1; i <= 11; ++i) level11 /= numbered("d", i);
  level12 = level11 / "d12";
  write_text(level11 / "eleven.psd");
  write_text(level12 / "twelve.psd");
  auto sets = list_template_sets(root.string());
  ASSERT_TRUE(sets.has_value());
  EXPECT_EQ(names_of(sets->front().psd_files), (Names{"eleven.psd"}));
  auto files = list_psd_files((root / "Set").string());
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(names_of(*files), (Names{"eleven.psd", "twelve.psd"}));
  // list_psd_files reads 12 levels below its start, not 13.
  write_text(level12 / "d13" / "thirteen.psd");
  EXPECT_EQ(names_of(*list_psd_files((root / "Set").string())),
            (Names{"eleven.psd", "twelve.psd"}));
}

TEST(TemplateSets, LinksAndLoopsEndWithoutError) {
  TempDir dir;
  const fs::path root = dir / "M";
  make_tree(root, {"A/a.psd", "B/b.psd", "outside/"});
  // Links to folders are followed, but a folder is read once per listing, which is what ends the
  // loops.
  fs::create_directory_symlink(root, root / "A/back-to-root");
  fs::create_directory_symlink(root / "A", root / "B/to-a");
  fs::create_directory_symlink(".", root / "B/self");
  fs::create_symlink(root / "A/a.psd", root / "B/link.psd");  // a link to a file is a file
  fs::create_symlink(root / "missing.psd", root / "B/dangling.psd");
  make_tree(dir / "elsewhere", {"e.psd"});
  fs::create_directory_symlink(dir / "elsewhere", root / "Linked");
  auto sets = list_template_sets(root.string());
  ASSERT_TRUE(sets.has_value()) << sets.error();
  ASSERT_EQ(set_names(*sets), (Names{"A", "B", "Linked", "outside"}));
  // A is read once: by its own set or through B's link, whichever the folder order meets first.
  Names a_and_b = names_of((*sets)[0].psd_files);
  // Joining the two lists makes the check independent of that order, and a second reading of A
  // would show as an extra a.psd.
  for (auto& n : names_of((*sets)[1].psd_files)) a_and_b.push_back(n);
  std::sort(a_and_b.begin(), a_and_b.end());
  EXPECT_EQ(a_and_b, (Names{"a.psd", "b.psd", "dangling.psd", "link.psd"}));
  // The dangling link is listed: its metadata cannot be read, so size and time are 0.
  for (const auto& f : (*sets)[1].psd_files) {
    if (f.name == "dangling.psd") {
      EXPECT_EQ(f, (LibraryFile{f.path, f.name, 0, 0}));
    }
  }
  EXPECT_EQ(names_of((*sets)[2].psd_files), (Names{"e.psd"}));

  // From B the walk reaches A, then the root through A's link, then the linked folder.
  auto files = list_psd_files((root / "B").string());
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(names_of(*files), (Names{"a.psd", "b.psd", "dangling.psd", "e.psd", "link.psd"}));
}

TEST(TemplateSets, SelfLoopsTerminate) {
  TempDir dir;
  const fs::path root = dir / "M";
  make_tree(root, {"Set/a/x.psd"});
  fs::create_directory_symlink(root / "Set", root / "Set/a/up");
  fs::create_directory_symlink(root / "Set/a", root / "Set/a/again");
  // Neither link can be resolved, and unlike an unreadable folder this does not fail the listing.
  fs::create_symlink("loop2", root / "Set/loop1");  // a link cycle that never resolves
  fs::create_symlink("loop1", root / "Set/loop2");
  auto sets = list_template_sets(root.string());
  ASSERT_TRUE(sets.has_value()) << sets.error();
  EXPECT_EQ(names_of(sets->front().psd_files), (Names{"x.psd"}));
}

TEST(Listings, UnreadableFolderFailsWholeListing) {
  // Root reads everything, so the unreadable folder is one whose path exceeds PATH_MAX:
  // it is listed by its parent but cannot be opened.
  TempDir dir;
  fs::path root = dir.path();
  // A name has at most 255 bytes and a walk goes at most 12 levels down, which gives 12 * 256 =
  // 3072 bytes, short of the 4096 limit. The five long names put 5 * 251 = 1255 bytes into the
  // root's own path, so the limit can be passed within the walk's reach.
  for (int i = 0; i < 5; ++i) root /= std::string(250, static_cast<char>('p' + i));
  fs::create_directories(root / "Set");
  // Readable files of both kinds, to show that they do not come back as a partial list.
  write_text(root / "Set/ok.psd");
  write_text(root / "Set/ok.png");
  ASSERT_TRUE(make_deep_chain(root / "Set", 11, 255, "deep.psd"));
  const std::string expected = "File name too long (os error 36)";
  EXPECT_EQ(list_template_sets(root.string()).error(), expected);
  EXPECT_EQ(list_design_sets(root.string()).error(), expected);
  EXPECT_EQ(list_psd_files((root / "Set").string()).error(), expected);
}

TEST(Listings, RootSentences) {
  TempDir dir;
  write_text(dir / "file.psd");
  fs::create_symlink(dir / "missing", dir / "dangling");
  struct Case {
    std::string root;
    std::string templates, designs, psd_files;
  };
  // An empty path, a dangling link and a path below a file count as not existing. Only something
  // that exists and is no folder gets the other sentence.
  const std::vector<Case> cases = {
      {"", "Library root does not exist", "Design root does not exist",
       "Template set folder does not exist"},
      {dir.str("missing"), "Library root does not exist", "Design root does not exist",
       "Template set folder does not exist"},
      {dir.str("dangling"), "Library root does not exist", "Design root does not exist",
       "Template set folder does not exist"},
      {dir.str("file.psd/below"), "Library root does not exist", "Design root does not exist",
       "Template set folder does not exist"},
      {dir.str("file.psd"), "Library root is not a directory", "Design root is not a directory",
       "Template set path is not a directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(list_template_sets(c.root).error(), c.templates) << c.root;
    EXPECT_EQ(list_design_sets(c.root).error(), c.designs) << c.root;
    EXPECT_EQ(list_psd_files(c.root).error(), c.psd_files) << c.root;
  }
}

TEST(DesignSets, ImagesOnlyWithSameRules) {
  TempDir dir;
  const fs::path root = dir / "Designs";
  // These files hold plain text, not images, and are still listed: content does not decide
  // membership. The PSD, GIF and TIF files are left out by extension, and p.png comes before s.svg
  // because names, not folders, are compared.
  make_tree(root, {"logo.JPEG", "b.webp", "a.psd", "x.gif", "Set/s.svg", "Set/deep/p.png",
                   "Set/t.tif", "Empty/", ".hidden/h.png"});
  auto sets = list_design_sets(root.string());
  ASSERT_TRUE(sets.has_value());
  ASSERT_EQ(set_names(*sets), (Names{"Designs", "Empty", "Set"}));
  EXPECT_EQ(names_of((*sets)[0].design_files), (Names{"b.webp", "logo.JPEG"}));
  EXPECT_TRUE((*sets)[1].design_files.empty());
  EXPECT_EQ(names_of((*sets)[2].design_files), (Names{"p.png", "s.svg"}));
}

TEST(LibraryFileRecord, FactsAndJsonOrder) {
  TempDir dir;
  write_text(dir / "old.psd", "12345");
  // The first entry is the access time, the second the modification time, set to 100 seconds
  // before 1970. Such a time is reported as 0, not as a negative number.
  timespec times[2] = {{0, 0}, {-100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "old.psd").c_str(), times, 0), 0);
  const LibraryFile f = library_file_from_path(dir / "old.psd");
  EXPECT_EQ(f, (LibraryFile{dir.str("old.psd"), "old.psd", 5, 0}));

  const TemplateSet set{"/L/M/Set", "Set", {{"/L/M/Set/a.psd", "a.psd", 7, 1700000000123}}};
  EXPECT_EQ(nlohmann::ordered_json(set).dump(),
            R"({"path":"/L/M/Set","name":"Set","psdFiles":[{"path":"/L/M/Set/a.psd",)"
            R"("name":"a.psd","sizeBytes":7,"modifiedMs":1700000000123}]})");
  const DesignSet designs{"/L/D", "D", {}};
  EXPECT_EQ(nlohmann::ordered_json(designs).dump(),
            R"({"path":"/L/D","name":"D","designFiles":[]})");
}

TEST(ImportWalk, RelativeFoldersLinksAndDepth) {
  TempDir dir;
  const fs::path src = dir / "Src";
  make_tree(src, {"top.psd", "notes.txt", "sub/a.png", "sub/x/b.psd", ".hidden", "__MACOSX/m.png"});
  fs::create_symlink(src / "top.psd", src / "link.psd");
  fs::create_directory_symlink(src / "sub", src / "linkdir");
  fs::path deep = src;
  for (int i = 1; i <= 13; ++i) {
    deep /= numbered("l", i);
    write_text(deep / (numbered("f", i) + ".png"));
  }
  // The caller owns both containers and starts the walk with an empty relative folder at depth 0.
  // Files of other types are collected too, as notes.txt shows, so judging the type is left to the
  // caller.
  VisitedFolders visited;
  std::vector<ImportWalkEntry> found;
  ASSERT_TRUE(collect_import_file_paths(src, {}, 0, visited, found).has_value());
  std::map<std::string, std::string> rel;  // file name -> relative folder
  // The map keeps one entry for a repeated file name, so duplicates would be hidden here; the
  // final count catches them.
  for (const auto& e : found) rel[e.path.filename().string()] = e.relative_folder.string();
  EXPECT_EQ(rel.count("link.psd"), 0u);
  EXPECT_EQ(rel.count("m.png"), 0u);
  EXPECT_EQ(rel.at("top.psd"), "");
  EXPECT_EQ(rel.at("notes.txt"), "");
  EXPECT_EQ(rel.at("a.png"), "sub");
  EXPECT_EQ(rel.at("b.psd"), "sub/x");
  EXPECT_EQ(rel.at("f12.png"), "l1/l2/l3/l4/l5/l6/l7/l8/l9/l10/l11/l12");
  EXPECT_EQ(rel.count("f13.png"), 0u);
  // The 4 are top.psd, notes.txt, a.png and b.psd; the 12 are f1.png to f12.png, one for each
  // level the walk reads.
  EXPECT_EQ(found.size(), 4u + 12u);
}

}  // namespace
}  // namespace wendelark::library

namespace wendelark::library {
namespace {

TEST(DesignFileProblem, TheFirstBytesMustBeTheFormatTheExtensionNames) {
  TempDir dir;
  const fs::path root = dir.path() / "Designs";
  fs::create_directories(root / "Art");
  struct Case {
    std::string name, bytes;
    std::optional<std::string> problem;
  };
  // The length is given because the text holds zero bytes, which would end a plain C string early:
  // 8 signature bytes, 4 length bytes and 4 for IHDR make 16.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  // RIFF alone does not make a WebP: wave.webp has the same start but WAVE at byte 8. SVG is text,
  // so a byte order mark, blank space and an XML declaration may come first, while other text such
  // as "hello" may not. The case of the extension does not matter.
  const std::vector<Case> cases = {
      {"good.png", png, std::nullopt},
      {"upper.PNG", png, std::nullopt},
      {"fake.png", "this is not a png at all, 39 bytes long",
       "The file is named .png but does not hold a PNG image."},
      {"photo.jpg", "\xff\xd8\xff\xe0 rest", std::nullopt},
      {"png-inside.jpeg", png, "The file is named .jpeg but does not hold a JPEG image."},
      {"a.webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), std::nullopt},
      {"wave.webp", std::string("RIFF\x10\0\0\0WAVEfmt ", 16),
       "The file is named .webp but does not hold a WebP image."},
      {"logo.svg", "\xef\xbb\xbf\n  <?xml version=\"1.0\"?><svg/>", std::nullopt},
      {"notes.svg", "hello <svg/>", "The file is named .svg but does not hold a SVG image."},
      {"empty.png", "", "The file is empty."},
  };
  for (const Case& c : cases) write_text(root / "Art" / c.name, c.bytes);
  for (const Case& c : cases)
    EXPECT_EQ(design_file_problem(root / "Art" / c.name), c.problem) << c.name;
  EXPECT_EQ(design_file_problem(root / "Art" / "gone.png"),
            std::optional<std::string>("The file could not be read: No such file or directory."));
  // notes.txt does not exist, yet no problem is reported, because its extension is not one the
  // check covers; the missing .png above does get a reason.
  EXPECT_EQ(design_file_problem(root / "Art" / "notes.txt"), std::nullopt);

  // A design listing carries the reason of each file that is not its image, and only those.
  auto sets = list_design_sets(root.string());
  ASSERT_TRUE(sets.has_value()) << sets.error();
  ASSERT_EQ(sets->size(), 1u);
  std::map<std::string, std::optional<std::string>> listed;
  for (const LibraryFile& f : (*sets)[0].design_files) listed[f.name] = f.unreadable;
  // at() throws for a name that is not listed, so this also proves that bad files stay in the list
  // with their reason.
  for (const Case& c : cases) EXPECT_EQ(listed.at(c.name), c.problem) << c.name;
  nlohmann::ordered_json j = (*sets)[0].design_files;
  // The JSON field is written only when there is a reason, instead of being null.
  for (const auto& f : j)
    EXPECT_EQ(f.contains("unreadable"), listed.at(f["name"].get<std::string>()).has_value());
  // Mockup listings do not look inside files.
  write_text(dir.path() / "Mockups" / "Tees" / "a.psd", "not a psd");
  auto templates = list_template_sets((dir.path() / "Mockups").string());
  ASSERT_TRUE(templates.has_value());
  EXPECT_EQ((*templates)[0].psd_files[0].unreadable, std::nullopt);
}

}  // namespace
}  // namespace wendelark::library
