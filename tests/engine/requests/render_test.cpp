// The render of one job: designs per placement, mode tables, export fit, the progress the
// worker posts, encoding with DPI and profile, and RENDER_PSD over the worker protocol.
#include "engine/requests/render.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "engine/channel/worker_protocol.h"
#include "engine/pixels/resample.h"
#include "engine/pixels/scan.h"
#include "engine/psd/writer.h"
#include "engine/runtime/frame.h"
#include "engine/runtime/metadata.h"
#include "engine/runtime/parallel_rows.h"

namespace wendelark::engine {
namespace {

using nlohmann::json;

RgbaImage solid(uint32_t w, uint32_t h, std::array<uint8_t, 4> c) {
  RgbaImage img(w, h);
  for (size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = c[i % 4];
  return img;
}

std::vector<uint8_t> png_of(const RgbaImage& img) { return *encode_png(img); }

// A smart-object layer over the square [left, left + side) x [0, side) with `linked` as its
// content id; its stored pixels are grey.
psd::WriterLayer placed(const std::string& name, int32_t left, int32_t side,
                        const std::string& linked) {
  psd::WriterLayer l;
  l.name = name;
  l.left = left;
  l.pixels = solid(side, side, {128, 128, 128, 255});
  psd::PlacedLayerSpec spec;
  spec.id = linked;
  const double L = left, R = left + side, B = side;
  spec.transform = std::array<double, 8>{L, 0, R, 0, R, B, L, B};
  spec.width = side;
  spec.height = side;
  l.blocks.push_back(psd::placed_layer_block(spec));
  return l;
}

// 60 x 20: three 20 x 20 placements side by side; the first two share one linked file.
std::vector<uint8_t> three_placements(std::vector<uint8_t> icc = {}) {
  psd::WriterDocument doc;
  doc.width = 60;
  doc.height = 20;
  doc.children = {placed("Left", 0, 20, "file-a"), placed("Middle", 20, 20, "file-a"),
                  placed("Right", 40, 20, "file-b")};
  doc.composite = solid(60, 20, {0, 0, 0, 255});
  doc.icc_profile = std::move(icc);
  return psd::write_psd(doc);
}

ExportFormat png_format() {
  return ExportFormat{"png", std::nullopt, "mockup-original", std::nullopt};
}

// The template with `design` in every placement, full bleed, centred.
RenderTemplateInput template_input(std::span<const uint8_t> bytes, const PsdScanResult& scan,
                                   const DesignRaster& design,
                                   const ExportFormat& format = png_format()) {
  RenderTemplateInput input;
  input.template_bytes = bytes;
  input.scan = &scan;
  input.primary_design = &design;
  input.placement_mode = PlacementMode{"fullBleed", "center"};
  input.export_format = format;
  return input;
}

struct Job {
  std::vector<uint8_t> template_bytes;
  std::vector<uint8_t> primary = png_of(solid(4, 4, {255, 0, 0, 255}));
  std::string primary_mime = "image/png";
  std::vector<std::tuple<std::string, std::vector<uint8_t>, std::string>> extra;
  ExportFormat format = png_format();
  std::optional<std::vector<uint8_t>> icc;

  RenderPsdRequest request() const {
    RenderPsdRequest r;
    r.template_buffer = template_bytes;
    r.template_path = "/mockups/shirt.psd";
    r.template_name = "shirt";
    r.primary_design = {primary, primary_mime, "red", {}};
    for (const auto& [id, bytes, mime] : extra)
      r.placement_design_buffers.push_back({id, {bytes, mime, id, {}}});
    r.placement_mode = PlacementMode{"fullBleed", "center"};
    r.export_format = format;
    if (icc) r.icc_profile_buffer = std::span<const uint8_t>(*icc);
    return r;
  }
};

struct JobRun {
  std::expected<RenderedImage, std::string> result;
  std::vector<std::pair<int, std::string>> progress;
};

JobRun run(const Job& job) {
  JobRun r{std::unexpected(std::string()), {}};
  r.result = render_psd_job(job.request(), [&](int p, std::string_view stage) {
    r.progress.emplace_back(p, std::string(stage));
  });
  return r;
}

RgbaImage decoded(const RenderedImage& image) {
  auto raster =
      decode_design(image.bytes, image.extension == "png" ? "image/png" : "image/jpeg", "out");
  EXPECT_TRUE(raster.has_value()) << raster.error();
  return raster ? *raster : RgbaImage();
}

std::array<uint8_t, 4> pixel(const RgbaImage& img, uint32_t x, uint32_t y) {
  const uint8_t* p = img.row(y) + 4 * x;
  return {p[0], p[1], p[2], p[3]};
}

// The left edge x of each placement, by id.
std::map<std::string, uint32_t> placement_lefts(const std::vector<uint8_t>& bytes) {
  std::map<std::string, uint32_t> out;
  for (const auto& p : scan_psd(bytes).placements) out[p.id] = uint32_t(p.target_quad[0].x);
  return out;
}

TEST(RenderJob, ADesignFromAFileIsDecodedAndPrefilteredOnceAcrossRenders) {
  Job job;
  job.template_bytes = three_placements();
  // 80 x 80 stripes into 20 px placements: shrunk, so drawn from the prefiltered levels.
  RgbaImage stripes(80, 80);
  for (size_t i = 0; i < stripes.pixels.size(); i += 4)
    stripes.pixels[i] = (i / 4) % 2 ? 255 : 0, stripes.pixels[i + 3] = 255;
  job.primary = png_of(stripes);
  const RenderedImage plain = *run(job).result;
  RenderPsdRequest request = job.request();
  const channel::FileIdentity file{"/designs/stripes.png", 77, 5, 1, 9};
  request.primary_design.file = file;
  DesignCache::shared().clear();
  const auto before = DesignCache::shared().stats();
  auto first = render_psd_job(request);
  auto second = render_psd_job(request);
  ASSERT_TRUE(first && second);
  const auto after = DesignCache::shared().stats();
  EXPECT_EQ(after.misses - before.misses, 1u);
  EXPECT_EQ(after.hits - before.hits, 1u);
  // The kept design renders the same bytes as a fresh decode.
  EXPECT_EQ(first->bytes, plain.bytes);
  EXPECT_EQ(second->bytes, plain.bytes);
  // Its levels were built by the first render and kept with it.
  auto kept = DesignCache::shared().get(DesignKey{file, "image/png"},
                                        [] { return std::expected<DesignRaster, std::string>(); });
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)->raster().width, 80u);
  EXPECT_TRUE((*kept)->pyramid().built());
  DesignCache::shared().clear();
}

TEST(RenderJob, ADesignLeftUnreadIsReadWhenTheCacheNoLongerHoldsIt) {
  Job job;
  job.template_bytes = three_placements();
  job.primary = png_of(solid(30, 30, {20, 160, 90, 255}));
  const RenderedImage plain = *run(job).result;
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("wendelark-unread-design-" + std::to_string(::getpid()) + ".png"))
                               .string();
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(job.primary.data()),
             std::streamsize(job.primary.size()));
  // The channel left it unread, as it does while the cache holds the file.
  auto frame = channel::decode_frame(channel::encode_frame(
      {{"type", "RENDER_PSD"}, {"primaryDesignBuffer", {{"$file", {{"path", path}}}}}}));
  ASSERT_TRUE(frame);
  ASSERT_TRUE(channel::resolve_file_references(*frame, [](auto&&...) { return true; }));
  const channel::FileIdentity* file = frame->file(frame->message["primaryDesignBuffer"]);
  ASSERT_NE(file, nullptr);
  RenderPsdRequest request = job.request();
  request.primary_design.buffer = {};
  request.primary_design.file = *file;
  DesignCache::shared().clear();
  auto read_now = render_psd_job(request);
  ASSERT_TRUE(read_now) << read_now.error();
  EXPECT_EQ(read_now->bytes, plain.bytes);
  // Changed since the channel looked at it: the channel's sentence, not a stale design.
  DesignCache::shared().clear();
  std::ofstream(path, std::ios::binary | std::ios::app).put(0);
  auto changed = render_psd_job(request);
  ASSERT_FALSE(changed);
  EXPECT_NE(changed.error().find("has changed since it was listed"), std::string::npos);
  std::filesystem::remove(path);
  DesignCache::shared().clear();
}

TEST(RenderJob, EachPlacementShowsItsOwnDesignElseThePrimary) {
  Job job;
  job.template_bytes = three_placements();
  const auto lefts = placement_lefts(job.template_bytes);
  ASSERT_EQ(lefts.size(), 3u);
  job.extra = {{"placement-2", png_of(solid(4, 4, {0, 0, 255, 255})), "image/png"},
               // A key the template does not have: decoded, then ignored.
               {"placement-9", png_of(solid(4, 4, {0, 255, 0, 255})), "image/png"}};
  JobRun r = run(job);
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_EQ(r.result->width, 60u);
  EXPECT_EQ(r.result->height, 20u);
  EXPECT_EQ(r.result->extension, "png");
  EXPECT_EQ(r.result->template_path, "/mockups/shirt.psd");
  EXPECT_EQ(r.result->template_name, "shirt");
  const RgbaImage out = decoded(*r.result);
  for (const auto& [id, left] : lefts) {
    const std::array<uint8_t, 4> want = id == "placement-2"
                                            ? std::array<uint8_t, 4>{0, 0, 255, 255}
                                            : std::array<uint8_t, 4>{255, 0, 0, 255};
    EXPECT_EQ(pixel(out, left + 10, 10), want) << id;
  }
}

// The export canvas is not cleared before it is drawn: what the rectangle leaves out, and
// colour under alpha 0, are written as transparent black whatever the reused buffer held.
TEST(RenderJob, ExportCanvasBytesDoNotDependOnTheBufferItReuses) {
  RgbaImage src(700, 500);
  for (uint32_t y = 0; y < src.height; ++y)
    for (uint32_t x = 0; x < src.width; ++x) {
      uint8_t* p = src.row(y) + 4 * size_t(x);
      p[0] = uint8_t(x), p[1] = uint8_t(y), p[2] = uint8_t(x ^ y);
      p[3] = (x / 40 + y / 40) % 3 == 0 ? 0 : 255;
    }
  auto drawn_over = [&](uint8_t fill) {
    {
      RgbaImage stale = RgbaImage::uninitialized(600, 600);
      std::fill(stale.pixels.begin(), stale.pixels.end(), fill);
    }
    return draw_scaled(src, 600, 600, 100.5, 50.25, 300.3, 200.7);
  };
  const RgbaImage clean = drawn_over(0), dirty = drawn_over(0xab);
  EXPECT_EQ(clean.pixels, dirty.pixels);
  EXPECT_EQ(pixel(dirty, 5, 5), (std::array<uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(pixel(dirty, 590, 590), (std::array<uint8_t, 4>{0, 0, 0, 0}));
}

// The filtered draws (export resize, placed-content shrink) are pinned to their bytes over
// shrinks (one whose taps span many strips), an enlargement, column strips cut short and
// every kind of alpha: how the work is split for speed must never show in them.
// FNV-1a over the bytes of each image.
uint64_t digest_of(const std::vector<const RgbaImage*>& images) {
  uint64_t h = 1469598103934665603ull;
  for (const RgbaImage* img : images) {
    for (uint8_t b : img->pixels) h = (h ^ b) * 1099511628211ull;
    h = (h ^ img->width) * 1099511628211ull;
  }
  return h;
}
RgbaImage resample_source() {
  RgbaImage src(1237, 611);
  for (uint32_t y = 0; y < src.height; ++y)
    for (uint32_t x = 0; x < src.width; ++x) {
      uint8_t* p = src.row(y) + 4 * size_t(x);
      p[0] = uint8_t(x * 3 + y);
      p[1] = uint8_t((x * x + 7 * y) >> 3);
      p[2] = uint8_t(x ^ (y * 5));
      const uint32_t cell = (x / 23 + y / 17) % 4;
      p[3] = cell == 0 ? 0 : cell == 1 ? uint8_t(x + y) : 255;
    }
  return src;
}
uint64_t resample_digest() {
  const RgbaImage src = resample_source();
  const RgbaImage a = draw_scaled(src, 500, 260, 3.25, 1.5, 490.4, 250.1);
  const RgbaImage b = draw_scaled(src, 1500, 700, -20, 10, 1600, 690);
  const RgbaImage c = draw_scaled(src, 97, 300, 0, 0, 97, 300);
  const RgbaImage d = shrink_design(src, 300, 200);
  const RgbaImage e = shrink_design(src, 613, 305, 1200, 600);
  const RgbaImage f = draw_scaled(src, 24, 13, 0.3, 0.2, 19.1, 10.4);
  return digest_of({&a, &b, &c, &d, &e, &f});
}

TEST(RenderJob, FilteredDrawsKeepTheirBytes) {
  EXPECT_EQ(resample_digest(), 14970923728330848864ull);
}

// The preview and thumbnail shrink keeps its bytes whether its rows are spread or not.
TEST(RenderJob, AreaShrinksKeepTheirBytes) {
  const RgbaImage src = resample_source();
  for (bool helpers : {false, true}) {
    set_row_helpers(helpers);
    const RgbaImage a = resize_rgba(src, 384, 190), b = resize_rgba(src, 97, 300);
    const RgbaImage c = resize_rgba(src, 1237, 611), d = resize_rgba(src, 2000, 700);
    const RgbaImage e = resize_rgba(src, 1, 1);
    EXPECT_EQ(digest_of({&a, &b, &c, &d, &e}), 13183012969612500222ull) << "helpers " << helpers;
  }
  set_row_helpers(true);
}

// The export canvas is told of its rows as they are drawn, so its encoder can follow: counts
// that grow up to the height, each row final when told (rows above the drawn rectangle from
// the start), helpers or not.
TEST(RenderJob, ExportRowsAreToldOnceTheyAreFinal) {
  const RgbaImage src = resample_source();
  for (bool helpers : {false, true}) {
    set_row_helpers(helpers);
    const RgbaImage whole = draw_scaled(src, 500, 700, 3.25, 40.5, 490.4, 600.1);
    RgbaImage canvas = RgbaImage::uninitialized(500, 700);
    std::vector<uint32_t> told;
    std::vector<uint8_t> seen(canvas.pixels.size());  // each row as it was when told
    draw_scaled_into(canvas, src, 3.25, 40.5, 490.4, 600.1, [&](uint32_t rows) {
      const uint32_t from = told.empty() ? 0 : told.back();
      EXPECT_GT(rows, from) << "helpers " << helpers;
      if (rows > from)
        std::memcpy(seen.data() + size_t(from) * 2000, canvas.row(from),
                    size_t(rows - from) * 2000);
      told.push_back(rows);
    });
    ASSERT_FALSE(told.empty());
    // Spread over helpers, how many tellings there are follows the scheduling: a helper put
    // off on a busy machine while the others draw every later range tells them all at once.
    if (!helpers) {
      EXPECT_GT(told.size(), 2u);
    }
    EXPECT_GE(told.front(), 40u) << "helpers " << helpers;
    EXPECT_EQ(told.back(), 700u) << "helpers " << helpers;
    EXPECT_TRUE(std::equal(seen.begin(), seen.end(), whole.pixels.begin()))
        << "helpers " << helpers;
    EXPECT_EQ(canvas.pixels, whole.pixels) << "helpers " << helpers;
  }
  set_row_helpers(true);
}

// A canvas drawn in parts, each taking the rows whose source rows are final by then (in any
// order, the last part the rest), is the canvas drawn at once; its rows are told in order.
TEST(RenderJob, ACanvasDrawnInPartsIsTheCanvasDrawnAtOnce) {
  const RgbaImage src = resample_source();
  struct Case {
    uint32_t width, height;
    double x, y, w, h;
  };
  const Case cases[] = {{500, 700, 3.25, 40.5, 490.4, 600.1},
                        {300, 120, 0, 0, 300, 120},
                        {2000, 1000, -10, 0, 2020, 1000},
                        {97, 13, 0.5, 0.25, 96, 12.5}};
  // Source rows final at each part: bands from the bottom, the middle, then the top.
  auto band = [&](uint32_t y0, uint32_t y1) {
    std::vector<uint8_t> rows(src.height, 0);
    for (uint32_t y = y0; y < std::min(y1, src.height); ++y) rows[y] = 1;
    return rows;
  };
  for (bool helpers : {false, true}) {
    set_row_helpers(helpers);
    for (const Case& c : cases) {
      const RgbaImage whole = draw_scaled(src, c.width, c.height, c.x, c.y, c.w, c.h);
      RgbaImage canvas = RgbaImage::uninitialized(c.width, c.height);
      ScaledDrawing drawing(canvas, c.x, c.y, c.w, c.h);
      std::vector<uint32_t> told;
      const RowsFinished tell = [&](uint32_t rows) { told.push_back(rows); };
      const std::vector<uint8_t> parts[] = {band(400, 611), band(150, 611), band(150, 300)};
      for (const auto& rows : parts) drawing.draw(src, &rows, tell);
      EXPECT_LT(drawing.rows_done(), c.height);  // the top rows wait for their source rows
      drawing.draw(src, nullptr, tell);
      EXPECT_EQ(drawing.rows_done(), c.height);
      EXPECT_EQ(canvas.pixels, whole.pixels) << c.width << " helpers " << helpers;
      ASSERT_FALSE(told.empty());
      EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
      EXPECT_EQ(told.back(), c.height);
    }
  }
  set_row_helpers(true);
}

// side x 240 with two placements, pixel layers between and above, a hidden layer over all,
// a layer clipped onto the warped placement (its net pulled up, out of its bounds) and
// optionally an adjustment on top, or the middle layers in a group.
std::vector<uint8_t> stacked_placements(bool adjustment_on_top, bool in_group) {
  psd::WriterDocument doc;
  doc.width = 64;
  doc.height = 240;
  psd::WriterLayer background;
  background.name = "Background";
  background.pixels = solid(64, 240, {20, 40, 60, 255});
  psd::WriterLayer band;
  band.name = "Band";
  band.top = 70;
  band.pixels = solid(64, 20, {200, 10, 10, 128});
  psd::WriterLayer hidden;
  hidden.name = "Hidden";
  hidden.hidden = true;
  hidden.pixels = solid(64, 240, {255, 255, 255, 255});
  psd::WriterLayer top_band;
  top_band.name = "Top band";
  top_band.top = 225;
  top_band.pixels = solid(64, 15, {0, 200, 0, 255});
  psd::WriterLayer first = placed("First", 8, 40, "file-a");
  // The second, a warped placement over rows 130..180 whose top handles are pulled up.
  psd::WriterLayer second;
  second.name = "Second";
  second.left = 10;
  second.top = 140;  // stored pixels short of the quad: the design fills the quad
  second.pixels = solid(50, 30, {128, 128, 128, 255});
  {
    psd::PlacedLayerSpec spec;
    spec.id = "file-b";
    spec.transform = std::array<double, 8>{10, 130, 60, 130, 60, 180, 10, 180};
    spec.width = 50;
    spec.height = 50;
    std::vector<std::array<double, 2>> points;
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c)
        points.push_back({c * 50 / 3.0, r * 50 / 3.0 - (r == 0 && (c == 1 || c == 2) ? 30 : 0)});
    spec.warp = psd::custom_warp(points, 0, 0, 50, 50);
    second.blocks.push_back(psd::placed_layer_block(spec));
  }
  psd::WriterLayer clipped;
  clipped.name = "Clipped";
  clipped.clipping = true;
  clipped.top = 100;
  clipped.pixels = solid(64, 100, {0, 0, 255, 90});
  std::vector<psd::WriterLayer> layers = {background, first,    band,  second,
                                          clipped,    top_band, hidden};
  if (in_group) {
    psd::WriterLayer group;
    group.name = "Group";
    group.group = true;
    group.children = {band, second, clipped};
    layers = {background, first, group, top_band, hidden};
  }
  if (adjustment_on_top) {
    psd::WriterLayer levels;
    levels.name = "Levels";
    levels.blocks.push_back(
        psd::levels_block({psd::LevelsRecord{10, 240, 0, 255, 1.2}, psd::LevelsRecord{},
                           psd::LevelsRecord{}, psd::LevelsRecord{}}));
    layers.push_back(levels);
  }
  doc.children = layers;
  doc.composite = solid(64, 240, {0, 0, 0, 255});
  return psd::write_psd(doc);
}

// Rows the compositor calls final are never written again: each row as it was when told is
// the document's at the end; rows under layers still to come are never told.
TEST(RenderJob, RowsToldFinalDuringTheCompositeKeepTheirBytes) {
  const RgbaImage design = solid(6, 6, {250, 200, 0, 255});
  for (bool adjustment : {false, true})
    for (bool group : {false, true})
      for (bool helpers : {false, true}) {
        set_row_helpers(helpers);
        const auto bytes = stacked_placements(adjustment, group);
        const auto scan = scan_psd(bytes);
        RenderTemplateInput input = template_input(bytes, scan, design);
        std::vector<std::vector<uint8_t>> finals, seen;
        size_t let_go = 0;
        input.rows_final = [&](const RgbaImage& document, const std::vector<uint8_t>& rows) {
          if (rows.empty()) return void(++let_go);
          finals.push_back(rows);
          seen.emplace_back(document.pixels.begin(), document.pixels.end());
        };
        auto image = render_template(input);
        ASSERT_TRUE(image) << image.error();
        const RgbaImage& out = **image->image_data();
        const std::string what = std::string(adjustment ? "adjustment " : "") +
                                 (group ? "group " : "") + (helpers ? "helpers" : "alone");
        EXPECT_EQ(let_go, 1u) << what;
        if (adjustment) {
          // Everything waits for the adjustment over the whole document.
          for (const auto& rows : finals)
            EXPECT_EQ(std::count(rows.begin(), rows.end(), 1), 0) << what;
          continue;
        }
        ASSERT_FALSE(finals.empty()) << what;
        size_t told = 0;
        for (size_t k = 0; k < finals.size(); ++k)
          for (uint32_t y = 0; y < out.height; ++y) {
            if (!finals[k][y]) continue;
            ++told;
            EXPECT_EQ(0, std::memcmp(seen[k].data() + size_t(y) * out.width * 4, out.row(y),
                                     size_t(out.width) * 4))
                << what << " row " << y << " told at " << k;
          }
        EXPECT_GT(told, 0u) << what;
        // Told before each layer from the first placement on (the hidden one included): before
        // the top band, every row but its own is final; before the warped placement, the rows
        // outside its quad (its net is fitted to the quad) and outside the top band.
        ASSERT_EQ(finals.size(), group ? 4u : 5u) << what;
        const auto& before_top = finals[finals.size() - 2];
        EXPECT_EQ(before_top[224], 1) << what;
        EXPECT_EQ(before_top[225], 0) << what;
        if (!group) {
          const auto& before_second = finals[2];
          EXPECT_EQ(before_second[60], 1) << what;
          EXPECT_EQ(before_second[120], 1) << what;
          EXPECT_EQ(before_second[135], 0) << what;
          EXPECT_EQ(before_second[190], 1) << what;
          EXPECT_EQ(before_second[230], 0) << what;
        }
      }
  set_row_helpers(true);
}

// The job's export canvas, drawn while the document is composited, gives the bytes of the
// document composited and then drawn.
TEST(RenderJob, AnExportDrawnAheadIsTheExportDrawnAfter) {
  const auto design = png_of(solid(6, 6, {250, 200, 0, 255}));
  const ExportFormat formats[] = {
      {"jpg", std::nullopt, "custom", ExportCustomSize{30, 110, "contain"}},
      {"png", std::nullopt, "custom", ExportCustomSize{128, 200, "cover"}},
      {"png", std::nullopt, "custom", ExportCustomSize{17, 61, "contain"}}};
  for (bool adjustment : {false, true})
    for (bool group : {false, true}) {
      const auto bytes = stacked_placements(adjustment, group);
      const auto scan = scan_psd(bytes);
      auto raster = decode_design(design, "image/png", "design");
      ASSERT_TRUE(raster);
      for (const ExportFormat& format : formats) {
        RenderTemplateInput input = template_input(bytes, scan, *raster, format);
        auto image = render_template(input);
        ASSERT_TRUE(image) << image.error();
        auto expected = encode_image(*image, format.extension);
        ASSERT_TRUE(expected);
        for (bool helpers : {false, true}) {
          set_row_helpers(helpers);
          Job job;
          job.template_bytes = bytes;
          job.primary = design;
          job.format = format;
          const JobRun r = run(job);
          ASSERT_TRUE(r.result) << r.result.error();
          EXPECT_EQ(r.result->bytes, *expected)
              << format.extension << " " << adjustment << group << helpers;
        }
        set_row_helpers(true);
      }
    }
}

// A JPEG or PNG export is encoded beside the drawing of its canvas and the preview made beside
// the encoding: the job's bytes and preview are those of the drawn canvas encoded and shrunk
// afterwards, helpers or not; other formats and sizes as before.
TEST(RenderJob, AnExportEncodedAsItsCanvasIsDrawnIsTheDrawnCanvasEncoded) {
  const auto bytes = three_placements();
  const auto scan = scan_psd(bytes);
  const RgbaImage design = solid(4, 4, {255, 0, 0, 255});
  const ExportFormat formats[] = {
      {"jpg", std::nullopt, "custom", ExportCustomSize{900, 400, "contain"}},
      {"jpeg", std::nullopt, "custom", ExportCustomSize{50, 30, "cover"}},
      {"jpg", std::nullopt, "mockup-original", std::nullopt},
      {"png", std::nullopt, "custom", ExportCustomSize{90, 40, "contain"}},
      {"png", std::nullopt, "custom", ExportCustomSize{300, 70, "cover"}},  // opaque: RGB
      {"webp", std::nullopt, "custom", ExportCustomSize{90, 40, "contain"}}};
  for (const ExportFormat& format : formats) {
    RenderTemplateInput input = template_input(bytes, scan, design, format);
    auto image = render_template(input);
    ASSERT_TRUE(image) << image.error();
    auto expected = encode_image(*image, format.extension);
    ASSERT_TRUE(expected) << expected.error();
    for (bool helpers : {false, true}) {
      set_row_helpers(helpers);
      Job job;
      job.template_bytes = bytes;
      job.format = format;
      const JobRun r = run(job);
      ASSERT_TRUE(r.result) << r.result.error();
      EXPECT_EQ(r.result->bytes, *expected) << format.extension << " helpers " << helpers;
      EXPECT_EQ(r.result->width, image->width());
      EXPECT_FALSE(r.result->preview);
      // The preview, made while the encoder finishes, is the export's shrunk and encoded.
      RenderPsdRequest with_preview = job.request();
      with_preview.preview_max_size = 64;
      auto previewed = render_psd_job(with_preview);
      ASSERT_TRUE(previewed) << previewed.error();
      EXPECT_EQ(previewed->bytes, *expected);
      const RgbaImage& full = **image->image_data();
      uint32_t pw = 0, ph = 0;
      thumbnail_size(full.width, full.height, 64, pw, ph);
      const auto preview = pw == full.width && ph == full.height
                               ? encode_jpeg(full, kRenderPreviewJpegQuality)
                               : encode_jpeg(resize_rgba(full, pw, ph), kRenderPreviewJpegQuality);
      ASSERT_TRUE(previewed->preview);
      EXPECT_EQ(*previewed->preview, *preview) << format.extension << " helpers " << helpers;
    }
    set_row_helpers(true);
  }
}

// Designs decoded and placements drawn beside the compositing give the bytes, progress and
// failures of a render kept on one thread.
TEST(RenderJob, HelpersChangeNeitherBytesNorProgressNorFailures) {
  Job good;
  good.template_bytes = three_placements();
  good.extra = {{"placement-2", png_of(solid(4, 4, {0, 0, 255, 255})), "image/png"}};
  Job bad = good;
  bad.extra = {{"placement-3", {1, 2, 3, 4}, "image/png"}};
  for (const Job* job : {&good, &bad}) {
    set_row_helpers(false);
    const JobRun alone = run(*job);
    set_row_helpers(true);
    for (int round = 0; round < 5; ++round) {
      const JobRun spread = run(*job);
      ASSERT_EQ(alone.result.has_value(), spread.result.has_value());
      if (alone.result)
        EXPECT_EQ(alone.result->bytes, spread.result->bytes);
      else
        EXPECT_EQ(alone.result.error(), spread.result.error());
      EXPECT_EQ(alone.progress, spread.progress);
    }
  }
}

// The placement clipped onto an empty layer is never asked for by the compositor; when
// drawing it ahead fails, the render must still end, with the failure, helpers or not.
TEST(RenderJob, AFailureDrawingASkippedPlacementAheadEndsTheRender) {
  psd::WriterDocument doc;
  doc.width = 40;
  doc.height = 20;
  psd::WriterLayer empty;
  empty.name = "Empty";
  psd::WriterLayer clipped = placed("Clipped", 0, 20, "a");
  clipped.clipping = true;
  doc.children = {empty, clipped, placed("Top", 20, 20, "b")};
  doc.composite = solid(40, 20, {0, 0, 0, 255});
  const auto bytes = psd::write_psd(doc);
  const auto scan = scan_psd(bytes);
  ASSERT_EQ(scan.status, "usable") << scan.unsupported_reason.value_or("");
  ASSERT_EQ(scan.placements.size(), 2u);
  const RgbaImage design = solid(4, 4, {255, 0, 0, 255});
  for (bool helpers : {false, true}) {
    set_row_helpers(helpers);
    auto outcome = std::make_shared<std::promise<std::string>>();
    auto done = outcome->get_future();
    // On a thread of its own, so a render that never ends fails the test instead of hanging it.
    std::thread([outcome, bytes, scan, design] {
      RenderTemplateInput input = template_input(bytes, scan, design);
      input.await_designs = []() -> std::expected<void, std::string> {
        throw std::runtime_error("design decode threw");
      };
      try {
        auto rendered = render_template(input);
        outcome->set_value(rendered ? "rendered" : "error: " + rendered.error());
      } catch (const std::exception& e) {
        outcome->set_value(std::string("threw: ") + e.what());
      }
    }).detach();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the render never ended, helpers " << helpers;
    EXPECT_EQ(done.get(), "threw: design decode threw") << "helpers " << helpers;
  }
  set_row_helpers(true);
}

TEST(RenderJob, EveryDesignEntryIsDecodedEvenForAnUnknownPlacement) {
  Job job;
  job.template_bytes = three_placements();
  job.extra = {{"placement-9", {1, 2, 3, 4}, "image/png"}};
  JobRun r = run(job);
  ASSERT_FALSE(r.result);
  EXPECT_FALSE(r.result.error().empty());
  EXPECT_EQ(r.progress.back(), (std::pair<int, std::string>{15, "decode"}));
}

TEST(RenderJob, UnsupportedTemplateEndsBeforeAnyDesignIsDecoded) {
  psd::WriterDocument doc;
  doc.width = doc.height = 10;
  psd::WriterLayer text;
  text.name = "Label";
  text.pixels = solid(10, 10, {1, 2, 3, 255});
  text.blocks.push_back(psd::text_block());
  psd::WriterLayer group;
  group.name = "Shirt";
  group.group = true;
  group.children = {text};
  doc.children = {group};
  Job job;
  job.template_bytes = psd::write_psd(doc);
  job.primary = {0xde, 0xad};  // would fail to decode
  JobRun r = run(job);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error(), "Shirt/Label: live text layers are not supported");
  EXPECT_EQ(r.progress, (std::vector<std::pair<int, std::string>>{{5, "scan"}}));

  Job not_psd;
  not_psd.template_bytes = {'h', 'e', 'l', 'l', 'o'};
  EXPECT_EQ(run(not_psd).result.error(), "File is not a valid PSD");
}

TEST(RenderJob, DesignWhoseBytesDoNotMatchItsLabelEndsWithTheDecodersMessage) {
  Job job;
  job.template_bytes = three_placements();
  job.primary_mime = "image/jpeg";  // PNG bytes
  JobRun r = run(job);
  ASSERT_FALSE(r.result);
  EXPECT_FALSE(r.result.error().empty());
  EXPECT_EQ(r.progress.back().second, "decode");
}

TEST(RenderJob, ProgressRunsScanDecodeRenderEncode) {
  Job job;
  job.template_bytes = three_placements();
  JobRun r = run(job);
  ASSERT_TRUE(r.result) << r.result.error();
  ASSERT_GE(r.progress.size(), 5u);
  EXPECT_EQ(r.progress[0], (std::pair<int, std::string>{5, "scan"}));
  EXPECT_EQ(r.progress[1], (std::pair<int, std::string>{15, "decode"}));
  EXPECT_EQ(r.progress.back(), (std::pair<int, std::string>{95, "encode"}));
  // 15 + round(0.75 x 10) after parsing, one per top-level layer, 15 + 75 at the end.
  std::vector<int> render;
  for (size_t i = 2; i + 1 < r.progress.size(); ++i) {
    EXPECT_EQ(r.progress[i].second, "render");
    render.push_back(r.progress[i].first);
  }
  // Three top-level layers: composite steps 33, 67, 100 -> 10 + round(0.8c) = 36, 64, 90.
  // Then 15 + round(0.75p): 23 (p = 10), 42, 63, 83, and 90 (p = 100).
  EXPECT_EQ(render, (std::vector<int>{23, 42, 63, 83, 90}));
}

TEST(RenderJob, ExtensionsAndMetadata) {
  const std::vector<uint8_t> template_icc(200, 7), request_icc(300, 9);
  struct Case {
    std::string extension;
    std::optional<std::vector<uint8_t>> icc;
    bool expect_template_icc, expect_request_icc;
  };
  const Case cases[] = {{"png", std::nullopt, true, false},
                        {"png", request_icc, false, true},
                        {"png", std::vector<uint8_t>{}, false, false},  // empty: no profile
                        {"jpg", std::nullopt, true, false},
                        {"jpeg", request_icc, false, true},
                        {"webp", request_icc, false, false}};  // WebP carries neither
  for (const Case& c : cases) {
    Job job;
    job.template_bytes = three_placements(template_icc);
    job.format = ExportFormat{c.extension, 300, "mockup-original", std::nullopt};
    job.icc = c.icc;
    JobRun r = run(job);
    ASSERT_TRUE(r.result) << c.extension << ": " << r.result.error();
    const auto& b = r.result->bytes;
    auto contains = [&](const std::vector<uint8_t>& needle) {
      return std::search(b.begin(), b.end(), needle.begin(), needle.end()) != b.end();
    };
    // The profile is stored deflated in PNG, so look for its marker chunk there.
    const std::string marker = c.extension == "png" ? "iCCP" : "ICC_PROFILE";
    const bool has_profile = contains(std::vector<uint8_t>(marker.begin(), marker.end()));
    EXPECT_EQ(has_profile, c.expect_template_icc || c.expect_request_icc) << c.extension;
    if (c.extension != "png" && has_profile) {
      EXPECT_EQ(contains(c.expect_request_icc ? request_icc : template_icc), true) << c.extension;
    }
    const std::string dpi_marker =
        c.extension == "png" ? "pHYs" : (c.extension == "webp" ? "" : "JFIF");
    if (!dpi_marker.empty()) {
      EXPECT_TRUE(contains(std::vector<uint8_t>(dpi_marker.begin(), dpi_marker.end())))
          << c.extension;
    }
  }
}

TEST(RenderJob, AnExtensionWithoutAnEncoderFailsInsteadOfWritingPng) {
  Job job;
  job.template_bytes = three_placements();
  job.format.extension = "gif";
  JobRun r = run(job);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error(),
            "Unsupported export format \"gif\": the extension must be png, jpg, jpeg or webp");
  // Refused before the scan: no stage ran, so no composite was made for nothing.
  EXPECT_TRUE(r.progress.empty());
}

TEST(RenderJob, PreviewFitsTheRenderedImageInsideTheSquareWithoutEnlarging) {
  Job job;
  job.template_bytes = three_placements();
  struct Case {
    std::optional<double> max_size;
    uint32_t width, height;
  } cases[] = {{30, 30, 10}, {1000, 60, 20}, {std::nullopt, 0, 0}};
  for (const Case& c : cases) {
    RenderPsdRequest request = job.request();
    request.preview_max_size = c.max_size;
    auto rendered = render_psd_job(request);
    ASSERT_TRUE(rendered) << rendered.error();
    if (!c.max_size) {
      EXPECT_FALSE(rendered->preview);
      continue;
    }
    ASSERT_TRUE(rendered->preview);
    auto preview = decode_design(*rendered->preview, "image/jpeg", "preview");
    ASSERT_TRUE(preview) << preview.error();
    EXPECT_EQ(preview->width, c.width);
    EXPECT_EQ(preview->height, c.height);
    // The placements show the red design.
    auto p = pixel(*preview, c.width / 2, c.height / 2);
    EXPECT_GT(p[0], 200);
    EXPECT_LT(p[1], 60);
  }
}

TEST(PlacementModes, PlacementIdWinsOverLinkedFile) {
  auto scan = scan_psd(three_placements());
  ASSERT_EQ(scan.placements.size(), 3u);
  std::map<std::string, std::string> linked_of;
  for (const auto& p : scan.placements) linked_of[p.id] = p.content_linked_file_id.value_or("");
  std::string shared_a, shared_b;  // the two placements of file-a
  for (const auto& [id, linked] : linked_of)
    if (linked == "file-a") (shared_a.empty() ? shared_a : shared_b) = id;
  ASSERT_FALSE(shared_b.empty());
  const PlacementModeTable by_file = {{"file-a", {"contentFit", "top"}}};
  const PlacementModeTable by_id = {{shared_b, {"stretch", "center"}}};
  const PlacementModeTable table = placement_modes_for_template(scan, by_file, by_id);
  EXPECT_EQ(table.size(), 2u);  // the file-b placement uses the default mode
  EXPECT_EQ(table.at(shared_a).pasting_mode, "contentFit");
  EXPECT_EQ(table.at(shared_a).alignment, "top");
  EXPECT_EQ(table.at(shared_b).pasting_mode, "stretch");
}

// A 2000 x 1000 document: red left half, blue right half.
RgbaImage halves(uint32_t w, uint32_t h) {
  RgbaImage img(w, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = img.row(y) + 4 * x;
      p[0] = x < w / 2 ? 255 : 0;
      p[2] = x < w / 2 ? 0 : 255;
      p[3] = 255;
    }
  return img;
}

ExportFormat custom(double w, double h, std::string fit) {
  return ExportFormat{"png", std::nullopt, "custom", ExportCustomSize{w, h, std::move(fit)}};
}

TEST(FitToExportSize, ContainLeavesTransparentBandsCoverCutsTheOverflow) {
  auto contain = fit_to_export_size(halves(2000, 1000), custom(1000, 1000, "contain"));
  ASSERT_TRUE(contain);
  ASSERT_EQ(contain->width, 1000u);
  ASSERT_EQ(contain->height, 1000u);
  // Drawn 1000 x 500 at y = 250.
  EXPECT_EQ(pixel(*contain, 500, 249)[3], 0);
  EXPECT_EQ(pixel(*contain, 500, 250)[3], 255);
  EXPECT_EQ(pixel(*contain, 500, 749)[3], 255);
  EXPECT_EQ(pixel(*contain, 500, 750)[3], 0);
  EXPECT_EQ(pixel(*contain, 10, 500), (std::array<uint8_t, 4>{255, 0, 0, 255}));
  EXPECT_EQ(pixel(*contain, 990, 500), (std::array<uint8_t, 4>{0, 0, 255, 255}));
  // Transparent margins stay black-free of colour bleed: the premultiplied filter leaves no
  // dark fringe on the edge rows.
  const auto edge = pixel(*contain, 10, 250);
  EXPECT_EQ(edge[0], 255);

  // Drawn 2000 x 1000 at x = -500: the halves meet at the centre, every pixel opaque.
  auto cover = fit_to_export_size(halves(2000, 1000), custom(1000, 1000, "cover"));
  ASSERT_TRUE(cover);
  for (uint32_t x : {0u, 400u, 600u, 999u}) EXPECT_EQ(pixel(*cover, x, 0)[3], 255);
  EXPECT_EQ(pixel(*cover, 0, 500), (std::array<uint8_t, 4>{255, 0, 0, 255}));
  EXPECT_EQ(pixel(*cover, 999, 500), (std::array<uint8_t, 4>{0, 0, 255, 255}));
  EXPECT_GT(pixel(*cover, 495, 500)[0], 200);
  EXPECT_GT(pixel(*cover, 505, 500)[2], 200);
}

TEST(FitToExportSize, FractionalEdgesArePartlyCovered) {
  // 3000 x 2000 contained in 1000 x 1000: drawn 1000 x 666.67 at y = 166.67.
  auto fit =
      fit_to_export_size(solid(3000, 2000, {10, 200, 30, 255}), custom(1000, 1000, "contain"));
  ASSERT_TRUE(fit);
  EXPECT_EQ(pixel(*fit, 500, 165)[3], 0);
  EXPECT_EQ(pixel(*fit, 500, 166)[3], 85);  // a third of the row is covered
  EXPECT_EQ(pixel(*fit, 500, 167), (std::array<uint8_t, 4>{10, 200, 30, 255}));
  EXPECT_EQ(pixel(*fit, 500, 832)[3], 255);
  EXPECT_EQ(pixel(*fit, 500, 833)[3], 85);   // ends at 833.33
  EXPECT_EQ(pixel(*fit, 500, 833)[1], 200);  // colour unchanged by partial coverage
  EXPECT_EQ(pixel(*fit, 500, 834)[3], 0);
}

TEST(FitToExportSize, OtherModesKeepTheDocumentAndBadSizesFail) {
  const RgbaImage doc = solid(30, 20, {1, 2, 3, 255});
  for (const ExportFormat& f :
       {ExportFormat{"png", {}, "mockup-original", ExportCustomSize{5, 5, "contain"}},
        ExportFormat{"png", {}, "custom", std::nullopt}}) {
    auto out = fit_to_export_size(doc, f);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->pixels, doc.pixels);
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (auto [w, h] : std::vector<std::pair<double, double>>{
           {0, 10}, {10, -1}, {10.5, 10}, {nan, 10}, {1e9, 1e9}, {INFINITY, 10}}) {
    auto out = fit_to_export_size(doc, custom(w, h, "contain"));
    ASSERT_FALSE(out) << w << "x" << h;
    EXPECT_EQ(out.error(), "Failed to create export-size canvas");
  }
  // Same size: the filter reproduces the document exactly.
  auto same = fit_to_export_size(halves(40, 20), custom(40, 20, "contain"));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->pixels, halves(40, 20).pixels);
}

// RENDER_PSD through the worker protocol's handler: progress replies, then the result.
TEST(RenderPsdMessage, RepliesProgressThenTheEncodedImage) {
  const std::vector<uint8_t> bytes = three_placements();
  const std::vector<uint8_t> design = png_of(solid(4, 4, {0, 255, 0, 255}));
  json message = {{"type", "RENDER_PSD"},
                  {"requestId", "render:7"},
                  {"templatePath", "/t/shirt.psd"},
                  {"templateName", "shirt"},
                  {"templateBuffer", json::binary(bytes)},
                  {"primaryDesignName", "green"},
                  {"primaryDesignBuffer", json::binary(design)},
                  {"primaryDesignMimeType", "image/png"},
                  {"placementDesignBuffers", json::object()},
                  {"placementMode", {{"pastingMode", "fullBleed"}, {"alignment", "center"}}},
                  {"placementUnderlay", {{"r", 255}, {"g", 255}, {"b", 255}}},
                  {"exportFormat",
                   {{"extension", "jpg"},
                    {"dpi", 150},
                    {"sizeMode", "custom"},
                    {"customSize", {{"width", 30}, {"height", 30}, {"fit", "contain"}}}}}};
  auto frame = channel::decode_frame(channel::encode_frame(message));
  ASSERT_TRUE(frame);
  std::vector<json> progress;
  auto reply = serve_worker_message(*frame, [&](json p) { progress.push_back(std::move(p)); });
  ASSERT_TRUE(reply);
  ASSERT_EQ((*reply)["type"], "RENDER_PSD_RESULT") << reply->dump();
  EXPECT_EQ((*reply)["requestId"], "render:7");
  const json& result = (*reply)["result"];
  EXPECT_EQ(result["width"], 30);
  EXPECT_EQ(result["height"], 30);
  EXPECT_EQ(result["extension"], "jpg");
  EXPECT_EQ(result["templatePath"], "/t/shirt.psd");
  EXPECT_EQ(result["templateName"], "shirt");
  ASSERT_TRUE(result["bytes"].is_binary());
  const auto& jpeg = result["bytes"].get_binary();
  ASSERT_GT(jpeg.size(), 20u);
  EXPECT_EQ(jpeg[0], 0xFF);
  EXPECT_EQ(jpeg[1], 0xD8);
  ASSERT_GE(progress.size(), 4u);
  EXPECT_EQ(progress.front()["stage"], "scan");
  EXPECT_EQ(progress.back()["percent"], 95);
  for (const json& p : progress) EXPECT_EQ(p["requestId"], "render:7");

  EXPECT_FALSE(result.contains("preview"));

  // previewMaxSize adds a JPEG preview, fitted inside the square.
  message["previewMaxSize"] = 12;
  auto with_preview =
      serve_worker_message(*channel::decode_frame(channel::encode_frame(message)), [](json) {});
  ASSERT_TRUE(with_preview);
  const json& preview = (*with_preview)["result"]["preview"];
  ASSERT_TRUE(preview.is_binary());
  auto preview_pixels = decode_design(preview.get_binary(), "image/jpeg", "preview");
  ASSERT_TRUE(preview_pixels) << preview_pixels.error();
  EXPECT_EQ(preview_pixels->width, 12u);
  EXPECT_EQ(preview_pixels->height, 12u);

  // A request without its template bytes is answered with ERROR, not silence.
  message.erase("templateBuffer");
  auto bad =
      serve_worker_message(*channel::decode_frame(channel::encode_frame(message)), [](json) {});
  ASSERT_TRUE(bad);
  EXPECT_EQ((*bad)["type"], "ERROR");
  EXPECT_EQ((*bad)["message"], "The request has no \"templateBuffer\" buffer.");
}

}  // namespace
}  // namespace wendelark::engine
