/*
 * Checks the file helpers on real folders: reads that give the whole content or an errno, and
 * writes that fill a temporary file before it takes the target's name. write_via_temp is tested as
 * the whole trip, write_temp_file and move_into_place as its two halves. They differ on failure:
 * the whole trip leaves no temporary file behind, while a failed move keeps it for another try.
 * Counting folder entries is what proves the cleanup.
 */
#include "fs/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <set>

#include "common/temp_dir.h"

namespace wendelark::fsutil {
namespace {

namespace fs = std::filesystem;
using wendelark::testing::read_text;
using wendelark::testing::TempDir;
using wendelark::testing::write_text;

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Counts hidden names too, so a leftover .t.tmp raises the result; subfolders count as one entry
// and are not entered.
size_t entry_count(const fs::path& folder) {
  size_t n = 0;
  for (auto it = fs::directory_iterator(folder); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

TEST(ReadWholeFile, ContentOrErrno) {
  TempDir dir;
  write_text(dir / "empty", "");
  std::string big(1 << 20, '\0');
  // The pattern runs through all 256 byte values, zero included, so a read that stops at a zero
  // byte or alters high bytes is noticed.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  write_text(dir / "big", big);

  EXPECT_EQ(read_whole_file(dir / "empty").value(), "");
  EXPECT_EQ(read_whole_file(dir / "big").value(), big);
  EXPECT_EQ(read_whole_file_bytes(dir / "big").value(), bytes_of(big));
  EXPECT_EQ(read_whole_file(dir / "missing").error(), ENOENT);
  EXPECT_EQ(read_whole_file(dir.path()).error(), EISDIR);
  // Files that report no size are read to their end all the same.
  auto status = read_whole_file("/proc/self/status");
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(status->find("Name:"), std::string::npos);
}

TEST(UniqueTempName, PrefixRandomDigitsSuffix) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string name = unique_temp_name(".x.", ".tmp");
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(\.x\.[0-9a-f]{16}\.tmp)"))) << name;
    seen.insert(name);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(WriteViaTemp, ReplacesOrRefusesAndLeavesNoTemporaryFile) {
  TempDir dir;
  write_text(dir / "taken", "old");
  // The three writes below share this one temporary name. A TempFile refuses an existing file by
  // default, so each later write works only because the one before left nothing under that name.
  const TempFile temp{AT_FDCWD, dir / ".t.tmp"};

  EXPECT_EQ(write_via_temp(temp, dir / "taken", bytes_of("new"), ExistingTarget::refuse).error(),
            EEXIST);
  EXPECT_EQ(read_text(dir / "taken"), "old");
  EXPECT_EQ(entry_count(dir.path()), 1u);

  ASSERT_TRUE(write_via_temp(temp, dir / "taken", bytes_of("new"), ExistingTarget::replace));
  EXPECT_EQ(read_text(dir / "taken"), "new");
  ASSERT_TRUE(write_via_temp(temp, dir / "free", bytes_of("free"), ExistingTarget::refuse));
  EXPECT_EQ(read_text(dir / "free"), "free");
  EXPECT_EQ(entry_count(dir.path()), 2u);
}

TEST(WriteViaTemp, NamesRelativeToAnOpenFolder) {
  TempDir dir;
  fs::create_directory(dir / "sub");
  UniqueFd folder(open_dir(dir / "sub"));
  ASSERT_GE(folder.get(), 0);
  // Both the temporary name and the target name are resolved against this descriptor, not the
  // working directory, so the folder has to stay open until the last write.
  const TempFile temp{folder.get(), ".t.partial"};
  ASSERT_TRUE(write_via_temp(temp, "out.bin", bytes_of("abc"), ExistingTarget::refuse));
  EXPECT_EQ(read_text(dir / "sub/out.bin"), "abc");
  EXPECT_EQ(write_via_temp(temp, "out.bin", bytes_of("x"), ExistingTarget::refuse).error(), EEXIST);
  EXPECT_EQ(entry_count(dir / "sub"), 1u);
}

TEST(WriteViaTemp, FailedFillRemovesTheTemporaryFileAndKeepsTheTarget) {
  TempDir dir;
  write_text(dir / "target", "before");
  const TempFile temp{AT_FDCWD, dir / ".t.tmp"};
  // Fails after four bytes are written, so there is a half-filled temporary file to remove.
  auto fill = [](int fd) -> std::expected<void, int> {
    if (auto w = write_all(fd, std::string_view("half")); !w) return w;
    return std::unexpected(ENOSPC);
  };
  EXPECT_EQ(write_via_temp(temp, dir / "target", fill, ExistingTarget::replace).error(), ENOSPC);
  EXPECT_EQ(read_text(dir / "target"), "before");
  EXPECT_EQ(entry_count(dir.path()), 1u);
}

TEST(WriteTempFile, CreateNewOrReuseAStaleFile) {
  TempDir dir;
  write_text(dir / ".stale.tmp", "left by a failed run, longer than the new content");
  EXPECT_EQ(write_temp_file(TempFile{AT_FDCWD, dir / ".stale.tmp"}, bytes_of("x")).error(), EEXIST);
  EXPECT_TRUE(fs::exists(dir / ".stale.tmp"));  // not ours: left alone
  // With false as the third field an existing file is taken over. The new content is shorter than
  // the old, so the read below also proves that the old tail was cut off.
  ASSERT_TRUE(write_temp_file(TempFile{AT_FDCWD, dir / ".stale.tmp", false}, bytes_of("new")));
  EXPECT_EQ(read_text(dir / ".stale.tmp"), "new");
}

TEST(WriteTempFile, StartsWithTheGivenMode) {
  TempDir dir;
  mode_t seen = 0;
  auto fill = [&](int fd) -> std::expected<void, int> {
    struct stat st {};
    ::fstat(fd, &st);
    // Taken while the file is still being filled: the mode has to hold from creation on, not be
    // set after the content is in. The mask drops the file type bits.
    seen = st.st_mode & 0777;
    return {};
  };
  ASSERT_TRUE(write_temp_file(TempFile{AT_FDCWD, dir / "private", true, 0600}, fill));
  EXPECT_EQ(seen, 0600u);
}

TEST(MoveIntoPlace, KeepsTheTemporaryFileOnFailure) {
  TempDir dir;
  write_text(dir / "temp", "t");
  write_text(dir / "taken", "x");
  const TempFile temp{AT_FDCWD, dir / "temp"};
  EXPECT_EQ(move_into_place(temp, dir / "taken", ExistingTarget::refuse).error(), EEXIST);
  EXPECT_EQ(read_text(dir / "temp"), "t");  // the caller may try another name
  ASSERT_TRUE(move_into_place(temp, dir / "free", ExistingTarget::refuse));
  EXPECT_FALSE(fs::exists(dir / "temp"));
  EXPECT_EQ(read_text(dir / "free"), "t");
}

TEST(WriteErrorToString, NoErrnoForAWriteThatTookNothing) {
  // kWriteZero stands for a write that accepted no bytes; it has its own text and no os error
  // number.
  EXPECT_EQ(write_error_to_string(kWriteZero), "failed to write whole buffer");
  EXPECT_EQ(write_error_to_string(ENOSPC), "No space left on device (os error 28)");
}

}  // namespace
}  // namespace wendelark::fsutil
