/*
 * Turns a request frame into a reply frame: the size and buffer are checked first, then the pixels
 * are copied into a raster, encoded and returned as binary. Each failed check, and a failed
 * encode, returns an error reply at once.
 */
#include "engine/requests/encode_request.h"

#include "engine/output/encode.h"
#include "engine/runtime/metadata.h"
#include "engine/runtime/reply.h"

namespace wendelark::engine {

using nlohmann::json;

std::string_view encoded_mime_type(std::string_view extension) {
  if (is_jpeg(extension)) return "image/jpeg";
  if (extension == "webp") return "image/webp";
  return "image/png";
}

json serve_encode_image(const channel::Frame& request) {
  const json& m = request.message;
  // A missing, negative, fractional or non-numeric value reads as 0, which the range check below
  // then refuses.
  auto dimension = [&](const char* key) -> uint64_t {
    auto it = m.find(key);
    return it != m.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
  };
  const uint64_t width = dimension("width"), height = dimension("height");
  // With both sides capped, width x height x 4 stays far below the 64-bit limit.
  if (width == 0 || height == 0 || width > 65535 || height > 65535)
    return error_reply(m, "ENCODE_IMAGE needs a width and a height of 1 to 65535 pixels");
  auto pixels = m.contains("pixels") ? request.buffer(m["pixels"])
                                     : std::expected<std::span<const uint8_t>, std::string>(
                                           std::unexpected(std::string("no pixels")));
  if (!pixels) return error_reply(m, "ENCODE_IMAGE needs its pixels as a buffer");
  // The copy below relies on this exact size: a 2 x 3 image must bring 24 bytes.
  if (pixels->size() != width * height * 4)
    return error_reply(m, "ENCODE_IMAGE pixels hold " + std::to_string(pixels->size()) +
                              " bytes, not width x height x 4");
  std::string extension =
      m.contains("extension") && m["extension"].is_string() ? m["extension"].get<std::string>() : "png";

  RgbaImage raster{static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
  std::copy(pixels->begin(), pixels->end(), raster.pixels.begin());
  auto encoded = encode_image(OrvidImage::from_rgba(std::move(raster)), extension);
  if (!encoded) return error_reply(m, encoded.error());
  json reply = json::object();
  reply["type"] = "ENCODE_IMAGE_RESULT";
  // The id is echoed with whatever JSON type it came in, or as null when absent.
  reply["requestId"] = m.contains("requestId") ? m["requestId"] : json();
  // Derived from the requested extension, not from the encoded bytes.
  reply["mimeType"] = std::string(encoded_mime_type(extension));
  reply["bytes"] = json::binary(std::move(*encoded));
  return reply;
}

}  // namespace wendelark::engine
