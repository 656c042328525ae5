/*
 * Turns one request frame into its final reply: the message's "type" string picks the function
 * that serves it, and that function gets the whole frame. Scan, thumbnail and render requests are
 * put together here, the other types in the modules that own them. Control enters through
 * serve_worker_message, which calls the dispatcher serve_message inside a handler for failed
 * allocations. Expected failures come back as std::expected values and end a request early with an
 * error reply, so each path gives at most one final reply. The functions defined here keep nothing
 * between calls; every reply takes its requestId from the request itself.
 */
#include "engine/channel/worker_protocol.h"

#include <cmath>
#include <new>
#include <string>
#include <utility>

#include "engine/creator/creator_protocol.h"
#include "engine/output/compress.h"
#include "engine/output/encode.h"
#include "engine/pixels/resample.h"
#include "engine/pixels/scan.h"
#include "engine/placement/xmp_alignment.h"
#include "engine/requests/encode_request.h"
#include "engine/requests/render.h"  // first: it brings the geometry and compositing headers
#include "engine/requests/thumbnail.h"
#include "engine/runtime/memory_budget.h"
#include "engine/runtime/reply.h"

namespace wendelark::engine {
namespace {

using nlohmann::json;

// A missing key and a value that is not a string both give the empty string, so a message with a
// numeric "type" ends like an unknown type instead of throwing.
std::string text_field(const json& request, const char* key) {
  auto it = request.find(key);
  return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The span owns nothing, so the bytes behind it must outlive its use. The error text is a full
// sentence ready for the reply; without the key "buffer" it reads: The request has no "buffer"
// buffer.
std::expected<std::span<const uint8_t>, std::string> buffer_field(const channel::Frame& frame,
                                                                  const char* key) {
  auto it = frame.message.find(key);
  if (it == frame.message.end())
    return std::unexpected(std::string("The request has no \"") + key + "\" buffer.");
  auto bytes = frame.buffer(*it);
  if (!bytes)
    return std::unexpected(std::string("The request's \"") + key + "\" is " + bytes.error() + ".");
  return *bytes;
}

json progress_reply(const json& request, int percent, std::string_view stage) {
  return {{"type", "PROGRESS"},
          {"requestId", request_id(request)},
          {"percent", percent},
          {"stage", stage}};
}

std::optional<json> serve_scan(const channel::Frame& frame,
                               const std::function<void(json)>& progress) {
  const json& request = frame.message;
  auto bytes = buffer_field(frame, "buffer");
  if (!bytes) return error_reply(request, bytes.error());
  // Posted only once the buffer is found, so a request without one gets its ERROR and no PROGRESS
  // before it.
  progress(progress_reply(request, 10, "parse"));
  json result = to_json(scan_psd(*bytes, text_field(request, "path"), text_field(request, "name")));
  return json{{"type", "SCAN_PSD_RESULT"}, {"requestId", request_id(request)}, {"result", result}};
}

std::optional<json> serve_thumb(const channel::Frame& frame) {
  const json& request = frame.message;
  auto bytes = buffer_field(frame, "buffer");
  if (!bytes) return error_reply(request, bytes.error());
  // The default stays when maxSize is missing, not a number, not finite, zero or negative. The
  // type test must come first, because get<double>() throws on a string.
  double max_size = kDefaultThumbnailMaxSize;
  if (auto it = request.find("maxSize"); it != request.end() && it->is_number() &&
                                         std::isfinite(it->get<double>()) &&
                                         it->get<double>() > 0) {
    max_size = it->get<double>();
  }
  // The stored composite is decoded at the document's size.
  std::optional<DocumentMemory> memory;
  // An unreadable header is not reported here: the reservation is skipped and read_psd_composite
  // below gives the error.
  if (auto header = read_psd_header(*bytes)) {
    auto reserved = reserve_document_memory(header->width, header->height);
    if (!reserved) return error_reply(request, reserved.error());
    // The reservation moves to the outer variable so that it outlasts this block. That variable is
    // declared before the composite, the thumbnail and the JPEG, so it is destroyed after them and
    // covers the whole time they hold memory.
    memory = std::move(*reserved);
  }
  auto composite = read_psd_composite(*bytes);
  if (!composite) return error_reply(request, composite.error());
  uint32_t width = 0, height = 0;
  thumbnail_size(composite->width, composite->height, max_size, width, height);
  // At an unchanged size the pixels are moved over instead of resampled. The sizes are compared
  // before the move, and the composite must not be used after it.
  RgbaImage thumb = width == composite->width && height == composite->height
                        ? std::move(*composite)
                        : resize_rgba(*composite, width, height);
  auto jpeg = encode_jpeg(thumb, kThumbnailJpegQuality);
  if (!jpeg) return error_reply(request, jpeg.error());
  return json{{"type", "THUMB_PSD_RESULT"},
              {"requestId", request_id(request)},
              {"result",
               {{"bytes", json::binary(std::move(*jpeg))}, {"width", width}, {"height", height}}}};
}

// RENDER_PSD: the render job (engine/requests/render.h) with its progress messages; the result
// bytes travel as binary.
std::optional<json> serve_render(const channel::Frame& frame,
                                 const std::function<void(json)>& progress) {
  const json& request = frame.message;
  auto parsed = render_request_from_frame(frame);
  if (!parsed) return error_reply(request, parsed.error());
  // The callback holds references to the request and to progress, so it is valid only while this
  // function runs.
  auto rendered = render_psd_job(*parsed, [&](int percent, std::string_view stage) {
    progress(progress_reply(request, percent, stage));
  });
  if (!rendered) return error_reply(request, rendered.error());
  json result = {{"bytes", json::binary(std::move(rendered->bytes))},
                 {"width", rendered->width},
                 {"height", rendered->height},
                 {"extension", rendered->extension},
                 {"templatePath", rendered->template_path},
                 {"templateName", rendered->template_name}};
  // Without a preview the key is left out of the result, not set to null.
  if (rendered->preview) result["preview"] = json::binary(std::move(*rendered->preview));
  return json{{"type", "RENDER_PSD_RESULT"},
              {"requestId", request_id(request)},
              {"result", std::move(result)}};
}

// Declared ahead because serve_worker_message has external linkage and calls it before its
// definition, in the unnamed namespace opened again below.
std::optional<json> serve_message(const channel::Frame& request,
                                  const std::function<void(json)>& progress);

}  // namespace

// Only std::bad_alloc is turned into a reply here; another exception passes on to the caller,
// which a RequestHandler is allowed to do.
std::optional<json> serve_worker_message(const channel::Frame& request,
                                         const std::function<void(json)>& progress) {
  // No request ends the engine: memory that runs out becomes the request's own error.
  try {
    return serve_message(request, progress);
  } catch (const std::bad_alloc&) {
    // The stack is already unwound at this point, so what the failed function held in its locals
    // is freed before the reply is built.
    const std::string type = text_field(request.message, "type");
    // A render request carries its PSD under another key. When the buffer can't be had, the
    // general sentence replaces the one made from the PSD's bytes.
    auto bytes = buffer_field(request, type == "RENDER_PSD" ? "templateBuffer" : "buffer");
    const std::string message = bytes ? psd_out_of_memory_message(*bytes) : out_of_memory_message();
    // The error has to keep the reply form of its message family: template thumbnails have an
    // error type of their own, and the creator builds its own error for every type with its
    // prefix.
    if (type == "TEMPLATE_THUMBNAIL")
      return json{{"type", "TEMPLATE_THUMBNAIL_ERROR"},
                  {"requestId", request_id(request.message)},
                  {"message", message}};
    if (type.starts_with("CREATOR_"))
      return creator::creator_error(request.message, message, false);
    return error_reply(request.message, message);
  }
}

namespace {

std::optional<json> serve_message(const channel::Frame& request,
                                  const std::function<void(json)>& progress) {
  // Types are compared exactly, so a different letter case counts as unknown.
  const std::string type = text_field(request.message, "type");
  if (type == "SCAN_PSD") return serve_scan(request, progress);
  if (type == "THUMB_PSD") return serve_thumb(request);
  if (type == "RENDER_PSD") return serve_render(request, progress);
  if (type == "ENCODE_IMAGE") return serve_encode_image(request);
  if (type == "TEMPLATE_THUMBNAIL") return serve_template_thumbnail(request);
  if (type == "COMPRESS_IMAGE") return serve_compress_image(request);
  if (type == "READ_PLACEMENT_ALIGNMENTS") return serve_read_placement_alignments(request);
  // The creator is asked last and decides itself whether the type is its own. Its empty answer
  // falls through to the same result as an unknown type.
  if (auto reply = creator::serve_creator_message(request)) return reply;
  return std::nullopt;  // CLEAR and unknown types: no reply
}

}  // namespace

}  // namespace wendelark::engine
