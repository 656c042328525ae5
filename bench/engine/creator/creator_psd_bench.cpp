// The creator on a 6000 x 4000 mockup photo with 4 placements (two of them warped 7 x 7):
// the whole encode (artwork rendering and writing), the writing alone, the same layers
// written by our plain PSD writer (the baseline), and the full-size creator composite.
#include <benchmark/benchmark.h>

#include <cmath>

#include "engine/creator/creator_composite.h"
#include "engine/creator/creator_psd.h"
#include "engine/psd/writer.h"

namespace {

using namespace wendelark::engine;
using namespace wendelark::engine::creator;

// Mixes the coordinates with wrapping unsigned arithmetic and keeps no state, so a given pixel
// gets the same value on every run and the test images never vary between measurements.
uint32_t hash(uint32_t x, uint32_t y) {
  uint32_t h = x * 374761393u + y * 668265263u;
  h = (h ^ (h >> 13)) * 1274126177u;
  return h ^ (h >> 16);
}

// Photo-like: smooth light with +-3 levels of sensor noise.
RgbaImage photo(uint32_t w, uint32_t h) {
  RgbaImage img(w, h);
  for (uint32_t y = 0; y < h; ++y) {
    uint8_t* row = img.row(y);
    for (uint32_t x = 0; x < w; ++x) {
      // The remainder lies in 0..6, so subtracting 3 gives an offset in -3..3; all three colour
      // channels share it, which makes the noise grey.
      const int n = int(hash(x, y) % 7) - 3;
      // Red climbs from 60 at the left edge to just under 180 at the right. The clamp comes before
      // the narrowing to a byte, because a negative or over-large value would wrap there.
      row[4 * x] = uint8_t(std::clamp(int(60 + 120.0 * x / w) + n, 0, 255));
      row[4 * x + 1] = uint8_t(std::clamp(int(80 + 90.0 * y / h) + n, 0, 255));
      row[4 * x + 2] = uint8_t(std::clamp(int(120 + 40.0 * std::sin(x / 300.0)) + n, 0, 255));
      row[4 * x + 3] = 255;
    }
  }
  return img;
}

RgbaImage artwork(uint32_t w, uint32_t h) {
  RgbaImage img(w, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = img.row(y) + 4 * x;
      // Cells of 60 x 60 pixels alternate: pixel (60, 0) gives 1 + 0, which is odd and so on,
      // while (60, 60) gives 1 + 1 and is off.
      const bool on = ((x / 60) + (y / 60)) % 2;
      p[0] = on ? 230 : 30, p[1] = uint8_t(x * 255 / w), p[2] = on ? 40 : 200, p[3] = 255;
    }
  return img;
}

// Pushes the points of an identity grid outwards from the centre. Both sines vanish at the
// corners, so those stay put up to rounding, while the middles of the sides move most.
WarpGrid bulged(int n, double amount) {
  WarpGrid g = identity_warp_grid(n, n);
  for (int r = 0; r < g.rows; ++r)
    for (int c = 0; c < g.cols; ++c) {
      Point& p = g.points[size_t(r) * g.cols + c];
      // Grid positions are scaled to 0..1, which needs at least two rows and two columns to avoid
      // dividing by zero.
      const double u = double(c) / (g.cols - 1), v = double(r) / (g.rows - 1);
      // With amount 0.25, the point at u = 1, v = 0.5 moves right by 0.25 * 1 * 0.5 = 0.125; the
      // vertical shift below is half as strong.
      p.x += amount * std::sin(M_PI * v) * (u - 0.5);
      p.y += amount * std::sin(M_PI * u) * 0.5 * (v - 0.5);
    }
  return g;
}

struct Scene {
  RgbaImage background = photo(6000, 4000);
  RgbaImage design = artwork(1800, 1400);
  std::vector<CreatorPlacement> placements;
  Scene() {
    auto add = [&](const std::string& id, Quad q, std::optional<WarpGrid> warp) {
      CreatorPlacement p;
      p.id = id;
      p.label = id;
      p.target_quad = q;
      p.warp = std::move(warp);
      placements.push_back(std::move(p));
    };
    add("plain", {{{300, 300}, {1900, 300}, {1900, 1500}, {300, 1500}}}, std::nullopt);
    add("perspective", {{{2300, 400}, {3900, 600}, {3800, 1900}, {2350, 1700}}}, std::nullopt);
    add("warped-a", {{{400, 2100}, {2200, 2100}, {2200, 3600}, {400, 3600}}}, bulged(2, 0.25));
    add("warped-b", {{{3000, 2200}, {5200, 2300}, {5100, 3700}, {3100, 3600}}}, bulged(2, 0.2));
  }
  // The result holds a pointer to this object's design, so the Scene must outlive every context
  // made from it.
  CreatorDesignContext context() const {
    return {&design, {}, background.width, background.height};
  }
};

// Built on the first call and kept until exit. Benchmarks fetch it ahead of their loops, so
// generating the images is never timed, and pointers into it stay valid.
const Scene& scene() {
  static const Scene s;
  return s;
}

void BM_CreatorEncode(benchmark::State& state) {
  const Scene& s = scene();
  const CreatorDesignContext ctx = s.context();
  for (auto _ : state) {
    // Preparation sits inside the loop so that artwork rendering is timed too; the result is then
    // moved into the document, so each iteration needs a fresh one.
    auto prepared = prepare_writer_placements(s.placements, &ctx);
    CreatorPsdDocument doc{6000, 4000, &s.background, "center", std::move(*prepared)};
    auto bytes = build_creator_psd(doc);
    benchmark::DoNotOptimize(bytes->data());
    state.counters["MB"] = double(bytes->size()) / 1e6;
  }
}
BENCHMARK(BM_CreatorEncode)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CreatorWriteOnly(benchmark::State& state) {
  const Scene& s = scene();
  const CreatorDesignContext ctx = s.context();
  // Prepared once ahead of the loop, leaving the document's construction and the writing as the
  // measured work.
  const auto prepared = *prepare_writer_placements(s.placements, &ctx);
  for (auto _ : state) {
    // The prepared list is copied rather than moved, because the next iteration needs it again.
    CreatorPsdDocument doc{6000, 4000, &s.background, "center", prepared};
    auto bytes = build_creator_psd(doc);
    benchmark::DoNotOptimize(bytes->data());
  }
}
BENCHMARK(BM_CreatorWriteOnly)->Unit(benchmark::kMillisecond)->Iterations(3);

// The baseline: the plain writer with the same layers (pixels, placed-layer blocks, embedded
// designs) and the photo as the composite.
void BM_PlainWriterSameLayers(benchmark::State& state) {
  const Scene& s = scene();
  const CreatorDesignContext ctx = s.context();
  const auto prepared = *prepare_writer_placements(s.placements, &ctx);
  psd::WriterDocument doc;
  doc.width = 6000;
  doc.height = 4000;
  psd::WriterLayer bg;
  bg.name = "Background";
  bg.pixels = s.background;
  doc.children.push_back(bg);
  std::vector<uint8_t> lnk;
  for (size_t i = 0; i < prepared.size(); ++i) {
    const PreparedPlacement& p = prepared[i];
    psd::WriterLayer l;
    l.name = p.label;
    l.left = p.artwork->left;
    l.top = p.artwork->top;
    l.pixels = *p.artwork;
    // The box around the quad supplies the width and height for the warp record and both
    // placed-layer blocks, so the three agree.
    const PixelBox b = quad_pixel_bounds(p.quad);
    const auto record = placement_warp_record(p.warp, double(b.width), double(b.height));
    l.blocks.push_back(
        {"PlLd", placed_layer_plld(placed_layer_guid(i, 0), p.quad, b.width, b.height, record)});
    // Both blocks carry the identifier made from (i, 0), and this one also takes a second made
    // from (i, 1).
    l.blocks.push_back({"SoLd", placed_layer_sold(placed_layer_guid(i, 0), placed_layer_guid(i, 1),
                                                  p.quad, b.width, b.height, record)});
    doc.children.push_back(std::move(l));
    // Each placement embeds a complete PSD of the design, stored once as a layer and once as the
    // composite, so the design's pixels are written twice per placement.
    psd::WriterDocument nested;
    nested.width = s.design.width;
    nested.height = s.design.height;
    psd::WriterLayer original;
    original.name = "Original design";
    original.pixels = s.design;
    nested.children.push_back(original);
    nested.composite = s.design;
    auto file = psd::write_psd(nested);
    lnk.insert(lnk.end(), file.begin(), file.end());
  }
  doc.global_blocks.push_back({"lnk2", lnk});
  doc.composite = s.background;
  for (auto _ : state) {
    auto bytes = psd::write_psd(doc);
    benchmark::DoNotOptimize(bytes.data());
  }
}
BENCHMARK(BM_PlainWriterSameLayers)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CreatorCompositeFullSize(benchmark::State& state) {
  const Scene& s = scene();
  std::vector<CompositeLayer> layers;
  // The reference matters: the layer keeps the address of p, which must be an element of the scene
  // and not a loop copy.
  for (const auto& p : s.placements) layers.push_back({&p, &s.design});
  RgbaImage backdrop;
  for (auto _ : state) {
    state.PauseTiming();
    // Every iteration starts from the untouched photo, restored while the clock is stopped so that
    // the copy is not counted.
    backdrop = s.background;
    state.ResumeTiming();
    auto done = composite_placements(backdrop, layers, 1, run_in_threads);
    benchmark::DoNotOptimize(done);
  }
}
BENCHMARK(BM_CreatorCompositeFullSize)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
