#pragma once
// The pixels of a design as the decoders deliver them and the placements sample them.
#include "engine/runtime/image.h"

namespace wendelark::engine {

// Straight 8-bit RGBA design pixels with their size.
using DesignRaster = RgbaImage;

}  // namespace wendelark::engine
