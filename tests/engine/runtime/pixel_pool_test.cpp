/*
 * Exercises the pool that keeps freed pixel blocks for later requests: how sizes fall into
 * classes, which kept block is handed out, and which one goes when the budget is full. The tests
 * pass release the same size they asked allocate for, and read the result from stats(). The last
 * test looks at images instead, whose pixels must start at zero whatever a block held before.
 */
#include "engine/runtime/pixel_pool.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/runtime/image.h"

namespace wendelark::engine {
namespace {

constexpr size_t MiB = size_t(1) << 20;

TEST(PixelPool, SizeClassesRoundUpByAtMostASixteenth) {
  for (size_t n : {size_t(100), MiB - 1})
    EXPECT_EQ(PixelPool::size_class(n), n);  // below the pooled sizes: as asked
  for (size_t n : {MiB, MiB + 1, 3 * MiB + 12345, 100 * MiB + 7, size_t(5000) * 5000 * 4}) {
    const size_t c = PixelPool::size_class(n);
    EXPECT_GE(c, n);
    EXPECT_LE(c - n, n / 16 + 1) << n;
    // A class size is its own class, so rounding twice changes nothing.
    EXPECT_EQ(PixelPool::size_class(c), c) << n;
  }
}

TEST(PixelPool, AFreedBlockServesTheNextRequestOfItsClassWithinTheBudget) {
  PixelPool pool(10 * MiB);
  void* a = pool.allocate(4 * MiB);
  pool.release(a, 4 * MiB);
  EXPECT_EQ(pool.stats().free_bytes, PixelPool::size_class(4 * MiB));
  void* b = pool.allocate(4 * MiB - 100);  // same class
  EXPECT_EQ(b, a);
  EXPECT_EQ(pool.stats().reused, 1u);
  EXPECT_EQ(pool.stats().free_bytes, 0u);
  // Another class is not served from it.
  pool.release(b, 4 * MiB - 100);
  void* c = pool.allocate(2 * MiB);
  EXPECT_NE(c, a);
  // Over the budget the oldest kept block goes first.
  void* d = pool.allocate(5 * MiB);
  void* e = pool.allocate(5 * MiB);
  pool.release(d, 5 * MiB);  // 4 + 5 MiB kept
  // Three kept blocks would make 4 + 5 + 5 = 14 MiB against a budget of 10; without the oldest, 5
  // + 5 just fits.
  pool.release(e, 5 * MiB);  // the 4 MiB block leaves
  EXPECT_LE(pool.stats().free_bytes, 10 * MiB);
  const size_t fresh = pool.stats().fresh;
  void* f = pool.allocate(4 * MiB);
  EXPECT_EQ(pool.stats().fresh, fresh + 1);
  EXPECT_EQ(pool.allocate(5 * MiB), e);  // the most recently freed of its class first
  EXPECT_EQ(pool.allocate(5 * MiB), d);
  pool.release(c, 2 * MiB);
  pool.release(d, 5 * MiB);
  pool.release(e, 5 * MiB);
  pool.release(f, 4 * MiB);
  pool.trim(0);
  EXPECT_EQ(pool.stats().free_bytes, 0u);
}

TEST(PixelPool, NoBudgetAndSmallBuffersGoStraightToTheHeap) {
  PixelPool none(0);
  void* a = none.allocate(4 * MiB);
  none.release(a, 4 * MiB);
  EXPECT_EQ(none.stats().free_bytes, 0u);
  PixelPool pool(10 * MiB);
  void* s = pool.allocate(1000);
  pool.release(s, 1000);
  EXPECT_EQ(pool.stats().free_bytes, 0u);
}

TEST(RgbaImage, IsTransparentBlackEvenOnAReusedBlock) {
  {
    RgbaImage dirty(1024, 1024);
    // Non-zero bytes show up below if the block comes back without being cleared.
    std::memset(dirty.pixels.data(), 0xab, dirty.pixels.size());
  }
  const RgbaImage fresh(1024, 1024);
  // The step leaves 3 when divided by 4, so the samples go through all four channels.
  for (size_t i = 0; i < fresh.pixels.size(); i += 4099) ASSERT_EQ(fresh.pixels[i], 0) << i;
  EXPECT_EQ(RgbaImage::uninitialized(3, 2).pixels.size(), 24u);
}

}  // namespace
}  // namespace wendelark::engine
