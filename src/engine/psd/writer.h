#pragma once
// A small PSD/PSB writer for building documents in tests, benchmarks and golden files:
// layers with pixels, groups, masks, blend modes, opacity, fill opacity, clipping, and the
// tagged blocks the engine reads (placed layers with transforms and warps, effects,
// adjustments, fills, live text markers, vector masks). Not a general-purpose editor format.
#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine/psd/psd.h"
#include "engine/runtime/image.h"

namespace wendelark::engine::psd {

struct WriterBlock {
  std::string key;
  std::vector<uint8_t> data;
};

struct WriterMask {
  Rect rect;
  std::vector<uint8_t> pixels;  // rect.width() x rect.height() values
  uint8_t default_color = 0;
  bool disabled = false;
  std::optional<double> user_feather, vector_feather;
};

// One colour over a rectangle, stored as ZIP channels built without holding the pixels: a
// file of a few MB can declare a canvas of gigapixels (8-bit documents only).
struct WriterSolid {
  uint32_t width = 0, height = 0;
  std::array<uint8_t, 4> rgba{};
};
struct WriterLayer {
  std::string name;
  int32_t left = 0, top = 0;
  RgbaImage pixels;                  // empty: a layer without pixel data
  std::optional<WriterSolid> solid;  // in place of `pixels`
  bool hidden = false;
  uint8_t opacity = 255;
  std::optional<uint8_t> fill_opacity;
  bool clipping = false;
  std::string blend_key = "norm";
  std::optional<WriterMask> mask;
  bool group = false;
  bool group_open = true;
  std::vector<WriterLayer> children;  // bottom to top
  std::vector<WriterBlock> blocks;
  std::optional<Compression> compression;  // default: the document's
};

struct WriterDocument {
  uint32_t width = 0, height = 0;
  uint16_t depth = 8;                     // 8, 16 or 32
  ColorMode color_mode = ColorMode::Rgb;  // Rgb or Grayscale (grey from the red channel)
  bool large = false;                     // PSB
  Compression compression = Compression::Rle;
  std::vector<WriterLayer> children;   // bottom to top
  std::optional<RgbaImage> composite;  // absent: no image data section
  bool composite_alpha = false;
  std::vector<uint8_t> icc_profile, xmp;
  std::optional<ResolutionInfo> resolution;
  std::vector<WriterBlock> global_blocks;
};

std::vector<uint8_t> write_psd(const WriterDocument& doc);

// Tagged-block builders.
WriterBlock descriptor_block(const std::string& key,
                             const nlohmann::json& descriptor);  // version 16 + descriptor
struct PlacedLayerSpec {
  std::optional<std::string> id;
  std::optional<std::array<double, 8>> transform;
  std::optional<std::array<double, 8>> non_affine_transform;
  double width = 0, height = 0;
  std::optional<nlohmann::json> warp;  // a warp descriptor, see custom_warp / warp_style
};
WriterBlock placed_layer_block(const PlacedLayerSpec& spec);  // SoLd
nlohmann::json warp_style(const std::string& style_enum);     // e.g. "warpArc"
nlohmann::json custom_warp(const std::vector<std::array<double, 2>>& points, double left,
                           double top, double right, double bottom,
                           std::optional<int> rows = std::nullopt,
                           std::optional<int> cols = std::nullopt);
// lfx2 with the given (descriptor key, enabled) entries, e.g. {"DrSh", true}.
WriterBlock effects_block(const std::vector<std::pair<std::string, bool>>& effects,
                          bool master_switch = true);
WriterBlock levels_block(const std::array<LevelsRecord, 4>& records);
WriterBlock brightness_contrast_block(int brightness, int contrast, bool lab_only = false);
WriterBlock adjustment_marker_block(
    const std::string& key);  // an adjustment the engine does not apply
WriterBlock solid_fill_block(double r, double g, double b);
WriterBlock gradient_fill_block(const std::string& style_key, std::vector<ColorStop> stops,
                                double angle = 90);
WriterBlock pattern_fill_block();
WriterBlock text_block();
WriterBlock vector_mask_block(const std::vector<std::vector<std::array<double, 2>>>& closed_paths,
                              uint32_t doc_w, uint32_t doc_h);
WriterBlock section_block(uint32_t type, const std::string& blend_key = "");

// PackBits of one row, as the format stores it.
void pack_bits(const uint8_t* row, size_t n, std::vector<uint8_t>& out);

}  // namespace wendelark::engine::psd
