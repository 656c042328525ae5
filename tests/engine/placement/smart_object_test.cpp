// Smart-object replacement: fidelity against the editor's own cached pixels on real files,
// visibility and mask bounds, the underlay, and the failure texts.
#include "engine/placement/smart_object.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/psd/writer.h"
#include "psd_test_util.h"

namespace wendelark::engine {
namespace {

// Every smart object of the fixtures with embedded content, rendered "fullBleed" with that
// content, against the pixels the editor stored for the layer: mean absolute difference
// (0..255, premultiplied RGBA over the placement's raster). Bounds sit a little above the
// values measured when this was written.
TEST(SmartObjectFidelity, EmbeddedContentMatchesTheEditorsPixels) {
  struct Bound {
    std::string file, placement;  // placement "*": every placement of the file
    double max_mad;
  };
  const std::vector<Bound> bounds = {
      {"psdtools--layers-minimal--smartobject-layer.psd", "placement-1", 0.1},
      {"psdtools--placedLayer.psd", "placement-3", 0.1},  // custom envelope
      // Shrunk 2.1-2.3x (picture) and 8.4x (the ducks): the design is shrunk whole first, as
      // the editor does (bilinear taps and box levels gave 3.1 and 3.4).
      {"agpsd--smart-object.psd", "placement-1", 1.0},  // custom envelope
      {"agpsd--smart-object.psd", "placement-2", 0.1},
      {"psdtools--rgb-blend-modes.psd", "*", 1.4},
      // The embedded document's composite has no transparency; the editor draws its layers,
      // a shape under a vector mask.
      {"psdtools--smart-object-slice.psd", "placement-1", 15},  // PSD content
      // Split grids whose nets leave their bounds: the net's box meets the transform.
      {"agpsd--werps.psd", "placement-1", 1.0},  // quilt 3x3
      {"agpsd--werps.psd", "placement-2", 1.0},  // quilt 4x4
      {"agpsd--werps.psd", "placement-3", 1.0},  // quilt 5x5
      {"agpsd--werps.psd", "placement-4", 1.0},  // quilt 2x6
      {"agpsd--werps.psd", "placement-5", 1.2},  // distort
      {"agpsd--werps.psd", "placement-6", 1.2},  // perspective
      // The stored pixels carry a smart filter (curves) the engine does not apply.
      {"agpsd--smart-object-curves.psd", "placement-1", 100},
      // One patch whose handles were dragged outside its bounds: the net's box, not the
      // surface's, meets the transform (the surface's box gave 35.7).
      {"../warp/psapi--simple-warp-outside-bounds.psd", "placement-1", 0.5},
  };
  // The warp fixtures live beside the folder the other tests walk.
  std::vector<std::string> names = test::psd_fixture_names();
  names.push_back("../warp/psapi--simple-warp-outside-bounds.psd");
  size_t measured = 0;
  for (const std::string& name : names) {
    const auto bytes = test::fixture(name);
    auto doc = psd::parse_psd(bytes, psd::ParseOptions::with_layer_pixels());
    if (!doc) continue;
    auto rows = measure_embedded_fidelity(*doc);
    if (name == "agpsd--cylinder-warp.psd") {
      // The cylinder preset is not a warp the engine draws: the render ends with its text.
      ASSERT_FALSE(rows);
      EXPECT_EQ(rows.error(), "cylinder_warp: unsupported smart-object warp style \"cylinder\"");
      continue;
    }
    ASSERT_TRUE(rows) << name << ": " << rows.error();
    for (const FidelityRow& row : *rows) {
      auto it = std::find_if(bounds.begin(), bounds.end(), [&](const Bound& b) {
        return b.file == name && (b.placement == "*" || b.placement == row.placement_id);
      });
      ASSERT_NE(it, bounds.end()) << "no bound for " << name << " " << row.placement_id;
      EXPECT_LE(row.mean_absolute_difference, it->max_mad)
          << name << " " << row.placement_id << " (" << row.layer_name << ", " << row.warp_kind
          << ")";
      EXPECT_GT(size_t(row.width) * row.height, 0u) << name << " " << row.placement_id;
      ++measured;
    }
  }
  EXPECT_EQ(measured, 67u);
}

TEST(SmartObjectVisibility, PointsAndMaskBounds) {
  MaskRaster m = test::mask_of(4, 4, 2, 2, 0, 0);
  m.values[1 * 4 + 1] = 200;  // document pixel (3, 3)
  m.values[2 * 4 + 2] = 50;   // document pixel (4, 4)
  auto visible = doc_point_visible(&m, 10, 10, 128);
  struct Case {
    double x, y;
    bool want;
  };
  for (const Case& c : {Case{3.5, 3.5, true}, Case{3.0, 3.99, true}, Case{4.5, 4.5, false},
                        Case{-0.1, 3, false}, Case{10.5, 3, false}, Case{NAN, 3, false}})
    EXPECT_EQ(visible(c.x, c.y), c.want) << c.x << "," << c.y;
  EXPECT_TRUE(doc_point_visible(&m, 10, 10, 1)(4.5, 4.5));
  EXPECT_TRUE(doc_point_visible(nullptr, 10, 10, 128)(10, 10));  // the far edge counts

  const DocumentRect b = mask_visible_bounds(&m, 10, 10);
  EXPECT_EQ((std::array<double, 4>{b.left, b.top, b.right, b.bottom}),
            (std::array<double, 4>{3, 3, 5, 5}));
  const DocumentRect none = mask_visible_bounds(&(m = test::mask_of(4, 4, 2, 2, 0, 0)), 10, 10);
  EXPECT_EQ(none.right - none.left, 0);
  const MaskRaster revealed = test::mask_of(4, 4, 2, 2, 0, 255);
  const DocumentRect whole = mask_visible_bounds(&revealed, 10, 10);
  EXPECT_EQ((std::array<double, 4>{whole.left, whole.top, whole.right, whole.bottom}),
            (std::array<double, 4>{0, 0, 10, 10}));
}

TEST(SmartObjectUnderlay, ComponentsAreStoredHalvesToEven) {
  EXPECT_EQ(underlay_component(0.5), 0);
  EXPECT_EQ(underlay_component(1.5), 2);
  EXPECT_EQ(underlay_component(2.5), 2);
  EXPECT_EQ(underlay_component(-3), 0);
  EXPECT_EQ(underlay_component(300), 255);
  EXPECT_EQ(underlay_component(NAN), 0);
}

// A 40 x 20 placement at the document's origin.
psd::Layer placed_layer(std::optional<std::array<double, 8>> transform) {
  psd::WriterDocument doc;
  doc.width = 60;
  doc.height = 30;
  psd::WriterLayer l;
  l.name = "Front";
  RgbaImage px(40, 20);
  l.pixels = px;
  psd::PlacedLayerSpec spec;
  spec.transform = transform;
  spec.width = 40;
  spec.height = 20;
  l.blocks.push_back(psd::placed_layer_block(spec));
  doc.children = {l};
  auto parsed = psd::parse_psd(psd::write_psd(doc), psd::ParseOptions::structure());
  return parsed->children.at(0);
}

TEST(SmartObjectReplacement, UnderlayFillsWhereTheDesignLeavesTheOutline) {
  const psd::Layer layer = placed_layer(std::array<double, 8>{0, 0, 40, 0, 40, 20, 0, 20});
  // A square design under "contentFit" leaves margins left and right of it.
  DesignRaster design(10, 10);
  for (size_t i = 0; i < design.pixels.size(); i += 4)
    design.pixels[i] = 255, design.pixels[i + 3] = 255;
  SmartObjectContext context;
  context.doc_width = 60;
  context.doc_height = 30;
  context.placement_mode = PlacementMode{"contentFit", "center"};
  auto plain = replace_smart_object(layer, design, "placement-1", context, nullptr);
  ASSERT_TRUE(plain) << plain.error();
  context.placement_underlay = UnderlayColor{0, 128.5, 255};
  auto under = replace_smart_object(layer, design, "placement-1", context, nullptr);
  ASSERT_TRUE(under) << under.error();
  auto px = [](const LayerRaster& r, uint32_t x, uint32_t y) {
    const uint8_t* p = r.image.row(y) + 4 * x;
    return std::array<uint8_t, 4>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(px(*plain, 5, 10)[3], 0);  // margin
  EXPECT_EQ(px(*under, 5, 10), (std::array<uint8_t, 4>{0, 128, 255, 255}));
  EXPECT_EQ(px(*under, 20, 10), (std::array<uint8_t, 4>{255, 0, 0, 255}));  // the design
  EXPECT_EQ((std::array<uint32_t, 2>{under->width(), under->height()}),
            (std::array<uint32_t, 2>{40, 20}));

  // A per-placement mode wins over the request's.
  PlacementModeTable modes = {{"placement-1", {"stretch", "center"}}};
  context.placement_underlay.reset();
  context.placement_modes = &modes;
  auto stretched = replace_smart_object(layer, design, "placement-1", context, nullptr);
  ASSERT_TRUE(stretched);
  EXPECT_EQ(px(*stretched, 5, 10), (std::array<uint8_t, 4>{255, 0, 0, 255}));
}

TEST(SmartObjectReplacement, FailureTexts) {
  DesignRaster design(4, 4);
  SmartObjectContext context;
  context.doc_width = 60;
  context.doc_height = 30;
  psd::Layer no_transform = placed_layer(std::nullopt);
  auto r = replace_smart_object(no_transform, design, "placement-1", context, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Smart object \"Front\" has no usable transform for replacement");
  no_transform.name.clear();
  EXPECT_EQ(replace_smart_object(no_transform, design, "placement-1", context, nullptr).error(),
            "Smart object \"layer\" has no usable transform for replacement");
  // A perspective quad whose mapping has no inverse.
  psd::Layer degenerate = placed_layer(std::array<double, 8>{0, 0, 10, 0, 10, 0, 0, 5});
  EXPECT_EQ(replace_smart_object(degenerate, design, "placement-1", context, nullptr).error(),
            "Degenerate quad: cannot build perspective mapping");
  // Non-finite corners are no transform, never an integer.
  psd::Layer infinite = placed_layer(std::array<double, 8>{0, 0, INFINITY, 0, 40, 20, 0, 20});
  EXPECT_EQ(replace_smart_object(infinite, design, "placement-1", context, nullptr).error(),
            "Smart object \"Front\" has no usable transform for replacement");
}

}  // namespace
}  // namespace wendelark::engine
