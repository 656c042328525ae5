#pragma once
// Our PSD/PSB reader: the file's own sections (header, colour mode data, image resources,
// layer and mask information with tagged blocks and descriptors, image data) parsed from an
// immutable view of the file's bytes. One reader, three option sets: structure only (pixel
// data is seeked past, never decoded), layer pixels, and composite only.
//
// The parsed document keeps spans into the input bytes (resources, raw blocks, channel
// data), so the bytes must outlive it. Failures are English sentences.
#include <array>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/runtime/image.h"

namespace wendelark::engine::psd {

enum class ColorMode : uint16_t {
  Bitmap = 0,
  Grayscale = 1,
  Indexed = 2,
  Rgb = 3,
  Cmyk = 4,
  Multichannel = 7,
  Duotone = 8,
  Lab = 9,
};

enum class Compression : uint16_t { Raw = 0, Rle = 1, Zip = 2, ZipPrediction = 3 };

struct Header {
  uint16_t version = 1;  // 1 PSD, 2 PSB
  uint16_t channels = 0;
  uint32_t height = 0;
  uint32_t width = 0;
  uint16_t depth = 8;
  ColorMode color_mode = ColorMode::Rgb;
  bool large() const { return version == 2; }
};

struct ImageResource {
  uint16_t id = 0;
  std::string name;
  std::span<const uint8_t> data;
};

// Image resource 1005.
struct ResolutionInfo {
  double h_res = 72;  // pixels per inch (or per cm when the unit is 2)
  uint16_t h_res_unit = 1;
  uint16_t width_unit = 1;
  double v_res = 72;
  uint16_t v_res_unit = 1;
  uint16_t height_unit = 1;
};

struct TaggedBlock {
  std::string key;  // four characters
  std::span<const uint8_t> data;
};

struct ChannelInfo {
  int16_t id = 0;  // -1 alpha, 0..n colour, -2 user mask, -3 real user mask
  Compression compression = Compression::Raw;
  std::span<const uint8_t> data;  // the channel's bytes after its compression word
};

struct Rect {
  int32_t top = 0, left = 0, bottom = 0, right = 0;
  int64_t width() const { return int64_t(right) - left; }
  int64_t height() const { return int64_t(bottom) - top; }
  bool empty() const { return width() <= 0 || height() <= 0; }
};

struct LayerMask {
  Rect rect;                  // document pixels
  uint8_t default_color = 0;  // 0 or 255: the value outside the rectangle
  uint8_t flags = 0;
  bool disabled = false;     // flags bit 1
  bool from_vector = false;  // flags bit 3: rendered from a vector mask, not painted
  int16_t channel_id = -2;   // -2, or -3 when this is the real mask beside a vector one
  std::optional<uint8_t> user_mask_density, vector_mask_density;
  std::optional<double> user_mask_feather, vector_mask_feather;
  bool has_pixel_data = false;  // a mask channel with a non-empty rectangle exists
  // Decoded 8-bit values over `rect` (layer-pixel mode only).
  std::vector<uint8_t> image_data;
};

struct EffectEntry {
  std::string key;            // dropShadow, innerShadow, outerGlow, innerGlow, bevel, solidFill,
                              // satin, stroke, gradientOverlay, patternOverlay
  std::vector<bool> enabled;  // one flag per record (multi-effects carry several)
};

struct LayerEffects {
  bool disabled = false;  // master switch off
  std::string source;     // lmfx, lfx2 or lrFX
  std::vector<EffectEntry> entries;
  nlohmann::json descriptor;  // lmfx/lfx2 only
};

struct LevelsRecord {
  double shadow_input = 0, highlight_input = 255, shadow_output = 0, highlight_output = 255;
  double midtone_input = 1;  // gamma
};

struct Adjustment {
  std::string key;   // block key, e.g. "levl"
  std::string type;  // "levels", "brightness/contrast", "curves", ...
  // levels: composite, red, green, blue
  std::array<std::optional<LevelsRecord>, 4> levels;
  // brightness/contrast
  double brightness = 0, contrast = 0;
  bool use_legacy = false;
  bool lab_color_only = false;
  nlohmann::json descriptor;  // for descriptor-based adjustments
};

struct Rgb {
  double r = 0, g = 0, b = 0;
};

struct ColorStop {
  Rgb color;
  std::optional<double> location;  // 0..1
  std::optional<double> midpoint;  // 0..1
};

struct OpacityStop {
  std::optional<double> opacity;  // 0..1
  std::optional<double> location;
  std::optional<double> midpoint;
};

struct VectorFill {
  std::string type;                  // "color", "solid" (gradient of stops), "noise", "pattern"
  Rgb color;                         // type "color"
  std::optional<std::string> style;  // linear, radial, angle, reflected, diamond
  std::optional<double> angle;       // degrees
  std::optional<double> scale;       // fraction
  std::optional<double> offset_x, offset_y;  // fractions of the document
  bool reverse = false;
  std::vector<ColorStop> color_stops;
  std::vector<OpacityStop> opacity_stops;
  nlohmann::json descriptor;
};

struct PathKnot {
  std::array<double, 6>
      points{};  // preceding control, anchor, leaving control: x, y each, document px
  bool linked = false;
};

struct VectorPath {
  bool closed = false;
  std::vector<PathKnot> knots;
};

struct VectorMask {
  bool invert = false, not_linked = false, disabled = false;
  std::vector<VectorPath> paths;
};

struct WarpBounds {
  std::optional<double> left, top, right, bottom;
};

struct Warp {
  std::string style;  // warpStyle without "warp", first letter lower-cased: none, custom, arc, ...
  std::optional<WarpBounds> bounds;
  std::optional<std::vector<std::array<double, 2>>> mesh_points;  // customEnvelopeWarp.meshPoints
  std::optional<double> deform_num_rows, deform_num_cols;
  // Split-grid warps: where the patch boundaries lie in the content, in the bounds' units
  // (customEnvelopeWarp.quiltSliceX / quiltSliceY; the first and last stand for the edges).
  std::optional<std::vector<double>> quilt_slice_x, quilt_slice_y;
  nlohmann::json descriptor;
};

struct PlacedLayer {
  std::string key;                // SoLd, SoLE or PlLd
  std::optional<std::string> id;  // linked content's unique id
  std::optional<std::vector<double>> transform;
  std::optional<std::vector<double>> non_affine_transform;
  std::optional<double> width, height;
  std::optional<Warp> warp;
  nlohmann::json descriptor;
};

struct Layer {
  // Every member has its own initializer: a layer list grown by records is not zeroed first.
  Layer() {}

  std::string name;
  Rect rect;  // left/top/right/bottom of the record (right, bottom exclusive)
  bool hidden = false;
  double opacity = 1;       // fraction
  double fill_opacity = 1;  // fraction
  bool clipping = false;
  std::string blend_key;   // as stored, e.g. "norm"
  std::string blend_mode;  // the word for the key, e.g. "normal"
  uint8_t flags = 0;
  std::optional<int32_t> layer_id;  // lyid

  bool is_group = false;  // a group has `children` (possibly empty)
  bool group_open = false;
  std::vector<Layer> children;  // bottom to top

  std::vector<ChannelInfo> channels;
  std::vector<TaggedBlock> blocks;

  std::optional<LayerMask> mask;
  std::optional<LayerEffects> effects;
  std::optional<Adjustment> adjustment;
  std::optional<VectorFill> vector_fill;
  bool text = false;
  std::optional<VectorMask> vector_mask;
  std::optional<PlacedLayer> placed_layer;

  // Decoded pixels over `rect` (layer-pixel mode only); empty when there is no colour data.
  std::optional<RgbaImage> image_data;
  // Known while decoding: no pixel of image_data has alpha 0. False when unknown.
  bool image_has_no_clear_pixel = false;

  const TaggedBlock* block(std::string_view key) const;
  bool has_color_data() const;
};

struct LinkedFile {
  std::string kind;  // liFD (embedded), liFE (external), liFA (alias)
  std::string id;
  std::string name;
  std::string file_type;
  std::span<const uint8_t> data;  // embedded file bytes (liFD), else empty
};

struct Document {
  Header header;
  uint32_t width = 0, height = 0;
  uint16_t depth = 8;
  ColorMode color_mode = ColorMode::Rgb;

  std::vector<ImageResource> resources;
  std::span<const uint8_t> icc_profile;  // resource 1039
  std::span<const uint8_t> xmp;          // resource 1060
  std::optional<ResolutionInfo> resolution;

  std::vector<Layer> children;  // bottom to top
  std::vector<TaggedBlock> global_blocks;
  std::vector<LinkedFile> linked_files;
  bool merged_alpha =
      false;  // negative layer count: the composite's first extra channel is its transparency

  std::span<const uint8_t> image_data_section;
  std::optional<RgbaImage> composite;  // composite mode only

  const ImageResource* resource(uint16_t id) const;
};

struct ParseOptions {
  bool layers = true;         // layer records, tagged blocks, tree
  bool layer_pixels = false;  // decode layer and mask channels to 8-bit
  bool composite = false;     // decode the image data section
  // Keep the JSON form of every descriptor beside its typed record (the `descriptor` members).
  bool descriptors = false;
  // List the image resources and linked files. Unlisted resources are still walked, so a
  // damaged section fails alike.
  bool resources = true;
  bool linked_files = true;
  // Keep every tagged block (`Layer::blocks`, `Document::global_blocks`) beside the records
  // read from them, and locate every layer's channel data (`Layer::channels`).
  bool tagged_blocks = true;
  bool channels = true;
  // Read the paths of vector masks; without them a vector mask holds only its flags.
  bool vector_paths = true;

  static ParseOptions structure() { return {}; }
  // What the scan reads: the layer records and nothing it does not show. The blocks and
  // channels are still walked, so a damaged file fails alike.
  static ParseOptions scan() {
    ParseOptions o;
    o.resources = false;
    o.linked_files = false;
    o.tagged_blocks = false;
    o.channels = false;
    o.vector_paths = false;
    return o;
  }
  static ParseOptions with_layer_pixels() {
    ParseOptions o;
    o.layer_pixels = true;
    o.descriptors = true;
    return o;
  }
  static ParseOptions composite_only() {
    ParseOptions o;
    o.layers = false;
    o.composite = true;
    return o;
  }
};

std::expected<Document, std::string> parse_psd(std::span<const uint8_t> bytes,
                                               const ParseOptions& options);

// Decodes one layer's colour, alpha and mask channels into `layer.image_data` /
// `layer.mask->image_data`.
std::expected<void, std::string> decode_layer_pixels(const Document& doc, Layer& layer);

// The word the format's blend key stands for ("norm" -> "normal"); unknown keys come back
// with trailing blanks removed.
std::string blend_mode_word(std::string_view key);

// Conversions of stored samples to 8-bit, shared by layers, masks and the composite.
inline uint8_t sample16_to_8(uint16_t v) { return uint8_t((uint32_t(v) + 128) / 257); }
uint8_t sample32_to_8(float v);

}  // namespace wendelark::engine::psd
