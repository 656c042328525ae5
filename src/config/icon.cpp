/*
 * Draws the icon by supersampling: 64 points are tested in each pixel, the share inside the outer
 * shape becomes the alpha, and the share of those on the frame or the letter sets the mix of teal
 * and white. The shape tests work in fractions of the side, so one geometry serves every size.
 */
#include "config/icon.h"

#include <algorithm>
#include <cmath>

namespace wendelark::config {

namespace {

// Coordinates in units of the icon's side (0 … 1).
bool in_rounded_square(double x, double y, double inset, double radius) {
  double lo = inset, hi = 1.0 - inset;
  if (x < lo || x > hi || y < lo || y > hi) return false;
  // The nearest point of the inner square whose corners are the arc centres. With inset 0 and
  // radius 0.22, (0.05, 0.05) clamps to (0.22, 0.22), about 0.24 away, and is outside.
  double cx = std::clamp(x, lo + radius, hi - radius);
  double cy = std::clamp(y, lo + radius, hi - radius);
  double dx = x - cx, dy = y - cy;
  return dx * dx + dy * dy <= radius * radius;
}

double distance_to_segment(double px, double py, double ax, double ay, double bx, double by) {
  double vx = bx - ax, vy = by - ay;
  // Clamping t to the segment gives strokes round ends; the division needs two different end
  // points.
  double t = std::clamp(((px - ax) * vx + (py - ay) * vy) / (vx * vx + vy * vy), 0.0, 1.0);
  double dx = px - (ax + t * vx), dy = py - (ay + t * vy);
  return std::sqrt(dx * dx + dy * dy);
}

// A bold "W": four thick strokes, cut flat at the letter's top and bottom.
bool in_letter(double x, double y) {
  constexpr double top = 0.29, bottom = 0.71, half = 0.052;
  if (y < top || y > bottom) return false;
  // The outer ends and the feet lie beyond top and bottom, so the flat cut removes their round
  // caps; the middle peak at 0.38 stays round.
  constexpr double pts[5][2] = {
      {0.205, 0.26}, {0.355, 0.74}, {0.5, 0.38}, {0.645, 0.74}, {0.795, 0.26}};
  for (int i = 0; i < 4; ++i) {
    if (distance_to_segment(x, y, pts[i][0], pts[i][1], pts[i + 1][0], pts[i + 1][1]) <= half)
      return true;
  }
  return false;
}

}  // namespace

Icon render_icon(int size) {
  Icon icon;
  icon.width = icon.height = size;
  icon.rgba.assign(static_cast<size_t>(size) * size * 4, 0);
  constexpr int kSamples = 8;  // 8 x 8 samples per pixel
  const double outer_inset = 0.5 / 32.0, radius = 0.22, frame = 2.6 / 32.0;
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      int cover = 0, teal = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          double x = (px + (sx + 0.5) / kSamples) / size;
          double y = (py + (sy + 0.5) / kSamples) / size;
          if (!in_rounded_square(x, y, outer_inset, radius)) continue;
          ++cover;
          // The radius shrinks by as much as the inset grows, so both arcs share their centres and
          // the frame keeps one width round the corners.
          bool field = in_rounded_square(x, y, outer_inset + frame, radius - frame);
          if (!field || in_letter(x, y)) ++teal;
        }
      }
      uint8_t* p = &icon.rgba[(static_cast<size_t>(py) * size + px) * 4];
      // Leaves the pixel at its initial zeros and keeps the division by cover below defined.
      if (cover == 0) continue;
      // Straight alpha: the colour is the mix of the covered samples only.
      double t = static_cast<double>(teal) / cover;
      for (int c = 0; c < 3; ++c)
        p[c] = static_cast<uint8_t>(std::lround(255.0 * (1 - t) + kIconTeal[c] * t));
      p[3] = static_cast<uint8_t>(std::lround(255.0 * cover / (kSamples * kSamples)));
    }
  }
  return icon;
}

Icon default_window_icon() { return render_icon(32); }

}  // namespace wendelark::config
