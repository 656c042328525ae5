#pragma once
// The page engine module: the engine operations the page calls synchronously on its own thread
// (blend modes, the placement homography, rasterize_placement), as a C interface that the
// WebAssembly build exports and the native build links as well, so that both run the same
// code from the same sources. Requests are JSON texts; pixels travel as byte arrays in the
// module's memory. Failures return 0 / null and leave their sentence in
// wendelark_page_last_error().
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "engine/creator/creator_displacement.h"
#include "engine/placement/geometry.h"
#include "engine/placement/rasterize.h"

namespace wendelark::engine {

// Identifies the engine's rendering rules (also the thumbnail cache key's prefix).
inline constexpr std::string_view RENDERER_REVISION = "0.1.0-r6";

// The rasterize_placement request as the page sends it (camelCase keys): quad [{x, y} x 4],
// placementMode {pastingMode, alignment}, containerWidth, containerHeight, envelope
// {points, rows, cols, bounds {left, top, width, height}} or null, docWidth, docHeight, and the
// optional pasteBox, coverBox, conformProfile, flatConformProfile, regionQuad and
// orientationFrame. The design is given separately.
std::expected<PlacementRasterRequest, std::string> placement_raster_request_from_json(
    const nlohmann::json& request, const DesignRaster* design);

}  // namespace wendelark::engine

extern "C" {

// A raster in the module's memory: pixel (0, 0) at document pixel (left, top), straight RGBA.
struct WendelarkPageRaster {
  int32_t left;
  int32_t top;
  uint32_t width;
  uint32_t height;
  uint8_t* pixels;  // width x height x 4 bytes
};

const char* wendelark_page_renderer_revision();
// The sentence of the last failure on this thread ("" when none).
const char* wendelark_page_last_error();

// The engine's mode name for a PSD blend name or key; "normal" for null or empty. The text
// lives until the next call on this thread.
const char* wendelark_page_normalize_blend_mode(const char* name);

// Source-over of the straight source pixel (r, g, b in 0..255) at `alpha` (0..1) in `mode`
// onto the four bytes at pixels + byte_offset. Returns 0 (and paints nothing) for an
// unsupported mode.
int wendelark_page_blend_pixel(uint8_t* pixels, uint32_t byte_offset, double r, double g, double b,
                               double alpha, const char* mode, int quantise);

// quad: 8 doubles (x0, y0, ..., x3, y3); out: 8 doubles a..h. Returns 0 for a degenerate quad.
int wendelark_page_homography_from_quad(const double* quad, double* out);
// h: 8 doubles a..h; out: 2 doubles x, y.
void wendelark_page_apply_homography(const double* h, double u, double v, double* out);

// Null on failure. Free the result with wendelark_page_free_raster.
WendelarkPageRaster* wendelark_page_rasterize_placement(const char* request_json,
                                                        const uint8_t* design_pixels,
                                                        uint32_t design_width,
                                                        uint32_t design_height);
void wendelark_page_free_raster(WendelarkPageRaster* raster);

// The creator's composite preview: the placements (creator placement records) drawn and blended
// into the width x height backdrop in place, in order. request_json: {"placements": [...],
// "designs": [index into the design table, or -1 for none, one per placement], "scale": s};
// design_table: design_count triples (pixels pointer, width, height). Returns 0 on failure.
int wendelark_page_composite_placements(uint8_t* backdrop, uint32_t width, uint32_t height,
                                        const char* request_json, const uintptr_t* design_table,
                                        uint32_t design_count);

// Designs kept in the module's memory between composites with their prefiltered levels (the
// live preview draws the same designs at every pointer move). Fill the pixels through
// wendelark_page_design_pixels before the first composite.
struct WendelarkPageDesign;
WendelarkPageDesign* wendelark_page_design_new(uint32_t width, uint32_t height);
uint8_t* wendelark_page_design_pixels(WendelarkPageDesign* design);
void wendelark_page_design_free(WendelarkPageDesign* design);

// out: map width, map height, fine and coarse blur radius for a document size.
void wendelark_page_displacement_setup(double doc_width, double doc_height, int32_t* out);
// rgba: the photo drawn at the map size. Free with wendelark_page_free_displacement_map.
wendelark::engine::creator::DisplacementMap* wendelark_page_build_displacement_map(
    const uint8_t* rgba, uint32_t width, uint32_t height, double doc_width, double doc_height);
void wendelark_page_free_displacement_map(wendelark::engine::creator::DisplacementMap* map);
double wendelark_page_sample_displacement(const wendelark::engine::creator::DisplacementMap* map,
                                          double x, double y);
// 0: failure; 1: displacement is off; 2: the placement keeps its own warp (strength 0);
// 3: out_points holds the 73 x 73 bent grid (x, y pairs).
int wendelark_page_apply_displacement(const char* placement_json,
                                      const wendelark::engine::creator::DisplacementMap* map,
                                      double* out_points);
// The live preview, kept between frames: the photo at the preview size (write it through
// wendelark_page_preview_backdrop, which also forgets the kept patches) and the composite of the
// last frame (wendelark_page_preview_pixels, width x height straight RGBA).
struct WendelarkPagePreview;
WendelarkPagePreview* wendelark_page_preview_new(uint32_t width, uint32_t height);
uint8_t* wendelark_page_preview_backdrop(WendelarkPagePreview* preview);
uint8_t* wendelark_page_preview_pixels(WendelarkPagePreview* preview);
void wendelark_page_preview_free(WendelarkPagePreview* preview);
// One frame: like wendelark_page_composite_placements over the photo, with kept designs (a
// table of design_count pointers from wendelark_page_design_new), the placements bent by `map`
// when given, and placements that cannot be drawn left out. A layer whose placement, design,
// scale and map are those of a layer of the last frame reuses its rendered patch. With
// "draft": true in the request (the frames of a drag) a layer drawn anew is drawn the cheaper
// way (PlacementRasterRequest::draft); the next frame without it draws those layers exactly.
int wendelark_page_preview_render(WendelarkPagePreview* preview, const char* request_json,
                                  const uintptr_t* designs, uint32_t design_count,
                                  const wendelark::engine::creator::DisplacementMap* map);
// out: left, top, width, height of the pixels the last frame changed (0 x 0 when none).
void wendelark_page_preview_dirty(const WendelarkPagePreview* preview, int32_t* out);

uint8_t* wendelark_page_alloc(uint32_t size);
void wendelark_page_free(uint8_t* bytes);

}  // extern "C"
