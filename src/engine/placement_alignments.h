#pragma once
// The designs' alignments a created mockup carries in its XMP packet (image resource 1060):
// the document alignment (wendelark:placementAlignment) and the per-placement map
// (wendelark:placementAlignments, percent-encoded JSON keyed by the placements' content
// identifiers), each as an attribute or as an element.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wendelark::engine {

inline constexpr std::string_view kInvalidPlacementAlignmentsMessage =
    "Saved PSD placement alignment metadata is invalid. Re-save this mockup in Creator.";

struct PlacementAlignments {
  std::optional<std::string> alignment;  // one of center, top, bottom, left, right
  // In the packet's order; none when the packet has no map.
  std::optional<std::vector<std::pair<std::string, std::string>>> alignments;
};

// Nothing in either field for a file without XMP or without the attributes. A map that does
// not decode to an object of identifiers and alignments fails with the message above.
std::expected<PlacementAlignments, std::string> read_placement_alignments(
    std::span<const uint8_t> psd);
std::expected<PlacementAlignments, std::string> read_placement_alignments_xmp(std::string_view xmp);

}  // namespace wendelark::engine
