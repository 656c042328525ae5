// Compositing benchmarks: every fixture (time, megapixel-layers per second, and Debian's
// psd-tools composite(force=True) of the same file timed in the same run), a 6000 x 6000
// document of 40 layers built here (time and peak heap), and feather_mask at radii 2 and 250.
//
// The psd-tools baseline runs bench/engine/pixels/psd_tools_composite.py with /usr/bin/python3; set
// WENDELARK_BENCH_NO_PSD_TOOLS=1 to skip it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "engine/pixels/composite.h"
#include "engine/pixels/mask.h"
#include "engine/psd/psd.h"
#include "engine/psd/writer.h"

// Heap accounting for the peak-memory figure: every operator new of the process is counted.
namespace {
// Bytes currently requested through operator new, and the highest such total since g_peak was last
// set. The 16-byte headers are not included.
std::atomic<int64_t> g_live{0}, g_peak{0};
void note_alloc(size_t n) {
  // fetch_add returns the total before the addition, so n is added again to get the total this
  // call produced.
  const int64_t now = g_live.fetch_add(int64_t(n)) + int64_t(n);
  int64_t peak = g_peak.load();
  // Raises the peak without a lock. A failed exchange reloads peak with the current value, and the
  // loop ends once this thread has stored its total or another has recorded one at least as high.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
}  // namespace

// Puts a 16-byte header in front of each block to remember its size for operator delete. Using 16
// bytes rather than sizeof(size_t) keeps the returned address on the 16-byte alignment that malloc
// gives on 64-bit Linux.
void* operator new(size_t n) {
  void* p = std::malloc(n + 16);
  if (!p) throw std::bad_alloc();
  *static_cast<size_t*>(p) = n;
  // Counted only after malloc has succeeded, so a failed request leaves the totals unchanged.
  note_alloc(n);
  return static_cast<char*>(p) + 16;
}
// Steps back over the header to find both the size to subtract and the address malloc returned. It
// therefore accepts only pointers handed out by the operator new above.
void operator delete(void* p) noexcept {
  if (!p) return;
  char* base = static_cast<char*>(p) - 16;
  g_live.fetch_sub(int64_t(*reinterpret_cast<size_t*>(base)));
  std::free(base);
}
// The size argument is ignored because the header already has it. The array forms below forward in
// the same way, so every pairing here uses one block layout.
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void* operator new[](size_t n) { return operator new(n); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace wendelark::engine {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty vector, not an
// exception.
std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), {});
}

size_t count_layers(const std::vector<psd::Layer>& list) {
  size_t n = 0;
  // A group adds one for itself plus everything nested in it, so a group with two plain layers
  // counts as three.
  for (const auto& l : list) n += 1 + count_layers(l.children);
  return n;
}

// Best of three psd-tools runs, in ms; nothing when it fails or is switched off.
std::optional<double> psd_tools_ms(const fs::path& file) {
  // Only the variable's presence is tested, so setting it to 0 or to an empty string also skips
  // the baseline.
  if (std::getenv("WENDELARK_BENCH_NO_PSD_TOOLS")) return std::nullopt;
  const fs::path script = fs::path(WENDELARK_BENCH_DIR) / "psd_tools_composite.py";
  // The single quotes keep paths with spaces in one piece, the 3 is the number of runs, and stderr
  // is dropped so that Python warnings do not reach the benchmark's output.
  const std::string cmd =
      "/usr/bin/python3 '" + script.string() + "' '" + file.string() + "' 3 2>/dev/null";
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) return std::nullopt;
  char line[512] = {};
  std::string out;
  while (std::fgets(line, sizeof line, pipe)) out += line;
  pclose(pipe);
  // The output has to begin with ms=, so an interpreter that cannot start or a script that prints
  // something else counts as no result. strtod then skips those three characters and stops at the
  // first one that is not part of the number.
  if (out.rfind("ms=", 0) != 0) return std::nullopt;
  return std::strtod(out.c_str() + 3, nullptr);
}

// Parse (structure; pixels decoded as drawn) and composite, as the thumbnail worker does.
void BM_CompositeFixture(benchmark::State& state, fs::path file) {
  // Read once ahead of the loop, so disk time is not part of the measurement.
  const auto bytes = read_file(file);
  size_t layers = 0;
  double megapixels = 0;
  for (auto _ : state) {
    auto doc = psd::parse_psd(bytes, psd::ParseOptions::structure());
    if (!doc) {
      state.SkipWithError(doc.error().c_str());
      return;
    }
    auto r = composite_psd(*doc);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(r->image.pixels.data());
    layers = count_layers(doc->children);
    megapixels = double(doc->width) * doc->height / 1e6;
  }
  state.counters["layers"] = double(layers);
  // Each iteration counts canvas megapixels times layers: 12 megapixels with 5 layers is 60. A
  // file without layers counts as one, since its rate would otherwise be zero.
  state.counters["MPxLayers/s"] =
      benchmark::Counter(megapixels * double(std::max<size_t>(layers, 1)),
                         benchmark::Counter::kIsIterationInvariantRate);
  // Runs after the timed loop, so the Python process does not affect our figure, and the counter
  // is left out when there is no result.
  if (auto ms = psd_tools_ms(file)) state.counters["psd_tools_ms"] = *ms;
}

// --- the large document -------------------------------------------------------------------

RgbaImage pattern(uint32_t w, uint32_t h, uint8_t seed, uint8_t alpha) {
  RgbaImage img(w, h);
  for (uint32_t y = 0; y < h; ++y) {
    uint8_t* row = img.row(y);
    for (uint32_t x = 0; x < w; ++x) {
      // Runs of 64 pixels keep the file small and quick to write.
      const uint8_t v = uint8_t(((x >> 6) * 37 + (y >> 6) * 11 + seed * 53) & 0xff);
      // For x = 64, y = 0 and seed 1, v is 37 + 53 = 90, which gives red 90, green 91 and blue
      // 165.
      row[4 * x] = v;
      row[4 * x + 1] = uint8_t(v ^ seed);
      row[4 * x + 2] = uint8_t(255 - v);
      row[4 * x + 3] = alpha;
    }
  }
  return img;
}

psd::WriterMask ellipse_mask(int32_t left, int32_t top, uint32_t w, uint32_t h,
                             std::optional<double> feather) {
  psd::WriterMask m;
  // The order is top, left, bottom, right, with the last two exclusive, so the rectangle matches
  // the w x h pixels allocated next.
  m.rect = {top, left, top + int32_t(h), left + int32_t(w)};
  m.pixels.resize(size_t(w) * h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // Pixel centres are measured from the middle in units of the rectangle's size, so the limit
      // 0.25 is a radius of 0.5 squared and the ellipse touches all four sides.
      const double dx = (x + 0.5) / w - 0.5, dy = (y + 0.5) / h - 0.5;
      m.pixels[size_t(y) * w + x] = dx * dx + dy * dy < 0.25 ? 255 : 0;
    }
  m.user_feather = feather;
  return m;
}

psd::WriterLayer pixel_layer(const std::string& name, int32_t left, int32_t top, uint32_t w,
                             uint32_t h, uint8_t seed, const char* mode = "norm",
                             uint8_t alpha = 255) {
  psd::WriterLayer l;
  l.name = name;
  l.left = left;
  l.top = top;
  l.pixels = pattern(w, h, seed, alpha);
  l.blend_key = mode;
  return l;
}

// Children are listed from bottom to top, as everywhere in this document: the background goes in
// first and a clipped layer directly after its base.
psd::WriterLayer group_of(const std::string& name, std::vector<psd::WriterLayer> children,
                          const char* mode, uint8_t opacity) {
  psd::WriterLayer g;
  g.name = name;
  g.group = true;
  g.blend_key = mode;
  g.opacity = opacity;
  g.children = std::move(children);
  return g;
}

// An adjustment layer has no pixels of its own. Only the first of the four records is changed; the
// other three keep their defaults.
psd::WriterLayer levels_layer(const std::string& name) {
  psd::WriterLayer l;
  l.name = name;
  psd::LevelsRecord rgb;
  rgb.shadow_input = 12;
  rgb.highlight_input = 230;
  rgb.midtone_input = 1.2;
  l.blocks.push_back(psd::levels_block({rgb, {}, {}, {}}));
  return l;
}

// 40 layers over 6000 x 6000: two nested isolated groups and a masked pass-through group in them,
// masks (feathered and not), multiply/screen/overlay/soft-light layers, clipped layers, a
// solid and a gradient fill, levels and brightness/contrast.
std::vector<uint8_t> large_document() {
  const uint32_t S = 6000;
  // Keys are exactly four characters, so the trailing space in "mul " is part of the key. The
  // loops below start at different offsets, so that together the groups use all eight modes.
  const char* modes[] = {"norm", "mul ", "scrn", "over", "sLit", "lite", "dark", "diff"};
  std::vector<psd::WriterLayer> inner;  // group C, pass-through, masked
  for (int i = 0; i < 6; ++i)
    inner.push_back(pixel_layer("c" + std::to_string(i), 400 * i, 300 * i, 1800, 1800,
                                uint8_t(60 + i), modes[i % 8]));
  psd::WriterLayer fill;
  fill.name = "solid";
  fill.blocks.push_back(psd::solid_fill_block(200, 120, 40));
  fill.blend_key = "mul ";
  fill.mask = ellipse_mask(1000, 1000, 3000, 3000, std::nullopt);
  inner.push_back(fill);
  inner.push_back(levels_layer("levels C"));
  auto group_c = group_of("C", inner, "pass", 180);
  group_c.mask = ellipse_mask(0, 0, S, S, 40.0);

  std::vector<psd::WriterLayer> middle;  // group B, isolated
  for (int i = 0; i < 6; ++i) {
    auto l = pixel_layer("b" + std::to_string(i), 500 + 350 * i, 800 + 250 * i, 2500, 2500,
                         uint8_t(30 + i), modes[(i + 3) % 8], 220);
    // Layers 0, 2 and 4 get masks, with feathers 5, 60 and 60, placed at the layer's own corner so
    // that mask and pixels line up.
    if (i % 2 == 0) l.mask = ellipse_mask(l.left, l.top, 2500, 2500, i == 0 ? 5.0 : 60.0);
    middle.push_back(l);
    // The clipped layer must follow b2 immediately to have it as its base. It spans 0 to 4000 both
    // ways and so covers all of b2, which runs from (1200, 1300) to (3700, 3800).
    if (i == 2) {
      auto clip = pixel_layer("b clip", 0, 0, 4000, 4000, 99, "over");
      clip.clipping = true;
      middle.push_back(clip);
    }
  }
  middle.push_back(group_c);
  psd::WriterLayer bc;
  bc.name = "brightness";
  bc.blocks.push_back(psd::brightness_contrast_block(15, 30));
  middle.push_back(bc);
  auto group_b = group_of("B", middle, "norm", 230);

  std::vector<psd::WriterLayer> outer;  // group A, isolated, masked
  for (int i = 0; i < 6; ++i)
    outer.push_back(pixel_layer("a" + std::to_string(i), 250 * i, 450 * i, 3000, 3000,
                                uint8_t(10 + i), modes[(i + 1) % 8], 200));
  auto hidden = pixel_layer("a hidden", 0, 0, 3000, 3000, 77);
  hidden.hidden = true;
  outer.push_back(hidden);
  outer.push_back(group_b);
  // Created here but added only after "a base", because the order in the list decides which layer
  // it clips to.
  auto outer_clip = pixel_layer("a clip", 1000, 1000, 3000, 3000, 88, "mul ");
  outer_clip.clipping = true;
  outer.push_back(pixel_layer("a base", 800, 800, 3500, 3500, 44, "norm", 210));
  outer.push_back(outer_clip);
  auto group_a = group_of("A", outer, "norm", 240);
  group_a.mask = ellipse_mask(300, 300, S - 600, S - 600, 250.0);

  std::vector<psd::WriterLayer> top;
  top.push_back(pixel_layer("background", 0, 0, S, S, 1));
  psd::WriterLayer gradient;
  gradient.name = "gradient";
  gradient.blocks.push_back(psd::gradient_fill_block(
      "Lnr ", {{{20, 40, 200}, 0.0, 0.5}, {{250, 200, 20}, 1.0, 0.5}}, 30));
  gradient.blend_key = "sLit";
  gradient.opacity = 128;
  top.push_back(gradient);
  top.push_back(group_a);
  for (int i = 0; i < 6; ++i)
    top.push_back(pixel_layer("t" + std::to_string(i), 700 * i, 4000 - 500 * i, 1500, 1500,
                              uint8_t(120 + i), modes[(i + 5) % 8]));
  top.push_back(levels_layer("levels top"));
  auto masked_top = pixel_layer("t masked", 2000, 2000, 2500, 2500, 140, "scrn");
  masked_top.mask = ellipse_mask(2000, 2000, 2500, 2500, 12.0);
  top.push_back(masked_top);
  auto top_clip = pixel_layer("t clip", 2000, 2000, 2500, 2500, 150, "over");
  top_clip.clipping = true;
  top.push_back(top_clip);
  psd::WriterLayer vignette;
  vignette.name = "vignette";
  vignette.blocks.push_back(psd::solid_fill_block(10, 10, 30));
  vignette.opacity = 90;
  // The mask reaches 600 pixels past the canvas on each side, giving the ellipse a radius of 3600
  // around the centre.
  vignette.mask = ellipse_mask(-600, -600, S + 1200, S + 1200, 30.0);
  // Inverting leaves the fill outside the ellipse. The corners, about 4243 pixels from the centre,
  // are darkened, while the middles of the edges at 3000 are not.
  for (auto& v : vignette.mask->pixels) v = uint8_t(255 - v);
  top.push_back(vignette);

  psd::WriterDocument d;
  d.width = d.height = S;
  d.children = std::move(top);
  return psd::write_psd(d);
}

void BM_CompositeLarge(benchmark::State& state) {
  // Static, so the document is generated and written once, before any base figure is taken.
  static const std::vector<uint8_t> bytes = large_document();
  int64_t peak_over_base = 0;
  size_t layers = 0;
  for (auto _ : state) {
    // The base already includes the encoded file, so the reported peak covers only what parsing
    // and compositing add. Resetting g_peak to it discards the higher peak left by building the
    // document.
    const int64_t base = g_live.load();
    g_peak.store(base);
    auto doc = psd::parse_psd(bytes, psd::ParseOptions::structure());
    if (!doc) {
      state.SkipWithError(doc.error().c_str());
      return;
    }
    auto r = composite_psd(*doc);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(r->image.pixels.data());
    // Read while the parsed document and the result are both alive; the largest value over the
    // iterations is kept.
    peak_over_base = std::max(peak_over_base, g_peak.load() - base);
    layers = count_layers(doc->children);
  }
  const double raster = 6000.0 * 6000 * 4;
  state.counters["layers"] = double(layers);
  state.counters["peak_MB"] = double(peak_over_base) / 1e6;
  // One raster is the canvas as 8-bit RGBA, 144 MB, so a peak of 288 MB reads as 2.
  state.counters["peak_rasters"] = double(peak_over_base) / raster;
  // The canvas is 36 megapixels, and the layer count includes the three groups: 37 layers plus 3
  // gives 40, or 1440 per iteration.
  state.counters["MPxLayers/s"] =
      benchmark::Counter(36.0 * double(layers), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_CompositeLarge)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_FeatherMask(benchmark::State& state) {
  const uint32_t n = 5000;
  std::vector<uint8_t> source(size_t(n) * n);
  // Multiplying by a large odd constant and keeping bits 24 to 31 scatters the values, so
  // neighbouring mask pixels differ sharply.
  for (size_t i = 0; i < source.size(); ++i) source[i] = uint8_t((i * 2654435761u) >> 24);
  std::vector<uint8_t> v;
  for (auto _ : state) {
    state.PauseTiming();
    // feather_mask works in place, so each iteration gets the original mask back, outside the
    // timing; otherwise later ones would blur an already blurred mask.
    v = source;
    state.ResumeTiming();
    feather_mask(v, n, n, double(state.range(0)));
    benchmark::DoNotOptimize(v.data());
  }
  state.counters["MPx/s"] = benchmark::Counter(25.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_FeatherMask)->Arg(2)->Arg(250)->Unit(benchmark::kMillisecond);

int register_fixtures() {
  const fs::path dir = fs::path(WENDELARK_FIXTURES_DIR) / "psd";
  std::vector<fs::path> files;
  // Without the fixture directory nothing is registered here and the other benchmarks still run.
  if (fs::is_directory(dir))
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().extension() == ".psd" || e.path().extension() == ".psb")
        files.push_back(e.path());
  // Directory iteration has no defined order, so sorting keeps the list the same from run to run.
  std::sort(files.begin(), files.end());
  for (const auto& f : files)
    benchmark::RegisterBenchmark(("BM_CompositeFixture/" + f.filename().string()).c_str(),
                                 BM_CompositeFixture, f)
        ->Unit(benchmark::kMillisecond);
  return 0;
}
// Initialising this constant makes the call during start-up, before main, so the fixtures are
// known by the time the benchmarks are run. The value itself carries no information.
const int registered = register_fixtures();

}  // namespace
}  // namespace wendelark::engine
