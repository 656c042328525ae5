/*
 * Tests the saved list of output roots and the listing and deleting that depend on it. A root's
 * text goes into generated-roots.json in the app data folder once it has been remembered and a
 * file has been written under it. Listing then walks the stored roots, and deleting accepts a root
 * only if its exact text is stored. The tests often call add_generated_root() to store a root
 * directly, without the wait for a written file. The image builders make the smallest files the
 * listing accepts, and cutting them gives the broken ones.
 */
#include "output/registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>

#include "json/json.h"
#include "output/rendered_file.h"
#include "store_fixture.h"

namespace wo = wendelark::output;
namespace fs = std::filesystem;

namespace {

// Makes 36 bytes by default: an 8-byte signature, 16 of filler and a 12-byte end chunk. The end
// chunk starts with NUL bytes, so its length is given explicitly; as a plain C string it would be
// empty.
std::string png_bytes(size_t body = 16) {
  std::string s = "\x89PNG\r\n\x1a\n";
  s += std::string(body, 'p');
  s += std::string("\0\0\0\0IEND\xAE\x42\x60\x82", 12);
  return s;
}
std::string jpeg_bytes() { return "\xFF\xD8" + std::string(30, 'j') + "\xFF\xD9"; }
// The four bytes after RIFF hold the size of what follows, lowest byte first: 24 here, so 0x18 and
// three zeros. With `declared_extra` 4 the field says 28 while 24 bytes follow, which looks like a
// file cut short.
std::string webp_bytes(uint32_t declared_extra = 0) {
  std::string body = "WEBP" + std::string(20, 'w');
  uint32_t n = static_cast<uint32_t>(body.size()) + declared_extra;
  std::string s = "RIFF";
  for (int k = 0; k < 4; ++k) s += static_cast<char>((n >> (8 * k)) & 0xFF);
  return s + body;
}

class Registry : public wendelark::testing::AppDataTest {
 protected:
  fs::path roots_file() const { return app_data_ / "generated-roots.json"; }
  void touch(const fs::path& p, const std::string& bytes, int64_t seconds) {
    write(p, bytes);
    // Set after the write, which would otherwise put the current time back. Fixed times make the
    // order of a listing predictable.
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
  }
};

TEST_F(Registry, RemembersEachTextOnceThroughATemporaryFile) {
  std::string a = (base_ / "out").string();
  // A blank root counts as success and stores nothing, so not even the list file appears.
  EXPECT_TRUE(wo::remember_generated_root("  ").has_value());
  EXPECT_FALSE(fs::exists(roots_file()));
  EXPECT_EQ(wo::remember_generated_root("renders").error(),
            "Output folder must be an absolute path");
  // The text is taken as it is, without trimming: a leading space makes an absolute path relative.
  // For the same reason `a` and `a` with a slash are two entries below, while the repeated `a` is
  // one.
  EXPECT_EQ(wo::remember_generated_root(" " + a).error(), "Output folder must be an absolute path");
  ASSERT_TRUE(wo::add_generated_root(app_data_, a).has_value());
  ASSERT_TRUE(wo::add_generated_root(app_data_, a).has_value());
  ASSERT_TRUE(wo::add_generated_root(app_data_, a + "/").has_value());
  ASSERT_TRUE(wo::add_generated_root(app_data_, "/x/\"q\"\\").has_value());
  EXPECT_EQ(read(roots_file()), "[\"" + a + "\",\"" + a + "/\",\"/x/\\\"q\\\"\\\\\"]");
  EXPECT_FALSE(fs::exists(app_data_ / "generated-roots.json.tmp"));
}

// A root widens what the page may load: it is stored only once a file was written under it,
// so roots whose writes failed (a file, a folder that cannot be made) are never remembered.
TEST_F(Registry, ARootIsRememberedOnceAFileIsWrittenUnderIt) {
  const std::string good = (base_ / "renders").string();
  write(base_ / "plain-file", "x");
  const std::string file_root = (base_ / "plain-file").string();
  const std::vector<uint8_t> bytes{1};
  for (const std::string& root : {good, file_root, std::string("/proc/self/wl")})
    ASSERT_TRUE(wo::remember_generated_root(root).has_value()) << root;
  EXPECT_FALSE(fs::exists(roots_file()));
  // This root was remembered above, so the successful write is what stores it. The two failed
  // writes leave their roots out of the list.
  EXPECT_TRUE(wo::write_rendered_file(good, "x.png", bytes).has_value());
  EXPECT_FALSE(wo::write_rendered_file(file_root, "x.png", bytes).has_value());
  EXPECT_FALSE(wo::write_rendered_file("/proc/self/wl", "x.png", bytes).has_value());
  EXPECT_EQ(wo::read_generated_roots(app_data_).value(), std::vector<std::string>{good});
  // Listing a folder nothing was written to does not remember it either; once written to, the
  // next remember stores it at once.
  const std::string later = (base_ / "later").string();
  fs::create_directories(later);
  ASSERT_TRUE(wo::list_generated_files(later).has_value());
  EXPECT_EQ(wo::read_generated_roots(app_data_).value(), std::vector<std::string>{good});
  // Unless the user picked that folder: then it is theirs to show.
  wo::note_user_chosen_folder(fs::canonical(later).string());
  ASSERT_TRUE(wo::list_generated_files(later).has_value());
  EXPECT_EQ(wo::read_generated_roots(app_data_).value(), (std::vector<std::string>{good, later}));
  const std::string direct = (base_ / "direct").string();
  // The opposite order: writing under a root that nobody remembered stores nothing, and the later
  // remember finds the write already done and stores it at once.
  ASSERT_TRUE(wo::write_rendered_file(direct, "y.png", bytes).has_value());
  EXPECT_EQ(wo::read_generated_roots(app_data_).value(), (std::vector<std::string>{good, later}));
  ASSERT_TRUE(wo::remember_generated_root(direct).has_value());
  EXPECT_EQ(wo::read_generated_roots(app_data_).value(),
            (std::vector<std::string>{good, later, direct}));
}

TEST_F(Registry, BadListFileFailsAndStaysUnchanged) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"{}",
       "Cannot read saved output folders: invalid type: map, expected a sequence at line 1 column "
       "0"},
      {"[1]",
       "Cannot read saved output folders: invalid type: integer `1`, expected a string at line 1 "
       "column 2"},
      {"[\"/a\"] x", "Cannot read saved output folders: trailing characters at line 1 column 8"},
      {"", "Cannot read saved output folders: EOF while parsing a value at line 1 column 0"},
  };
  // Remembering, listing and deleting all read the list first, so each fails with the parser's
  // sentence and none replaces the damaged file. Columns count from 1: in `["/a"] x` the stray x
  // is the eighth character.
  for (const auto& c : cases) {
    write(roots_file(), c.text);
    EXPECT_EQ(wo::remember_generated_root("/new").error(), c.error);
    EXPECT_EQ(wo::list_generated_files("").error(), c.error);
    EXPECT_EQ(wo::delete_generated_file("/new", "/new/a.png").error(), c.error);
    EXPECT_EQ(read(roots_file()), c.text);
  }
  write(roots_file(), " [ \"/a\" ]\r\n");
  EXPECT_EQ(wo::read_generated_roots(app_data_).value(), std::vector<std::string>{"/a"});
}

TEST_F(Registry, FailedListWriteKeepsThePreviousList) {
  ASSERT_TRUE(wo::add_generated_root(app_data_, "/first").has_value());
  {
    // The new list needs more than 100 bytes and the limit allows 64, so its write fails with
    // EFBIG. The old list survives because the new text goes to a temporary file first.
    wendelark::testing::FileSizeLimit limit(64);
    EXPECT_EQ(wo::add_generated_root(app_data_, "/" + std::string(100, 'x')).error(),
              "File too large (os error 27)");
  }
  EXPECT_EQ(read(roots_file()), "[\"/first\"]");
}

TEST_F(Registry, PoisonedLockRefusesLaterHolders) {
  wo::PoisonableLock lock;
  try {
    auto guard = lock.lock();
    ASSERT_TRUE(guard.has_value());
    // The guard is destroyed while the exception unwinds, and that marks the lock as poisoned. A
    // guard released in the normal way, as with `healthy` below, leaves it usable.
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(lock.lock().error(), "poisoned lock: another task failed inside");
  // The test passes a lock of its own, so the poisoning does not reach calls that use another one.
  EXPECT_EQ(wo::add_generated_root(app_data_, "/x", lock).error(),
            "poisoned lock: another task failed inside");
  // A blank or relative text is decided before the lock is taken.
  EXPECT_TRUE(wo::add_generated_root(app_data_, " ", lock).has_value());
  EXPECT_EQ(wo::add_generated_root(app_data_, "x", lock).error(),
            "Output folder must be an absolute path");
  wo::PoisonableLock healthy;
  { auto g = healthy.lock(); }
  EXPECT_TRUE(healthy.lock().has_value());
}

TEST_F(Registry, ListingOverSeveralRootsWithOrderAndWarnings) {
  EXPECT_EQ(wendelark::json::write_compact(wo::to_json(wo::list_generated_files("").value())),
            R"({"files":[],"roots":[],"warnings":[]})");
  fs::path a = base_ / "a", b = base_ / "b";
  // The times give the expected order, newest first. Where they are equal, .hidden.PNG comes
  // before x.WebP and same-1.jpeg before same-2.jpg.
  touch(a / "new.png", png_bytes(), 2000);
  touch(a / "same-2.jpg", jpeg_bytes(), 1000);
  touch(a / "same-1.jpeg", jpeg_bytes(), 1000);
  touch(a / "sub" / "deeper" / "x.WebP", webp_bytes(), 1500);
  touch(a / "sub" / ".hidden.PNG", png_bytes(), 1500);
  // The next five files each have one fault: no end chunk, only 23 bytes, no end marker, a size
  // field beyond the file, and PNG bytes under a .jpg name. Each gives a warning. The .gif and
  // .partial files after them are passed over without one.
  touch(a / "cut.png", png_bytes().substr(0, 30), 10);
  touch(a / "tiny.png", png_bytes().substr(0, 23), 10);
  touch(a / "noend.jpg", jpeg_bytes().substr(0, 30), 10);
  touch(a / "size.webp", webp_bytes(4), 10);
  touch(a / "png-named.jpg", png_bytes(), 10);
  touch(a / "anim.gif", "GIF89a" + std::string(40, 'g'), 10);
  touch(a / "new.png.partial", png_bytes(), 10);
  // b's file is written by the writer: the listing of b then remembers it.
  const std::string b_png = png_bytes();
  ASSERT_TRUE(
      wo::write_rendered_file(b.string(), "b.png", std::vector<uint8_t>(b_png.begin(), b_png.end()))
          .has_value());
  // Written again to give the file a fixed time; the root already counts as written to.
  touch(b / "b.png", png_bytes(), 3000);
  fs::create_directories(base_ / "elsewhere");
  // With time 5000 this file would head the listing if either link to it were followed.
  touch(base_ / "elsewhere" / "linked.png", png_bytes(), 5000);
  fs::create_directory_symlink(base_ / "elsewhere", a / "link-dir");
  fs::create_symlink(base_ / "elsewhere" / "linked.png", a / "link.png");
  write(base_ / "file-root", "x");

  // Stored before (a root may vanish or be replaced by a file afterwards).
  for (const fs::path& r : {a, a / "sub", base_ / "gone", base_ / "file-root"}) {
    ASSERT_TRUE(wo::add_generated_root(app_data_, r.string()).has_value());
  }
  // `b` was never added by hand. Listing it stores it, as the writer has put a file there, so it
  // comes last in the roots. The files under a/sub appear once although two stored roots contain
  // them.
  auto listing = wo::list_generated_files(b.string()).value();
  std::vector<std::string> names;
  for (const auto& f : listing.files) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"b.png", "new.png", ".hidden.PNG", "x.WebP",
                                             "same-1.jpeg", "same-2.jpg"}));
  EXPECT_EQ(listing.roots,
            (std::vector<std::string>{a.string(), (a / "sub").string(), (base_ / "gone").string(),
                                      (base_ / "file-root").string(), b.string()}));
  // The nested root was reached first through its parent.
  const auto& deep = listing.files[3];
  EXPECT_EQ(deep.root, a.string());
  EXPECT_EQ(deep.folder, "sub/deeper");
  EXPECT_EQ(deep.path, (a / "sub" / "deeper" / "x.WebP").string());
  EXPECT_EQ(deep.size_bytes, webp_bytes().size());
  EXPECT_EQ(deep.modified_ms, 1'500'000u);
  EXPECT_EQ(listing.files[1].folder, "");

  // Sorted because the order in which a folder's entries are walked is not fixed.
  std::vector<std::string> warnings = listing.warnings;
  std::sort(warnings.begin(), warnings.end());
  std::vector<std::string> expected;
  for (const char* bad : {"cut.png", "tiny.png", "noend.jpg", "size.webp", "png-named.jpg"}) {
    expected.push_back((a / bad).string() + ": incomplete or unsupported image");
  }
  expected.push_back((base_ / "gone").string() + ": No such file or directory (os error 2)");
  expected.push_back((base_ / "file-root").string() + ": not a folder");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(warnings, expected);
  // Root-level warnings come in list order after the walk of the roots before them.
  EXPECT_EQ(listing.warnings[listing.warnings.size() - 2],
            (base_ / "gone").string() + ": No such file or directory (os error 2)");

  auto json = wo::to_json(listing.files[0]);
  EXPECT_EQ(wendelark::json::write_compact(json),
            "{\"path\":\"" + (b / "b.png").string() +
                "\",\"name\":\"b.png\",\"folder\":\"\",\"root\":\"" + b.string() +
                "\",\"sizeBytes\":" + std::to_string(png_bytes().size()) +
                ",\"modifiedMs\":3000000}");
}

TEST_F(Registry, UnreadableFolderGivesAWarning) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  fs::path a = base_ / "a";
  touch(a / "locked" / "x.png", png_bytes(), 1);
  fs::permissions(a / "locked", fs::perms::none);
  ASSERT_TRUE(wo::add_generated_root(app_data_, a.string()).has_value());
  auto listing = wo::list_generated_files(a.string()).value();
  // Given back before the checks, so that the folder can be cleaned up whatever they find.
  fs::permissions(a / "locked", fs::perms::owner_all);
  EXPECT_EQ(listing.warnings, std::vector<std::string>{(a / "locked").string() +
                                                       ": Permission denied (os error 13)"});
}

TEST_F(Registry, DeleteOnlyInsideARememberedRoot) {
  fs::path a = base_ / "a";
  touch(a / "sub" / "keep.png", png_bytes(), 1);
  touch(a / "del.png", png_bytes(), 1);
  touch(base_ / "outside.png", png_bytes(), 1);
  // The two links lie inside the root but lead out of it, one as a file and one as a folder.
  // Comparing the paths as text would let both pass.
  fs::create_symlink(base_ / "outside.png", a / "escape.png");
  fs::create_directory_symlink(base_, a / "up");
  struct Case {
    std::string root;
    fs::path path;
    std::string error;
  } refused[] = {
      {"  ", a / "del.png", "Output folder is not a saved output folder"},
      {a.string(), a / "del.png",
       "Output folder is not a saved output folder"},  // not remembered yet
  };
  for (const auto& c : refused)
    EXPECT_EQ(wo::delete_generated_file(c.root, c.path.string()).error(), c.error);
  EXPECT_TRUE(fs::exists(a / "del.png"));

  ASSERT_TRUE(wo::add_generated_root(app_data_, a.string()).has_value());
  ASSERT_TRUE(wo::add_generated_root(app_data_, (base_ / "gone").string()).has_value());
  // The root is compared as text, so a trailing slash makes it unknown. A file path is resolved
  // first: a/sub/../../outside.png starts with the root's text and still ends beside the root.
  const Case cases[] = {
      {a.string() + "/", a / "del.png", "Output folder is not a saved output folder"},
      {a.string(), base_ / "outside.png", "Rendered file path escapes output root"},
      {a.string(), a / "escape.png", "Rendered file path escapes output root"},
      {a.string(), a / "up" / "outside.png", "Rendered file path escapes output root"},
      {a.string(), a / "sub" / ".." / ".." / "outside.png",
       "Rendered file path escapes output root"},
      {a.string(), a / "sub", "Rendered file path is not a file"},
      {a.string(), a / "missing.png",
       "Rendered file is unavailable: No such file or directory (os error 2)"},
      {(base_ / "gone").string(), base_ / "gone" / "x.png",
       "Output root is unavailable: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wo::delete_generated_file(c.root, c.path.string()).error(), c.error) << c.path;
  EXPECT_TRUE(fs::exists(base_ / "outside.png"));
  EXPECT_TRUE(fs::exists(a / "sub" / "keep.png"));
  // The same kind of `..` is accepted when the resolved file stays inside the root.
  ASSERT_TRUE(
      wo::delete_generated_file(a.string(), (a / "sub" / ".." / "del.png").string()).has_value());
  EXPECT_FALSE(fs::exists(a / "del.png"));
}

}  // namespace
