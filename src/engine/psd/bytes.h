#pragma once
// Bounds-checked big-endian reading over an immutable byte view. A read past the end
// marks the cursor failed and yields zeros, so parsers check ok() at section boundaries
// instead of after every field; nothing is ever read outside the view.
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace wendelark::engine::psd {

// Four-character codes as one number, so that key tests are single compares.
constexpr uint32_t tag(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 |
         uint32_t(uint8_t(s[2])) << 8 | uint8_t(s[3]);
}
inline uint32_t tag_of(std::string_view s) {
  if (s.size() != 4) return 0;
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 |
         uint32_t(uint8_t(s[2])) << 8 | uint8_t(s[3]);
}

class Cursor {
 public:
  Cursor() = default;
  explicit Cursor(std::span<const uint8_t> bytes) : data_(bytes) {}

  bool ok() const { return ok_; }
  void fail() { ok_ = false; }
  size_t pos() const { return pos_; }
  size_t size() const { return data_.size(); }
  size_t remaining() const { return ok_ ? data_.size() - pos_ : 0; }
  bool at_end() const { return remaining() == 0; }
  std::span<const uint8_t> view() const { return data_; }

  bool has(uint64_t n) const { return ok_ && n <= data_.size() - pos_; }
  void seek(size_t p) {
    if (p > data_.size()) {
      ok_ = false;
      return;
    }
    pos_ = p;
  }
  void skip(uint64_t n) {
    if (!has(n)) {
      ok_ = false;
      pos_ = data_.size();
      return;
    }
    pos_ += size_t(n);
  }
  std::span<const uint8_t> bytes(uint64_t n) {
    if (!has(n)) {
      ok_ = false;
      pos_ = data_.size();
      return {};
    }
    auto s = data_.subspan(pos_, size_t(n));
    pos_ += size_t(n);
    return s;
  }
  // A cursor over the next n bytes; this cursor moves past them.
  Cursor sub(uint64_t n) {
    Cursor c(bytes(n));
    if (!ok_) c.ok_ = false;
    return c;
  }
  [[gnu::always_inline]] uint8_t u8() {
    if (!has(1)) return fail_read();
    return data_[pos_++];
  }
  [[gnu::always_inline]] uint16_t u16() {
    if (!has(2)) return fail_read();
    const uint8_t* p = data_.data() + pos_;
    pos_ += 2;
    return uint16_t(p[0] << 8 | p[1]);
  }
  [[gnu::always_inline]] int16_t i16() { return int16_t(u16()); }
  [[gnu::always_inline]] uint32_t u32() {
    if (!has(4)) return fail_read();
    const uint8_t* p = data_.data() + pos_;
    pos_ += 4;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  }
  [[gnu::always_inline]] int32_t i32() { return int32_t(u32()); }
  uint64_t u64() {
    uint64_t hi = u32();
    return hi << 32 | u32();
  }
  int64_t i64() { return int64_t(u64()); }
  double f64() { return std::bit_cast<double>(u64()); }
  float f32() { return std::bit_cast<float>(u32()); }
  // A length field: 4 bytes, or 8 in the large-document format where the format says so.
  uint64_t length(bool wide) { return wide ? u64() : u32(); }
  std::string fourcc() {
    auto s = bytes(4);
    return s.empty() ? std::string() : std::string(reinterpret_cast<const char*>(s.data()), 4);
  }
  // The next four bytes as one number without moving; 0 when fewer remain.
  [[gnu::always_inline]] uint32_t peek_u32() const {
    if (!has(4)) return 0;
    const uint8_t* p = data_.data() + pos_;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  }
  bool peek_is(const char* sig4) const {
    return has(4) && std::memcmp(data_.data() + pos_, sig4, 4) == 0;
  }

 private:
  // A read past the end: the cursor fails and stands at the end, the value reads as zero.
  uint8_t fail_read() {
    ok_ = false;
    pos_ = data_.size();
    return 0;
  }

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace wendelark::engine::psd
