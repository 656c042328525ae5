/*
 * Turns a template's PSD bytes into a small JPEG and answers the channel request that asks for
 * one. Control runs down a chain: the request handler reads the frame, the middle step encodes,
 * and the innermost step parses, composites and scales. Each step hands failures up as text, and
 * the handler turns them into an error reply. Documents over a pixel limit are shrunk layer by
 * layer before compositing, so the full-size raster is not made for them.
 */
#include "engine/requests/thumbnail.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "engine/output/encode.h"
#include "engine/pixels/composite.h"
#include "engine/pixels/resample.h"
#include "engine/pixels/scan.h"
#include "engine/psd/psd.h"
#include "engine/psd/scaled.h"
#include "engine/runtime/memory_budget.h"

namespace wendelark::engine {
namespace {

using nlohmann::json;

// The 26-byte minimum also keeps the later four-byte reads at offsets 14 and 18 inside the span.
bool has_signature(std::span<const uint8_t> b) {
  return b.size() >= 26 && b[0] == '8' && b[1] == 'B' && b[2] == 'P' && b[3] == 'S';
}

// Big-endian read without a bounds check: the caller must know that o + 3 is inside the span. The
// casts come before the shifts because a promoted int would overflow at 24 bits.
uint32_t be32(std::span<const uint8_t> b, size_t o) {
  return uint32_t(b[o]) << 24 | uint32_t(b[o + 1]) << 16 | uint32_t(b[o + 2]) << 8 | b[o + 3];
}

}  // namespace

uint32_t reduced_thumbnail_factor(uint32_t width, uint32_t height, double max_size) {
  // The reduced composite keeps a few times the thumbnail's pixels, so the final scaling still
  // averages over them.
  const double target = std::max(2048.0, 4 * max_size);
  const double longest = std::max(width, height);
  // With 30000 x 20000 and max_size 320, the target is 2048 and 30000 / 2048 = 14.6 gives 15. The
  // floor of 2 makes sure a reduction really happens.
  return std::max(2u, uint32_t(std::ceil(longest / target)));
}

std::expected<RgbaImage, std::string> template_thumbnail_pixels(std::span<const uint8_t> bytes,
                                                                double max_size) {
  // Height sits at offset 14 and width at 18. Testing them before the parse gives an empty
  // document this message, whatever the parser would say.
  if (has_signature(bytes) && (be32(bytes, 14) == 0 || be32(bytes, 18) == 0))
    return std::unexpected(std::string("PSD document has no dimensions"));
  // Structure only: the compositor decodes each layer's pixels as it draws it.
  auto doc = psd::parse_psd(bytes, psd::ParseOptions::structure());
  if (!doc) return std::unexpected(doc.error());
  if (doc->width == 0 || doc->height == 0)
    return std::unexpected(std::string("PSD document has no dimensions"));
  uint32_t width = 0, height = 0;
  // Taken from the original size, not the reduced one, so the factor's rounding can't alter the
  // result: 30000 x 20000 at 320 gives 320 x 213.
  thumbnail_size(doc->width, doc->height, max_size, width, height);
  // Up to the pixel budget the whole document is composited and then scaled, as always. Above
  // it (far beyond real mockups, where the full-size rasters would take gigabytes for a small
  // image) every layer is read at a reduced scale and the smaller document is composited.
  std::optional<psd::Document> reduced;
  // Points at `doc` or at `reduced`, which is declared outside the branch so that it outlives it.
  const psd::Document* drawn = &*doc;
  // Widened first, since a product such as 70000 x 70000 does not fit in 32 bits.
  if (uint64_t(doc->width) * doc->height > kFullSizeThumbnailPixels) {
    auto scaled =
        psd::scaled_document(*doc, reduced_thumbnail_factor(doc->width, doc->height, max_size));
    if (!scaled) return std::unexpected(scaled.error());
    drawn = &reduced.emplace(std::move(*scaled));
  }
  // Sized by the document actually drawn, and kept in scope until the return, through both
  // compositing and scaling.
  auto memory = reserve_document_memory(drawn->width, drawn->height);
  if (!memory) return std::unexpected(memory.error());
  auto composite = composite_psd(*drawn);
  if (!composite) return std::unexpected(composite.error());
  // Nothing to scale; the explicit move avoids a copy, as a member is not moved implicitly.
  if (width == composite->width() && height == composite->height())
    return std::move(composite->image);
  return resize_rgba(composite->image, width, height);
}

std::expected<ThumbnailImage, std::string> make_template_thumbnail(std::span<const uint8_t> bytes,
                                                                   double max_size) {
  auto pixels = template_thumbnail_pixels(bytes, max_size);
  if (!pixels) return std::unexpected(pixels.error());
  auto jpeg = encode_jpeg(*pixels, kThumbnailJpegQuality);
  if (!jpeg) return std::unexpected(jpeg.error());
  return ThumbnailImage{std::move(*jpeg), pixels->width, pixels->height};
}

json serve_template_thumbnail(const channel::Frame& frame) {
  const json& request = frame.message;
  // Echoed in both kinds of reply so the sender can match them; null if the request had none.
  json id = request.contains("requestId") ? request["requestId"] : json(nullptr);
  auto fail = [&](const std::string& message) {
    return json{{"type", "TEMPLATE_THUMBNAIL_ERROR"}, {"requestId", id}, {"message", message}};
  };
  auto it = request.find("buffer");
  if (it == request.end()) return fail("The request has no \"buffer\" buffer.");
  auto bytes = frame.buffer(*it);
  if (!bytes) return fail("The request's \"buffer\" is " + bytes.error() + ".");
  double max_size = kDefaultThumbnailMaxSize;
  // An unusable maxSize (text, zero, negative, not finite) falls back to the default and is not an
  // error.
  if (auto m = request.find("maxSize"); m != request.end() && m->is_number() &&
                                        std::isfinite(m->get<double>()) && m->get<double>() > 0)
    max_size = m->get<double>();
  std::expected<ThumbnailImage, std::string> thumb;
  // Running out of memory anywhere in the decode, composite or encode becomes an ordinary error
  // reply.
  try {
    thumb = make_template_thumbnail(*bytes, max_size);
  } catch (const std::bad_alloc&) {
    thumb = std::unexpected(psd_out_of_memory_message(*bytes));
  }
  if (!thumb) return fail(thumb.error());
  // The JPEG goes in as a binary value, which encode_frame lifts out of the JSON and appends to
  // the frame as raw bytes.
  return json{{"type", "TEMPLATE_THUMBNAIL_RESULT"},
              {"requestId", id},
              {"result",
               {{"bytes", json::binary(std::move(thumb->bytes))},
                {"width", thumb->width},
                {"height", thumb->height}}}};
}

}  // namespace wendelark::engine
