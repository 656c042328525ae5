/*
 * Runs the file commands directly against real files in a temporary folder and compares the exact
 * sentences they give on failure. The sentences are part of the contract: some are the system's
 * own text with its error number, others are fixed texts for paths that are refused before
 * writing. Links are followed throughout, for checking, for reading identity and for saving. Each
 * test makes its own folder, so the tests share no files and can run in any order.
 */
#include "app/file_commands.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/temp_dir.h"

namespace wendelark::app {
namespace {

namespace fs = std::filesystem;
using wendelark::testing::read_text;
using wendelark::testing::TempDir;
using wendelark::testing::write_text;

// The braces pick the iterator-range constructor, since a char pointer cannot become a uint8_t
// element. Chars above 127 come out as their unsigned byte values.
std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(FileExists, RegularFilesOnly) {
  TempDir dir;
  write_text(dir / "empty", "");
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "empty", dir / "link");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  write_text(dir / "file", "x");
  struct Case {
    std::string path;
    bool expected;
  };
  // A link counts as what it points to, so one to a file is true and a dangling one false. An
  // empty file still exists, and a path that goes on below a regular file is just "not there", not
  // an error.
  const std::vector<Case> cases = {
      {(dir / "empty").string(), true},
      {(dir / "link").string(), true},
      {(dir / "folder").string(), false},
      {(dir / "missing").string(), false},
      {(dir / "dangling").string(), false},
      {(dir / "file/below").string(), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(file_exists(c.path), c.expected) << c.path;
}

TEST(ReadBinaryFile, WholeContentOrSystemText) {
  TempDir dir;
  write_text(dir / "empty", "");
  auto empty = read_binary_file((dir / "empty").string());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  std::string big(3 * 1024 * 1024 + 17, '\0');
  // The pattern repeats every 251 bytes, which does not line up with blocks of a power of two, so
  // a block lost, doubled or swapped while reading shows in the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) % 251);
  write_text(dir / "big", big);
  auto read = read_binary_file((dir / "big").string());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, bytes_of(big));

  EXPECT_EQ(read_binary_file((dir / "missing").string()).error(),
            "No such file or directory (os error 2)");
  // Opening a folder for reading can succeed on Linux; it is the read that fails, and that error
  // must be passed on too.
  EXPECT_EQ(read_binary_file(dir.path().string()).error(), "Is a directory (os error 21)");
}

TEST(StatFile, IdentityOfFilesOnly) {
  TempDir dir;
  write_text(dir / "file", "12345");
  // UTIME_OMIT leaves the access time alone. The modified time is 1700000000 s and 123456789 ns,
  // which in milliseconds is 1700000000123; the other 456789 ns do not show in the result.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "file").c_str(), times, 0), 0);
  fs::create_symlink(dir / "file", dir / "link");
  // Both names must give the same answer, because the link reports the size and time of its target
  // and not its own.
  for (const char* name : {"file", "link"}) {
    auto identity = stat_file((dir / name).string());
    ASSERT_TRUE(identity.has_value()) << name;
    EXPECT_EQ(identity->size, 5u);
    EXPECT_EQ(identity->modified_ms, 1700000000123);
  }
  EXPECT_EQ(stat_file((dir / "missing").string()).error(),
            "No such file or directory (os error 2)");
  EXPECT_EQ(stat_file(dir.path().string()).error(), "Not a file");
  // Asked for, a folder answers as one; a file stays a file.
  EXPECT_TRUE(stat_file(dir.path().string(), true)->folder);
  EXPECT_FALSE(stat_file((dir / "file").string(), true)->folder);
  EXPECT_EQ(stat_file((dir / "missing").string(), true).error(),
            "No such file or directory (os error 2)");
}

TEST(ReadBinaryFile, FilesWithoutReportedSize) {
  // Kernel files report size 0 but have content: the read goes on past the reported size.
  auto status = read_binary_file("/proc/self/status");
  ASSERT_TRUE(status.has_value());
  // The content differs from run to run, so only its presence can be checked.
  EXPECT_FALSE(status->empty());
}

TEST(WriteFileAtPath, CheckSentencesInOrder) {
  TempDir dir;
  fs::create_directory(dir / "folder");
  write_text(dir / "file", "x");
  struct Case {
    std::string path, sentence;
  };
  // Several rows break more than one rule, and the sentence shows which check comes first. An
  // empty path has no parent folder either but is reported as missing, and "/" is reported as a
  // directory. A parent that is a regular file counts as a folder that does not exist.
  const std::vector<Case> cases = {
      {"", "Save path is required"},
      {"   ", "Save path is required"},
      {"\t\n", "Save path is required"},
      {(dir / "folder").string(), "Save path is a directory"},
      {"/", "Save path is a directory"},
      {"a.png", "Save path has no parent folder"},
      {(dir / "missing/a.png").string(), "Save folder does not exist"},
      {(dir / "file/a.png").string(), "Save folder does not exist"},
  };
  for (const auto& c : cases) {
    auto r = write_file_at_path(c.path, bytes_of("data"));
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error(), c.sentence) << c.path;
  }
  EXPECT_FALSE(fs::exists(dir / "missing"));  // no folder is created
}

TEST(WriteFileAtPath, CreatesReplacesAndTruncates) {
  TempDir dir;
  const std::string path = (dir / "a.png").string();
  auto created = write_file_at_path(path, bytes_of("first content"));
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_EQ(*created, path);
  EXPECT_EQ(read_text(path), "first content");

  // Three bytes over thirteen: anything left of the old content would show after "two".
  ASSERT_TRUE(write_file_at_path(path, bytes_of("two")).has_value());
  EXPECT_EQ(read_text(path), "two");

  // Empty data is a valid save that leaves an empty file, not an error and not a request to
  // delete.
  ASSERT_TRUE(write_file_at_path(path, {}).has_value());
  EXPECT_EQ(fs::file_size(path), 0u);

  // Only the saved file is left: no temporary files beside it.
  size_t entries = 0;
  for (auto& e : fs::directory_iterator(dir.path())) entries += e.exists();
  EXPECT_EQ(entries, 1u);
}

TEST(WriteFileAtPath, KeepsLinksAndModes) {
  TempDir dir;
  write_text(dir / "real.txt", "old");
  ::chmod((dir / "real.txt").c_str(), 0640);
  fs::create_symlink(dir / "real.txt", dir / "link.txt");

  auto r = write_file_at_path((dir / "link.txt").string(), bytes_of("new"));
  ASSERT_TRUE(r.has_value()) << r.error();
  // The reply repeats the path as it was given, while the bytes go to the file behind the link.
  // Renaming a new file over the given path would turn the link into a regular file.
  EXPECT_EQ(*r, (dir / "link.txt").string());
  EXPECT_TRUE(fs::is_symlink(dir / "link.txt"));
  EXPECT_EQ(read_text(dir / "real.txt"), "new");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "real.txt").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and keeps the permission bits. A save that
  // makes a new file in place of the old one has to carry the mode over to pass.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(WriteFileAtPath, ReplyIsDisplayPath) {
  // A verbatim-looking name in a real folder: the reply is its display form.
  TempDir dir;
  // Backslashes are ordinary characters in a Linux file name, so all of this is one name inside
  // the folder.
  const std::string path = (dir / R"(\\?\UNC\x.png)").string();
  auto r = write_file_at_path(path, bytes_of("x"));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, path);  // the prefix is not at the start, so nothing changes
}

}  // namespace
}  // namespace wendelark::app
