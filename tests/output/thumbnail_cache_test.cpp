/*
 * Checks how a thumbnail's cache file name is derived, then how lookup and store behave against
 * real files on disk. A name joins a hash of the PSD path, the PSD's size, its modification time
 * in milliseconds and a cleaned-up revision, so a changed PSD is missed because its name differs.
 * The disk tests share a fixture that writes one PSD with a fixed timestamp and lists what the
 * cache folder holds. Lookup and store both stat the PSD first, so the file has to be in its
 * intended state before either call.
 */
#include "output/thumbnail_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "store_fixture.h"

namespace wo = wendelark::output;
namespace fs = std::filesystem;

namespace {

const std::string kRevision = "0.1.0-r6-thumb2";

// Wraps the tag in the JPEG start and end markers, so "one" becomes seven bytes and each tag gives
// distinguishable content.
std::vector<uint8_t> jpeg(std::string_view tag) {
  const std::string s = "\xFF\xD8" + std::string(tag) + "\xFF\xD9";
  return {s.begin(), s.end()};
}

TEST(ThumbnailCacheKey, Fnv1a64MatchesThePublishedVectors) {
  EXPECT_EQ(wo::fnv1a64_hex(""), "cbf29ce484222325");
  EXPECT_EQ(wo::fnv1a64_hex("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(wo::fnv1a64_hex("foobar"), "85944171f73967e8");
}

// Replacement works per UTF-8 character, not per byte: the seven bytes of the CJK letter and the
// emoji give two underscores. Letters, digits, dots, dashes and underscores pass unchanged.
TEST(ThumbnailCacheKey, RevisionKeepsOneCharacterPerCharacter) {
  const std::pair<std::string, std::string> cases[] = {
      {kRevision, kRevision},
      {"a b/c\\d", "a_b_c_d"},
      {"r\xC3\xA9v", "r_v"},                   // é: two bytes, one character
      {"\xE6\x97\xA5\xF0\x9F\x98\x80", "__"},  // a CJK letter and an emoji
      {"A-z.0_9", "A-z.0_9"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(wo::sanitize_cache_revision(in), out) << in;
}

TEST(ThumbnailCacheKey, NameJoinsHashSizeTimeAndRevision) {
  EXPECT_EQ(wo::thumbnail_cache_file_name("a", 1234, 1700000000123, kRevision),
            "af63dc4c8601ec8c-1234-1700000000123-0.1.0-r6-thumb2.jpg");
  EXPECT_EQ(wo::thumbnail_cache_file_name("a", 0, 5, ""), "af63dc4c8601ec8c-0-5-none.jpg");
  EXPECT_EQ(wo::thumbnail_cache_file_name("a", 1, 2, "x y"), "af63dc4c8601ec8c-1-2-x_y.jpg");
}

class ThumbnailCache : public wendelark::testing::AppDataTest {
 protected:
  void SetUp() override {
    AppDataTest::SetUp();
    psd_ = base_ / "Mockups" / "shirt.psd";
    save_psd("8BPS first", 1700000000);
  }
  // Writes the file and then sets its times, in that order because writing would move the
  // modification time again. Times are whole seconds here, while cache names carry milliseconds:
  // 1700000000 appears as 1700000000000.
  void save_psd(const std::string& bytes, int64_t seconds, const fs::path& at = {}) {
    const fs::path p = at.empty() ? psd_ : at;
    write(p, bytes);
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
  }
  fs::path cache() const { return app_data_ / "thumbnails"; }
  // Lists one level of the cache folder, subfolders included, in a set because directory order is
  // unspecified. With the error code passed in, a folder that does not exist yields an empty set
  // rather than an exception.
  std::set<std::string> cached() const {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(cache(), ec)) names.insert(e.path().filename());
    return names;
  }
  // The hit's display path, nullopt on a miss; a failure fails the test.
  static std::optional<std::string> hit(const std::string& psd, const std::string& rev) {
    auto found = wo::thumbnail_cache_path(psd, rev);
    if (!found) {
      ADD_FAILURE() << found.error();
      return std::nullopt;
    }
    // Removes the outer layer, which tells failure from success. The optional left over tells a
    // hit from a miss.
    return *found;
  }
  std::optional<std::string> lookup(const std::string& rev = kRevision) {
    return hit(psd_.string(), rev);
  }
  std::expected<std::string, std::string> store(std::string_view tag,
                                                const std::string& rev = kRevision) {
    return wo::store_template_thumbnail(psd_.string(), rev, jpeg(tag));
  }
  fs::path psd_;
};

TEST_F(ThumbnailCache, MissThenStoreThenHit) {
  EXPECT_EQ(lookup(), std::nullopt);
  auto stored = store("one");
  ASSERT_TRUE(stored) << stored.error();
  // The 10 is the length of "8BPS first", written by SetUp.
  const std::string name =
      wo::thumbnail_cache_file_name(psd_.string(), 10, 1700000000000, kRevision);
  EXPECT_EQ(*stored, (cache() / name).string());
  EXPECT_EQ(lookup(), *stored);
  const auto bytes = jpeg("one");
  EXPECT_EQ(read(cache() / name), std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(cached(), std::set<std::string>{name});
}

TEST_F(ThumbnailCache, ChangedPsdOrNewRevisionMisses) {
  ASSERT_TRUE(store("one"));
  EXPECT_EQ(lookup("0.1.1-r7-thumb2"), std::nullopt);
  save_psd("8BPS first", 1700000005);  // same size, saved again
  EXPECT_EQ(lookup(), std::nullopt);
  // Puts the original time back, so the size, 15 bytes against 10, is the sole difference from the
  // stored state.
  save_psd("8BPS longer now", 1700000000);  // other size, same time
  EXPECT_EQ(lookup(), std::nullopt);
}

TEST_F(ThumbnailCache, StorePrunesOnlyThatPsdsOlderFiles) {
  const fs::path other = base_ / "Mockups" / "mug.psd";
  save_psd("8BPS mug", 1600000000, other);
  ASSERT_TRUE(wo::store_template_thumbnail(other.string(), kRevision, jpeg("mug")));
  ASSERT_TRUE(store("old"));
  const std::string prefix = wo::fnv1a64_hex(psd_.string()) + "-";
  // A folder that shares the PSD's hash prefix must survive, so pruning cannot go by name alone.
  fs::create_directories(cache() / (prefix + "a-folder"));

  // Changes size and time, so the next store writes a new name and the "old" thumbnail becomes the
  // one to prune.
  save_psd("8BPS saved again", 1700000100);
  auto stored = store("new");
  ASSERT_TRUE(stored) << stored.error();
  const std::string mug =
      wo::thumbnail_cache_file_name(other.string(), 8, 1600000000000, kRevision);
  EXPECT_EQ(cached(),
            (std::set<std::string>{fs::path(*stored).filename(), mug, prefix + "a-folder"}));

  // The same state twice: the content is replaced, nothing else goes.
  ASSERT_TRUE(store("newer"));
  const auto bytes = jpeg("newer");
  // The path from the earlier store is still valid, since an unchanged PSD and revision give the
  // same name.
  EXPECT_EQ(read(*stored), std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(cached().size(), 3u);
}

TEST_F(ThumbnailCache, WrittenFormsOfOnePathAreSeparateEntries) {
  // The doubled slash opens the same file, but the hash is taken over the path as written. The two
  // spellings therefore get different prefixes, and storing under one does not prune the other.
  const std::string doubled = (base_ / "Mockups").string() + "//shirt.psd";
  ASSERT_TRUE(store("plain"));
  EXPECT_EQ(hit(doubled, kRevision), std::nullopt);
  ASSERT_TRUE(wo::store_template_thumbnail(doubled, kRevision, jpeg("doubled")));
  EXPECT_EQ(cached().size(), 2u);
  EXPECT_TRUE(lookup());
}

TEST_F(ThumbnailCache, MissingPsdFailsBothCommands) {
  const std::string missing = (base_ / "gone.psd").string();
  const std::string sentence = "Cannot stat PSD for thumbnail cache: " + missing;
  EXPECT_EQ(wo::thumbnail_cache_path(missing, kRevision).error(), sentence);
  EXPECT_EQ(wo::store_template_thumbnail(missing, kRevision, jpeg("x")).error(), sentence);
  // The explicit length keeps the NUL inside the string. Cut at that NUL, the path would name the
  // existing shirt.psd, so the expected error shows that the whole string counts.
  const std::string with_nul = psd_.string() + std::string("\0x", 2);
  EXPECT_EQ(wo::thumbnail_cache_path(with_nul, kRevision).error(),
            "Cannot stat PSD for thumbnail cache: " + with_nul);
  // A failed stat must end the store before the cache folder is created.
  EXPECT_FALSE(fs::exists(cache()));
}

// A store that dies half way leaves only a ".partial" file: never a hit, and the next store of
// that PSD removes it.
TEST_F(ThumbnailCache, InterruptedStoreIsNeverAHit) {
  const std::string big(64 * 1024, 'j');
  {
    // The limit lives in its own block so that it is gone before the later writes, which have to
    // succeed.
    wendelark::testing::FileSizeLimit limit(1024);
    auto failed = wo::store_template_thumbnail(psd_.string(), kRevision,
                                               std::vector<uint8_t>(big.begin(), big.end()));
    ASSERT_FALSE(failed);
  }
  EXPECT_EQ(lookup(), std::nullopt);
  EXPECT_TRUE(cached().empty());

  // A leftover carries the same hash prefix as finished thumbnails, which is how the next store
  // can tie it to this PSD.
  const std::string prefix = wo::fnv1a64_hex(psd_.string()) + "-";
  write(cache() / (prefix + "wendelark-1-2.partial"), "half a jpeg");
  EXPECT_EQ(lookup(), std::nullopt);
  ASSERT_TRUE(store("whole"));
  EXPECT_EQ(cached().size(), 1u);
}

}  // namespace
