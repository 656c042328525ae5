#pragma once
// The process-wide launch-work queue: automation jobs and paths to open, each behind its
// own lock, filled on the event-loop thread and drained by the pages.
#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/launch_arguments.h"

namespace wendelark::app {

// A list behind a lock that counts as poisoned once a holder failed (threw) while holding it.
template <class T>
class GuardedList {
 public:
  // Runs fn(list) under the lock; false, without running it, when the lock is poisoned.
  template <class F>
  bool with(F&& fn) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return false;
    try {
      fn(items_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
    return true;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  std::vector<T> items_;
};

struct PendingAutomation {
  GuardedList<AutomationJob> jobs;
  GuardedList<std::string> open_paths;
  // The processing window asked for the Settings page; kept until the main page takes it, so a
  // main window that is still loading when the event goes out still shows it.
  std::atomic<bool> open_settings{false};
};

}  // namespace wendelark::app
