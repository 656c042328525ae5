#include "engine/runtime/parallel_rows.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace wendelark::engine {
#if !defined(__EMSCRIPTEN__)
namespace {

std::atomic<unsigned> g_requests{0};
std::atomic<bool> g_helpers{true};
thread_local unsigned t_caller_only = 0;

constexpr unsigned kMostSlots = 8;

unsigned machine_cores() {
  static const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return cores;
}

struct Job {
  const std::function<void(unsigned, size_t, size_t)>* work = nullptr;
  size_t count = 0, grain = 1;
  std::atomic<size_t> next{0};
  std::mutex mutex;
  std::condition_variable idle;
  int active = 0;              // helpers inside run()
  bool closed = false;         // the caller is done: helpers that come later leave at once
  std::exception_ptr failure;  // the first range that threw; the caller rethrows it

  // Never throws: a throw on a pool thread would end the process, and one on the caller
  // must not leave helpers running on its frame.
  void run(unsigned slot, size_t most = SIZE_MAX) noexcept {
    try {
      for (; most > 0; --most) {
        const size_t begin = next.fetch_add(grain, std::memory_order_relaxed);
        if (begin >= count) return;
        (*work)(slot, begin, std::min(count, begin + grain));
      }
    } catch (...) {
      next.store(count, std::memory_order_relaxed);  // hand out no more ranges
      std::lock_guard lock(mutex);
      if (!failure) failure = std::current_exception();
    }
  }
};

class HelperPool {
 public:
  static HelperPool& shared() {
    static HelperPool* pool = new HelperPool();  // never destroyed: threads may still wait
    return *pool;
  }
  std::atomic<bool> started{false};

  void help(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
    // The helpers are started by one of their own on first use: the first caller pays for one
    // thread, not for all of them, and works on while they come (a small first raster, such
    // as a lone composite's, is done before they do).
    // A thread the system refuses leaves fewer helpers; the callers do the work themselves.
    // One helper per core: a render's placements drawn ahead and its export drawn beside the
    // composite run on helpers themselves, while the thread that asked for them waits, so
    // fewer would leave a core idle through most of a render.
    std::call_once(started_, [this] {
      started.store(true, std::memory_order_relaxed);
      try {
        std::thread([this] {
          try {
            for (unsigned i = 1; i < std::min(cores_, kMostSlots * 2); ++i)
              std::thread([this] { serve(); }).detach();
          } catch (...) {
          }
          serve();
        }).detach();
      } catch (...) {
      }
    });
  }

 private:
  HelperPool() : cores_(machine_cores()) {}

  void serve() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  const unsigned cores_;
  std::once_flag started_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
};

void help_with(const std::shared_ptr<Job>& job, unsigned slot) {
  {
    std::lock_guard lock(job->mutex);
    if (job->closed) return;
    ++job->active;
  }
  job->run(slot);
  {
    std::lock_guard lock(job->mutex);
    --job->active;
  }
  job->idle.notify_all();
}

}  // namespace

EngineWorkScope::EngineWorkScope() { g_requests.fetch_add(1, std::memory_order_relaxed); }
EngineWorkScope::~EngineWorkScope() { g_requests.fetch_sub(1, std::memory_order_relaxed); }

void set_row_helpers(bool enabled) { g_helpers.store(enabled, std::memory_order_relaxed); }

CallerOnlyScope::CallerOnlyScope() { ++t_caller_only; }
CallerOnlyScope::~CallerOnlyScope() { --t_caller_only; }

unsigned parallel_slots(size_t count, size_t grain) {
  if (t_caller_only || !g_helpers.load(std::memory_order_relaxed)) return 1;
  const unsigned busy = std::max(1u, g_requests.load(std::memory_order_relaxed));
  const size_t ranges = grain ? (count + grain - 1) / grain : 1;
  const unsigned spare = machine_cores() / busy;
  return unsigned(std::clamp<size_t>(std::min<size_t>(spare, ranges), 1, kMostSlots));
}

struct BesideTask::State {
  std::function<void()> work;
  std::atomic<int> stage{0};  // 0 waiting, 1 running, 2 done
  std::mutex mutex;
  std::condition_variable done;
  std::exception_ptr failure;  // thrown by the work, rethrown to the waiter

  // Whoever claims it first runs it: a helper, or the waiter if no helper came yet.
  bool claim_and_run() {
    int expected = 0;
    if (!stage.compare_exchange_strong(expected, 1)) return false;
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    work = nullptr;
    {
      std::lock_guard lock(mutex);
      stage.store(2);
    }
    done.notify_all();
    return true;
  }
};

BesideTask::BesideTask(std::function<void()> work, Alone alone)
    : state_(std::make_shared<State>()) {
  state_->work = std::move(work);
  if (parallel_slots(2, 1) < 2) {
    if (alone == Alone::run_now) state_->claim_and_run();
    return;
  }
  HelperPool::shared().help([state = state_] { state->claim_and_run(); });
}

BesideTask::~BesideTask() {
  if (!state_ || state_->claim_and_run()) return;
  std::unique_lock lock(state_->mutex);
  state_->done.wait(lock, [&] { return state_->stage.load() == 2; });
}

bool BesideTask::started() const { return state_->stage.load() != 0; }

void BesideTask::wait() {
  if (!state_->claim_and_run()) {
    std::unique_lock lock(state_->mutex);
    state_->done.wait(lock, [&] { return state_->stage.load() == 2; });
  }
  if (state_->failure) std::rethrow_exception(state_->failure);
}

void parallel_rows(size_t count, size_t grain, unsigned slots,
                   const std::function<void(unsigned, size_t, size_t)>& work) {
  grain = std::max<size_t>(1, grain);
  if (slots <= 1 || count <= grain || t_caller_only) {
    for (size_t b = 0; b < count; b += grain) work(0, b, std::min(count, b + grain));
    return;
  }
  HelperPool& pool = HelperPool::shared();
  auto job = std::make_shared<Job>();
  job->work = &work;
  job->count = count;
  job->grain = grain;
  unsigned first_helper = 1;
  if (!pool.started.load(std::memory_order_relaxed)) {
    // The process's first call: starting the helpers costs about what a small raster's whole
    // work does (a lone composite of a small file), so the caller takes one range first and
    // starts them only when what is left is worth more.
    constexpr double kStartSeconds = 200e-6;
    const auto t0 = std::chrono::steady_clock::now();
    job->run(0, 1);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const size_t done = std::min(count, job->next.load(std::memory_order_relaxed));
    const double ranges_left = double((count - done + grain - 1) / grain);
    if (job->failure || took * ranges_left < kStartSeconds) first_helper = slots;
  }
  for (unsigned s = first_helper; s < slots; ++s) pool.help([job, s] { help_with(job, s); });
  job->run(0);
  {
    std::unique_lock lock(job->mutex);
    job->closed = true;
    job->idle.wait(lock, [&] { return job->active == 0; });
  }
  if (job->failure) std::rethrow_exception(job->failure);
}

#else  // one thread

EngineWorkScope::EngineWorkScope() = default;
EngineWorkScope::~EngineWorkScope() = default;

void set_row_helpers(bool) {}

CallerOnlyScope::CallerOnlyScope() = default;
CallerOnlyScope::~CallerOnlyScope() = default;

struct BesideTask::State {
  std::function<void()> work;  // left for the waiter
};
BesideTask::BesideTask(std::function<void()> work, Alone alone) {
  if (alone == Alone::run_now) {
    work();
    return;
  }
  state_ = std::make_shared<State>();
  state_->work = std::move(work);
}
BesideTask::~BesideTask() {
  if (state_ && state_->work) std::exchange(state_->work, nullptr)();
}
void BesideTask::wait() {
  if (state_ && state_->work) std::exchange(state_->work, nullptr)();
}
bool BesideTask::started() const { return !state_ || !state_->work; }

unsigned parallel_slots(size_t, size_t) { return 1; }

void parallel_rows(size_t count, size_t grain, unsigned,
                   const std::function<void(unsigned, size_t, size_t)>& work) {
  grain = grain ? grain : 1;
  for (size_t b = 0; b < count; b += grain) work(0, b, b + grain < count ? b + grain : count);
}

#endif

}  // namespace wendelark::engine
