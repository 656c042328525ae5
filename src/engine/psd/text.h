#pragma once
// Text encodings of the format: UTF-16BE strings and Latin-1 Pascal names, to and from UTF-8.
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace wendelark::engine::psd {

// The conversions write through a pointer into room the caller has made (at most three bytes a
// UTF-16 unit, two a Latin-1 byte) and return the end of what they wrote; the appending forms
// make that room in the string.
inline char* write_utf8(char* d, uint32_t cp) {
  if (cp < 0x80) {
    *d++ = char(cp);
  } else if (cp < 0x800) {
    *d++ = char(0xC0 | cp >> 6);
    *d++ = char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *d++ = char(0xE0 | cp >> 12);
    *d++ = char(0x80 | (cp >> 6 & 0x3F));
    *d++ = char(0x80 | (cp & 0x3F));
  } else {
    *d++ = char(0xF0 | cp >> 18);
    *d++ = char(0x80 | (cp >> 12 & 0x3F));
    *d++ = char(0x80 | (cp >> 6 & 0x3F));
    *d++ = char(0x80 | (cp & 0x3F));
  }
  return d;
}

inline void append_utf8(std::string& out, uint32_t cp) {
  char units[4];
  out.append(units, size_t(write_utf8(units, cp) - units));
}

// `bytes` big-endian UTF-16 code units as UTF-8; trailing NULs are dropped, lone surrogates
// become U+FFFD. Names are mostly ASCII: such units are copied several at a step.
inline char* write_utf16be(char* d, std::span<const uint8_t> bytes) {
  size_t n = bytes.size() / 2;
  while (n > 0 && bytes[2 * n - 2] == 0 && bytes[2 * n - 1] == 0) --n;
  const uint8_t* b = bytes.data();
  size_t i = 0;
#if defined(__SSE2__)
  // Eight units a step while all are ASCII; the last step overlaps the one before it, so a
  // name of eight units or more has no unit-by-unit tail.
  auto ascii8 = [&](size_t at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 2 * at));
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(v, _mm_set1_epi16(int16_t(0x80FF))),
                                          _mm_setzero_si128())) != 0xFFFF)
      return false;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d + at),
                     _mm_packus_epi16(_mm_srli_epi16(v, 8), _mm_setzero_si128()));
    return true;
  };
  if (n >= 8) {
    while (i + 8 <= n && ascii8(i)) i += 8;
    if (i + 8 > n && i < n && ascii8(n - 8)) i = n;
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 4 <= n; i += 4) {
      uint64_t v;
      std::memcpy(&v, b + 2 * i, 8);
      // High bytes zero, low bytes below 0x80.
      if (v & 0x80FF80FF80FF80FFull) break;
      d[i] = char(v >> 8);
      d[i + 1] = char(v >> 24);
      d[i + 2] = char(v >> 40);
      d[i + 3] = char(v >> 56);
    }
  }
  for (; i < n; ++i) {
    if (b[2 * i] != 0 || b[2 * i + 1] >= 0x80) break;
    d[i] = char(b[2 * i + 1]);
  }
  d += i;
  for (; i < n; ++i) {
    uint32_t u = uint32_t(b[2 * i]) << 8 | b[2 * i + 1];
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < n) {
      uint32_t lo = uint32_t(b[2 * i + 2]) << 8 | b[2 * i + 3];
      if (lo >= 0xDC00 && lo < 0xE000) {
        d = write_utf8(d, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    if (u >= 0xD800 && u < 0xE000) u = 0xFFFD;
    d = write_utf8(d, u);
  }
  return d;
}

inline void append_utf16be(std::string& out, std::span<const uint8_t> bytes) {
  // A short text goes through the stack, so the string grows by what it takes, not the room.
  const size_t room = bytes.size() / 2 * 3;
  char local[384];
  if (room <= sizeof local) {
    out.append(local, size_t(write_utf16be(local, bytes) - local));
    return;
  }
  const size_t start = out.size();
  out.resize_and_overwrite(
      start + room, [&](char* d, size_t) { return size_t(write_utf16be(d + start, bytes) - d); });
}

inline char* write_latin1(char* d, std::span<const uint8_t> bytes) {
  for (uint8_t c : bytes) d = write_utf8(d, c);
  return d;
}

inline std::string utf16be_to_utf8(std::span<const uint8_t> bytes) {
  std::string out;
  append_utf16be(out, bytes);
  return out;
}

inline void append_latin1(std::string& out, std::span<const uint8_t> bytes) {
  size_t ascii = 0;
  while (ascii < bytes.size() && bytes[ascii] < 0x80) ++ascii;
  out.append(reinterpret_cast<const char*>(bytes.data()), ascii);
  if (ascii == bytes.size()) return;
  out.reserve(out.size() + (bytes.size() - ascii) * 2);
  for (uint8_t b : bytes.subspan(ascii)) append_utf8(out, b);
}

inline std::string latin1_to_utf8(std::span<const uint8_t> bytes) {
  std::string out;
  append_latin1(out, bytes);
  return out;
}

inline std::vector<uint16_t> utf8_to_utf16(const std::string& s) {
  std::vector<uint16_t> out;
  for (size_t i = 0; i < s.size();) {
    uint8_t c = uint8_t(s[i]);
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 6 && i + 1 < s.size()) {
      cp = (c & 0x1F) << 6 | (uint8_t(s[i + 1]) & 0x3F);
      len = 2;
    } else if ((c >> 4) == 14 && i + 2 < s.size()) {
      cp = (c & 0x0F) << 12 | (uint8_t(s[i + 1]) & 0x3F) << 6 | (uint8_t(s[i + 2]) & 0x3F);
      len = 3;
    } else if ((c >> 3) == 30 && i + 3 < s.size()) {
      cp = (c & 0x07) << 18 | (uint8_t(s[i + 1]) & 0x3F) << 12 | (uint8_t(s[i + 2]) & 0x3F) << 6 |
           (uint8_t(s[i + 3]) & 0x3F);
      len = 4;
    }
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(uint16_t(0xD800 + (cp >> 10)));
      out.push_back(uint16_t(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(uint16_t(cp));
    }
  }
  return out;
}

}  // namespace wendelark::engine::psd
