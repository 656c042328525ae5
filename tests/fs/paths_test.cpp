/*
 * Checks the path helpers, mostly with tables of input and expected result: text for display, free
 * numbered names, error texts, file facts and the choice of the app data folder. Cases that need
 * files make them in a TempDir. The app data cases rewrite environment variables, which belong to
 * the whole process, so they run under an EnvGuard.
 */
#include "fs/paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "common/temp_dir.h"

namespace wendelark::fsutil {
namespace {

namespace fs = std::filesystem;
using wendelark::testing::EnvGuard;
using wendelark::testing::TempDir;
using wendelark::testing::write_text;

TEST(DisplayPath, VerbatimPrefixesAndPlainPaths) {
  struct Case {
    std::string in, out;
  };
  // The prefix goes only before a letter, a colon and a backslash, or before UNC and a backslash
  // in upper or lower case; a digit as drive or a forward slash leaves the text as it was. Bytes
  // that are not UTF-8 become U+FFFD with or without a prefix. Some literals are split because a
  // hex escape would otherwise swallow the letters b and a that follow it.
  const std::vector<Case> cases = {
      {"/home/u/Lib/a.psd", "/home/u/Lib/a.psd"},
      {R"(C:\Exports\a.png)", R"(C:\Exports\a.png)"},
      {R"(\\?\C:\Exports\a.png)", R"(C:\Exports\a.png)"},
      {R"(\\?\c:\)", R"(c:\)"},
      {R"(\\?\UNC\server\share\a.psd)", R"(\\server\share\a.psd)"},
      {R"(\\?\unc\server\share\a.psd)", R"(\\server\share\a.psd)"},
      {R"(\\?\UNC\)", R"(\\)"},
      {R"(\\?\)", R"(\\?\)"},
      {R"(\\?\C:)", R"(\\?\C:)"},
      {R"(\\?\C:/x)", R"(\\?\C:/x)"},
      {R"(\\?\1:\x)", R"(\\?\1:\x)"},
      {R"(\\?\Volume{0b1c}\a)", R"(\\?\Volume{0b1c}\a)"},
      {"\\\\?\\C:\\\xC3\x89"
       "bauches\\x",
       "C:\\\xC3\x89"
       "bauches\\x"},
      // The fourth byte after the prefix ends inside "É": no UNC match, no failure.
      {"\\\\?\\UN\xC3\x89\\x", "\\\\?\\UN\xC3\x89\\x"},
      {"/a/\xFF"
       "b",
       "/a/\xEF\xBF\xBD"
       "b"},
      {"\\\\?\\C:\\\xF0\x9F\x98", "C:\\\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_to_display_string(fs::path(c.in)), c.out) << c.in;
  }
}

TEST(Utf8, LossyReplacesEachMaximalInvalidSubpart) {
  EXPECT_EQ(utf8_lossy("ok"), "ok");
  // E2 82 could still begin a character, so the two bytes become one replacement. C0 can begin
  // none, and ED may not be followed by A0, so in the next two cases every byte is replaced
  // singly.
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");              // truncated 3-byte
  EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80"));
  // These bytes decode to 0x110000, the first value past the limit.
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_unicode_whitespace("  a b \t"), "a b");
  // U+3000 takes three bytes and U+00A0 two, so trimming has to remove whole characters at either
  // end, not single bytes.
  EXPECT_EQ(trim_unicode_whitespace("\xE3\x80\x80"
                                    "x"
                                    "\xC2\xA0"),
            "x");
  EXPECT_EQ(trim_unicode_whitespace(" \n\r "), "");
}

TEST(NextFreePath, NumberedNames) {
  struct Case {
    std::vector<std::string> present;
    std::string wished, expected;
  };
  // Numbers start at 2 and go before the last extension, hence a.tar-2.gz. A leading dot starts no
  // extension, and a dot at the very end is dropped: file. becomes file-2.
  const std::vector<Case> cases = {
      {{"shirt.png", "shirt-2.png"}, "shirt.png", "shirt-3.png"},
      {{"shirt.png", "shirt-2.png", "shirt-3.png"}, "shirt.png", "shirt-4.png"},
      {{"shirt.png"}, "shirt.png", "shirt-2.png"},
      {{"notes"}, "notes", "notes-2"},
      {{"file."}, "file.", "file-2"},
      {{".hidden"}, ".hidden", ".hidden-2"},
      {{"a.tar.gz"}, "a.tar.gz", "a.tar-2.gz"},
      {{"shirt-2.png"}, "shirt.png", "shirt.png"},  // free: returned even though -2 exists
      {{}, "new.psd", "new.psd"},
  };
  for (const auto& c : cases) {
    // A new folder for each case, since files left from an earlier one would take names and shift
    // the numbers.
    TempDir dir;
    for (const auto& name : c.present) write_text(dir / name, "x");
    EXPECT_EQ(next_free_path(dir / c.wished), dir / c.expected) << c.wished;
  }
}

TEST(NextFreePath, FoldersAndLinks) {
  TempDir dir;
  write_text(dir / "a.psd", "x");
  fs::create_directory(dir / "a-2.psd");  // a folder takes the name too
  EXPECT_EQ(next_free_path(dir / "a.psd"), dir / "a-3.psd");

  // A link counts only when its target exists.
  fs::create_symlink(dir / "missing", dir / "dangling.psd");
  EXPECT_EQ(next_free_path(dir / "dangling.psd"), dir / "dangling.psd");
  fs::create_symlink(dir / "a.psd", dir / "b.psd");
  EXPECT_EQ(next_free_path(dir / "b.psd"), dir / "b-2.psd");

  // An existing folder given with a trailing separator is numbered by its name.
  fs::create_directory(dir / "Set");
  // std::filesystem gives an empty file name for a path that ends in a separator, so the name has
  // to come from the part before it. The result lies beside Set, not inside it.
  EXPECT_EQ(next_free_path(fs::path((dir / "Set").string() + "/")), dir / "Set-2");
}

TEST(IoErrorToString, OsErrorForm) {
  EXPECT_EQ(io_error_to_string(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(io_error_to_string(std::make_error_code(std::errc::is_a_directory)),
            "Is a directory (os error 21)");
  EXPECT_EQ(io_error_to_string(std::error_code(EACCES, std::system_category())),
            "Permission denied (os error 13)");
  // An error of another category has no errno to show, so its own message is used unchanged.
  const std::error_code other = std::make_error_code(std::future_errc::no_state);
  EXPECT_EQ(io_error_to_string(other), other.message());
}

TEST(FileNameOrUntitled, NormalNamesOnly) {
  struct Case {
    std::string in, out;
  };
  // A trailing separator and a . in the middle are passed over. The root, an empty path, a final
  // .. and a name that is not UTF-8 have no usable name and give the fallback.
  const std::vector<Case> cases = {
      {"/Lib/Shirts/front.psd", "front.psd"},
      {"front.psd", "front.psd"},
      {"/Lib/Shirts/", "Shirts"},
      {"/Lib/./x.png", "x.png"},
      {"/", "Untitled"},
      {"", "Untitled"},
      {"/Lib/..", "Untitled"},
      {".", "Untitled"},
      {"/Lib/bad\xFF.psd", "Untitled"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_name_or_untitled(c.in), c.out) << c.in;
}

TEST(FileSizeAndModified, FactsAndFallbacks) {
  TempDir dir;
  EXPECT_EQ(file_size_and_modified_ms(dir / "missing"), (FileFacts{0, 0}));

  const fs::path file = dir / "a.bin";
  write_text(file, "12345");
  // The first entry is the access time, the second the modification time. Their fractions differ
  // so that a mix-up shows: 987654321 ns is cut to 987 ms, where the access time would give 123.
  timespec times[2] = {{1700000000, 123456789}, {1700000000, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(file_size_and_modified_ms(file), (FileFacts{5, 1700000000987}));

  times[1] = {-5, 0};  // before the epoch: time 0, size kept
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(file_size_and_modified_ms(file), (FileFacts{5, 0}));

  fs::create_symlink(file, dir / "link");
  // The link is followed: 5 is the size of its target, not of the link itself.
  EXPECT_EQ(file_size_and_modified_ms(dir / "link").size_bytes, 5u);
}

TEST(ResolveAppDataDir, OverrideAndFallbacks) {
  EnvGuard guard({"WENDELARK_APP_DATA_DIR", "XDG_DATA_HOME", "HOME"});
  struct Case {
    std::optional<std::string> override_dir, xdg, home;
    std::string expected;
  };
  // An override is ignored when it is blank, Unicode blanks included, or not valid UTF-8;
  // otherwise it is used as given, untrimmed and even if relative. XDG_DATA_HOME counts only when
  // it is absolute, and after it comes .local/share under HOME. The application's folder name is
  // added to these two but not to the override.
  const std::vector<Case> cases = {
      {"/data/w", "/xdg", "/home/u", "/data/w"},
      {" /data/w ", "/xdg", "/home/u", " /data/w "},  // used with both blanks
      {"rel/dir", "/xdg", "/home/u", "rel/dir"},
      {"", "/xdg", "/home/u", "/xdg/com.wendelark.desktop"},
      {"   ", "/xdg", "/home/u", "/xdg/com.wendelark.desktop"},
      {"\xE3\x80\x80\t", "/xdg", "/home/u", "/xdg/com.wendelark.desktop"},
      {"/data/\xFF", "/xdg", "/home/u", "/xdg/com.wendelark.desktop"},
      {std::nullopt, "/xdg", "/home/u", "/xdg/com.wendelark.desktop"},
      {std::nullopt, std::nullopt, "/home/u", "/home/u/.local/share/com.wendelark.desktop"},
      {std::nullopt, "", "/home/u", "/home/u/.local/share/com.wendelark.desktop"},
      {std::nullopt, "relative", "/home/u", "/home/u/.local/share/com.wendelark.desktop"},
  };
  for (const auto& c : cases) {
    EnvGuard::set("WENDELARK_APP_DATA_DIR", c.override_dir);
    EnvGuard::set("XDG_DATA_HOME", c.xdg);
    EnvGuard::set("HOME", c.home);
    auto dir = resolve_app_data_dir();
    ASSERT_TRUE(dir.has_value());
    EXPECT_EQ(dir->string(), c.expected) << c.override_dir.value_or("<unset>");
  }
}

}  // namespace
}  // namespace wendelark::fsutil
