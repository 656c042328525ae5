#pragma once
// The alignment metadata that the mockup creator saves into a PSD's XMP packet (image resource
// 1060): one alignment for the whole document (wendelark:placementAlignment) and one per
// linked file (wendelark:placementAlignments, a URI-component-encoded JSON object from
// linked-file id to alignment). The prefix is matched as text, the namespace plays no part.
// Also READ_PLACEMENT_ALIGNMENTS, the engine channel's request that reads them from a file.
#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/runtime/frame.h"

namespace wendelark::engine {

inline constexpr std::string_view kPlacementAlignmentsInvalidMessage =
    "Saved PSD placement alignment metadata is invalid. Re-save this mockup in Creator.";

// "center", "top", "bottom", "left", "right".
bool is_alignment(std::string_view text);

// The XMP packet of a PSD or PSB as text (bad UTF-8 replaced), or nothing: no packet, data
// shorter than 34 bytes, another signature, or resources that cannot be walked.
std::optional<std::string> read_psd_xmp(std::span<const uint8_t> psd);

// The same read from a file, of which only the header and the image-resources section are
// read. A file that cannot be read fails with the system's sentence.
std::expected<std::optional<std::string>, std::string> read_psd_xmp_file(const std::string& path);

// The document's alignment: the first wendelark:placementAlignment="..." attribute when it
// holds an alignment, else the first such element whose trimmed text is one word, when that
// word is an alignment; else nothing.
std::optional<std::string> template_alignment_from_xmp(std::string_view xmp);
std::optional<std::string> read_template_alignment(std::span<const uint8_t> psd);

struct PlacementAlignments {
  // Linked-file id -> alignment; nothing when the XMP holds no per-file metadata at all.
  std::optional<std::map<std::string, std::string>> alignments;
  // The metadata is there but damaged (kPlacementAlignmentsInvalidMessage applies).
  bool invalid = false;
};

PlacementAlignments placement_alignments_from_xmp(const std::optional<std::string>& xmp);
PlacementAlignments read_placement_alignments(std::span<const uint8_t> psd);

// READ_PLACEMENT_ALIGNMENTS {requestId, path}: READ_PLACEMENT_ALIGNMENTS_RESULT {requestId,
// result: {templateAlignment, placementAlignments, invalid}}, or ERROR when the file cannot
// be read.
nlohmann::json serve_read_placement_alignments(const channel::Frame& request);

}  // namespace wendelark::engine
