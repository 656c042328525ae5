#pragma once
// The application icon, drawn in code so every size is sharp: a rounded square with a dark
// teal frame around a white field and a bold capital "W" in the same teal; the pixels
// outside the rounded corners are transparent.
#include <cstdint>
#include <vector>

namespace wendelark::config {

// Straight (not premultiplied) RGBA, rows top to bottom.
struct Icon {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

inline constexpr uint8_t kIconTeal[3] = {0, 94, 83};

Icon render_icon(int size);

// The default window icon: the 32 x 32 image (4096 bytes).
Icon default_window_icon();

}  // namespace wendelark::config
