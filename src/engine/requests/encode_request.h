#pragma once
// ENCODE_IMAGE: the page hands a raster to the native encoders through the engine channel
// (the web view's own canvas encoder cannot write WebP).
//   request  {type: "ENCODE_IMAGE", requestId, width, height, pixels: <RGBA buffer>, extension}
//   reply    {type: "ENCODE_IMAGE_RESULT", requestId, mimeType, bytes: <buffer>}
// Failures are ERROR replies with the reason.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "engine/runtime/frame.h"

namespace wendelark::engine {

// The MIME type an extension encodes to: "image/jpeg" for jpg and jpeg, "image/webp" for
// webp, "image/png" for every other.
std::string_view encoded_mime_type(std::string_view extension);

nlohmann::json serve_encode_image(const channel::Frame& request);

}  // namespace wendelark::engine
