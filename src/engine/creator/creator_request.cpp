/*
 * Builds the encode and composite requests from a message frame, whose JSON holds the fields and
 * whose buffers hold the pixels. Both builders read background, placements and design rasters in
 * turn through shared helpers and stop at the first failure, returning its sentence, so a request
 * comes back filled or not at all. Pixels are copied out of the frame into each image. Checks here
 * cover shape and size; the encode request's own width and height pass through unchecked.
 */
#include <cmath>
#include <cstring>

#include "engine/creator/creator_protocol.h"

namespace wendelark::engine::creator {

using nlohmann::json;

namespace {

// JSON numbers are read as doubles, so 640.0 counts as 640, while 640.5, -1 and 1000001 give
// nullopt. Zero passes; a caller that needs pixels has to refuse it itself. The 1e6 ceiling keeps
// the cast to 32 bits in range.
std::optional<uint32_t> pixel_count(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  if (!std::isfinite(v) || v < 0 || v != std::floor(v) || v > 1e6) return std::nullopt;
  return uint32_t(v);
}

}  // namespace

std::expected<RgbaImage, std::string> creator_raster_from_json(const channel::Frame& frame,
                                                               const json& value,
                                                               const std::string& what) {
  if (!value.is_object()) return std::unexpected(what + " is not an image.");
  auto width = pixel_count(value, "width"), height = pixel_count(value, "height");
  if (!width || !height) return std::unexpected(what + " has no whole width and height.");
  auto buffer = value.find("buffer");
  if (buffer == value.end()) return std::unexpected(what + " has no pixel buffer.");
  auto bytes = frame.buffer(*buffer);
  if (!bytes) return std::unexpected(what + "'s buffer is " + bytes.error() + ".");
  // Widened before multiplying: 40000 x 40000 x 4 is 6.4e9, past 32 bits. At the largest sides the
  // product is 4e12, well within 64.
  const uint64_t expected = uint64_t(*width) * *height * 4;
  // Must come before the allocation and the copy: equal sizes mean the copy neither reads past the
  // buffer nor leaves uninitialized pixels, and a huge claimed size without its bytes allocates
  // nothing.
  if (bytes->size() != expected)
    return std::unexpected(what + " holds " + std::to_string(bytes->size()) + " bytes, not " +
                           std::to_string(*width) + " x " + std::to_string(*height) + " x 4.");
  RgbaImage image = RgbaImage::uninitialized(*width, *height);
  // A side of 0 with an empty buffer is accepted; memcpy must not be given a null pointer even for
  // zero bytes.
  if (expected) std::memcpy(image.pixels.data(), bytes->data(), expected);
  return image;
}

namespace {

std::expected<std::vector<CreatorPlacement>, std::string> placements_field(const json& m) {
  auto it = m.find("placements");
  if (it == m.end() || !it->is_array())
    return std::unexpected(std::string("The request has no placement list."));
  std::vector<CreatorPlacement> out;
  out.reserve(it->size());
  for (size_t i = 0; i < it->size(); ++i) {
    // Messages count from 1, so a bad element 0 is reported as "Placement 1".
    auto p = creator_placement_from_json((*it)[i], "Placement " + std::to_string(i + 1));
    if (!p) return std::unexpected(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

std::expected<std::map<std::string, RgbaImage>, std::string> raster_map(const channel::Frame& frame,
                                                                        const json& value,
                                                                        const std::string& what) {
  std::map<std::string, RgbaImage> out;
  // Callers pass null for an absent key, so a missing map reads as an empty one.
  if (value.is_null()) return out;
  if (!value.is_object()) return std::unexpected(what + " is not a map of images.");
  for (auto it = value.begin(); it != value.end(); ++it) {
    auto raster = creator_raster_from_json(frame, it.value(), "The design of \"" + it.key() + "\"");
    if (!raster) return std::unexpected(raster.error());
    out.emplace(it.key(), std::move(*raster));
  }
  return out;
}

// Never fails: a missing or non-numeric field becomes NaN, and fractions and negatives pass. Range
// checks on the result must allow for NaN, which makes every ordered comparison false.
double number_or_nan(const json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_number() ? it->get<double>() : NAN;
}

}  // namespace

std::expected<CreatorEncodeRequest, std::string> creator_encode_request_from_frame(
    const channel::Frame& frame) {
  const json& m = frame.message;
  CreatorEncodeRequest r;
  r.width = number_or_nan(m, "width");
  r.height = number_or_nan(m, "height");
  // The message must be a JSON object here, since value() throws on other types where find() just
  // returns end.
  auto background =
      creator_raster_from_json(frame, m.value("background", json()), "The background");
  if (!background) return std::unexpected(background.error());
  r.background = std::move(*background);
  auto placements = placements_field(m);
  if (!placements) return std::unexpected(placements.error());
  r.placements = std::move(*placements);
  // A missing or non-object "design" skips both fields without failing. Once the object is there,
  // its inner "design" image is required: placementDesigns alone fails with "The design is not an
  // image."
  if (auto d = m.find("design"); d != m.end() && d->is_object()) {
    auto design = creator_raster_from_json(frame, d->value("design", json()), "The design");
    if (!design) return std::unexpected(design.error());
    r.design = std::move(*design);
    auto map = raster_map(frame, d->value("placementDesigns", json()), "The placement designs");
    if (!map) return std::unexpected(map.error());
    r.placement_designs = std::move(*map);
  }
  // An empty or non-string alignment counts as none given.
  if (auto a = m.find("alignment");
      a != m.end() && a->is_string() && !a->get<std::string>().empty())
    r.alignment = a->get<std::string>();
  return r;
}

std::expected<CreatorCompositeRequest, std::string> creator_composite_request_from_frame(
    const channel::Frame& frame) {
  const json& m = frame.message;
  CreatorCompositeRequest r;
  auto width = pixel_count(m, "width"), height = pixel_count(m, "height");
  // The zero tests are needed because pixel_count accepts 0.
  if (!width || !height || *width == 0 || *height == 0)
    return std::unexpected(std::string("The composite needs a whole width and height above 0."));
  r.width = *width;
  r.height = *height;
  auto background =
      creator_raster_from_json(frame, m.value("background", json()), "The background");
  if (!background) return std::unexpected(background.error());
  // Only the background has to match the composite's size; the rasters below may have sizes of
  // their own.
  if (background->width != r.width || background->height != r.height)
    return std::unexpected(std::string("The background is not of the composite's size."));
  r.background = std::move(*background);
  auto placements = placements_field(m);
  if (!placements) return std::unexpected(placements.error());
  r.placements = std::move(*placements);
  auto map = raster_map(frame, m.value("rasters", json()), "The rasters");
  if (!map) return std::unexpected(map.error());
  r.rasters = std::move(*map);
  return r;
}

}  // namespace wendelark::engine::creator
