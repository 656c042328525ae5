/*
 * Checks which calls to a DesignCache run the decoder and which are answered from what it keeps.
 * The decode callbacks count their own runs, so a still counter after a get means a kept design
 * was served. Each test builds its own cache, and the eviction tests size its budget from the
 * measured memory_bytes of one design.
 */
#include "engine/requests/design_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace wendelark::engine {
namespace {

DesignKey key(const std::string& path, int64_t modified_ns = 1, std::string mime = "image/png") {
  return DesignKey{channel::FileIdentity{path, 100, modified_ns, 1, 2}, std::move(mime)};
}

// The callback holds calls by reference, so the counter must outlive it. Byte 4 * 2 + 3 of row 1
// is the alpha of pixel (2, 1), so side must be at least 3.
DesignDecode counting(std::atomic<int>& calls, uint32_t side = 4) {
  return [&calls, side]() -> std::expected<DesignRaster, std::string> {
    ++calls;
    DesignRaster raster(side, side);
    raster.row(1)[4 * 2 + 3] = 255;
    return raster;
  };
}

TEST(DesignCache, DecodesOneFileOnceAndAgainWhenItsIdentityChanges) {
  DesignCache cache(1 << 20);
  std::atomic<int> calls = 0;
  auto first = cache.get(key("/a.png"), counting(calls));
  auto again = cache.get(key("/a.png"), counting(calls));
  ASSERT_TRUE(first && again);
  EXPECT_EQ(first->get(), again->get());
  EXPECT_EQ(calls, 1);
  // Pixel (2, 1) is the one the decoder made opaque, hence a 1 x 1 box there.
  EXPECT_EQ((*again)->content_box(), (Box{2, 1, 1, 1}));
  // A new modification time, another decoder label: another entry each.
  ASSERT_TRUE(cache.get(key("/a.png", 2), counting(calls)));
  ASSERT_TRUE(cache.get(key("/a.png", 1, "image/jpeg"), counting(calls)));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(cache.stats().hits, 1u);
}

TEST(DesignCache, StaysWithinItsBudgetLeastRecentlyUsedFirstOut) {
  const size_t one = PreparedDesign(DesignRaster(16, 16)).memory_bytes();
  // Room for two designs and half of another, so a third has to push one out.
  DesignCache cache(2 * one + one / 2);
  std::atomic<int> calls = 0;
  auto a = cache.get(key("/a"), counting(calls, 16));
  ASSERT_TRUE(cache.get(key("/b"), counting(calls, 16)));
  ASSERT_TRUE(cache.get(key("/a"), counting(calls, 16)));  // /a is now the most recent
  ASSERT_TRUE(cache.get(key("/c"), counting(calls, 16)));  // /b leaves
  EXPECT_EQ(calls, 3);
  EXPECT_LE(cache.stats().bytes, 2 * one + one / 2);
  // Ask for /a before /b: fetching /b first would decode it and push out /a, by then the least
  // recent.
  ASSERT_TRUE(cache.get(key("/a"), counting(calls, 16)));
  EXPECT_EQ(calls, 3);
  ASSERT_TRUE(cache.get(key("/b"), counting(calls, 16)));
  EXPECT_EQ(calls, 4);
  // A design larger than the whole budget is served but not kept.
  ASSERT_TRUE(cache.get(key("/huge"), counting(calls, 64)));
  ASSERT_TRUE(cache.get(key("/huge"), counting(calls, 64)));
  EXPECT_EQ(calls, 6);
  // An evicted design a render still holds stays valid.
  EXPECT_EQ((*a)->raster().width, 16u);
}

TEST(DesignCache, ShrunkCopiesCountAgainstTheBudget) {
  const size_t one = PreparedDesign(DesignRaster(64, 64)).memory_bytes();
  DesignCache cache(2 * one + one / 4);
  std::atomic<int> calls = 0;
  ASSERT_TRUE(cache.get(key("/a"), counting(calls, 64)));
  auto b = cache.get(key("/b"), counting(calls, 64));
  ASSERT_TRUE(b);
  EXPECT_EQ(cache.stats().bytes, 2 * one);
  // A render shrinks /b for a placement: its copy (40 x 40, more than a quarter) is charged
  // when the cache settles, and /a, the least recent, leaves.
  const RgbaImage& copy = (*b)->pyramid().shrunk(40, 40);
  // The copy adds 40 * 40 * 4 = 6400 bytes of pixels, against 64 * 64 * 4 = 16384 for the full
  // raster.
  cache.settle();
  EXPECT_EQ(cache.stats().bytes, one + copy.pixels.size());
  EXPECT_EQ(cache.stats().entries, 1u);
  // Still two decodes: /b was served from the cache, so /a is the entry that left.
  ASSERT_TRUE(cache.get(key("/b"), counting(calls, 64)));
  EXPECT_EQ(calls, 2);
}

TEST(DesignCache, FailuresAreNotKept) {
  DesignCache cache(1 << 20);
  int calls = 0;
  auto failing = [&]() -> std::expected<DesignRaster, std::string> {
    ++calls;
    return std::unexpected(std::string("bad bytes"));
  };
  EXPECT_EQ(cache.get(key("/x"), failing).error(), "bad bytes");
  EXPECT_EQ(cache.get(key("/x"), failing).error(), "bad bytes");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(cache.stats().entries, 0u);
}

TEST(DesignCache, ThreadsAskingForOneDesignShareOneDecode) {
  DesignCache cache(1 << 20);
  std::atomic<int> calls = 0;
  auto slow = [&]() -> std::expected<DesignRaster, std::string> {
    ++calls;
    // The pause keeps the first decode running while the other threads arrive, so they meet an
    // unfinished decode rather than a finished entry.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return DesignRaster(8, 8);
  };
  std::vector<std::thread> threads;
  std::vector<const PreparedDesign*> got(8);
  for (size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] {
      auto d = cache.get(key("/shared"), slow);
      // Each thread writes its own slot of a vector sized beforehand, so no lock is needed; the
      // slots are read after the joins.
      got[i] = d ? d->get() : nullptr;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls, 1);
  for (const auto* d : got) EXPECT_EQ(d, got[0]);
}

}  // namespace
}  // namespace wendelark::engine
