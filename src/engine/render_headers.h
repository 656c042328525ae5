#pragma once
// The engine headers the render path needs together. Placement geometry and document
// compositing each declare a positioned raster named LayerRaster, with different members;
// until they share one type, the placement's is seen here as PlacementLayerRaster (the same
// definition under another name: rasterize_placement's linkage name does not include its
// return type). Include this before any of those headers.
#define LayerRaster PlacementLayerRaster
#include "engine/geometry.h"
#include "engine/pasting.h"
#include "engine/conform.h"
#include "engine/design_decode.h"
#undef LayerRaster
#include "engine/composite.h"
#include "engine/mask.h"
