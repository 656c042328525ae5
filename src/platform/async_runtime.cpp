#include "platform/async_runtime.h"

#include <algorithm>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

namespace wendelark::platform {

struct AsyncRuntime::Impl {
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
  std::vector<std::thread> threads;
  explicit Impl(boost::asio::io_context& io) : guard(io.get_executor()) {}
};

AsyncRuntime& AsyncRuntime::instance() {
  static AsyncRuntime runtime;
  return runtime;
}

AsyncRuntime::AsyncRuntime() : impl_(new Impl(io_)) {
  unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  for (unsigned i = 0; i < n; ++i) {
    impl_->threads.emplace_back([this] { io_.run(); });
  }
}

AsyncRuntime::~AsyncRuntime() {
  stop();
  delete impl_;
}

void AsyncRuntime::spawn(std::function<void()> task) {
  boost::asio::post(io_, std::move(task));
}

void AsyncRuntime::stop() {
  impl_->guard.reset();
  io_.stop();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
  impl_->threads.clear();
}

}  // namespace wendelark::platform
