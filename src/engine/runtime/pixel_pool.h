#pragma once
// Large pixel buffers kept for reuse across renders. A fresh buffer costs a page fault per
// 4 KiB the first time it is written, and on a virtual machine those faults dominate a render
// and serialise parallel ones; a render of the same template (the usual batch) asks for the
// same sizes again, so buffers freed by one render are handed to the next with their pages
// still mapped. Blocks of 1 MiB and more are rounded up to a size class (at most 1/16 over)
// and kept by class, up to a budget of free bytes; the oldest kept blocks go first. Smaller
// buffers come straight from the heap. The page module (one thread, its own heap) passes
// everything to the heap.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#if !defined(__EMSCRIPTEN__)
#include <unistd.h>
#endif

namespace wendelark::engine {

class PixelPool {
 public:
  static constexpr size_t kPooledFrom = size_t(1) << 20;

  explicit PixelPool(size_t budget_bytes) : budget_(budget_bytes) {}
  PixelPool(const PixelPool&) = delete;
  PixelPool& operator=(const PixelPool&) = delete;
  ~PixelPool() { trim(0); }

  // A sixteenth of the machine's memory, at most 1.5 GiB; WENDELARK_PIXEL_POOL_MB sets it
  // (0: no pool, the benchmarks' baseline).
  static PixelPool& shared() {
    static PixelPool* pool = new PixelPool([] {
#if defined(__EMSCRIPTEN__)
      return size_t(0);
#else
      if (const char* mb = std::getenv("WENDELARK_PIXEL_POOL_MB"); mb && *mb)
        return size_t(std::strtoull(mb, nullptr, 10)) << 20;
      const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGE_SIZE);
      const size_t memory = pages > 0 && page > 0 ? size_t(pages) * size_t(page) : size_t(8) << 30;
      return std::min(memory / 16, size_t(3) << 29);
#endif
    }());  // never destroyed: buffers may be freed during static destruction
    return *pool;
  }

  static size_t size_class(size_t n) {
    if (n < kPooledFrom) return n;
    size_t top = kPooledFrom;
    while (top < n / 2) top <<= 1;  // top <= n < 4 top
    const size_t step = top / 16;
    return (n + step - 1) / step * step;
  }

  void* allocate(size_t n) {
    if (n < kPooledFrom || budget_ == 0) return ::operator new(n);
    const size_t c = size_class(n);
    {
      std::lock_guard lock(mutex_);
      if (auto it = free_.find(c); it != free_.end() && !it->second.empty()) {
        const auto entry = it->second.back();
        void* block = entry->second;
        it->second.pop_back();
        order_.erase(entry);
        free_bytes_ -= c;
        ++reused_;
        return block;
      }
      ++fresh_;
    }
    return ::operator new(c);
  }

  void release(void* p, size_t n) {
    if (!p) return;
    if (n < kPooledFrom || budget_ == 0) return ::operator delete(p);
    const size_t c = size_class(n);
    if (c > budget_) return ::operator delete(p);
    std::vector<void*> spill;
    {
      std::lock_guard lock(mutex_);
      evict_locked(budget_ - c, spill);
      order_.emplace_back(c, p);
      free_[c].push_back(std::prev(order_.end()));
      free_bytes_ += c;
    }
    for (void* b : spill) ::operator delete(b);
  }

  // Frees kept blocks until at most `keep` bytes stay.
  void trim(size_t keep) {
    std::vector<void*> spill;
    {
      std::lock_guard lock(mutex_);
      evict_locked(keep, spill);
    }
    for (void* b : spill) ::operator delete(b);
  }

  struct Stats {
    size_t free_bytes = 0, reused = 0, fresh = 0;
  };
  Stats stats() const {
    std::lock_guard lock(mutex_);
    return {free_bytes_, reused_, fresh_};
  }

 private:
  // The oldest kept blocks out until at most `keep` free bytes stay.
  void evict_locked(size_t keep, std::vector<void*>& spill) {
    while (free_bytes_ > keep && !order_.empty()) {
      const auto [size, block] = order_.front();
      auto& list = free_[size];
      for (auto it = list.begin(); it != list.end(); ++it)
        if (*it == order_.begin()) {
          list.erase(it);
          break;
        }
      free_bytes_ -= size;
      spill.push_back(block);
      order_.pop_front();
    }
  }

  using Order = std::list<std::pair<size_t, void*>>;  // oldest first
  const size_t budget_;
  mutable std::mutex mutex_;
  Order order_;
  std::map<size_t, std::vector<Order::iterator>> free_;
  size_t free_bytes_ = 0, reused_ = 0, fresh_ = 0;
};

// The pixel vectors' allocator: pooled blocks, and elements left uninitialised where the
// vector is grown without a value (resize(n)); RgbaImage zero-fills unless asked not to.
template <class T>
struct PixelAllocator {
  using value_type = T;
  PixelAllocator() = default;
  template <class U>
  PixelAllocator(const PixelAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(PixelPool::shared().allocate(n * sizeof(T))); }
  void deallocate(T* p, size_t n) { PixelPool::shared().release(p, n * sizeof(T)); }
  template <class U>
  void construct(U* p) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const PixelAllocator<U>&) const {
    return true;
  }
};

using PixelBuffer = std::vector<uint8_t, PixelAllocator<uint8_t>>;

}  // namespace wendelark::engine
