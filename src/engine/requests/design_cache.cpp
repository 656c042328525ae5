/*
 * Serves prepared designs by key from a map paired with a recency list, and has one thread decode
 * a missing design while others wanting the same key wait on its in-flight record. One mutex
 * guards the map, list, in-flight records and counters; the `_locked` methods expect it to be held
 * already. Decoding runs outside it, so a slow design does not hold up requests for other keys.
 */
#include "engine/requests/design_cache.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>

#include "engine/placement/pasting.h"

namespace wendelark::engine {

const Box& PreparedDesign::content_box() const {
  std::call_once(box_once_, [this] { box_ = design_content_box(raster_); });
  return box_;
}

size_t PreparedDesign::memory_bytes() const {
  // 3,000,000 bytes of pixels are charged as 4,000,000 before the fixed parts and the shrunk
  // copies.
  return raster_.pixels.size() + raster_.pixels.size() / 3 + 64 * 40 + sizeof(*this) +
         pyramid_.shrunk_bytes();
}

DesignCache& DesignCache::shared() {
  static DesignCache cache([] {
    const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGE_SIZE);
    // When the system reports no memory size, 8 GiB is assumed, which gives a 1 GiB budget.
    const size_t memory = pages > 0 && page > 0 ? size_t(pages) * size_t(page) : size_t(8) << 30;
    return std::min(memory / 8, size_t(2) << 30);
  }());
  return cache;
}

void DesignCache::settle_locked(size_t room) {
  for (auto& [key, entry] : entries_) {
    const size_t now = entry.design->memory_bytes();
    // Entries grow while cached, so the total is corrected by the difference before anything is
    // evicted.
    bytes_ += now - entry.charged;
    entry.charged = now;
  }
  while (bytes_ + room > budget_ && !lru_.empty()) {
    auto victim = entries_.find(lru_.back());
    bytes_ -= victim->second.charged;
    entries_.erase(victim);
    lru_.pop_back();
  }
}

void DesignCache::insert_locked(const DesignKey& key,
                                const std::shared_ptr<const PreparedDesign>& design) {
  const size_t size = design->memory_bytes();
  if (size > budget_ || entries_.count(key)) return;
  // Room is made before the new key enters the list, so the newcomer cannot be its own victim.
  settle_locked(size);
  lru_.push_front(key);
  entries_.emplace(key, Entry{design, lru_.begin(), size});
  bytes_ += size;
}

void DesignCache::settle() {
  std::lock_guard lock(mutex_);
  settle_locked(0);
}

std::expected<std::shared_ptr<const PreparedDesign>, std::string> DesignCache::get(
    const DesignKey& key, const DesignDecode& decode) {
  std::shared_ptr<InFlight> flight;
  {
    std::unique_lock lock(mutex_);
    if (auto it = entries_.find(key); it != entries_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second.lru);
      ++hits_;
      return it->second.design;
    }
    if (auto it = in_flight_.find(key); it != in_flight_.end()) {
      // This copy keeps the record alive after the decoding thread erases it from the map.
      std::shared_ptr<InFlight> other = it->second;
      other->done.wait(lock, [&] { return other->result.has_value(); });
      if (*other->result) {
        ++hits_;
        return *other->result;
      }
      // The other request's failure is worded for it; this one decodes for its own words.
    } else {
      flight = std::make_shared<InFlight>();
      in_flight_.emplace(key, flight);
    }
    ++misses_;
  }
  Result result = [&]() -> Result {
    try {
      auto raster = decode();
      if (!raster) return std::unexpected(raster.error());
      return std::make_shared<const PreparedDesign>(std::move(*raster));
    } catch (...) {
      // Waiters must be given a result even on a throw, or they would sleep forever; the empty
      // failure sends them to decode for themselves.
      if (flight) {
        std::lock_guard lock(mutex_);
        flight->result = std::unexpected(std::string());
        in_flight_.erase(key);
        flight->done.notify_all();
      }
      throw;
    }
  }();
  if (flight) {
    std::lock_guard lock(mutex_);
    // Caching and leaving the in-flight map happen under one lock, so no request finds the key in
    // neither and decodes it again.
    if (result) insert_locked(key, *result);
    flight->result = result;
    in_flight_.erase(key);
    flight->done.notify_all();
  }
  return result;
}

bool DesignCache::holds_file(const channel::FileIdentity& file) const {
  std::lock_guard lock(mutex_);
  // The MIME type is compared last, so one file's entries are adjacent and a single lookup finds
  // the first.
  auto it = entries_.lower_bound(DesignKey{file, std::string()});
  return it != entries_.end() && it->first.file == file;
}

DesignCache::Stats DesignCache::stats() const {
  std::lock_guard lock(mutex_);
  return {entries_.size(), bytes_, hits_, misses_};
}

void DesignCache::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  lru_.clear();
  bytes_ = 0;
}

}  // namespace wendelark::engine
