#pragma once
// Channel decompression (raw, PackBits RLE, ZIP, ZIP with prediction) straight to 8-bit
// samples at a caller-given position and step. Sizes are checked before anything is
// allocated, and no decoder writes past its row or its buffer.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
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

// The colour planes a layer of the mode stores: CMYK 4, grayscale 1, else 3.
inline int color_channels(ColorMode m) {
  return m == ColorMode::Cmyk ? 4 : m == ColorMode::Grayscale ? 1 : 3;
}

// Combines a decoded C, M or Y plane value with K (as stored: 255 means no ink) into RGB.
inline uint8_t cmyk_mix(uint8_t c, uint8_t k) { return uint8_t((2u * c * k + 255) / 510); }

// A channel of `rows` rows split into its RLE row counts (empty for other compressions) and
// its payload.
std::pair<std::span<const uint8_t>, std::span<const uint8_t>> plane_of(const ChannelInfo& ch,
                                                                       uint32_t rows, bool large);

// Checks that `payload` can hold a plane of cols x rows samples before any allocation.
// For RLE, `counts` is the table of per-row byte counts.
std::expected<void, std::string> check_plane(Compression comp, std::span<const uint8_t> counts,
                                             std::span<const uint8_t> payload, uint32_t cols,
                                             uint32_t rows, int depth, bool large);

std::expected<void, std::string> decode_plane(Compression comp, std::span<const uint8_t> counts,
                                              std::span<const uint8_t> payload, uint32_t cols,
                                              uint32_t rows, int depth, bool large,
                                              const PlaneTarget& target, Scratch& scratch);

// One raw or RLE plane decoded a row at a time, in order, so that several planes of one
// rectangle can fill a pixel-interleaved row together while it is in cache (a plane at a time
// passes over the whole image once per channel). The plane must have passed check_plane.
class PlaneRows {
 public:
  static bool handles(Compression comp) {
    return comp == Compression::Raw || comp == Compression::Rle;
  }
  PlaneRows(Compression comp, std::span<const uint8_t> counts, std::span<const uint8_t> payload,
            uint32_t cols, int depth, bool large);
  // The next row's samples at dst, dst + step, ...; the same failures as decode_plane.
  std::expected<void, std::string> next(uint8_t* dst, size_t step, Scratch& scratch);
  // Passes over the next `rows` rows without decoding them.
  void skip(uint32_t rows);

 private:
  Compression comp_;
  const uint8_t* counts_;
  const uint8_t* src_;
  uint32_t cols_;
  int depth_;
  bool large_;
};

// Any plane decoded a row at a time, in order, as 8-bit samples; ZIP planes are inflated as
// they are read, so no plane is ever held whole. The plane must have passed check_plane.
class PlaneStream {
 public:
  PlaneStream(Compression comp, std::span<const uint8_t> counts, std::span<const uint8_t> payload,
              uint32_t cols, int depth, bool large);
  ~PlaneStream();
  PlaneStream(const PlaneStream&) = delete;
  PlaneStream& operator=(const PlaneStream&) = delete;
  // The next row's cols samples at dst.
  std::expected<void, std::string> next(uint8_t* dst, Scratch& scratch);

 private:
  Compression comp_;
  std::span<const uint8_t> payload_;
  PlaneRows rows_;
  uint32_t cols_;
  int depth_;
  struct Inflater;
  Inflater* zip_ = nullptr;
  std::vector<uint8_t> stored_;
};

// Undoes the per-row delta coding of ZIP with prediction, in place.
void undo_prediction(uint8_t* buf, uint32_t cols, uint32_t rows, int depth, Scratch& scratch);

// Inflates exactly `expected_size` bytes.
std::expected<void, std::string> inflate_exact(std::span<const uint8_t> in, size_t expected_size,
                                               std::vector<uint8_t>& out);

}  // namespace wendelark::engine::psd::detail
