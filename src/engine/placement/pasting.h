#pragma once
// Pasting modes and alignment: which design pixel lands at each unit-square position of a
// placement. Measures the design's content box, fits it into the placement's paste or cover
// box under one of seven pasting modes, aligns it, and follows a detected shape of the
// placement (region quad, orientation frame or conform profile, see conform.h). Also measures
// the paste box and cover box of a placement from its visibility.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/design/design_pyramid.h"
#include "engine/placement/geometry.h"

namespace wendelark::engine {

enum class PastingMode {
  full_bleed,
  preserve,
  stretch,
  width_lock,
  height_lock,
  content_fit,
  content_fill
};
enum class Alignment { center, top, bottom, left, right };

// Unknown or missing pasting modes become "fullBleed", unknown alignments "center".
PlacementMode normalize_placement_mode(const PlacementMode& mode);
PastingMode parse_pasting_mode(std::string_view pasting_mode);
Alignment parse_alignment(std::string_view alignment);
std::string_view pasting_mode_name(PastingMode mode);
std::string_view alignment_name(Alignment alignment);

// Smallest integer rectangle holding every pixel with alpha > 0; the whole design when none.
Box design_content_box(const DesignRaster& design);

// Content boxes per design raster, so a design shown in several placements is scanned once.
// Keyed by the raster's address: the rasters must outlive the cache. Not thread-safe.
class DesignContentBoxCache {
 public:
  const Box& get(const DesignRaster& design);
  // A box kept elsewhere (by a design prepared across renders), asked for on first use.
  void adopt(const DesignRaster& design, std::function<const Box&()> measure);

 private:
  std::unordered_map<const DesignRaster*, Box> boxes_;
  std::unordered_map<const DesignRaster*, std::function<const Box&()>> adopted_;
};

struct FitSize {
  double width = 0, height = 0;
  bool operator==(const FitSize&) const = default;
};
struct AlignOffset {
  double left = 0, top = 0;
  bool operator==(const AlignOffset&) const = default;
};

FitSize fit_size(double design_width, double design_height, double box_width, double box_height,
                 PastingMode mode);
FitSize fit_size(double design_width, double design_height, double box_width, double box_height,
                 std::string_view pasting_mode);
AlignOffset align_offset(double box_width, double box_height, double width, double height,
                         PastingMode mode, Alignment alignment);
AlignOffset align_offset(double box_width, double box_height, double width, double height,
                         std::string_view pasting_mode, std::string_view alignment);

// The state built once per rasterisation and asked for one colour per (u, v).
struct DesignSampler {
  PastingMode pasting_mode = PastingMode::full_bleed;
  Alignment alignment = Alignment::center;
  double container_width = 1, container_height = 1;
  Box source_box;
  Box paste_box;  // the chosen box (paste or cover), clamped into the container
  // Box fit of the source box into paste_box (the last branch of sample_design).
  FitSize box_fit;
  AlignOffset box_offset;

  struct FlatQuad {
    InverseHomography inverse;  // normalised container position -> region's unit square
    double s0 = 0, s_width = 1, t0 = 0, t_height = 1;
  };
  std::optional<FlatQuad> flat_quad;

  struct ContentFitFrame {
    OrientationFrame frame;
    double x0 = 0, y0 = 0, w = 0, h = 0;
  };
  std::optional<ContentFitFrame> content_fit_frame;

  struct ConformBox {
    double s0 = 0, s_width = 1, t0 = 0, t_height = 1;
    bool clamp_s_low = false, clamp_s_high = false, clamp_t_low = false, clamp_t_high = false;
  };
  std::optional<ConformProfile> conform_profile;
  std::optional<ConformBox> conform_box;

  // Prefiltered levels of the design for positions where the placement shrinks it; none:
  // bilinear taps everywhere.
  const DesignPyramid* pyramid = nullptr;
  // The design shrunk ahead to where the placement shrinks it least: positions whose
  // footprint in it stays about one pixel take bilinear taps there.
  const RgbaImage* shrunk = nullptr;
  // A draft: the shrunk copy's bilinear taps everywhere, also where the footprint reaches
  // further (no levels).
  bool shrunk_taps_only = false;
};

// Design pixels per document pixel along the design's two axes where the placement shrinks
// it least, from the mapping's derivatives at points over the container (the envelope's warp
// included); none where no point maps.
std::optional<std::array<double, 2>> least_design_shrink(const DesignRaster& design,
                                                         const DesignSampler& sampler,
                                                         const Homography& h,
                                                         const WarpMesh* envelope);

// Steps of (u, v) for one document pixel to the right (ux, vx) and one down (uy, vy), per
// position: with them and a pyramid the sampler measures how far each pixel's footprint
// reaches in the design.
struct UvSteps {
  const double *ux = nullptr, *vx = nullptr, *uy = nullptr, *vy = nullptr;
  // Where the caller knows it for the whole batch (a mesh triangle has one set of steps for all
  // its pixels): the largest |ux| + |vx| or |uy| + |vy|, infinite where one is not below
  // 1e100. The arrays are then read only where a footprint may reach past a design pixel,
  // after `fill` has written them.
  std::optional<double> largest;
  std::function<void()> fill;
};

// Container sides that are not finite numbers > 0 fall back to max(1, design side). A source
// box given by the caller (from DesignContentBoxCache) saves the scan of the design.
DesignSampler build_design_sampler(
    const DesignRaster& design, double container_width, double container_height,
    const PlacementMode& placement_mode, const std::optional<Box>& paste_box = std::nullopt,
    const std::optional<Box>& cover_box = std::nullopt,
    const ConformProfile* conform_profile = nullptr,
    const ConformProfile* flat_conform_profile = nullptr,
    const std::optional<Quad>& region_quad = std::nullopt,
    const std::optional<OrientationFrame>& orientation_frame = std::nullopt,
    const std::optional<Box>& source_box = std::nullopt);

// Transparent black where the design does not reach.
Rgba8 sample_design(const DesignRaster& design, const DesignSampler& sampler, double u, double v);
// sample_design for count positions at once (the same colours); scratch holds 11 x count doubles.
// With steps and the sampler's pyramid, a position whose footprint spans more than one design
// pixel is sampled from the prefiltered levels (two levels blended in premultiplied alpha);
// every other position keeps sample_design's bilinear taps.
void sample_design_batch(const DesignRaster& design, const DesignSampler& sampler, const double* u,
                         const double* v, size_t count, Rgba8* out, double* scratch,
                         const UvSteps* steps = nullptr);

// Row extent [lo, hi] of a profile's arrays at band position p.
std::array<double, 2> interpolate_profile(const std::vector<double>& low,
                                          const std::vector<double>& high, int bins, double p);

// ---- Placement boxes (container pixels); every one may fail only with the quad's mapping ----

// Largest rectangle of grid cells whose four corners are visible; none when no cell is.
std::optional<Box> largest_visible_rectangle(const VisibilityGrid& grid, double container_width,
                                             double container_height);
std::expected<std::optional<Box>, std::string> largest_visible_rectangle(
    const Quad& quad, const WarpMesh* envelope, double container_width, double container_height,
    const DocPointVisible& is_doc_point_visible);

// Bounding box of the visible grid samples widened by one step; none when nothing is visible.
std::optional<Box> visible_bounds_box(const VisibilityGrid& grid, double container_width,
                                      double container_height);
std::expected<std::optional<Box>, std::string> visible_bounds_box(
    const Quad& quad, const WarpMesh* envelope, double container_width, double container_height,
    const DocPointVisible& is_doc_point_visible);

// A rectangle in document pixels, right and bottom exclusive.
struct DocumentRect {
  double left = 0, top = 0, right = 0, bottom = 0;
};

// The document rectangle carried into the placement's unit square, clamped, in container
// pixels; none when it is empty or a corner has no inverse mapping.
std::expected<std::optional<Box>, std::string> container_box_of_document_rect(
    const Quad& quad, const DocumentRect& rect, double container_width, double container_height);

}  // namespace wendelark::engine
