#pragma once
// The mockup creator's PSD writer: a background photo and its placements become a layered
// RGB 8-bit PSD whose placement layers are smart objects (placed-layer records "PlLd" and
// "SoLd" with the placement's quad and warp mesh, the design embedded in "lnk2" as a nested
// PSD), with the designs' alignments and displacement set-ups in the XMP packet. Our scan and
// render read these files back like any imported mockup.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/creator/creator_geometry.h"
#include "engine/placement/geometry.h"

namespace wendelark::engine::creator {

// A failure of the writer; `capability` marks documents the writer refuses by its own rules.
struct CreatorFailure {
  std::string message;
  bool capability = false;
};

// The largest side of a PSD (the larger PSB form is never written).
inline constexpr int64_t kMaxPsdSide = 30000;

// "00000000-0000-4000-8000-" and 12 hex digits of 2i + 1 (which 0: content) or 2i + 2 (which 1:
// placed instance).
std::string placed_layer_guid(size_t index, int which);

// The writer's name of a creator blend mode ("color-burn" -> "color burn"); the writer names
// themselves pass through. Anything else fails (capability).
std::expected<std::string, CreatorFailure> psd_writer_blend_mode(const std::string& blend_mode);
// The layer record's key of a writer name ("color burn" -> "idiv").
std::string_view psd_blend_key(std::string_view writer_name);

// n + 1 slice positions over a length: -0.6, k / n x length ..., length + 0.6.
std::vector<double> quilt_slices(double length, int patches);

// A number as the page's script prints it (shortest round trip, "1e-7", "1e+21", "-0" as "0").
std::string js_number(double value);
// encodeURIComponent: every UTF-8 byte but A-Z a-z 0-9 - _ . ! ~ * ' ( ) as %XX.
std::string percent_encode(std::string_view text);

struct DisplacementRecipe {
  double strength = 100;
  std::optional<WarpGrid> warp;  // the grid before displacement
};

// The XMP packet (9, 10 or 11 lines). `alignments` and `recipes` are in request order; an
// empty recipes list or no alignments leaves their line out.
std::string build_creator_xmp(
    const std::string& alignment,
    const std::optional<std::vector<std::pair<std::string, std::string>>>& alignments,
    const std::vector<std::pair<std::string, DisplacementRecipe>>& recipes);

// The application's XMP namespace.
inline constexpr std::string_view kCreatorXmpNamespace = "https://wendelark.app/ns/psd/1.0/";

// The warp item of a grid scaled to W x H: none for a missing or identity grid.
struct WarpRecord {
  WarpGrid mesh;  // points in content pixels
  bool quilt = false;
};
std::optional<WarpRecord> placement_warp_record(const std::optional<WarpGrid>& grid, double width,
                                                double height);

// The transform stored for a placement: the quad itself without a warp; with one, the quad
// widened through its own mapping to the box of the warp's control net, as the editor and our
// render read a warp's bounds against the transform.
Quad placed_transform_quad(const Quad& quad, const std::optional<WarpRecord>& warp, double width,
                           double height);

// The two placed-layer blocks' data ("PlLd", "SoLd"), without their padding.
std::vector<uint8_t> placed_layer_plld(const std::string& content_id, const Quad& quad,
                                       double width, double height,
                                       const std::optional<WarpRecord>& warp);
std::vector<uint8_t> placed_layer_sold(const std::string& content_id,
                                       const std::string& instance_id, const Quad& quad,
                                       double width, double height,
                                       const std::optional<WarpRecord>& warp);

struct PreparedPlacement {
  std::string label;
  Quad quad{};
  double opacity = 1;
  std::string blend_mode;
  std::optional<std::string> alignment;
  std::optional<WarpGrid> warp;  // only a non-identity grid
  std::optional<DisplacementRecipe> recipe;
  std::optional<PlacementLayerRaster> artwork;  // only with a design
  const DesignRaster* source_artwork = nullptr;
};

struct CreatorDesignContext {
  const DesignRaster* design = nullptr;
  std::map<std::string, const DesignRaster*> placement_designs;
  uint32_t doc_width = 0, doc_height = 0;
};

// In request order; renders each placement's artwork when there is a design context. Fails
// with the renderer's sentence (not a capability failure).
std::expected<std::vector<PreparedPlacement>, CreatorFailure> prepare_writer_placements(
    const std::vector<CreatorPlacement>& placements, const CreatorDesignContext* design);

struct CreatorPsdDocument {
  double width = 0, height = 0;
  const RgbaImage* background = nullptr;
  std::optional<std::string> alignment;
  std::vector<PreparedPlacement> placements;
};

std::expected<std::vector<uint8_t>, CreatorFailure> build_creator_psd(
    const CreatorPsdDocument& document);

}  // namespace wendelark::engine::creator
