#pragma once
// The PSD scan: reads a document's layer structure (no pixels), validates every visible layer
// against what the engine can render and lists the smart-object placements in the one order
// the compositor numbers them. Also the placement geometry read straight from the placed-layer
// data (quads, custom warp meshes) and the composite image used for thumbnails.
#include <array>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/psd/psd.h"
#include "engine/runtime/image.h"

namespace wendelark::engine {

struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

// Corners of the placed content: top-left, top-right, bottom-right, bottom-left.
using Quad = std::array<Point, 4>;

struct PsdPlacement {
  std::string id;  // "placement-<n>"
  std::string label;
  std::string color;
  std::string source_layer_path;
  Quad target_quad{};
  double opacity = 1;
  std::string blend_mode;
  std::optional<std::string> content_linked_file_id;
};

struct PsdScanResult {
  std::string path;
  std::string name;
  uint32_t width = 0;
  uint32_t height = 0;
  std::string status;  // "usable" or "unsupported"
  std::optional<std::string> unsupported_reason;
  std::vector<PsdPlacement> placements;
};

struct WarpMeshBounds {
  double left = 0, top = 0, width = 0, height = 0;
};

// Control net of a custom warp: rows x cols points, row-major, in the content's own space.
struct WarpMesh {
  std::vector<Point> points;
  int rows = 0, cols = 0;
  WarpMeshBounds bounds;
  // Split grids: the content positions of the patch boundaries as fractions of the bounds,
  // (cols - 1) / 3 + 1 (rows likewise) values from 0 to 1 rising. Empty: equal divisions.
  std::vector<double> slices_u, slices_v;
};

struct WarpError {
  std::string message;
};

struct PsdHeaderSize {
  uint32_t width = 0, height = 0;
};

inline constexpr std::array<const char*, 6> PLACEMENT_COLORS = {"#139bff", "#0f8f83", "#ef644b",
                                                                "#7c3aed", "#1d7a99", "#d97706"};

// Never fails: every problem becomes an "unsupported" result.
PsdScanResult scan_psd(std::span<const uint8_t> bytes, std::string_view path = {},
                       std::string_view name = {});

// The scan of an already parsed document (any parse mode), for callers that parse once.
PsdScanResult scan_psd_document(const psd::Document& doc, std::string_view path = {},
                                std::string_view name = {});

std::optional<PsdHeaderSize> read_psd_header(std::span<const uint8_t> bytes);

// The sentence for memory that ran out in a request on these PSD bytes: the size sentence when
// their header gives the document's size (out_of_memory_message).
std::string psd_out_of_memory_message(std::span<const uint8_t> bytes);

// Rejection text of an adjustment, or nothing when the engine applies it.
std::optional<std::string> check_adjustment(const psd::Adjustment* adjustment);

// Labels of the layer's enabled effects in table order (empty when none count).
std::vector<std::string> enabled_effect_labels(const psd::Layer& layer);

// opacity x fill opacity, each clamped to 0..1; non-finite counts as 1.
double layer_opacity(const psd::Layer& layer);
bool is_layer_skipped(const psd::Layer& layer);
bool is_adjustment_layer(const psd::Layer& layer);

std::vector<const psd::Layer*> find_placement_layers(const psd::Document& doc);
std::string placement_label(const psd::Layer& layer, int n);
std::optional<Quad> quad_from_placed_layer(const psd::Layer& layer);
std::optional<Quad> placement_quad(const psd::Layer& layer);
std::expected<std::optional<WarpMesh>, WarpError> parse_warp(const std::optional<psd::Warp>& warp);

// The shape the worker protocol answers (camelCase keys).
nlohmann::json to_json(const PsdScanResult& result);

// The composite image the file stores, as 8-bit RGBA, for thumbnails.
// "PSD composite image data is missing" when the file has none.
std::expected<RgbaImage, std::string> read_psd_composite(std::span<const uint8_t> bytes);

}  // namespace wendelark::engine
