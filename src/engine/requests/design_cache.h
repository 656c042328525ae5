#pragma once
// Decoded, prepared designs kept across requests. A batch that shows one print-size design on
// many mockups decodes and measures it once: the entries are keyed by the design file's
// identity (path, size, modification time, device and inode, as the channel read it) and the
// MIME label that chose its decoder. Shared by the engine threads; a design being decoded by
// one thread is waited for by the others instead of decoded again. Bounded in memory: the
// least recently used designs leave first; a render still holding one keeps it alive.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "engine/design/design_pyramid.h"
#include "engine/placement/geometry.h"
#include "engine/runtime/frame.h"

namespace wendelark::engine {

// A decoded design and what the renders measure of it once. Read-only once built; what it
// measures lazily is thread-safe.
class PreparedDesign {
 public:
  explicit PreparedDesign(DesignRaster raster) : raster_(std::move(raster)), pyramid_(raster_) {}
  PreparedDesign(const PreparedDesign&) = delete;
  PreparedDesign& operator=(const PreparedDesign&) = delete;

  const DesignRaster& raster() const { return raster_; }
  // The content box (design_content_box), measured on first use.
  const Box& content_box() const;
  // The prefiltered levels, built the first time a placement shrinks the design.
  const DesignPyramid& pyramid() const { return pyramid_; }
  // What the entry holds or will hold, for the cache's budget: the levels are counted from
  // the start (a third of the raster at most), so building them never overruns it; the
  // copies shrunk for placements as they are made.
  size_t memory_bytes() const;

 private:
  DesignRaster raster_;
  DesignPyramid pyramid_;
  mutable std::once_flag box_once_;
  mutable Box box_;
};

struct DesignKey {
  channel::FileIdentity file;
  std::string mime_type;
  auto tie() const {
    return std::tie(file.path, file.size, file.modified_ns, file.device, file.inode, mime_type);
  }
  bool operator<(const DesignKey& o) const { return tie() < o.tie(); }
};

using DesignDecode = std::function<std::expected<DesignRaster, std::string>()>;

class DesignCache {
 public:
  explicit DesignCache(size_t budget_bytes) : budget_(budget_bytes) {}

  // The engine threads' cache: an eighth of the machine's memory, at most 2 GiB.
  static DesignCache& shared();

  // The prepared design for the key; decoded with `decode` when absent. Failures are not kept
  // (each request words its own). A design larger than the whole budget is returned uncached.
  std::expected<std::shared_ptr<const PreparedDesign>, std::string> get(const DesignKey& key,
                                                                        const DesignDecode& decode);

  // Whether an entry (of any decoder label) was decoded from this file.
  bool holds_file(const channel::FileIdentity& file) const;

  struct Stats {
    size_t entries = 0, bytes = 0, hits = 0, misses = 0;
  };
  Stats stats() const;
  void clear();
  // Charges what the entries have grown by since they were kept (copies shrunk by renders)
  // and lets the least recently used go until the cache is within its budget again.
  void settle();

 private:
  using Result = std::expected<std::shared_ptr<const PreparedDesign>, std::string>;
  struct InFlight {
    std::condition_variable done;
    std::optional<Result> result;
  };
  struct Entry {
    std::shared_ptr<const PreparedDesign> design;
    std::list<DesignKey>::iterator lru;
    size_t charged = 0;  // bytes_ holds this much for the entry
  };
  void insert_locked(const DesignKey& key, const std::shared_ptr<const PreparedDesign>& design);
  void settle_locked(size_t room);

  const size_t budget_;
  mutable std::mutex mutex_;
  std::map<DesignKey, Entry> entries_;
  std::list<DesignKey> lru_;  // most recent first
  std::map<DesignKey, std::shared_ptr<InFlight>> in_flight_;
  size_t bytes_ = 0, hits_ = 0, misses_ = 0;
};

}  // namespace wendelark::engine
