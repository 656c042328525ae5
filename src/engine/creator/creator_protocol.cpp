/*
 * Routes a creator frame by its type to one of three handlers, which answer with one reply: a PSD,
 * a composited raster, an encoded image or a CREATOR_PSD_ERROR. Each handler reserves document
 * memory before it parses any raster and keeps the reservation in a local until it returns. It
 * then parses, does the work and stops at the first failure. The encode path works in two stages,
 * preparing placements and then building the document, and both borrow rasters owned by the parsed
 * request.
 */
#include "engine/creator/creator_protocol.h"

#include <cmath>
#include <cstring>

#include "engine/creator/creator_composite.h"
#include "engine/creator/creator_psd.h"
#include "engine/output/encode.h"
#include "engine/requests/render.h"
#include "engine/runtime/memory_budget.h"
#include "engine/runtime/metadata.h"
#include "engine/runtime/reply.h"

namespace wendelark::engine::creator {

using nlohmann::json;

// The request's id is echoed so that the sender can match the failure to its message. The handlers
// pass false for memory, parsing and export failures; the PSD stages supply their own flag.
json creator_error(const json& m, std::string_view message, bool capability) {
  return {{"type", "CREATOR_PSD_ERROR"},
          {"requestId", request_id(m)},
          {"message", message},
          {"capability", capability}};
}

namespace {

// Cuts fractions off, so 100.9 becomes 100; NaN, infinite, non-positive and over-large sides
// become 0. The upper limit also keeps the conversion to uint32_t defined.
uint32_t doc_side(double v) { return std::isfinite(v) && v > 0 && v <= 1e6 ? uint32_t(v) : 0; }

// Taken from the message's own width and height before its rasters are parsed and copied, so a
// document that does not fit copies none of them (a side that is not a number counts as 0; the
// request's parse refuses it).
std::expected<DocumentMemory, std::string> reserve_for(const json& size) {
  auto side = [&](const char* key) {
    auto it = size.find(key);
    return doc_side(it != size.end() && it->is_number() ? it->get<double>() : NAN);
  };
  return reserve_document_memory(side("width"), side("height"));
}

json serve_encode(const channel::Frame& frame) {
  const json& m = frame.message;
  auto memory = reserve_for(m);
  if (!memory) return creator_error(m, memory.error(), false);
  auto request = creator_encode_request_from_frame(frame);
  if (!request) return creator_error(m, request.error(), false);
  CreatorDesignContext context;
  // Without a design the placements are prepared with a null context and so carry no artwork. The
  // context only points into the request, which therefore has to stay alive and unmoved until the
  // PSD is built.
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
  auto memory = reserve_for(m);
  if (!memory) return creator_error(m, memory.error(), false);
  auto request = creator_composite_request_from_frame(frame);
  if (!request) return creator_error(m, request.error(), false);
  std::vector<CompositeLayer> layers;
  for (const CreatorPlacement& p : request->placements) {
    auto it = request->rasters.find(p.id);
    // A placement with no raster under its id is left out without an error. The rest keep the
    // order of the request.
    if (it != request->rasters.end()) layers.push_back({&p, &it->second});
  }
  // Draws into the request's own background, whose pixels then become the reply.
  if (auto done = composite_placements(request->background, layers, 1, run_in_threads); !done)
    return creator_error(m, done.error(), false);
  return {{"type", "CREATOR_COMPOSITE_RESULT"},
          {"requestId", request_id(m)},
          {"buffer", json::binary(std::vector<uint8_t>(request->background.pixels.begin(),
                                                       request->background.pixels.end()))},
          {"width", request->width},
          {"height", request->height}};
}

json serve_export(const channel::Frame& frame) {
  const json& m = frame.message;
  const json none;
  auto raster_value = m.find("raster");
  // A missing raster is read as a null value, so it takes the same parsing path as a malformed
  // one. The named local keeps the reference valid.
  const json& raster_json = raster_value != m.end() ? *raster_value : none;
  // The raster is the document's: the export holds it, its export-size canvas and the encoder's
  // rows together.
  auto memory = reserve_for(raster_json);
  if (!memory) return creator_error(m, memory.error(), false);
  auto raster = creator_raster_from_json(frame, raster_json, "The raster");
  if (!raster) return creator_error(m, raster.error(), false);
  if (raster->empty()) return creator_error(m, "Failed to create the export canvas", false);
  const json preset =
      m.contains("preset") && m["preset"].is_object() ? m["preset"] : json::object();
  ExportFormat format = export_format_from_json(preset);
  // The lower-case copy serves only to choose the encoder and write the DPI; the reply returns the
  // extension as the preset spells it.
  std::string extension = format.extension;
  for (char& c : extension) c = char(std::tolower(static_cast<unsigned char>(c)));
  // The preset's DPI only when it overrides the settings'.
  std::optional<double> dpi;
  const bool override_dpi = preset.contains("dpiOverride") && preset["dpiOverride"].is_boolean() &&
                            preset["dpiOverride"].get<bool>();
  auto dpi_field = m.find("exportDpi");
  const double settings_dpi =
      dpi_field != m.end() && dpi_field->is_number() ? dpi_field->get<double>() : NAN;
  // An override counts only if the preset has a DPI. Override on with 300 and settings of 72 gives
  // 300; without the override it is 72. With neither, the reply's dpi is null.
  if (override_dpi && format.dpi)
    dpi = format.dpi;
  else if (std::isfinite(settings_dpi))
    dpi = settings_dpi;
  auto sized = fit_to_export_size(std::move(*raster), format);
  if (!sized) {
    // The canvas failure is recognised by its text and reworded; other messages pass through
    // unchanged.
    const bool canvas = sized.error() == kExportCanvasMessage;
    return creator_error(m, canvas ? "Failed to create the export-size canvas" : sized.error(),
                         false);
  }
  // The preset's compression is applied afterwards, to the encoded bytes (by the page).
  const double quality = kDefaultImageQuality;
  // PNG is the fallback for an extension that is neither JPEG nor webp.
  std::expected<std::vector<uint8_t>, std::string> encoded;
  if (is_jpeg(extension))
    encoded = encode_jpeg(*sized, quality);
  else if (extension == "webp")
    encoded = encode_webp(*sized, quality);
  else
    encoded = encode_png(*sized);
  if (!encoded) return creator_error(m, encoded.error(), false);
  // Read after fitting, so the reply gives the size of the encoded image, not that of the raster
  // received.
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

std::optional<json> serve_creator_message(const channel::Frame& frame) {
  const json& m = frame.message;
  auto it = m.find("type");
  // A message without a string type gives nullopt, just like an unknown type, and is not answered
  // with an error.
  if (it == m.end() || !it->is_string()) return std::nullopt;
  const std::string& type = it->get_ref<const std::string&>();
  if (type == "CREATOR_PSD_ENCODE") return serve_encode(frame);
  if (type == "CREATOR_COMPOSITE") return serve_composite(frame);
  if (type == "CREATOR_EXPORT_IMAGE") return serve_export(frame);
  return std::nullopt;
}

}  // namespace wendelark::engine::creator
