/*
 * Decodes channel data, stored raw, as RLE or as ZIP with or without prediction, into 8-bit
 * samples. Whole planes go through decode_plane, which validates with check_plane first; PlaneRows
 * and PlaneStream deliver the same samples row by row. The row readers keep bare pointers and
 * trust the stored row counts, so check_plane must have accepted the data before they walk it.
 * Each path ends in 8-bit values written at a caller-chosen step, and Scratch holds the
 * intermediate buffers reused between calls.
 */
#include "engine/psd/channels.h"

#include <zlib.h>

#include <cmath>
#include <cstring>

#include "engine/runtime/fast_inflate.h"

namespace wendelark::engine::psd {

// Scales 0..1 to 0..255, rounding halves up: 0.5 gives 127.5 and so 128. Values outside the range
// are clamped before the cast, which would be undefined for them.
uint8_t sample32_to_8(float v) {
  double x = double(v) * 255.0;
  if (!(x > 0)) return 0;  // negative and NaN
  if (x >= 255) return 255;
  double f = std::floor(x);
  return uint8_t(f + ((x - f) >= 0.5 ? 1 : 0));
}

namespace detail {
namespace {

// The most a deflate stream can expand (1032:1), with room for stream overhead.
constexpr uint64_t kMaxInflateRatio = 1040;

// Width in bytes of one RLE row count: 4 in the large-document format, otherwise 2. Code that
// walks the counts must step by this.
size_t count_size(bool large) { return large ? 4 : 2; }

uint32_t read_count(const uint8_t* p, bool large) {
  return large ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
               : uint32_t(p[0]) << 8 | p[1];
}

// Writes one stored row (big-endian samples) as 8-bit values.
inline void store_row(const uint8_t* src, uint32_t cols, int depth, uint8_t* dst, size_t step) {
  // The step is the distance between output samples, so one channel can be written into
  // interleaved pixels without touching the others. A depth other than 8 or 16 is read as 32-bit
  // floats.
  if (depth == 8) {
    if (step == 1) {
      std::memcpy(dst, src, cols);
    } else if (step == 4) {  // a channel of an RGBA row: a constant stride unrolls
      for (uint32_t x = 0; x < cols; ++x) dst[4 * size_t(x)] = src[x];
    } else {
      for (uint32_t x = 0; x < cols; ++x) dst[x * step] = src[x];
    }
  } else if (depth == 16) {
    if (step == 4) {
      for (uint32_t x = 0; x < cols; ++x)
        dst[4 * size_t(x)] = sample16_to_8(uint16_t(src[2 * x] << 8 | src[2 * x + 1]));
    } else {
      for (uint32_t x = 0; x < cols; ++x)
        dst[x * step] = sample16_to_8(uint16_t(src[2 * x] << 8 | src[2 * x + 1]));
    }
  } else {
    for (uint32_t x = 0; x < cols; ++x) {
      uint32_t bits = uint32_t(src[4 * x]) << 24 | uint32_t(src[4 * x + 1]) << 16 |
                      uint32_t(src[4 * x + 2]) << 8 | src[4 * x + 3];
      dst[x * step] = sample32_to_8(std::bit_cast<float>(bits));
    }
  }
}

// PackBits into exactly `out_len` bytes; false when the row is malformed.
// Runs are short (at most 128 bytes): where 15 bytes of slack follow a run in both buffers,
// it goes in 16-byte pieces, the piece past its end overwritten by the runs after it (a copy
// of unknown length became a string instruction, whose start-up outweighs a short run).
inline bool unpack_bits(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_len) {
  constexpr size_t kPiece = 16;
  size_t i = 0, o = 0;
  // Stops as soon as the row is full, so input left over after the last run is accepted; input
  // that ends early is caught by the final length test.
  while (i < in_len && o < out_len) {
    uint8_t n = in[i++];
    // A control byte below 128 announces n + 1 literal bytes, one above 128 repeats the next byte
    // 257 - n times (254 gives 3 copies), and 128 itself is skipped.
    if (n < 128) {
      size_t len = size_t(n) + 1;
      if (len > in_len - i || len > out_len - o) return false;
      // Rounding up to whole pieces overshoots by at most 15 bytes: a run of 17 writes 32, exactly
      // len + 15. Without this room in both buffers the exact copy is used, so neighbouring rows
      // are not overwritten.
      if (len + kPiece - 1 <= in_len - i && len + kPiece - 1 <= out_len - o) {
        for (size_t k = 0; k < len; k += kPiece) std::memcpy(out + o + k, in + i + k, kPiece);
      } else {
        std::memcpy(out + o, in + i, len);
      }
      i += len;
      o += len;
    } else if (n > 128) {
      size_t len = 257 - size_t(n);
      if (i >= in_len || len > out_len - o) return false;
      const uint8_t value = in[i++];
      if (len + kPiece - 1 <= out_len - o) {
        uint8_t piece[kPiece];
        std::memset(piece, value, kPiece);
        for (size_t k = 0; k < len; k += kPiece) std::memcpy(out + o + k, piece, kPiece);
      } else {
        std::memset(out + o, value, len);
      }
      o += len;
    }
  }
  return o == out_len;
}

}  // namespace

std::expected<void, std::string> inflate_exact(std::span<const uint8_t> in, size_t expected_size,
                                               std::vector<uint8_t>& out) {
  // Tested before the buffer is sized, so a tiny payload cannot request a huge allocation. Ten
  // input bytes allow at most 10 * 1040 + 64 = 10464 bytes of output.
  if (uint64_t(expected_size) > uint64_t(in.size()) * kMaxInflateRatio + 64)
    return std::unexpected(std::string("ZIP data is too short for its channel"));
  out.resize(expected_size);
  // A stream libdeflate does not take whole goes to zlib, whose verdict and messages stay
  // the only ones.
  // (Inflating into one buffer, zlib does not hold a stream to its declared window either.)
  if (libdeflate_decompressor* fast = thread_inflater();
      fast && libdeflate_zlib_decompress(fast, in.data(), in.size(), out.data(), expected_size,
                                         nullptr) == LIBDEFLATE_SUCCESS)
    return {};
  // Starts over from the first input byte; whatever the fast decoder left in the buffer is
  // overwritten.
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return std::unexpected(std::string("ZIP decoder could not start"));
  size_t in_pos = 0, out_pos = 0;
  int rc = Z_OK;
  while (true) {
    // zlib counts in uInt, which may be narrower than size_t, so both sides are offered in pieces
    // of at most 1 GiB.
    size_t in_chunk = std::min<size_t>(in.size() - in_pos, 1u << 30);
    size_t out_chunk = std::min<size_t>(expected_size - out_pos, 1u << 30);
    zs.next_in = const_cast<Bytef*>(in.data() + in_pos);
    zs.avail_in = uInt(in_chunk);
    zs.next_out = out.data() + out_pos;
    zs.avail_out = uInt(out_chunk);
    rc = inflate(&zs, Z_NO_FLUSH);
    // zlib may leave part of a piece unused, so each position advances by what was really consumed
    // or produced.
    in_pos += in_chunk - zs.avail_in;
    out_pos += out_chunk - zs.avail_out;
    if (rc == Z_STREAM_END || rc != Z_OK) break;
    if (out_pos == expected_size) {
      // Output full: the stream must end here.
      if (zs.avail_in == 0 && in_pos == in.size()) break;
      // The output is full but input remains, perhaps just the end marker and checksum. One spare
      // byte lets zlib read on: if it gets filled, the stream holds more than the channel.
      unsigned char probe;
      zs.next_out = &probe;
      zs.avail_out = 1;
      rc = inflate(&zs, Z_NO_FLUSH);
      if (zs.avail_out == 0) rc = Z_DATA_ERROR;  // more output than the channel holds
      break;
    }
    if (in_pos == in.size() && zs.avail_in == 0 && in_chunk == 0) break;
  }
  inflateEnd(&zs);
  // Z_BUF_ERROR only means that no progress was possible, so the output count decides. A stream
  // that filled the buffer passes even if its trailer is cut off, while one that fell short fails.
  if ((rc != Z_STREAM_END && rc != Z_OK && rc != Z_BUF_ERROR) || out_pos != expected_size)
    return std::unexpected(std::string("ZIP data does not match its channel size"));
  return {};
}

// Turns stored differences back into samples, in place and separately for each row. Sums wrap at
// the sample width: at 8 bits, 250 followed by a delta of 10 gives 4. At 16 bits cols must be at
// least 1, because the first sample is read unconditionally.
void undo_prediction(uint8_t* buf, uint32_t cols, uint32_t rows, int depth, Scratch& scratch) {
  size_t row_bytes = size_t(cols) * (depth / 8);
  // Only 32-bit rows need a second buffer, since their bytes change places and cannot be
  // rearranged in place by this loop.
  if (depth == 32) scratch.row.resize(row_bytes);
  for (uint32_t y = 0; y < rows; ++y) {
    uint8_t* r = buf + y * row_bytes;
    if (depth == 8) {
      for (size_t x = 1; x < row_bytes; ++x) r[x] = uint8_t(r[x] + r[x - 1]);
    } else if (depth == 16) {
      uint16_t prev = uint16_t(r[0] << 8 | r[1]);
      for (size_t x = 1; x < cols; ++x) {
        prev = uint16_t(prev + (r[2 * x] << 8 | r[2 * x + 1]));
        r[2 * x] = uint8_t(prev >> 8);
        r[2 * x + 1] = uint8_t(prev);
      }
    } else {
      // The deltas run over the bytes of the whole row, carrying on from one byte plane into the
      // next, so they must be summed before the planes are interleaved.
      for (size_t x = 1; x < row_bytes; ++x) r[x] = uint8_t(r[x] + r[x - 1]);
      // The row holds the four byte planes of its floats, most significant first.
      uint8_t* o = scratch.row.data();
      // For cols = 2 the first float is made of bytes 0, 2, 4 and 6, the second of bytes 1, 3, 5
      // and 7.
      for (size_t x = 0; x < cols; ++x) {
        o[4 * x] = r[x];
        o[4 * x + 1] = r[cols + x];
        o[4 * x + 2] = r[2 * cols + x];
        o[4 * x + 3] = r[3 * cols + x];
      }
      std::memcpy(r, o, row_bytes);
    }
  }
}

// Tests sizes without decoding, so success does not mean that the RLE runs or the deflate stream
// are well formed. Surplus payload is accepted.
std::expected<void, std::string> check_plane(Compression comp, std::span<const uint8_t> counts,
                                             std::span<const uint8_t> payload, uint32_t cols,
                                             uint32_t rows, int depth, bool large) {
  uint64_t row_bytes = uint64_t(cols) * (depth / 8);
  uint64_t total = row_bytes * rows;
  switch (comp) {
    case Compression::Raw:
      if (payload.size() < total)
        return std::unexpected(std::string("Raw channel data is shorter than its rectangle"));
      return {};
    case Compression::Rle: {
      if (counts.size() < uint64_t(rows) * count_size(large))
        return std::unexpected(std::string("RLE row counts run past the channel data"));
      // A row needs at least two bytes for every 128 bytes it expands to.
      uint64_t min_row = (row_bytes + 127) / 128 * 2;
      uint64_t sum = 0;
      const uint8_t* p = counts.data();
      for (uint32_t y = 0; y < rows; ++y, p += count_size(large)) {
        uint32_t n = read_count(p, large);
        // For a row of 300 bytes min_row is (300 + 127) / 128 * 2 = 6. This ties the claimed
        // dimensions to the amount of data really present.
        if (n < min_row) return std::unexpected(std::string("RLE row is too short for its width"));
        sum += n;
      }
      // This bound lets the row readers advance by each count without comparing against the end of
      // the payload.
      if (sum > payload.size())
        return std::unexpected(std::string("RLE data runs past the channel data"));
      return {};
    }
    case Compression::Zip:
    case Compression::ZipPrediction:
      if (total > uint64_t(payload.size()) * kMaxInflateRatio + 64)
        return std::unexpected(std::string("ZIP data is too short for its channel"));
      // undo_prediction treats every depth other than 8 and 16 as 32, so other depths have to be
      // turned away here.
      if (comp == Compression::ZipPrediction && depth != 8 && depth != 16 && depth != 32)
        return std::unexpected(std::string("ZIP prediction needs 8, 16 or 32-bit samples"));
      return {};
  }
  return std::unexpected(std::string("Unknown channel compression"));
}

// The target must have room for rows * row_stride bytes laid out at the given step. On an RLE
// error the rows before the bad one have already been written.
std::expected<void, std::string> decode_plane(Compression comp, std::span<const uint8_t> counts,
                                              std::span<const uint8_t> payload, uint32_t cols,
                                              uint32_t rows, int depth, bool large,
                                              const PlaneTarget& t, Scratch& scratch) {
  if (auto ok = check_plane(comp, counts, payload, cols, rows, depth, large); !ok) return ok;
  if (cols == 0 || rows == 0) return {};
  size_t row_bytes = size_t(cols) * (depth / 8);
  switch (comp) {
    case Compression::Raw: {
      const uint8_t* src = payload.data();
      for (uint32_t y = 0; y < rows; ++y, src += row_bytes)
        store_row(src, cols, depth, t.dst + y * t.row_stride, t.step);
      return {};
    }
    case Compression::Rle: {
      scratch.row.resize(row_bytes);
      const uint8_t* p = counts.data();
      const uint8_t* src = payload.data();
      for (uint32_t y = 0; y < rows; ++y, p += count_size(large)) {
        uint32_t n = read_count(p, large);
        // Packed 8-bit output can be unpacked straight into its destination. Other layouts go
        // through the scratch row, because runs unpack to contiguous stored bytes.
        if (depth == 8 && t.step == 1) {
          if (!unpack_bits(src, n, t.dst + y * t.row_stride, row_bytes))
            return std::unexpected(std::string("RLE row does not match its width"));
        } else {
          if (!unpack_bits(src, n, scratch.row.data(), row_bytes))
            return std::unexpected(std::string("RLE row does not match its width"));
          store_row(scratch.row.data(), cols, depth, t.dst + y * t.row_stride, t.step);
        }
        src += n;
      }
      return {};
    }
    case Compression::Zip:
    case Compression::ZipPrediction: {
      // The whole plane is inflated before a row is written, so a ZIP failure leaves the target
      // untouched.
      if (auto ok = inflate_exact(payload, row_bytes * rows, scratch.inflated); !ok) return ok;
      uint8_t* buf = scratch.inflated.data();
      if (comp == Compression::ZipPrediction && depth == 16) {
        // The running sums go straight to 8-bit samples: one pass instead of undoing the
        // deltas in place and reading the row again.
        for (uint32_t y = 0; y < rows; ++y) {
          const uint8_t* r = buf + y * row_bytes;
          uint8_t* dst = t.dst + y * t.row_stride;
          const size_t step = t.step;
          // Restarts at zero for each row, so the first stored value is taken as it is. Stored
          // 0x0100 and 0x0001 give samples 0x0100 and 0x0101.
          uint16_t prev = 0;
          for (size_t x = 0; x < cols; ++x) {
            prev = uint16_t(prev + (r[2 * x] << 8 | r[2 * x + 1]));
            dst[x * step] = sample16_to_8(prev);
          }
        }
        return {};
      }
      // Reached with prediction only at 8 and 32 bits, as the 16-bit case has returned above.
      if (comp == Compression::ZipPrediction) undo_prediction(buf, cols, rows, depth, scratch);
      for (uint32_t y = 0; y < rows; ++y)
        store_row(buf + y * row_bytes, cols, depth, t.dst + y * t.row_stride, t.step);
      return {};
    }
  }
  return std::unexpected(std::string("Unknown channel compression"));
}

// Keeps pointers without their lengths: both buffers must outlive the object, and no more rows may
// be read or skipped than check_plane was given.
PlaneRows::PlaneRows(Compression comp, std::span<const uint8_t> counts,
                     std::span<const uint8_t> payload, uint32_t cols, int depth, bool large)
    : comp_(comp),
      counts_(counts.data()),
      src_(payload.data()),
      cols_(cols),
      depth_(depth),
      large_(large) {}

// Writes one row and moves to the next. Everything but Raw is handled as RLE, so ZIP data must not
// come here.
std::expected<void, std::string> PlaneRows::next(uint8_t* dst, size_t step, Scratch& scratch) {
  const size_t row_bytes = size_t(cols_) * (depth_ / 8);
  if (comp_ == Compression::Raw) {
    store_row(src_, cols_, depth_, dst, step);
    src_ += row_bytes;
    return {};
  }
  const uint32_t n = read_count(counts_, large_);
  // The count is passed before the row is unpacked, but src_ moves only on success. After an error
  // the two no longer match and the object cannot go on.
  counts_ += count_size(large_);
  if (depth_ == 8 && step == 1) {
    if (!unpack_bits(src_, n, dst, row_bytes))
      return std::unexpected(std::string("RLE row does not match its width"));
  } else {
    scratch.row.resize(row_bytes);
    if (!unpack_bits(src_, n, scratch.row.data(), row_bytes))
      return std::unexpected(std::string("RLE row does not match its width"));
    store_row(scratch.row.data(), cols_, depth_, dst, step);
  }
  src_ += n;
  return {};
}

// Passes over rows without unpacking them, so a malformed skipped row goes unnoticed. RLE rows
// vary in length, so their counts still have to be added up one by one.
void PlaneRows::skip(uint32_t rows) {
  if (comp_ == Compression::Raw) {
    src_ += size_t(rows) * cols_ * (depth_ / 8);
    return;
  }
  for (uint32_t y = 0; y < rows; ++y, counts_ += count_size(large_))
    src_ += read_count(counts_, large_);
}

// Splits a channel into its row counts and the data behind them; only RLE has counts. For 100 rows
// these take 200 bytes, or 400 in the large format.
std::pair<std::span<const uint8_t>, std::span<const uint8_t>> plane_of(const ChannelInfo& ch,
                                                                       uint32_t rows, bool large) {
  if (ch.compression == Compression::Rle) {
    // Clamped so that the split stays inside short data. The resulting short counts span is what
    // check_plane then rejects.
    const size_t n = std::min<uint64_t>(uint64_t(rows) * count_size(large), ch.data.size());
    return {ch.data.subspan(0, n), ch.data.subspan(n)};
  }
  return {{}, ch.data};
}

// State of a ZIP stream kept between rows. The fed offset counts payload bytes handed to zlib,
// including those it has not consumed yet.
struct PlaneStream::Inflater {
  z_stream zs{};
  bool started = false;
  size_t fed = 0;
};

// Raw and RLE rows are delegated to rows_. For ZIP that member is set up as Raw merely to have a
// valid value, and next() does not use it.
PlaneStream::PlaneStream(Compression comp, std::span<const uint8_t> counts,
                         std::span<const uint8_t> payload, uint32_t cols, int depth, bool large)
    : comp_(comp),
      payload_(payload),
      rows_(PlaneRows::handles(comp) ? comp : Compression::Raw, counts, payload, cols, depth,
            large),
      cols_(cols),
      depth_(depth) {
  if (!PlaneRows::handles(comp)) {
    zip_ = new Inflater;
    // The stream's checksum is not worked out: what is read here only goes into a reduced
    // image (a full-size decode checks it). The header must still be a deflate stream's.
    const bool header = payload.size() >= 2 && (payload[0] & 0x0F) == 8 && (payload[0] >> 4) <= 7 &&
                        (payload[1] & 0x20) == 0 &&
                        (uint32_t(payload[0]) << 8 | payload[1]) % 31 == 0;
    // Negative window bits select raw deflate, which expects no zlib header, so the two header
    // bytes checked above are stepped over. For example, 0x78 0x9C passes: 0x789C is 30876, or 31
    // * 996.
    zip_->fed = 2;
    // A constructor cannot return an error, so a bad header or failed start is remembered here and
    // reported by next().
    zip_->started = header && inflateInit2(&zip_->zs, -15) == Z_OK;
  }
}

PlaneStream::~PlaneStream() {
  // inflateEnd is called only for a stream that inflateInit2 really set up.
  if (zip_ && zip_->started) inflateEnd(&zip_->zs);
  delete zip_;
}

// Rows come strictly in order, since each call resumes the inflater where the previous one
// stopped. The payload must therefore outlive this object.
std::expected<void, std::string> PlaneStream::next(uint8_t* dst, Scratch& scratch) {
  if (!zip_) return rows_.next(dst, 1, scratch);
  if (!zip_->started)
    return std::unexpected(std::string("ZIP data does not match its channel size"));
  const size_t row_bytes = size_t(cols_) * (depth_ / 8);
  stored_.resize(row_bytes);
  z_stream& zs = zip_->zs;
  // Offering room for exactly one row makes zlib pause at the row boundary and keep the rest for
  // the next call.
  zs.next_out = stored_.data();
  zs.avail_out = uInt(row_bytes);
  while (zs.avail_out > 0) {
    // New input is handed over only when the last piece is used up; otherwise next_in would jump
    // past unread bytes.
    if (zs.avail_in == 0 && zip_->fed < payload_.size()) {
      const size_t chunk = std::min<size_t>(payload_.size() - zip_->fed, 1u << 30);
      zs.next_in = const_cast<Bytef*>(payload_.data() + zip_->fed);
      zs.avail_in = uInt(chunk);
      zip_->fed += chunk;
    }
    const int rc = inflate(&zs, Z_NO_FLUSH);
    if (rc == Z_OK) continue;
    // The end of the stream is fine only if it also completes this row. Ending earlier means that
    // the channel is too short.
    if (rc == Z_STREAM_END && zs.avail_out == 0) break;
    // Running dry is no error while payload remains, because the next turn supplies more.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && zip_->fed < payload_.size()) continue;
    return std::unexpected(std::string("ZIP data does not match its channel size"));
  }
  // Prediction starts afresh in each row, so a single row can be undone without its neighbours.
  if (comp_ == Compression::ZipPrediction)
    undo_prediction(stored_.data(), cols_, 1, depth_, scratch);
  store_row(stored_.data(), cols_, depth_, dst, 1);
  return {};
}

}  // namespace detail
}  // namespace wendelark::engine::psd
