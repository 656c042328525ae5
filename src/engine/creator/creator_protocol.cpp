#include "engine/creator/creator_protocol.h"

#include <cmath>
#include <cstring>

#include "engine/creator/creator_composite.h"
#include "engine/creator/creator_psd.h"
#include "engine/encode.h"
#include "engine/metadata.h"
#include "engine/render.h"

namespace wendelark::engine::creator {

using nlohmann::json;

namespace {

json request_id(const json& m) {
  auto it = m.find("requestId");
  return it != m.end() ? *it : json();
}

json creator_error(const json& m, const std::string& message, bool capability) {
  return {{"type", "CREATOR_PSD_ERROR"},
          {"requestId", request_id(m)},
          {"message", message},
          {"capability", capability}};
}

std::optional<uint32_t> pixel_count(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  if (!std::isfinite(v) || v < 0 || v != std::floor(v) || v > 1e6) return std::nullopt;
  return uint32_t(v);
}

// A {buffer, width, height} raster, copied out of the frame.
std::expected<RgbaImage, std::string> raster_field(const channel::Frame& frame, const json& value,
                                                   const std::string& what) {
  if (!value.is_object()) return std::unexpected(what + " is not an image.");
  auto width = pixel_count(value, "width"), height = pixel_count(value, "height");
  if (!width || !height) return std::unexpected(what + " has no whole width and height.");
  auto buffer = value.find("buffer");
  if (buffer == value.end()) return std::unexpected(what + " has no pixel buffer.");
  auto bytes = frame.buffer(*buffer);
  if (!bytes) return std::unexpected(what + "'s buffer is " + bytes.error() + ".");
  const uint64_t expected = uint64_t(*width) * *height * 4;
  if (bytes->size() != expected)
    return std::unexpected(what + " holds " + std::to_string(bytes->size()) + " bytes, not " +
                           std::to_string(*width) + " x " + std::to_string(*height) + " x 4.");
  RgbaImage image(*width, *height);
  if (expected) std::memcpy(image.pixels.data(), bytes->data(), expected);
  return image;
}

std::expected<std::vector<CreatorPlacement>, std::string> placements_field(const json& m) {
  auto it = m.find("placements");
  if (it == m.end() || !it->is_array())
    return std::unexpected(std::string("The request has no placement list."));
  std::vector<CreatorPlacement> out;
  out.reserve(it->size());
  for (size_t i = 0; i < it->size(); ++i) {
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
  if (value.is_null()) return out;
  if (!value.is_object()) return std::unexpected(what + " is not a map of images.");
  for (auto it = value.begin(); it != value.end(); ++it) {
    auto raster = raster_field(frame, it.value(), "The design of \"" + it.key() + "\"");
    if (!raster) return std::unexpected(raster.error());
    out.emplace(it.key(), std::move(*raster));
  }
  return out;
}

double number_or_nan(const json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_number() ? it->get<double>() : NAN;
}

uint32_t doc_side(double v) { return std::isfinite(v) && v > 0 && v <= 1e6 ? uint32_t(v) : 0; }

json serve_encode(const channel::Frame& frame) {
  const json& m = frame.message;
  auto request = creator_encode_request_from_frame(frame);
  if (!request) return creator_error(m, request.error(), false);
  CreatorDesignContext context;
  if (request->design) {
    context.design = &*request->design;
    for (const auto& [id, raster] : request->placement_designs)
      context.placement_designs[id] = &raster;
    context.doc_width = doc_side(request->width);
    context.doc_height = doc_side(request->height);
  }
  auto prepared =
      prepare_writer_placements(request->placements, request->design ? &context : nullptr);
  if (!prepared) return creator_error(m, prepared.error().message, prepared.error().capability);
  CreatorPsdDocument doc;
  doc.width = request->width;
  doc.height = request->height;
  doc.background = &request->background;
  doc.alignment = request->alignment;
  doc.placements = std::move(*prepared);
  auto bytes = build_creator_psd(doc);
  if (!bytes) return creator_error(m, bytes.error().message, bytes.error().capability);
  return {{"type", "CREATOR_PSD_RESULT"},
          {"requestId", request_id(m)},
          {"buffer", json::binary(std::move(*bytes))}};
}

json serve_composite(const channel::Frame& frame) {
  const json& m = frame.message;
  auto request = creator_composite_request_from_frame(frame);
  if (!request) return creator_error(m, request.error(), false);
  std::vector<CompositeLayer> layers;
  for (const CreatorPlacement& p : request->placements) {
    auto it = request->rasters.find(p.id);
    if (it != request->rasters.end()) layers.push_back({&p, &it->second});
  }
  if (auto done = composite_placements(request->background, layers); !done)
    return creator_error(m, done.error(), false);
  return {{"type", "CREATOR_COMPOSITE_RESULT"},
          {"requestId", request_id(m)},
          {"buffer", json::binary(std::move(request->background.pixels))},
          {"width", request->width},
          {"height", request->height}};
}

json serve_export(const channel::Frame& frame) {
  const json& m = frame.message;
  auto raster_value = m.find("raster");
  auto raster = raster_field(frame, raster_value != m.end() ? *raster_value : json(), "The raster");
  if (!raster) return creator_error(m, raster.error(), false);
  if (raster->empty()) return creator_error(m, "Failed to create the export canvas", false);
  const json preset =
      m.contains("preset") && m["preset"].is_object() ? m["preset"] : json::object();
  ExportFormat format = export_format_from_json(preset);
  std::string extension = format.extension;
  for (char& c : extension) c = char(std::tolower(static_cast<unsigned char>(c)));
  // The preset's DPI only when it overrides the settings'.
  std::optional<double> dpi;
  const bool override_dpi = preset.contains("dpiOverride") && preset["dpiOverride"].is_boolean() &&
                            preset["dpiOverride"].get<bool>();
  const double settings_dpi = number_or_nan(m, "exportDpi");
  if (override_dpi && format.dpi)
    dpi = format.dpi;
  else if (std::isfinite(settings_dpi))
    dpi = settings_dpi;
  auto sized = fit_to_export_size(std::move(*raster), format);
  if (!sized) {
    const bool canvas = sized.error() == kExportCanvasMessage;
    return creator_error(m, canvas ? "Failed to create the export-size canvas" : sized.error(),
                         false);
  }
  // The preset's compression is applied afterwards, to the encoded bytes (by the page).
  const double quality = kDefaultImageQuality;
  std::expected<std::vector<uint8_t>, std::string> encoded;
  if (extension == "jpg" || extension == "jpeg")
    encoded = encode_jpeg(*sized, quality);
  else if (extension == "webp")
    encoded = encode_webp(*sized, quality);
  else
    encoded = encode_png(*sized);
  if (!encoded) return creator_error(m, encoded.error(), false);
  const uint32_t width = sized->width, height = sized->height;
  std::vector<uint8_t> bytes = write_dpi(*encoded, extension, dpi);
  json reply = {{"type", "CREATOR_EXPORT_IMAGE_RESULT"},
                {"requestId", request_id(m)},
                {"bytes", json::binary(std::move(bytes))},
                {"width", width},
                {"height", height},
                {"extension", format.extension},
                {"dpi", dpi ? json(*dpi) : json()}};
  return reply;
}

}  // namespace

std::expected<CreatorEncodeRequest, std::string> creator_encode_request_from_frame(
    const channel::Frame& frame) {
  const json& m = frame.message;
  CreatorEncodeRequest r;
  r.width = number_or_nan(m, "width");
  r.height = number_or_nan(m, "height");
  auto background = raster_field(frame, m.value("background", json()), "The background");
  if (!background) return std::unexpected(background.error());
  r.background = std::move(*background);
  auto placements = placements_field(m);
  if (!placements) return std::unexpected(placements.error());
  r.placements = std::move(*placements);
  if (auto d = m.find("design"); d != m.end() && d->is_object()) {
    auto design = raster_field(frame, d->value("design", json()), "The design");
    if (!design) return std::unexpected(design.error());
    r.design = std::move(*design);
    auto map = raster_map(frame, d->value("placementDesigns", json()), "The placement designs");
    if (!map) return std::unexpected(map.error());
    r.placement_designs = std::move(*map);
  }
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
  if (!width || !height || *width == 0 || *height == 0)
    return std::unexpected(std::string("The composite needs a whole width and height above 0."));
  r.width = *width;
  r.height = *height;
  auto background = raster_field(frame, m.value("background", json()), "The background");
  if (!background) return std::unexpected(background.error());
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

std::optional<json> serve_creator_message(const channel::Frame& frame) {
  const json& m = frame.message;
  auto it = m.find("type");
  if (it == m.end() || !it->is_string()) return std::nullopt;
  const std::string& type = it->get_ref<const std::string&>();
  try {
    if (type == "CREATOR_PSD_ENCODE") return serve_encode(frame);
    if (type == "CREATOR_COMPOSITE") return serve_composite(frame);
    if (type == "CREATOR_EXPORT_IMAGE") return serve_export(frame);
  } catch (const std::bad_alloc&) {
    return creator_error(m, "Out of memory", false);
  }
  return std::nullopt;
}

}  // namespace wendelark::engine::creator
