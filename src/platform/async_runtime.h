#pragma once
// The asynchronous runtime: one Boost.Asio io_context run by a small pool of threads for
// listeners, timers and the asynchronous commands; and the work pool that runs blocking
// command bodies off the event-loop thread.
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>

namespace wendelark::platform {

class AsyncRuntime {
 public:
  // The process-wide runtime, started on first use.
  static AsyncRuntime& instance();

  boost::asio::io_context& io() { return io_; }
  void spawn(std::function<void()> task);
  void stop();

 private:
  AsyncRuntime();
  ~AsyncRuntime();
  struct Impl;
  boost::asio::io_context io_;
  Impl* impl_;
};

// Threads for command bodies that block (file system walks, reads, writes). Kept apart from the
// runtime above so a long walk never holds up a listener or a timer.
class WorkPool {
 public:
  // A serial executor over the pool: its tasks run one at a time, in the order posted, each on
  // whichever pool thread is free.
  class Strand {
   public:
    void post(std::function<void()> task) const;

   private:
    friend class WorkPool;
    struct Impl;
    std::shared_ptr<Impl> impl_;
  };

  explicit WorkPool(unsigned threads = default_size());
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Runs the task on any free pool thread, alongside others.
  void post(std::function<void()> task);
  Strand make_strand();
  // Waits for every task posted so far (and those they post) to end; the pool takes no more.
  void join();

  // Half the hardware threads, 2 to 4: the bodies mostly wait on the disk, and the render
  // engine already keeps one thread per hardware thread busy.
  static unsigned default_size();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wendelark::platform
