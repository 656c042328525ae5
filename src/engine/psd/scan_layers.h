#pragma once
// The layer facts a structure scan needs, read straight from the file into flat records: no
// layer objects, names left as stored until a message or a placement shows them, and only
// the typed parts of the descriptors the scan reads. The walk over the file is the structure
// parse's own, so a damaged file fails at the same place with the same sentence.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/psd/psd.h"

namespace wendelark::engine::psd {

enum class NameEncoding : uint8_t { Latin1, Utf16, Utf8 };

struct ScanLayer {
  static constexpr uint32_t kTopLevel = UINT32_MAX;
  static constexpr uint32_t kNone = UINT32_MAX;

  std::span<const uint8_t> name;  // as stored, in `name_encoding`
  NameEncoding name_encoding = NameEncoding::Latin1;
  Rect rect;
  uint32_t blend_key = 0;  // four characters; a group's section key when it has one
  std::optional<std::string_view> blend_mode;  // the word, for layers that came with one
  double opacity = 1, fill_opacity = 1;        // fractions
  bool hidden = false, clipping = false, is_group = false;
  bool text = false, vector_mask = false, mask_pixels = false;
  bool effects = false, effects_disabled = false;
  uint16_t effect_bits = 0;  // bit k: effect k of the effects table has an enabled record
  // Adjustment: its type word ("levels", ...), present when `adjustment` is set.
  bool adjustment = false;
  std::string_view adjustment_type;
  double brightness = 0, contrast = 0;
  bool use_legacy = false, lab_color_only = false;
  // Fill layer: its type ("color", "solid", "noise", "pattern"), the gradient style as read
  // and whether the gradient has colour stops.
  bool fill = false;
  std::string_view fill_type;
  uint32_t fill_style = kNone;  // in ScanLayers::styles; none: the style is not stored
  bool fill_stops = false;
  uint32_t placed = kNone;  // in ScanLayers::placed
  // Tree: the group holding this layer, and a group's children in ScanLayers::lists.
  uint32_t parent = kTopLevel;
  uint32_t first_child = 0, child_count = 0;

  // Appends the name as UTF-8.
  void append_name(std::string& out) const;
  // The most bytes the name takes as UTF-8, and the name written there; returns its end.
  size_t name_room() const {
    return name_encoding == NameEncoding::Utf16    ? name.size() / 2 * 3
           : name_encoding == NameEncoding::Latin1 ? name.size() * 2
                                                   : name.size();
  }
  char* write_name(char* out) const;
  std::string name_utf8() const {
    std::string s;
    append_name(s);
    return s;
  }
};

struct ScanLayers {
  uint32_t width = 0, height = 0;
  std::vector<ScanLayer> layers;  // the records in file order (group dividers included)
  std::vector<uint32_t> lists;    // every group's children, bottom to top, then the top level
  std::vector<PlacedLayer> placed;
  std::vector<std::string> styles;
  uint32_t top_first = 0, top_count = 0;

  std::span<const uint32_t> top() const {
    return std::span<const uint32_t>(lists).subspan(top_first, top_count);
  }
  const PlacedLayer* placed_layer(const ScanLayer& l) const {
    return l.placed == ScanLayer::kNone ? nullptr : &placed[l.placed];
  }
  std::span<const uint32_t> children(const ScanLayer& l) const {
    return std::span<const uint32_t>(lists).subspan(l.first_child, l.child_count);
  }
};

// Reads the layer records of `bytes` into `out` (its storage reused), failing where and as
// parse_psd(bytes, ParseOptions::structure()) fails. The records keep views into `bytes`.
std::expected<void, std::string> read_scan_layers(std::span<const uint8_t> bytes, ScanLayers& out);

// The effects table's order, shared by the scan's records and LayerEffects entries.
inline constexpr std::string_view kEffectKeyNames[] = {
    "dropShadow", "innerShadow", "outerGlow", "innerGlow",       "bevel",
    "solidFill",  "satin",       "stroke",    "gradientOverlay", "patternOverlay"};

}  // namespace wendelark::engine::psd
