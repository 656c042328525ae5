/*
 * Caps document-sized rasters at a share of the memory this process may use and admits the large
 * ones one at a time. A reservation first checks the size against the budget, then, above a
 * quarter of that budget, blocks on one process-wide mutex whose lock travels in the returned
 * object until that is destroyed. Machine memory is read once per process, while the testing
 * override is read on each call and so moves both the budget and the threshold.
 */
#include "engine/runtime/memory_budget.h"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string_view>

namespace wendelark::engine {

namespace {

std::atomic<uint64_t> g_testing_budget{0};

// Takes the first word of the file. A missing file, "max", a non-digit or a number too big for 64
// bits all mean that no limit is known.
std::optional<uint64_t> read_limit(const char* path) {
  std::ifstream in(path);
  std::string text;
  if (!(in >> text) || text == "max") return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tested before multiplying, so that adding even a 9 afterwards cannot wrap.
    if (value > (UINT64_MAX - 9) / 10) return std::nullopt;
    value = value * 10 + uint64_t(c - '0');
  }
  return value;
}

uint64_t read_machine_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGE_SIZE);
  uint64_t total = pages > 0 && page > 0 ? uint64_t(pages) * uint64_t(page) : 0;
  // A control group's limit (v2, then v1) counts when it is lower; v1 reports "no limit" as a
  // huge number, which the minimum passes over.
  for (const char* path :
       {"/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"}) {
    // With total still 0 (sysconf failed), any positive limit is taken as the memory size.
    if (auto limit = read_limit(path); limit && *limit > 0 && (total == 0 || *limit < total))
      total = *limit;
  }
  return total;
}

// The mutex is not recursive: a thread holding the turn must not reserve another large document,
// and must release the turn itself.
std::mutex& large_turn() {
  static std::mutex turn;
  return turn;
}

// Decimal units, with cut-offs where rounding would carry: 9.95 GB prints as "10 GB", and 0.995 GB
// as "1 GB" instead of "995 MB".
std::string size_text(uint64_t bytes) {
  char buffer[32];
  const double gb = double(bytes) / 1e9;
  if (gb >= 9.95)
    std::snprintf(buffer, sizeof buffer, "%.0f GB", gb);
  else if (gb >= 0.995)
    std::snprintf(buffer, sizeof buffer, "%.1f GB", gb);
  else
    std::snprintf(buffer, sizeof buffer, "%.0f MB", std::max(1.0, double(bytes) / 1e6));
  std::string text = buffer;
  // "4.0 GB" reads as "4 GB".
  if (auto dot = text.find(".0 "); dot != std::string::npos) text.erase(dot, 2);
  return text;
}

}  // namespace

uint64_t machine_memory_bytes() {
  static const uint64_t memory = read_machine_memory();
  return memory;
}

uint64_t memory_budget_bytes() {
  if (uint64_t testing = g_testing_budget.load(); testing > 0) return testing;
  const uint64_t machine = machine_memory_bytes();
  // Unknown memory: the budget of a small machine rather than none.
  return machine > 0 ? machine / 4 : uint64_t(1) << 30;
}

// With 16 GB of memory the budget is 4 GB and this is 1 GB: a 20000 × 10000 raster (800 MB) passes
// at once, a 20000 × 15000 one (1.2 GB) takes the turn.
uint64_t large_request_bytes() { return memory_budget_bytes() / 4; }

void set_memory_budget_for_testing(uint64_t bytes) { g_testing_budget = bytes; }

std::string too_large_message(uint64_t width, uint64_t height) {
  return "This mockup is " + std::to_string(width) + " \u00d7 " + std::to_string(height) +
         " pixels; rendering it needs about " + size_text(document_raster_bytes(width, height)) +
         ", more than this computer can give it.";
}

std::optional<std::string> check_document_fits(uint64_t width, uint64_t height) {
  // Sides up to the format's 300000 keep the product far from overflowing.
  if (width > 1'000'000 || height > 1'000'000 ||
      document_raster_bytes(width, height) > memory_budget_bytes())
    return too_large_message(width, height);
  return std::nullopt;
}

std::expected<DocumentMemory, std::string> reserve_document_memory(uint64_t width,
                                                                   uint64_t height) {
  // Refusing comes before locking, so a document that can never fit does not wait behind another.
  if (auto refused = check_document_fits(width, height)) return std::unexpected(*refused);
  DocumentMemory held;
  if (document_raster_bytes(width, height) > large_request_bytes())
    held.turn_ = std::unique_lock<std::mutex>(large_turn());
  return held;
}

std::string out_of_memory_message(std::optional<std::pair<uint64_t, uint64_t>> size) {
  // A zero side counts as an unknown size.
  if (size && size->first > 0 && size->second > 0)
    return too_large_message(size->first, size->second);
  return "There is not enough memory for this request on this computer.";
}

}  // namespace wendelark::engine
