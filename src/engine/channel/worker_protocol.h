#pragma once
// The renderer worker protocol as the engine threads serve it: SCAN_PSD, THUMB_PSD, CLEAR and
// the replies PROGRESS, SCAN_PSD_RESULT, THUMB_PSD_RESULT and ERROR; and the template
// thumbnail's TEMPLATE_THUMBNAIL with TEMPLATE_THUMBNAIL_RESULT or TEMPLATE_THUMBNAIL_ERROR
// (engine/requests/thumbnail.h); the creator's messages (engine/creator/creator_protocol.h);
// COMPRESS_IMAGE (engine/output/compress.h) and READ_PLACEMENT_ALIGNMENTS
// (engine/placement/xmp_alignment.h). A message of any other type gets no reply. Result bytes are
// binary JSON values (the frame codec sends them as buffers).
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "engine/runtime/frame.h"
#include "engine/runtime/reply.h"  // error_reply

namespace wendelark::engine {

// Serves one request: each PROGRESS reply goes to `progress`; the return value is the final
// reply (result or ERROR), or nothing when the message gets no reply. Failures inside the
// request become ERROR replies, memory that runs out included.
std::optional<nlohmann::json> serve_worker_message(
    const channel::Frame& request, const std::function<void(nlohmann::json)>& progress);

}  // namespace wendelark::engine
