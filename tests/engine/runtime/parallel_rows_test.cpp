// Rows spread over the spare cores, and the scope that keeps small work on its caller.
#include "engine/runtime/parallel_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace wendelark::engine {
namespace {

TEST(ParallelRows, ACallerOnlyScopeKeepsEveryRangeOnTheCaller) {
  const std::thread::id caller = std::this_thread::get_id();
  auto run = [&](unsigned slots) {
    std::vector<int> done(4000, 0);
    std::atomic<int> elsewhere = 0;
    parallel_rows(done.size(), 16, slots, [&](unsigned slot, size_t b, size_t e) {
      if (std::this_thread::get_id() != caller || slot != 0) ++elsewhere;
      for (size_t i = b; i < e; ++i) ++done[i];
    });
    EXPECT_EQ(std::count(done.begin(), done.end(), 1), 4000);
    return elsewhere.load();
  };
  {
    CallerOnlyScope alone;
    {
      CallerOnlyScope nested;
      EXPECT_EQ(parallel_slots(4000, 16), 1u);
    }
    EXPECT_EQ(parallel_slots(4000, 16), 1u);  // the outer scope still holds
    EXPECT_EQ(run(8), 0);                     // even where the caller asks for more slots
    BesideTask beside([&] { EXPECT_EQ(std::this_thread::get_id(), caller); });
    beside.wait();
  }
  // Out of the scope the helpers take part again where the machine has spare cores.
  if (std::thread::hardware_concurrency() > 1) EXPECT_GT(parallel_slots(4000, 16), 1u);
  run(parallel_slots(4000, 16));
}

}  // namespace
}  // namespace wendelark::engine
