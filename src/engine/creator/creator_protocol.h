#pragma once
// The creator worker's messages as the engine threads serve them:
//   CREATOR_PSD_ENCODE  -> CREATOR_PSD_RESULT {buffer} | CREATOR_PSD_ERROR {message, capability}
//   CREATOR_COMPOSITE   -> CREATOR_COMPOSITE_RESULT {buffer, width, height} | CREATOR_PSD_ERROR
//   CREATOR_EXPORT_IMAGE {raster, preset, exportDpi}: the raster at the preset's size, encoded
//                       at quality 0.92 with the effective DPI written (compression comes after)
//                       -> CREATOR_EXPORT_IMAGE_RESULT {bytes, width, height, extension, dpi}
//                          | CREATOR_PSD_ERROR
// Rasters travel as {buffer, width, height} with straight RGBA bytes.
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/creator/creator_geometry.h"
#include "engine/runtime/frame.h"
#include "engine/runtime/image.h"

namespace wendelark::engine::creator {

struct CreatorEncodeRequest {
  double width = 0, height = 0;
  RgbaImage background;
  std::vector<CreatorPlacement> placements;
  std::optional<RgbaImage> design;
  std::map<std::string, RgbaImage> placement_designs;
  std::optional<std::string> alignment;
};

struct CreatorCompositeRequest {
  uint32_t width = 0, height = 0;
  RgbaImage background;
  std::vector<CreatorPlacement> placements;
  std::map<std::string, RgbaImage> rasters;
};

// The requests read from a frame; a field that is missing, of the wrong kind or whose buffer
// is shorter than its size fails with a sentence naming it.
std::expected<CreatorEncodeRequest, std::string> creator_encode_request_from_frame(
    const channel::Frame& frame);
std::expected<CreatorCompositeRequest, std::string> creator_composite_request_from_frame(
    const channel::Frame& frame);

// A {buffer, width, height} raster of a request, copied out of the frame; `what` names it in
// failures.
std::expected<RgbaImage, std::string> creator_raster_from_json(const channel::Frame& frame,
                                                               const nlohmann::json& value,
                                                               const std::string& what);

// The reply to a creator message, or nothing when `type` is not one of them. Memory that runs
// out is thrown on (bad_alloc) for the worker protocol to answer.
std::optional<nlohmann::json> serve_creator_message(const channel::Frame& frame);

// CREATOR_PSD_ERROR for `request` with the failure's message.
nlohmann::json creator_error(const nlohmann::json& request, std::string_view message,
                             bool capability);

}  // namespace wendelark::engine::creator
