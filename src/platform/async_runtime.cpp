/*
 * Runs posted tasks on two separate sets of threads: one io_context shared by the runtime's
 * threads, and a Boost thread pool with optional strands for serial work. Tasks are only queued by
 * the caller and run later on a pool thread. Both sets drop queued work when they are torn down,
 * but wait for tasks already running.
 */
#include "platform/async_runtime.h"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <thread>
#include <vector>

namespace wendelark::platform {

struct AsyncRuntime::Impl {
  // Keeps io_.run() from returning while nothing is queued; without it the threads could end
  // before the first task arrives.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
  std::vector<std::thread> threads;
  explicit Impl(boost::asio::io_context& io) : guard(io.get_executor()) {}
};

AsyncRuntime& AsyncRuntime::instance() {
  static AsyncRuntime runtime;
  return runtime;
}

AsyncRuntime::AsyncRuntime() : impl_(new Impl(io_)) {
  // hardware_concurrency may answer 0 when the count is unknown; the clamp turns that into 2.
  unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  for (unsigned i = 0; i < n; ++i) {
    impl_->threads.emplace_back([this] { io_.run(); });
  }
}

AsyncRuntime::~AsyncRuntime() {
  stop();
  delete impl_;
}

void AsyncRuntime::spawn(std::function<void()> task) { boost::asio::post(io_, std::move(task)); }

// Must not be called from a runtime thread, which cannot join itself. Clearing the list lets the
// destructor call this again after an explicit stop.
void AsyncRuntime::stop() {
  impl_->guard.reset();
  io_.stop();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
  impl_->threads.clear();
}

struct WorkPool::Impl {
  explicit Impl(unsigned threads) : pool(threads) {}
  boost::asio::thread_pool pool;
};

struct WorkPool::Strand::Impl {
  explicit Impl(boost::asio::thread_pool& pool) : strand(boost::asio::make_strand(pool)) {}
  boost::asio::strand<boost::asio::thread_pool::executor_type> strand;
};

void WorkPool::Strand::post(std::function<void()> task) const {
  boost::asio::post(impl_->strand, std::move(task));
}

WorkPool::WorkPool(unsigned threads) : impl_(std::make_unique<Impl>(std::max(1u, threads))) {}

WorkPool::~WorkPool() {
  // Tasks still queued at exit are dropped: whoever waits on them has gone with the loop.
  impl_->pool.stop();
  impl_->pool.join();
}

void WorkPool::post(std::function<void()> task) { boost::asio::post(impl_->pool, std::move(task)); }

WorkPool::Strand WorkPool::make_strand() {
  Strand strand;
  // Copies of a Strand share this state and so one order of tasks; post needs a Strand made here,
  // as a default one holds no state.
  strand.impl_ = std::make_shared<Strand::Impl>(impl_->pool);
  return strand;
}

void WorkPool::join() { impl_->pool.join(); }

unsigned WorkPool::default_size() {
  // 6 hardware threads give 3, 16 give 4, and an unknown count of 0 gives 2.
  return std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u);
}

}  // namespace wendelark::platform
