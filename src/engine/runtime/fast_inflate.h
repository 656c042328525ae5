#pragma once
// Whole zlib streams of known size through libdeflate, two to three times as fast as zlib.
// libdeflate does not hold a stream to the window its header declares; zlib does where it
// inflates in pieces (libpng's rows), so such a caller checks the window first.
#include <libdeflate.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace wendelark::engine {

// Whether `z` is a deflate zlib stream whose declared window reaches over all of the `total`
// bytes it inflates to (every stream with the largest window, 32 KiB, as writers use).
inline bool zlib_window_covers(std::span<const uint8_t> z, size_t total) {
  if (z.size() < 2 || (z[0] & 0x0f) != 8 || (z[0] >> 4) > 7) return false;
  return (z[0] >> 4) == 7 || total <= (size_t(1) << ((z[0] >> 4) + 8));
}

// This thread's decompressor, made on first use; null if it could not be made.
inline libdeflate_decompressor* thread_inflater() {
  thread_local const std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)>
      inflater(libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
  return inflater.get();
}

}  // namespace wendelark::engine
