#pragma once
// Adjustment layers the engine applies (levels, legacy brightness/contrast): their lookup
// tables and the tonal curves behind them. The mix of a table into a raster lives with the
// compositor (engine/pixels/composite.h), which owns rasters and masks.
#include <array>
#include <cstdint>
#include <optional>

#include "engine/psd/psd.h"

namespace wendelark::engine {

// Contrast slope for the legacy contrasts 0..100 (index = contrast).
extern const std::array<double, 101> LEGACY_CONTRAST_TABLE;

struct AdjustmentLut {
  std::array<uint8_t, 256> r{}, g{}, b{};
};

// One channel's levels on v (0..255, unrounded); no record gives v.
double levels_curve(double v, const std::optional<psd::LevelsRecord>& record);

// 1 + k / 100 for k <= 0; the table interpolated by the fraction of k above (index > 100
// reads 100).
double legacy_contrast_factor(double contrast);

// The tables of a levels or legacy brightness/contrast adjustment, or nothing when the layer
// changes nothing (identity levels, non-legacy or all-zero brightness/contrast, other kinds).
std::optional<AdjustmentLut> build_adjustment_lut(const psd::Adjustment& adjustment);

}  // namespace wendelark::engine
