#pragma once
// Where the engine's PNG writers send libpng's output and errors: bytes appended to a vector,
// the error's text kept for the caller's sentence, warnings dropped.
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace wendelark::engine::png_sink {

struct State {
  std::vector<uint8_t>* out;
  char error[200];
};

inline void write(png_structp png, png_bytep data, png_size_t length) {
  auto* state = static_cast<State*>(png_get_io_ptr(png));
  state->out->insert(state->out->end(), data, data + length);
}

inline void fail(png_structp png, png_const_charp message) {
  auto* state = static_cast<State*>(png_get_error_ptr(png));
  std::snprintf(state->error, sizeof state->error, "%s", message);
  png_longjmp(png, 1);
}

inline void ignore_warning(png_structp, png_const_charp) {}

}  // namespace wendelark::engine::png_sink
