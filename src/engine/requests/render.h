#pragma once
// The render of one job (RENDER_PSD): the request as the worker protocol carries it, which
// design and pasting mode each placement of the template gets, the composite with the designs
// in their placements, the fit to the export size and the encoded image with its DPI and
// colour profile; and the progress the worker posts on the way.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/output/encode.h"
#include "engine/pixels/scan.h"
#include "engine/placement/smart_object.h"  // first: it brings the geometry and compositing headers
#include "engine/requests/design_cache.h"
#include "engine/runtime/frame.h"
#include "engine/runtime/image.h"

namespace wendelark::engine {

inline constexpr std::string_view kTemplateUnsupportedMessage = "Template is unsupported";
inline constexpr std::string_view kNoDimensionsMessage = "PSD document has no dimensions";
inline constexpr std::string_view kRenderCanvasMessage = "Failed to create PSD render canvas";
inline constexpr std::string_view kExportCanvasMessage = "Failed to create export-size canvas";

struct DesignBufferEntry {
  std::span<const uint8_t> buffer;
  std::string mime_type;
  std::string name;
  // The file the channel read the buffer from; such designs are kept in DesignCache::shared().
  std::optional<channel::FileIdentity> file;
};

struct ExportCustomSize {
  double width = 0, height = 0;
  std::string fit;  // "contain" (stored) or "cover"
};

// The fields of an ExportFormatPreset that a render reads.
struct ExportFormat {
  std::string extension;
  std::optional<double> dpi;
  std::string size_mode;
  std::optional<ExportCustomSize> custom_size;
};

// The views point into the request frame, which must outlive the render.
struct RenderPsdRequest {
  std::span<const uint8_t> template_buffer;
  std::string template_path, template_name;
  DesignBufferEntry primary_design;
  // In the order the request lists them.
  std::vector<std::pair<std::string, DesignBufferEntry>> placement_design_buffers;
  std::optional<PlacementMode> placement_mode;  // none: "fullBleed" after normalisation
  PlacementModeTable placement_modes;
  PlacementModeTable placement_modes_by_linked_file_id;
  std::optional<UnderlayColor> placement_underlay;
  ExportFormat export_format;
  std::optional<std::span<const uint8_t>> icc_profile_buffer;
  // When given (a positive number), the result also carries a JPEG preview that fits inside
  // this square, made from the rendered pixels.
  std::optional<double> preview_max_size;
};

struct RenderedImage {
  std::vector<uint8_t> bytes;
  uint32_t width = 0, height = 0;
  std::string extension, template_path, template_name;
  std::optional<std::vector<uint8_t>> preview;  // JPEG, when the request asked for one
};

// Quality of the preview JPEG of a render.
inline constexpr double kRenderPreviewJpegQuality = 0.85;

// One progress message of the worker: percent and stage ("scan", "decode", "render",
// "encode").
using RenderProgress = std::function<void(int percent, std::string_view stage)>;
// A progress value 0..100 of render_template.
using TemplateProgress = std::function<void(int percent)>;

// The RENDER_PSD fields of a request frame. Buffers absent or of the wrong kind fail with a
// sentence naming the field; optional fields of the wrong kind count as absent.
std::expected<RenderPsdRequest, std::string> render_request_from_frame(const channel::Frame& frame);
ExportFormat export_format_from_json(const nlohmann::json& preset);

// Linked-file modes first, placement-id modes over them.
PlacementModeTable placement_modes_for_template(const PsdScanResult& scan,
                                                const PlacementModeTable& by_linked_file_id,
                                                const PlacementModeTable& by_placement_id);

// The document drawn at the export size: unchanged unless sizeMode is "custom" with a
// customSize; then a transparent canvas of that size with the document contained in it or
// covering it, centred, at fractional size and position. A size that is not a positive whole
// number of pixels or cannot be allocated fails with kExportCanvasMessage.
std::expected<RgbaImage, std::string> fit_to_export_size(RgbaImage canvas,
                                                         const ExportFormat& format);

struct RenderTemplateInput {
  std::span<const uint8_t> template_bytes;
  const PsdScanResult* scan = nullptr;
  const psd::Document* document = nullptr;  // parsed template; parsed here when null
  const DesignRaster* primary_design = nullptr;
  std::map<std::string, const DesignRaster*> placement_designs;
  // Designs prepared ahead (kept across renders): what they measured once is used for their
  // rasters instead of measuring again.
  std::vector<const PreparedDesign*> prepared_designs;
  // When set, called once before the designs above are first read (they may still be
  // decoding while the layers below the first placement are drawn); it fills them in, or
  // gives the error the render fails with.
  std::function<std::expected<void, std::string>()> await_designs;
  std::optional<PlacementMode> placement_mode;
  PlacementModeTable placement_modes;
  PlacementModeTable placement_modes_by_linked_file_id;
  std::optional<UnderlayColor> placement_underlay;
  ExportFormat export_format;
  // When set, told as the composite goes which document rows are final (and once more with
  // none before the document goes: CompositeOptions::rows_final).
  std::function<void(const RgbaImage& document, const std::vector<uint8_t>& final_rows)> rows_final;
};

// The template composited with its designs and fitted to the export size. Reports 10 after
// parsing, 10 + round(0.8 c) per composite step c and 100 at the end.
std::expected<OrvidImage, std::string> render_template(const RenderTemplateInput& input,
                                                       const TemplateProgress& progress = {});

// The whole job: scan, decode the designs, render, encode, DPI, then the colour profile (the
// request's when given, an empty one writing none, else the template's). An extension without
// an encoder is refused before any of it.
std::expected<RenderedImage, std::string> render_psd_job(const RenderPsdRequest& request,
                                                         const RenderProgress& progress = {});

// The extension's encoder exists ("png", "jpg", "jpeg", "webp"); else the sentence.
std::expected<void, std::string> check_export_extension(std::string_view extension);

}  // namespace wendelark::engine
