// libFuzzer target: the PSD reader in every parse mode, and the scan (checked against the scan
// of the parsed structure), on arbitrary bytes; the render path's composite of what the scan
// took (small documents only), at full size and at the thumbnail's reduced scale; and,
// for bytes that decode as an engine frame, the creator's request reader with the PSD writer
// and the composite behind it (small documents only, so each run stays quick).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/creator/creator_composite.h"
#include "engine/creator/creator_protocol.h"
#include "engine/creator/creator_psd.h"
#include "engine/pixels/composite.h"
#include "engine/pixels/scan.h"
#include "engine/psd/psd.h"
#include "engine/psd/scaled.h"
#include "engine/runtime/frame.h"
#include "engine/runtime/memory_budget.h"

namespace {

using namespace wendelark::engine;

constexpr uint64_t kMaxFuzzPixels = 256 * 256;

bool small(const RgbaImage& image) {
  return uint64_t(image.width) * image.height <= kMaxFuzzPixels;
}

bool small_quads(const std::vector<creator::CreatorPlacement>& placements) {
  for (const auto& p : placements) {
    const creator::PixelBox b = creator::quad_pixel_bounds(p.target_quad);
    if (b.width > 512 || b.height > 512) return false;
  }
  return placements.size() <= 8;
}

void creator_request(std::span<const uint8_t> bytes) {
  auto frame = channel::decode_frame(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  if (!frame) return;
  if (auto r = creator::creator_encode_request_from_frame(*frame); r) {
    if (!small(r->background) || !small_quads(r->placements)) return;
    if (r->design && !small(*r->design)) return;
    creator::CreatorDesignContext context;
    if (r->design) {
      context.design = &*r->design;
      for (const auto& [id, raster] : r->placement_designs) context.placement_designs[id] = &raster;
      context.doc_width = r->background.width;
      context.doc_height = r->background.height;
    }
    auto prepared =
        creator::prepare_writer_placements(r->placements, r->design ? &context : nullptr);
    if (!prepared) return;
    creator::CreatorPsdDocument doc{r->width, r->height, &r->background, r->alignment,
                                    std::move(*prepared)};
    if (auto psd = creator::build_creator_psd(doc); psd) (void)scan_psd(*psd);
  }
  if (auto r = creator::creator_composite_request_from_frame(*frame); r) {
    if (!small(r->background) || !small_quads(r->placements)) return;
    std::vector<creator::CompositeLayer> layers;
    for (const auto& p : r->placements)
      if (auto it = r->rasters.find(p.id); it != r->rasters.end() && small(it->second))
        layers.push_back({&p, &it->second});
    (void)creator::composite_placements(r->background, layers);
  }
}

// The scan reads records of its own; what it says must be what the scan of the parsed
// structure says, failures included.
void scan_agrees(std::span<const uint8_t> bytes) {
  if (!read_psd_header(bytes)) return;
  const PsdScanResult lean = scan_psd(bytes, "fuzz.psd", "fuzz");
  auto doc = psd::parse_psd(bytes, psd::ParseOptions::structure());
  if (!doc) {
    if (lean.unsupported_reason != "PSD parser failed: " + doc.error()) __builtin_trap();
    return;
  }
  if (to_json(lean) != to_json(scan_psd_document(*doc, "fuzz.psd", "fuzz"))) __builtin_trap();
}

// What a render does with a template before its placements: the scan, then the composite of
// the layers (the budget check first, as the render makes it), and the reduced composite of
// the thumbnail of a large document.
void render_path(std::span<const uint8_t> bytes) {
  (void)scan_psd(bytes, "fuzz.psd", "fuzz");
  auto doc = psd::parse_psd(bytes, psd::ParseOptions::structure());
  if (!doc || uint64_t(doc->width) * doc->height > kMaxFuzzPixels) return;
  if (check_document_fits(doc->width, doc->height)) return;
  (void)composite_psd(*doc);
  if (doc->width >= 2 && doc->height >= 2)
    if (auto reduced = psd::scaled_document(*doc, 3)) (void)composite_psd(*reduced);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  scan_agrees(bytes);
  (void)psd::parse_psd(bytes, psd::ParseOptions::with_layer_pixels());
  (void)read_psd_composite(bytes);
  render_path(bytes);
  creator_request(bytes);
  return 0;
}
