#pragma once
// Channel decompression (raw, PackBits RLE, ZIP, ZIP with prediction) straight to 8-bit
// samples at a caller-given position and step. Sizes are checked before anything is
// allocated, and no decoder writes past its row or its buffer.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "engine/psd/psd.h"

namespace wendelark::engine::psd::detail {

struct Scratch {
  std::vector<uint8_t> row;
  std::vector<uint8_t> inflated;
};

struct PlaneTarget {
  uint8_t* dst = nullptr;
  size_t step = 1;        // bytes between samples of a row
  size_t row_stride = 0;  // bytes between rows
};

// Checks that `payload` can hold a plane of cols x rows samples before any allocation.
// For RLE, `counts` is the table of per-row byte counts.
std::expected<void, std::string> check_plane(Compression comp, std::span<const uint8_t> counts,
                                             std::span<const uint8_t> payload, uint32_t cols,
                                             uint32_t rows, int depth, bool large);

std::expected<void, std::string> decode_plane(Compression comp, std::span<const uint8_t> counts,
                                              std::span<const uint8_t> payload, uint32_t cols,
                                              uint32_t rows, int depth, bool large,
                                              const PlaneTarget& target, Scratch& scratch);

// Undoes the per-row delta coding of ZIP with prediction, in place.
void undo_prediction(uint8_t* buf, uint32_t cols, uint32_t rows, int depth, Scratch& scratch);

// Inflates exactly `expected_size` bytes.
std::expected<void, std::string> inflate_exact(std::span<const uint8_t> in, size_t expected_size,
                                               std::vector<uint8_t>& out);

}  // namespace wendelark::engine::psd::detail
