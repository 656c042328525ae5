// The render job's costs: a full RENDER_PSD of a 5000 x 5000 template with a perspective and a
// warped placement into a 2000 px JPEG against the same template's plain decode + encode (the
// floor); rasterize_placement on both paths; conform detection on a curved mask; the export
// resize; and N renders at once on the engine pool against one.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/channel/engine_channel.h"
#include "engine/design/design_decode.h"
#include "engine/pixels/resample.h"
#include "engine/placement/rasterize.h"
#include "engine/psd/writer.h"
#include "engine/requests/design_cache.h"
#include "engine/requests/render.h"  // first: it brings the geometry and compositing headers
#include "engine/runtime/parallel_rows.h"
#include "engine/runtime/target_clones.h"

namespace wendelark::engine {
namespace {

RgbaImage photo(uint32_t w, uint32_t h, uint32_t seed) {
  RgbaImage img(w, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = img.row(y) + 4 * size_t(x);
      p[0] = uint8_t(128 + 100 * std::sin(x * 0.003 + seed));
      p[1] = uint8_t(128 + 90 * std::cos(y * 0.004 + seed));
      p[2] = uint8_t((x * 3 + y * 5 + seed * 7) & 0xff);
      p[3] = 255;
    }
  return img;
}

psd::WriterLayer placed(const std::string& name, uint32_t side, std::array<double, 8> quad,
                        std::optional<std::array<double, 8>> perspective, bool warped) {
  psd::WriterLayer l;
  l.name = name;
  double minx = 1e9, miny = 1e9;
  for (int i = 0; i < 4; ++i)
    minx = std::min(minx, quad[2 * i]), miny = std::min(miny, quad[2 * i + 1]);
  l.left = int32_t(minx);
  l.top = int32_t(miny);
  l.pixels = photo(side, side, 3);
  psd::PlacedLayerSpec spec;
  spec.id = name;
  spec.transform = quad;
  spec.non_affine_transform = perspective;
  spec.width = side;
  spec.height = side;
  if (warped) {
    std::vector<std::array<double, 2>> points;
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c)
        points.push_back({c * side / 3.0 + (r == 1 || r == 2 ? 0.04 * side : 0),
                          r * side / 3.0 + (c == 1 || c == 2 ? 0.06 * side : 0)});
    spec.warp = psd::custom_warp(points, 0, 0, side, side);
  }
  l.blocks.push_back(psd::placed_layer_block(spec));
  return l;
}

// side x side: a photographic background and two placements, one perspective, one warped.
std::vector<uint8_t> template_psd(uint32_t side) {
  const double s = side;
  psd::WriterDocument doc;
  doc.width = doc.height = side;
  psd::WriterLayer background;
  background.name = "Background";
  background.pixels = photo(side, side, 1);
  const uint32_t content = side * 2 / 5;
  doc.children = {
      background,
      placed("Perspective", content,
             {0.05 * s, 0.1 * s, 0.45 * s, 0.1 * s, 0.45 * s, 0.5 * s, 0.05 * s, 0.5 * s},
             std::array<double, 8>{0.08 * s, 0.1 * s, 0.42 * s, 0.14 * s, 0.47 * s, 0.48 * s,
                                   0.03 * s, 0.52 * s},
             false),
      placed("Warped", content,
             {0.52 * s, 0.5 * s, 0.92 * s, 0.5 * s, 0.92 * s, 0.9 * s, 0.52 * s, 0.9 * s},
             std::nullopt, true)};
  return psd::write_psd(doc);
}

const std::vector<uint8_t>& big_template() {
  static const std::vector<uint8_t> bytes = template_psd(5000);
  return bytes;
}

const std::vector<uint8_t>& design_png() {
  static const std::vector<uint8_t> bytes = *encode_png(photo(2000, 2000, 9));
  return bytes;
}

ExportFormat jpeg_2000() {
  return ExportFormat{"jpg", 300, "custom", ExportCustomSize{2000, 2000, "contain"}};
}

RenderPsdRequest request_for(const std::vector<uint8_t>& template_bytes) {
  RenderPsdRequest r;
  r.template_buffer = template_bytes;
  r.primary_design = {design_png(), "image/png", "design", {}};
  r.placement_mode = PlacementMode{"contentFit", "center"};
  r.export_format = jpeg_2000();
  return r;
}

void BM_RenderJob5000ToJpeg2000(benchmark::State& state) {
  const auto& bytes = big_template();
  design_png();  // made once, outside the timing (its encode took a third of the mean)
  // One render first, as the other render benchmarks do: this is the binary's first benchmark,
  // and its first iteration was otherwise the process's first render (an empty pixel pool, a
  // gigabyte of fresh pages, the helpers starting), paid once per process, not per render.
  if (!render_psd_job(request_for(bytes))) state.SkipWithError("the render failed");
  for (auto _ : state) {
    auto r = render_psd_job(request_for(bytes));
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RenderJob5000ToJpeg2000)->Unit(benchmark::kMillisecond)->Iterations(3);

// The design's decode alone: the part of the render above that waits for one core.
void BM_DecodeDesignPng2000(benchmark::State& state) {
  const auto& bytes = design_png();
  for (auto _ : state) {
    auto r = decode_design(bytes, "image/png", "design");
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DecodeDesignPng2000)->Unit(benchmark::kMillisecond)->Iterations(10);

// The same render in a batch's steady state: the design comes from a file the design cache
// already holds decoded and prepared (the first render of the batch paid for it), as the app
// names designs by their files.
void BM_RenderJob5000ToJpeg2000KeptDesign(benchmark::State& state) {
  const auto& bytes = big_template();
  DesignCache::shared().clear();
  auto request = [&] {
    RenderPsdRequest r = request_for(bytes);
    r.primary_design.file =
        channel::FileIdentity{"/bench/design.png", design_png().size(), 1, 0, 0};
    return r;
  };
  if (!render_psd_job(request())) state.SkipWithError("the render failed");
  for (auto _ : state) {
    auto r = render_psd_job(request());
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  DesignCache::shared().clear();
}
BENCHMARK(BM_RenderJob5000ToJpeg2000KeptDesign)->Unit(benchmark::kMillisecond)->Iterations(3);

// One render on the calling thread alone (no row helpers): its CPU time is the work one render
// costs a core, and the minor page faults it takes show the fresh memory it touches. Both
// hold whatever else runs on the machine, unlike the wall time of the renders spread over it.
void BM_RenderJob5000OneThread(benchmark::State& state) {
  const auto& bytes = big_template();
  set_row_helpers(false);
  if (!render_psd_job(request_for(bytes))) state.SkipWithError("the render failed");
  auto faults = [] {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
  };
  const long before = faults();
  for (auto _ : state) {
    auto r = render_psd_job(request_for(bytes));
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.counters["faults_per_render"] =
      benchmark::Counter(double(faults() - before) / double(state.iterations()));
  set_row_helpers(true);
}
BENCHMARK(BM_RenderJob5000OneThread)->Unit(benchmark::kMillisecond)->Iterations(5);

// The floor: the same template decoded (every layer's pixels) and a 2000 px JPEG encoded.
void BM_DecodeEncodeFloor5000(benchmark::State& state) {
  const auto& bytes = big_template();
  const RgbaImage out = photo(2000, 2000, 4);
  for (auto _ : state) {
    auto doc = psd::parse_psd(bytes, psd::ParseOptions::with_layer_pixels());
    if (!doc) state.SkipWithError(doc.error().c_str());
    auto jpeg = encode_jpeg(out, kDefaultImageQuality);
    benchmark::DoNotOptimize(jpeg);
  }
}
BENCHMARK(BM_DecodeEncodeFloor5000)->Unit(benchmark::kMillisecond)->Iterations(3);

const DesignRaster& design_raster() {
  static const DesignRaster d = photo(2000, 2000, 11);
  return d;
}

void BM_RasterizePlacement4000(benchmark::State& state) {
  const bool mesh = state.range(0) == 1;
  PlacementRasterRequest r;
  r.design = &design_raster();
  r.quad = {Point{100, 200}, Point{4000, 50}, Point{4100, 4050}, Point{0, 3900}};
  r.doc_width = r.doc_height = 4200;
  r.container_width = r.container_height = 2000;
  r.placement_mode = {"contentFit", "center"};
  if (mesh) {
    WarpMesh m;
    m.rows = m.cols = 4;
    m.bounds = {0, 0, 2000, 2000};
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j)
        m.points.push_back(
            {j * 2000 / 3.0 + (i == 1 ? 80 : 0), i * 2000 / 3.0 + (j == 2 ? 120 : 0)});
    r.envelope = m;
  }
  for (auto _ : state) {
    auto raster = rasterize_placement(r);
    if (!raster) state.SkipWithError(raster.error().c_str());
    benchmark::DoNotOptimize(raster);
  }
  state.SetLabel(mesh ? "mesh path" : "quad path (perspective)");
}
BENCHMARK(BM_RasterizePlacement4000)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_DetectConformProfileCurved4000(benchmark::State& state) {
  // A mug-like surface: an ellipse-capped band.
  MaskRaster mask;
  mask.width = mask.height = 4000;
  mask.values.assign(size_t(4000) * 4000, 0);
  for (uint32_t y = 0; y < 4000; ++y)
    for (uint32_t x = 0; x < 4000; ++x) {
      const double dx = (x - 2000.0) / 1800, top = 400 + 250 * dx * dx,
                   bottom = 3600 - 200 * dx * dx;
      if (std::fabs(dx) <= 1 && y >= top && y <= bottom) mask.values[size_t(y) * 4000 + x] = 255;
    }
  const ConformInput input{{Point{0, 0}, Point{4000, 0}, Point{4000, 4000}, Point{0, 4000}},
                           &mask,
                           4000,
                           4000,
                           2000,
                           2000};
  for (auto _ : state) {
    auto p = detect_conform_profile(input);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_DetectConformProfileCurved4000)->Unit(benchmark::kMillisecond);

void BM_ExportResize6000To2000(benchmark::State& state) {
  const RgbaImage doc = photo(6000, 4000, 5);
  for (auto _ : state) {
    // The copy fit_to_export_size takes is made outside the timing: it is not the resize's.
    state.PauseTiming();
    RgbaImage copy = doc;
    state.ResumeTiming();
    auto out = fit_to_export_size(
        std::move(copy),
        ExportFormat{"jpg", {}, "custom", ExportCustomSize{2000, 2000, "contain"}});
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ExportResize6000To2000)->Unit(benchmark::kMillisecond);

// N RENDER_PSD requests at once on an engine pool of N threads (2500 x 2500 template, 1000 px
// JPEG), after one untimed batch; items per second against N = 1 gives the parallel speed-up.
// The second argument 0 keeps each render on its own thread (no row helpers), so N = 1 is a
// one-core baseline. The third argument 1 names the design by its file, as the app does: the
// renders then share one decoded design from the design cache instead of each decoding and
// shrinking its own copy of the bytes.
void BM_ParallelRenders(benchmark::State& state) {
  static const std::vector<uint8_t> bytes = template_psd(2500);
  const int n = int(state.range(0));
  const bool helpers = state.range(1) != 0;
  const bool design_file = state.range(2) != 0;
  static const struct DesignFile {
    std::string path = "/tmp/wendelark-render-bench-design-" + std::to_string(::getpid()) + ".png";
    DesignFile() {
      std::ofstream(path, std::ios::binary)
          .write(reinterpret_cast<const char*>(design_png().data()),
                 std::streamsize(design_png().size()));
    }
    ~DesignFile() { std::remove(path.c_str()); }
  } design;
  const std::string& design_path = design.path;
  set_row_helpers(helpers);
  DesignCache::shared().clear();
  channel::EngineChannel pool{size_t(n)};
  nlohmann::json message = {
      {"type", "RENDER_PSD"},
      {"requestId", "render:1"},
      {"templateBuffer", nlohmann::json::binary(bytes)},
      {"primaryDesignBuffer", design_file ? nlohmann::json{{"$file", {{"path", design_path}}}}
                                          : nlohmann::json::binary(design_png())},
      {"primaryDesignMimeType", "image/png"},
      {"placementMode", {{"pastingMode", "contentFit"}, {"alignment", "center"}}},
      {"exportFormat",
       {{"extension", "jpg"},
        {"dpi", 300},
        {"sizeMode", "custom"},
        {"customSize", {{"width", 1000}, {"height", 1000}, {"fit", "contain"}}}}}};
  const std::vector<uint8_t> frame = channel::encode_frame(message);
  // Each request's frame is its own copy, made before the batch starts: copying 8 frames of
  // tens of megabytes into fresh pages on the submitting thread held the last requests back
  // by a quarter of a second, which the engine pool does not do (the transport hands over
  // the frame it made).
  std::vector<std::vector<uint8_t>> frames;
  auto batch = [&] {
    std::mutex m;
    std::condition_variable done;
    int remaining = n;
    std::atomic<int> failures = 0;
    for (int i = 0; i < n; ++i)
      pool.submit(std::move(frames[size_t(i)]), [&](std::vector<uint8_t> reply, bool final) {
        if (!final) return;
        auto f = channel::decode_frame(std::move(reply));
        if (!f || f->message.value("type", "") != "RENDER_PSD_RESULT") ++failures;
        std::lock_guard lock(m);
        if (--remaining == 0) done.notify_one();
      });
    std::unique_lock lock(m);
    done.wait(lock, [&] { return remaining == 0; });
    return failures == 0;
  };
  // One untimed batch first: the steady state of a batch of renders, whose buffers come back
  // from the pixel pool instead of fresh pages.
  frames.assign(size_t(n), frame);
  if (!batch()) state.SkipWithError("a render failed");
  // CPU time and fresh pages per render over the timed batches: what N renders at once cost
  // beyond N times one, whatever share of the cores the machine leaves them.
  auto usage = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u;
  };
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
  double cpu = 0, faults = 0, waits = 0, preempted = 0;
  const size_t decodes_before = DesignCache::shared().stats().misses;
  for (auto _ : state) {
    state.PauseTiming();
    frames.assign(size_t(n), frame);
    const rusage before = usage();
    state.ResumeTiming();
    if (!batch()) state.SkipWithError("a render failed");
    const rusage after = usage();
    cpu += seconds(after.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_utime) -
           seconds(before.ru_stime);
    faults += double(after.ru_minflt - before.ru_minflt);
    waits += double(after.ru_nvcsw - before.ru_nvcsw);
    preempted += double(after.ru_nivcsw - before.ru_nivcsw);
  }
  set_row_helpers(true);
  const double items = double(state.iterations()) * n;
  state.counters["cpu_ms_per_render"] = cpu * 1e3 / items;
  state.counters["faults_per_render"] = faults / items;
  // Switches away from a render thread: waits (locks, queues) and preemptions by other work.
  state.counters["waits_per_render"] = waits / items;
  state.counters["preempted_per_render"] = preempted / items;
  state.counters["design_decodes"] = double(DesignCache::shared().stats().misses - decodes_before);
  state.SetItemsProcessed(int64_t(state.iterations()) * n);
  state.SetLabel(std::string(helpers ? "row helpers" : "one thread per render") +
                 (design_file ? ", design file" : ", design bytes"));
}
BENCHMARK(BM_ParallelRenders)
    ->ArgNames({"n", "helpers", "file"})
    ->ArgsProduct({{1, 2, 4, 8}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// The machine's own ceiling for BM_ParallelRenders: N threads each running the same fixed
// arithmetic (no memory beyond registers), items per second against N = 1. Virtual cores that
// share physical ones, or a clock that drops with every core busy, show here as a speed-up
// below N that no change to the renders can pass. Kernel 0: lane-wise float vectors (as the
// samplers and resamplers run), 1: scalar double maths (as the geometry runs).
typedef float Lanes8 __attribute__((vector_size(32)));
WENDELARK_CLONES float vector_kernel(float seed) {
  Lanes8 a[8];
  for (int i = 0; i < 8; ++i) a[i] = Lanes8{1, 2, 3, 4, 5, 6, 7, 8} * (seed + float(i));
  const Lanes8 m = {1.0000001f, 1.0000001f, 1.0000001f, 1.0000001f,
                    1.0000001f, 1.0000001f, 1.0000001f, 1.0000001f};
  for (long k = 0; k < 100000000; ++k)
    for (int i = 0; i < 8; ++i) a[i] = a[i] * m + m;
  float s = 0;
  for (int i = 0; i < 8; ++i) s += a[i][0];
  return s;
}
double scalar_kernel(double seed) {
  double s = 0;
  for (long k = 1; k < 24000000; ++k) s += std::hypot(double(k) + seed, 3.0);
  return s;
}
void BM_MachineScaling(benchmark::State& state) {
  const int n = int(state.range(0));
  const bool vector = state.range(1) == 0;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    std::atomic<double> sink = 0;
    for (int i = 0; i < n; ++i)
      threads.emplace_back(
          [&, i] { sink = sink + (vector ? double(vector_kernel(float(i))) : scalar_kernel(i)); });
    for (auto& t : threads) t.join();
    benchmark::DoNotOptimize(sink.load());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * n);
  state.SetLabel(vector ? "float vectors" : "scalar doubles");
}
BENCHMARK(BM_MachineScaling)
    ->ArgNames({"n", "kernel"})
    ->ArgsProduct({{1, 2, 4, 8}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
}  // namespace wendelark::engine
