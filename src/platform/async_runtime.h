#pragma once
// The asynchronous runtime: one Boost.Asio io_context run by a small pool of threads for
// listeners, timers and the asynchronous commands.
#include <functional>

#include <boost/asio/io_context.hpp>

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

}  // namespace wendelark::platform
