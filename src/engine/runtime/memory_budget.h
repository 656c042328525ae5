#pragma once
// The memory a request may take for its document-sized rasters: a share of what the machine
// has (its physical memory, or the control group's limit when that is lower), checked before
// such a raster is allocated. Requests above a threshold take turns, one at a time, so two
// large mockups never hold their rasters together.
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace wendelark::engine {

// Bytes of one straight RGBA raster of the document.
inline uint64_t document_raster_bytes(uint64_t width, uint64_t height) {
  return width * height * 4;
}

// The machine's memory as this process may use it; 0 when it cannot be read.
uint64_t machine_memory_bytes();

// The most one document raster may take: a quarter of the machine's memory, as a render holds
// about three of them at its peak beside its designs and the rest of the application.
uint64_t memory_budget_bytes();
// Rasters above this take the one large-request turn.
uint64_t large_request_bytes();

// Tests only: a budget in place of the machine's (0 restores the machine's).
void set_memory_budget_for_testing(uint64_t bytes);

// "This mockup is W × H pixels; rendering it needs about N GB, more than this computer can
// give it."
std::string too_large_message(uint64_t width, uint64_t height);

// The sentence when the document's raster does not fit the budget.
std::optional<std::string> check_document_fits(uint64_t width, uint64_t height);

// Held while a request's document rasters exist. Empty for documents below the threshold.
class DocumentMemory {
 public:
  DocumentMemory() = default;
  DocumentMemory(DocumentMemory&&) = default;
  DocumentMemory& operator=(DocumentMemory&&) = default;
  bool holds_turn() const { return turn_.owns_lock(); }

 private:
  friend std::expected<DocumentMemory, std::string> reserve_document_memory(uint64_t, uint64_t);
  std::unique_lock<std::mutex> turn_;
};

// Refuses a document that does not fit (too_large_message); waits for the large-request turn
// when the document is above the threshold.
std::expected<DocumentMemory, std::string> reserve_document_memory(uint64_t width, uint64_t height);

// The sentence for an allocation that failed inside a request: the size sentence when the
// document's size is known, else a plain one.
std::string out_of_memory_message(std::optional<std::pair<uint64_t, uint64_t>> size = {});

}  // namespace wendelark::engine
