/*
 * Tests writing rendered files below an output root and deleting them again. A write checks the
 * relative path and the root, puts the bytes into a .partial file in the target folder, then takes
 * the name lock, picks a free name and moves the file there without replacing anything. The raw
 * form takes both paths from a JSON header in front of the bytes, or a handle to bytes kept
 * elsewhere, and ends in the same write. Most tests check the answer as well as the folder, since
 * a refused or failed write must leave no file behind.
 */
#include "output/rendered_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <latch>
#include <map>
#include <set>
#include <thread>

#include "fs/file_io.h"
#include "fs/paths.h"
#include "output/atomic_write.h"
#include "store_fixture.h"

namespace wo = wendelark::output;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Builds a raw body: the header's length in four bytes, lowest first, then header and content. The
// header `{}` gives 2, 0, 0, 0 and its two characters. `declared` replaces the true length to make
// frames that lie about it.
std::vector<uint8_t> frame(std::string_view header, std::string_view content,
                           std::optional<uint32_t> declared = std::nullopt) {
  const uint32_t n = declared.value_or(static_cast<uint32_t>(header.size()));
  std::vector<uint8_t> out{static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                           static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// Every name under `dir`, relative to it, recursively.
std::set<std::string> tree(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  // With `ec` a folder that does not exist gives the end iterator and so an empty set, which lets
  // a test look before a writer has made it. fs::relative() resolves links, so a link and its
  // target inside `dir` share one name in the set.
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       it != fs::recursive_directory_iterator(); ++it) {
    out.insert(fs::relative(it->path(), dir).string());
  }
  return out;
}

bool has_partial(const fs::path& dir) {
  for (const auto& name : tree(dir)) {
    if (name.find(".partial") != std::string::npos) return true;
  }
  return false;
}

class RenderedFile : public wendelark::testing::AppDataTest {
 protected:
  void SetUp() override {
    AppDataTest::SetUp();
    fs::create_directories(base_ / "out");
    // Answers hold the canonical path, so the expected ones must start from it too, in case the
    // temporary folder is itself reached through a link.
    root_ = fs::canonical(base_ / "out");
  }
  std::expected<std::string, std::string> render(std::string_view relative,
                                                 std::string_view content, const fs::path& root) {
    return wo::write_rendered_file(root.native(), relative, bytes_of(content));
  }
  std::expected<std::string, std::string> render(std::string_view relative,
                                                 std::string_view content = "png") {
    return render(relative, content, root_);
  }
  fs::path root_;
};

// --- Relative paths ---

struct PathCase {
  std::string relative;
  std::string written;  // path under the root, or "" when it fails
  std::string error;
};

class RelativePaths : public RenderedFile, public ::testing::WithParamInterface<PathCase> {};

TEST_P(RelativePaths, AreWrittenAtTheirNamesOrRefused) {
  const PathCase& c = GetParam();
  auto result = render(c.relative);
  // An empty `written` selects the refusal branch. It looks at base_ as well as the root, because
  // a path with `..` could have made something beside the root.
  if (c.written.empty()) {
    ASSERT_FALSE(result) << *result;
    EXPECT_EQ(result.error(), c.error);
    EXPECT_TRUE(tree(root_).empty());
    EXPECT_EQ(tree(base_), (std::set<std::string>{"out"}));
  } else {
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, (root_ / c.written).string());
    EXPECT_EQ(read(root_ / c.written), "png");
  }
}

const std::string kUnsafe = "Rendered file path contains unsafe components";
const std::string kMustBeRelative = "Rendered file path must be relative";

// A backslash separates like a slash. A dot part inside the path, doubled separators and a
// trailing one are dropped, so shirt//front.png and shirt/front.png/ both give shirt/front.png. A
// leading dot part, `..` anywhere, one leading separator, a NUL or a drive letter without a
// separator is unsafe. A drive letter with one, or two leading separators, must instead be told
// that the path has to be relative. Names that only begin with dots, such as `...`, are ordinary.
INSTANTIATE_TEST_SUITE_P(
    Cases, RelativePaths,
    ::testing::Values(PathCase{"front.png", "front.png", ""},
                      PathCase{"shirt/./front.png", "shirt/front.png", ""},
                      PathCase{"shirt//front.png", "shirt/front.png", ""},
                      PathCase{"shirt\\front.png", "shirt/front.png", ""},
                      PathCase{"shirt/front.png/", "shirt/front.png", ""},
                      PathCase{".hidden.png", ".hidden.png", ""},
                      PathCase{".../x.png", ".../x.png", ""}, PathCase{"./front.png", "", kUnsafe},
                      PathCase{".", "", kUnsafe}, PathCase{"../front.png", "", kUnsafe},
                      PathCase{"shirt/../front.png", "", kUnsafe},
                      PathCase{"shirt\\..\\front.png", "", kUnsafe},
                      PathCase{"/front.png", "", kUnsafe}, PathCase{"\\front.png", "", kUnsafe},
                      PathCase{"C:front.png", "", kUnsafe},
                      PathCase{std::string("a\0b.png", 7), "", kUnsafe},
                      PathCase{"shirt/" + std::string("x\0/../../y", 10), "", kUnsafe},
                      PathCase{"D:/front.png", "", kMustBeRelative},
                      PathCase{"d:\\front.png", "", kMustBeRelative},
                      PathCase{"//server/share/x.png", "", kMustBeRelative},
                      PathCase{"\\\\server\\share\\x.png", "", kMustBeRelative},
                      PathCase{"", "", "Rendered file path escapes output root"}));

// --- Names, roots, folders ---

TEST_F(RenderedFile, TakenNamesGetTheNextFreeNumberAndKeepTheirContent) {
  // Comparing the result with a string is true only for a success with exactly that text.
  // Numbering starts at 2 and goes before the extension.
  EXPECT_EQ(render("front.png", "one"), (root_ / "front.png").string());
  EXPECT_EQ(render("front.png", "two"), (root_ / "front-2.png").string());
  EXPECT_EQ(render("front.png", "three"), (root_ / "front-3.png").string());
  EXPECT_EQ(read(root_ / "front.png"), "one");
  EXPECT_EQ(read(root_ / "front-2.png"), "two");
  EXPECT_EQ(read(root_ / "front-3.png"), "three");
  EXPECT_FALSE(has_partial(root_));
}

TEST_F(RenderedFile, ADanglingLinkAtTheWishedNameIsLeftAndTheNextNameTaken) {
  // fs::exists() follows links and calls this name free, though it is taken. Writing through the
  // link would create base_/nowhere, which is checked below.
  fs::create_symlink(base_ / "nowhere", root_ / "front.png");
  EXPECT_EQ(render("front.png", "one"), (root_ / "front-2.png").string());
  EXPECT_TRUE(fs::is_symlink(root_ / "front.png"));
  EXPECT_FALSE(fs::exists(base_ / "nowhere"));
  EXPECT_EQ(read(root_ / "front-2.png"), "one");
}

// A partial file whose writer is gone (its process ended, or an earlier process had the same
// id) is removed when the next write in its folder starts; a live writer's stays, and so does
// anything that is no regular file.
TEST_F(RenderedFile, StalePartialsGoAtTheNextWriteInTheirFolder) {
  // Once the child has been waited for, its id names a process that has ended. _exit() skips the
  // exit handlers the child inherited from the test program.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  const auto now_ns = std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
  // Another process that runs on (a writer of another instance) and a write of this one in
  // flight: both are live.
  const pid_t other = ::fork();
  if (other == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(other, 0);
  // Ends the paused child on every way out of the test, including a failed ASSERT. It is built
  // only after the check that fork() worked, because kill() with -1 would signal every process it
  // may reach.
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{other};
  const std::string me = std::to_string(::getpid());
  const std::string dead = ".wendelark-" + std::to_string(child) + "-" + now_ns + ".partial";
  const std::string earlier_me = ".wendelark-" + me + "-" + now_ns + ".partial";
  // Asking for a name registers it as in flight in this process. `earlier_me` holds the same
  // process id but was made by hand, so it counts as left over from an earlier process; the id
  // alone does not decide.
  const std::string live = wo::partial_file_name().value();
  const std::string live_other = ".wendelark-" + std::to_string(other) + "-" + now_ns + ".partial";
  // By its name this entry is stale, but it is a link and must stay.
  const std::string linked = ".wendelark-" + std::to_string(child) + "-1.partial";
  for (const std::string& name : {dead, earlier_me, live, live_other})
    write(root_ / "sub" / name, "half");
  write(root_ / "sub" / "keep.png", "png");
  fs::create_symlink(root_ / "sub" / "keep.png", root_ / "sub" / linked);
  write(root_ / "other" / dead, "half");
  ASSERT_TRUE(render("sub/new.png").has_value());
  // (tree() names the link by what it leads to.)
  EXPECT_EQ(tree(root_ / "sub"), (std::set<std::string>{live, live_other, "keep.png", "new.png"}));
  EXPECT_TRUE(fs::is_symlink(root_ / "sub" / linked));
  // Only the folder written to: the start-up sweep takes the others.
  EXPECT_TRUE(fs::exists(root_ / "other" / dead));
  write(root_ / "deep" / "er" / dead, "half");
  // The two are other/ and deep/er/. In sub/ the stale files went with the write above, and what
  // remains there is live or a link.
  EXPECT_EQ(wo::remove_stale_partials_under(root_), 2u);
  EXPECT_FALSE(fs::exists(root_ / "other" / dead));
  EXPECT_FALSE(fs::exists(root_ / "deep" / "er" / dead));
  EXPECT_TRUE(fs::exists(root_ / "sub" / live));
  // Once forgotten, a name with this process's own id is no longer in flight and turns stale,
  // while the paused child's name stays live. Names of another form are not stale, whatever their
  // ending.
  wo::forget_partial_name(live);
  EXPECT_TRUE(wo::is_stale_partial_name(live));
  EXPECT_FALSE(wo::is_stale_partial_name(live_other));
  EXPECT_FALSE(wo::is_stale_partial_name("report.partial"));
  EXPECT_FALSE(wo::is_stale_partial_name(".wendelark-x-1.partial"));
}

TEST_F(RenderedFile, EmptyContentMakesAnEmptyFile) {
  ASSERT_TRUE(render("a/b/empty.png", ""));
  EXPECT_EQ(fs::file_size(root_ / "a/b/empty.png"), 0u);
}

TEST_F(RenderedFile, OutputRootChecks) {
  // A root of white space alone counts as missing, also when the white space is not ASCII.
  EXPECT_EQ(render("x.png", "png", "  \t").error(), "Output root is required");
  EXPECT_EQ(render("x.png", "png", "\xE3\x80\x80").error(), "Output root is required");
  write(base_ / "file", "not a folder");
  EXPECT_EQ(render("x.png", "png", base_ / "file").error(), "Output root is not a directory");
  // A NUL would cut the root short; the write must not land in the shorter folder.
  auto with_nul = wo::write_rendered_file(root_.string() + std::string("\0/elsewhere", 11), "x.png",
                                          bytes_of("png"));
  EXPECT_EQ(with_nul.error(), wendelark::fsutil::io_error_to_string(EINVAL));
  EXPECT_TRUE(tree(root_).empty());
}

TEST_F(RenderedFile, MissingRootIsCreatedAndAnswerIsCanonical) {
  // The `..` is resolved before the answer is given: new/deep/../root becomes new/root.
  auto written = render("x.png", "png", base_ / "new" / "deep" / ".." / "root");
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, (fs::canonical(base_) / "new/root/x.png").string());
}

TEST_F(RenderedFile, FolderPartThatIsAFileFailsWithTheSystemText) {
  write(root_ / "front.png", "file");
  // EEXIST comes from making a folder where a file already stands.
  EXPECT_EQ(render("front.png/x.png").error(), wendelark::fsutil::io_error_to_string(EEXIST));
  EXPECT_EQ(read(root_ / "front.png"), "file");
}

TEST_F(RenderedFile, LinkedFolderLeadingOutOfTheRootIsRefused) {
  fs::create_directories(base_ / "elsewhere");
  fs::create_directory_symlink(base_ / "elsewhere", root_ / "link");
  // Every part of the wished path looks harmless as text, and only resolving the link shows that
  // the folder lies elsewhere.
  EXPECT_EQ(render("link/x.png").error(), "Rendered file parent escapes output root");
  // Checked before anything is created: no folder appears outside the root.
  EXPECT_EQ(render("link/deeper/x.png").error(), "Rendered file parent escapes output root");
  EXPECT_EQ(render("link/a/b/c/x.png").error(), "Rendered file parent escapes output root");
  EXPECT_EQ(tree(base_ / "elsewhere"), std::set<std::string>{});
  EXPECT_FALSE(fs::exists(base_ / "elsewhere/x.png"));
  EXPECT_FALSE(fs::exists(base_ / "elsewhere/deeper/x.png"));
}

TEST_F(RenderedFile, LinkedFolderInsideTheRootIsFine) {
  fs::create_directories(root_ / "real");
  fs::create_directory_symlink(root_ / "real", root_ / "alias");
  // The answer keeps the link's name although the file lands in real/; resolving is for the check,
  // not for the answer.
  EXPECT_EQ(render("alias/x.png"), (root_ / "alias/x.png").string());
  EXPECT_EQ(read(root_ / "real/x.png"), "png");
}

TEST_F(RenderedFile, FailedWriteLeavesNoTemporaryFile) {
  const std::string big(64 * 1024, 'x');
  {
    // 64 KiB against a limit of 1 KiB: the write breaks off after the temporary file exists, so
    // there is something to clean up.
    wendelark::testing::FileSizeLimit limit(1024);
    auto failed = render("big.png", big);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), wendelark::fsutil::io_error_to_string(EFBIG));
  }
  EXPECT_TRUE(tree(root_).empty());
}

TEST_F(RenderedFile, SimulatedFullDiskFailsLikeARealOneUntilSpaceIsBack) {
  // One more write may succeed, and the next one fails as if the disk were full.
  wo::simulate_full_output_disk(1);
  EXPECT_TRUE(render("one.png"));
  auto full = render("two.png");
  // Switched off before the first ASSERT, as the setting is global and a failing test would
  // otherwise hand it on to later ones.
  wo::simulate_full_output_disk(std::nullopt);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), wendelark::fsutil::write_error_to_string(ENOSPC));
  EXPECT_EQ(tree(root_), (std::set<std::string>{"one.png"}));
  EXPECT_TRUE(render("two.png"));
}

// --- The final move never replaces ---

TEST_F(RenderedFile, AtomicWriteRefusesATakenNameAndCleansUp) {
  // Called directly, this function does not look for a free name; numbering belongs to
  // write_rendered_file(). A file, a folder and a dangling link all count as taken.
  write(root_ / "taken.png", "original");
  EXPECT_EQ(wo::write_file_atomically(root_ / "taken.png", bytes_of("new")).error(),
            "Output target already exists");
  EXPECT_EQ(read(root_ / "taken.png"), "original");

  fs::create_directory(root_ / "folder.png");
  EXPECT_EQ(wo::write_file_atomically(root_ / "folder.png", bytes_of("new")).error(),
            "Output target already exists");

  // A dangling link is a taken name too: the link is left as it was.
  fs::create_symlink(base_ / "nowhere", root_ / "dangling.png");
  EXPECT_EQ(wo::write_file_atomically(root_ / "dangling.png", bytes_of("new")).error(),
            "Output target already exists");
  EXPECT_TRUE(fs::is_symlink(root_ / "dangling.png"));
  EXPECT_FALSE(fs::exists(base_ / "nowhere"));

  EXPECT_FALSE(has_partial(root_));
  EXPECT_TRUE(wo::write_file_atomically(root_ / "free.png", bytes_of("new")));
  EXPECT_EQ(read(root_ / "free.png"), "new");
}

// Writers that race past the free-name check (as another process would) meet at the final
// move: exactly one wins, the file is wholly the winner's, and nothing else is left.
TEST_F(RenderedFile, RacingAtomicWritersNeverReplaceOrMix) {
  constexpr int kWriters = 8;
  for (int round = 0; round < 20; ++round) {
    const fs::path target = root_ / ("race-" + std::to_string(round) + ".png");
    // The latch lets the writers go once all eight have built their content, so that their moves
    // fall close together. Each writes 256 KiB of its own letter, so a mixture of two files would
    // show in the comparison. Repeating it 20 times gives different timings a chance.
    std::latch start(kWriters);
    std::vector<std::expected<void, std::string>> results(kWriters);
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        const std::vector<uint8_t> content(256 * 1024, static_cast<uint8_t>('a' + w));
        start.arrive_and_wait();
        // Each thread has its own element of a vector that does not grow, so no lock is needed;
        // the joins come before the reading.
        results[w] = wo::write_file_atomically(target, content);
      });
    }
    for (auto& t : threads) t.join();
    int winner = -1;
    for (int w = 0; w < kWriters; ++w) {
      if (results[w]) {
        EXPECT_EQ(winner, -1) << "two writers succeeded";
        winner = w;
      } else {
        EXPECT_EQ(results[w].error(), "Output target already exists");
      }
    }
    ASSERT_NE(winner, -1);
    EXPECT_EQ(read(target), std::string(256 * 1024, static_cast<char>('a' + winner)));
  }
  EXPECT_FALSE(has_partial(root_));
}

TEST_F(RenderedFile, ConcurrentWritersOfOnePathGetDistinctNames) {
  constexpr int kWriters = 8;
  std::latch start(kWriters);
  std::vector<std::expected<std::string, std::string>> results(kWriters);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      const std::string content(128 * 1024, static_cast<char>('a' + w));
      start.arrive_and_wait();
      results[w] = render("shirt/front.png", content);
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> answered;
  for (int w = 0; w < kWriters; ++w) {
    ASSERT_TRUE(results[w]) << results[w].error();
    // insert() gives false for a path already answered, which would mean that one writer took
    // another's name.
    EXPECT_TRUE(answered.insert(*results[w]).second) << "two writers got " << *results[w];
    EXPECT_EQ(read(*results[w]), std::string(128 * 1024, static_cast<char>('a' + w)));
  }
  std::set<std::string> files;
  for (const auto& p : answered) files.insert(fs::path(p).filename().string());
  // The folder holds the answered names and nothing else, so no temporary file is left.
  EXPECT_EQ(tree(root_ / "shirt"), files);
}

// The bytes are written and flushed before the name lock is taken: a writer held at the lock
// has its whole file in a temporary one, and takes the free name as it is once it gets the lock.
TEST_F(RenderedFile, BytesAreWrittenOutsideTheNameLockAndTheNameIsChosenAfter) {
  const std::string content(512 * 1024, 'w');
  std::expected<std::string, std::string> result;
  std::thread writer;
  {
    // Holding the lock stops the writer between its finished temporary file and the choice of a
    // name. If the bytes were written under the lock instead, the loop below would wait for ever,
    // since no temporary file would reach 524288 bytes.
    auto held = wo::rendered_file_write_lock().lock();
    ASSERT_TRUE(held);
    writer = std::thread([&] { result = render("shirt/front.png", content); });
    auto partial_size = [&]() -> std::uintmax_t {
      for (const auto& name : tree(root_)) {
        std::error_code ec;
        if (name.find(".partial") != std::string::npos) {
          // The file may vanish between the listing and this call, so an error means to look on
          // and not to throw.
          const auto size = fs::file_size(root_ / name, ec);
          if (!ec) return size;
        }
      }
      return 0;
    };
    while (partial_size() < content.size()) std::this_thread::yield();
    // Another program takes the wished name meanwhile.
    write(root_ / "shirt" / "front.png", "theirs");
  }
  // Must stay outside the block above: the writer needs the lock that `held` gives up at its end,
  // and joining before that would block both threads.
  writer.join();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(fs::path(*result).filename(), "front-2.png");
  EXPECT_EQ(read(*result), content);
  EXPECT_EQ(read(root_ / "shirt" / "front.png"), "theirs");
  EXPECT_FALSE(has_partial(root_));
}

// --- Raw frame ---

struct FrameCase {
  // Also becomes the last part of the test's name, so it may hold letters, digits and underscores
  // only.
  std::string name;
  std::vector<uint8_t> body;
  std::string error;  // exact sentence, or a prefix ending in ": " followed by the reader's text
  std::string detail = "";
};

class RawFrames : public RenderedFile, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(RawFrames, AreRefusedBeforeAnyWrite) {
  const FrameCase& c = GetParam();
  auto result = wo::write_rendered_file_raw(c.body);
  ASSERT_FALSE(result) << *result;
  // Without `detail` the sentence must match exactly. With it, the start is fixed and the parser's
  // own text has to contain the given part.
  if (c.detail.empty()) {
    EXPECT_EQ(result.error(), c.error);
  } else {
    EXPECT_THAT(result.error(), StartsWith(c.error));
    EXPECT_THAT(result.error(), HasSubstr(c.detail));
  }
  EXPECT_TRUE(tree(base_ / "out").empty());
}

const std::string kInvalid = "Rendered file frame header is invalid: ";
const std::string kRoot = "/nonexistent-root-for-frame-tests";

// The first four cases fail on lengths alone. `length_past_end` declares 3 bytes where 2 follow.
// `huge_length` guards the sum: 4 + 0xFFFFFFFF wraps to 3 in 32 bits and would seem to fit the
// 4-byte frame. `zero_length` shows that the header ends where the length says, so the content is
// not read as JSON. The others are malformed or incomplete headers, among them a repeated member,
// where neither value may win silently.
INSTANTIATE_TEST_SUITE_P(
    Cases, RawFrames,
    ::testing::Values(
        FrameCase{"empty", {}, "Rendered file frame is too short"},
        FrameCase{"three_bytes", {1, 0, 0}, "Rendered file frame is too short"},
        FrameCase{"length_past_end", frame("{}", "", 3), "Rendered file frame header is truncated"},
        FrameCase{"huge_length", frame("", "", 0xFFFFFFFFu),
                  "Rendered file frame header is truncated"},
        FrameCase{"zero_length", frame("", "content"), kInvalid, "EOF while parsing"},
        FrameCase{"not_json", frame("{oops", ""), kInvalid, "line 1 column"},
        FrameCase{"array_form", frame(R"(["/tmp","x.png"])", ""), kInvalid,
                  "invalid type: sequence"},
        FrameCase{"missing_member", frame(R"({"outputRoot":"/tmp"})", ""), kInvalid,
                  "missing field `relativePath`"},
        FrameCase{"repeated_member",
                  frame(R"({"outputRoot":"/a","relativePath":"x","outputRoot":"/b"})", ""),
                  kInvalid, "duplicate field `outputRoot`"},
        FrameCase{"not_text", frame(R"({"outputRoot":1,"relativePath":"x"})", ""), kInvalid,
                  "invalid type: integer `1`"},
        FrameCase{"trailing", frame(R"({"outputRoot":"/a","relativePath":"x"} x)", ""), kInvalid,
                  "trailing characters"},
        FrameCase{"bad_utf8", frame("{\"outputRoot\":\"\xFF\",\"relativePath\":\"x\"}", ""),
                  kInvalid, "valid UTF-8"}),
    [](const auto& info) { return info.param.name; });

TEST_F(RenderedFile, RawFrameWritesTheBytesAfterTheHeader) {
  // The members stand in another order than elsewhere, and one of them is unknown: both are
  // accepted.
  const std::string header =
      R"({"relativePath":"a/front.png","extra":[1,2],"outputRoot":")" + root_.string() + R"("})";
  // The length is explicit because the content has a NUL inside; it must reach the file uncut.
  std::string content("\x89PNG\0\r\n", 7);
  auto written = wo::write_rendered_file_raw(frame(header, content));
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, (root_ / "a/front.png").string());
  EXPECT_EQ(read(root_ / "a/front.png"), content);

  // Exactly 4 + N bytes: an empty file.
  auto empty = wo::write_rendered_file_raw(frame(header, ""));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, (root_ / "a/front-2.png").string());
  EXPECT_EQ(fs::file_size(root_ / "a/front-2.png"), 0u);
}

// A kept result named by handle: its bytes are written, the handle is used up either way.
TEST_F(RenderedFile, RawFrameWithAResultHandleWritesTheKeptBytes) {
  std::map<std::string, std::vector<uint8_t>> store = {{"result:1", bytes_of("jpeg-1")},
                                                       {"result:2", bytes_of("jpeg-2")},
                                                       {"result:3", bytes_of("jpeg-3")}};
  // Moves the bytes out and erases the entry, so a handle works once. The lambda refers to
  // `store`, which lets the test see at the end what was used up.
  wo::TakeResult take = [&](const std::string& handle) -> std::optional<std::vector<uint8_t>> {
    auto it = store.find(handle);
    if (it == store.end()) return std::nullopt;
    auto bytes = std::move(it->second);
    store.erase(it);
    return bytes;
  };
  auto header = [&](std::string_view relative, std::string_view handle) {
    return R"({"outputRoot":")" + root_.string() + R"(","relativePath":")" + std::string(relative) +
           R"(","resultHandle":")" + std::string(handle) + R"("})";
  };
  auto written = wo::write_rendered_file_raw(frame(header("d/front.jpg", "result:1"), ""), take);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, (root_ / "d/front.jpg").string());
  EXPECT_EQ(read(root_ / "d/front.jpg"), "jpeg-1");
  // The free-name rule still holds.
  EXPECT_EQ(wo::write_rendered_file_raw(frame(header("d/front.jpg", "result:2"), ""), take),
            (root_ / "d/front-2.jpg").string());
  EXPECT_EQ(read(root_ / "d/front-2.jpg"), "jpeg-2");
  // Used once only, and an unknown handle fails with its sentence.
  EXPECT_EQ(wo::write_rendered_file_raw(frame(header("d/again.jpg", "result:1"), ""), take).error(),
            "Render result is no longer available");
  EXPECT_EQ(wo::write_rendered_file_raw(frame(header("d/x.jpg", "result:9"), ""), take).error(),
            "Render result is no longer available");
  // A refused write still uses the handle up.
  EXPECT_EQ(wo::write_rendered_file_raw(frame(header("../x.jpg", "result:3"), ""), take).error(),
            kUnsafe);
  // The first two were written and the third was taken by the refused write, so a caller cannot
  // try again with the same handle.
  EXPECT_TRUE(store.empty());
  EXPECT_EQ(tree(root_ / "d"), (std::set<std::string>{"front.jpg", "front-2.jpg"}));
  // A null handle is no handle: the bytes after the header are written.
  const std::string null_handle =
      R"({"outputRoot":")" + root_.string() + R"(","relativePath":"n.png","resultHandle":null})";
  EXPECT_TRUE(wo::write_rendered_file_raw(frame(null_handle, "png"), take));
  EXPECT_EQ(read(root_ / "n.png"), "png");
}

TEST_F(RenderedFile, RawFrameHeaderPathsAreCheckedLikeArguments) {
  const std::string header =
      R"({"outputRoot":")" + root_.string() + R"(","relativePath":"../x.png"})";
  // The paths come from JSON here, yet they pass the same check with the same sentence as a direct
  // call.
  EXPECT_EQ(wo::write_rendered_file_raw(frame(header, "x")).error(), kUnsafe);
}

// --- Delete ---

TEST_F(RenderedFile, DeleteChecksRootAndFile) {
  write(root_ / "a/front.png", "png");
  write(base_ / "outside.png", "png");
  fs::create_directories(root_ / "folder");
  // The link lies in the root but its target does not. The path is resolved before it is compared,
  // so it is refused and outside.png survives.
  fs::create_symlink(base_ / "outside.png", root_ / "link.png");
  const std::string root = root_.string();

  EXPECT_EQ(wo::delete_rendered_file(" ", (root_ / "a/front.png").string()).error(),
            "Output root is required");
  // The root is checked before the file, so a missing root is reported although `x` names no file
  // either.
  EXPECT_EQ(wo::delete_rendered_file((base_ / "missing").string(), "x").error(),
            "Output root is unavailable: " + wendelark::fsutil::io_error_to_string(ENOENT));
  EXPECT_EQ(wo::delete_rendered_file(root, (root_ / "none.png").string()).error(),
            "Rendered file is unavailable: " + wendelark::fsutil::io_error_to_string(ENOENT));
  EXPECT_EQ(wo::delete_rendered_file(root, (base_ / "outside.png").string()).error(),
            "Rendered file path escapes output root");
  EXPECT_EQ(wo::delete_rendered_file(root, (root_ / "link.png").string()).error(),
            "Rendered file path escapes output root");
  // Starts with the root's text, but a/../.. climbs to the folder above it.
  EXPECT_EQ(wo::delete_rendered_file(root, (root_ / "a/../../outside.png").string()).error(),
            "Rendered file path escapes output root");
  EXPECT_EQ(wo::delete_rendered_file(root, (root_ / "folder").string()).error(),
            "Rendered file path is not a file");
  EXPECT_TRUE(fs::exists(base_ / "outside.png"));

  EXPECT_TRUE(wo::delete_rendered_file(root, (root_ / "a/front.png").string()));
  EXPECT_FALSE(fs::exists(root_ / "a/front.png"));
}

// Works on the text of the paths, none of which need exist. As plain strings /a/bc/d begins with
// /a/b, so a prefix test would wrongly accept it; the parts `bc` and `b` differ. A path lies
// inside itself, the top folder contains every path tested here, and case counts.
TEST(LiesInside, ComparesWholeComponents) {
  EXPECT_TRUE(wo::lies_inside("/a/b/c", "/a/b"));
  EXPECT_TRUE(wo::lies_inside("/a/b", "/a/b"));
  EXPECT_TRUE(wo::lies_inside("/a/b/c", "/"));
  EXPECT_FALSE(wo::lies_inside("/a/bc/d", "/a/b"));
  EXPECT_FALSE(wo::lies_inside("/a", "/a/b"));
  EXPECT_FALSE(wo::lies_inside("/A/b/c", "/a/b"));
}

}  // namespace
