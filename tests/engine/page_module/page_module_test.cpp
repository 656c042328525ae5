// The page engine module is the native engine compiled to WebAssembly: the same requests give
// byte-identical rasters on both. The native side runs here through the module's own C
// interface; the WebAssembly side through node (tests/engine/page_module/parity.mjs).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "engine/page_module/page_engine.h"
#include "engine/pixels/blend.h"
#include "psd_test_util.h"

namespace wendelark::engine {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Climbs from this source file through page_module, engine and tests to the repository root. The
// path is the one given to the compiler, so the test needs the source tree in place at run time,
// and a relative path would depend on the working directory.
const fs::path kRepo = fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path();

// Builds a corner list in the given order. The upright quads below run top left, top right, bottom
// right, bottom left.
json quad_json(std::initializer_list<std::pair<double, double>> points) {
  json q = json::array();
  for (auto [x, y] : points) q.push_back({{"x", x}, {"y", y}});
  return q;
}

json mode(const char* pasting, const char* alignment) {
  return {{"pastingMode", pasting}, {"alignment", alignment}};
}

json box(double l, double t, double w, double h) {
  return {{"left", l}, {"top", t}, {"width", w}, {"height", h}};
}

// A smooth, curved surface profile over the placement.
json profile(bool arc) {
  json p = {
      {"bins", ConformProfile::kBins}, {"meanSpanU", 0.8}, {"meanSpanV", 0.7}, {"arcBounded", arc}};
  std::vector<double> top, bottom, left, right;
  for (int i = 0; i < ConformProfile::kBins; ++i) {
    // Samples sit at bin centres, so t never reaches 0 or 1. The curves keep apart: the top stays
    // within 0.10 to 0.15 and the bottom within 0.82 to 0.89, while left and right stay near 0.05
    // and 0.95.
    const double t = (i + 0.5) / ConformProfile::kBins;
    top.push_back(0.1 + 0.05 * std::sin(t * 3.1));
    bottom.push_back(0.85 + 0.04 * std::cos(t * 2.3));
    left.push_back(0.05 + 0.03 * t);
    right.push_back(0.95 - 0.02 * t * t);
  }
  p["vTop"] = top;
  p["vBottom"] = bottom;
  p["uLeft"] = left;
  p["uRight"] = right;
  return p;
}

// Lays a 4 x 4 grid of points, row by row, over a 100 x 80 box and bends its two middle rows.
json envelope(bool folded) {
  json points = json::array();
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      double x = c * 100.0 / 3, y = r * 80.0 / 3;
      // Inner points move down by 14 and the outer two up by 6, so row 1 runs through y = 20.67,
      // 40.67, 40.67, 20.67.
      if (r == 1 || r == 2) y += (c == 1 || c == 2) ? 14 : -6;
      // Moves the point from x = 66.67 to 6.67, past its left neighbour at 33.33, so the grid
      // overlaps itself.
      if (folded && r == 1 && c == 2) x -= 60;
      points.push_back({{"x", x}, {"y", y}});
    }
  return {{"points", points}, {"rows", 4}, {"cols", 4}, {"bounds", box(0, 0, 100, 80)}};
}

// Builds placement requests that differ in quad, mode and optional fields. The position in the
// list becomes the file number, and the parity test expects the last entry, and no other, to fail,
// so new cases belong before it. Numbers 98 and 99 are taken by the composite and blend files.
std::vector<json> raster_cases() {
  const json rect = quad_json({{10, 12}, {170, 12}, {170, 102}, {10, 102}});
  const json perspective = quad_json({{20.5, 10.25}, {180, 30}, {160.75, 130}, {5, 110}});
  const json rotated = quad_json({{60, 0}, {190, 60}, {140, 160}, {10, 100}});
  // Two corners have negative coordinates, so the placement reaches beyond the document's left and
  // top edges.
  const json outside = quad_json({{-40, -30}, {120, -10}, {110, 90}, {-30, 70}});
  auto req = [](json quad, json m, double cw, double ch) {
    return json{{"quad", quad},          {"placementMode", m}, {"containerWidth", cw},
                {"containerHeight", ch}, {"docWidth", 200},    {"docHeight", 150}};
  };
  std::vector<json> cases;
  cases.push_back(req(rect, mode("fullBleed", "center"), 160, 90));
  // Assigning a fresh request to c drops the optional fields of the case before, so each case
  // carries only what is added after its own assignment.
  json c = req(perspective, mode("contentFit", "top"), 300, 200);
  c["pasteBox"] = box(20, 10, 240, 170);
  cases.push_back(c);
  c = req(rotated, mode("preserve", "left"), 120, 90);
  c["coverBox"] = box(0, 5, 110, 80);
  cases.push_back(c);
  cases.push_back(req(rotated, mode("heightLock", "right"), 50, 200));
  cases.push_back(req(perspective, mode("widthLock", "bottom"), 200, 40));
  c = req(perspective, mode("contentFill", "center"), 300, 200);
  // These corners are fractions between 0 and 1, unlike the placement quads, which are in document
  // pixels.
  c["regionQuad"] = quad_json({{0.1, 0.05}, {0.9, 0.1}, {0.95, 0.9}, {0.05, 0.85}});
  cases.push_back(c);
  c = req(rect, mode("contentFit", "center"), 160, 90);
  // The centre is the middle of the 160 x 90 container, and the spans run from -60 to 60 and from
  // -30 to 30 around it.
  c["orientationFrame"] = {{"cos", std::cos(0.2)},
                           {"sin", std::sin(0.2)},
                           {"centerX", 80},
                           {"centerY", 45},
                           {"u0", -60},
                           {"v0", -30},
                           {"uSpan", 120},
                           {"vSpan", 60},
                           {"pixelWidth", 160},
                           {"pixelHeight", 90}};
  cases.push_back(c);
  c = req(perspective, mode("stretch", "center"), 300, 200);
  c["conformProfile"] = profile(false);
  cases.push_back(c);
  c = req(rect, mode("contentFit", "center"), 160, 90);
  c["flatConformProfile"] = profile(true);
  cases.push_back(c);
  c = req(perspective, mode("fullBleed", "center"), 100, 80);
  c["envelope"] = envelope(false);
  cases.push_back(c);
  c = req(rotated, mode("contentFit", "center"), 100, 80);
  c["envelope"] = envelope(true);
  cases.push_back(c);
  cases.push_back(req(outside, mode("fullBleed", "center"), 64, 48));
  // Small placements shrink the design: its prefiltered levels, flat, in perspective and warped.
  const json small = quad_json({{30, 20}, {41.5, 22}, {40, 31.25}, {31, 29}});
  cases.push_back(req(small, mode("fullBleed", "center"), 37, 29));
  cases.push_back(
      req(quad_json({{50, 40}, {53, 40}, {53, 42}, {50, 42}}), mode("stretch", ""), 9, 7));
  c = req(small, mode("contentFit", "center"), 37, 29);
  c["envelope"] = envelope(false);
  cases.push_back(c);
  // A degenerate perspective quad fails alike on both.
  cases.push_back(req(quad_json({{0, 0}, {10, 0}, {10, 0}, {0, 5}}), mode("fullBleed", ""), 4, 4));
  return cases;
}

// Packs a raster into one string: four 32-bit integers (left, top, width, height) in host byte
// order, then the RGBA pixels. A failure becomes text starting with "error: ", so failing cases
// are compared in the same way. The bytes from the WebAssembly side must follow this layout.
std::string native_raster(const json& request, const DesignRaster& design) {
  WendelarkPageRaster* r = wendelark_page_rasterize_placement(
      request.dump().c_str(), design.pixels.data(), design.width, design.height);
  if (!r) return std::string("error: ") + wendelark_page_last_error();
  // Widening the width first keeps the byte count from being computed in 32 bits.
  std::string out(16 + size_t(r->width) * r->height * 4, '\0');
  const int32_t head[4] = {r->left, r->top, int32_t(r->width), int32_t(r->height)};
  std::memcpy(out.data(), head, 16);
  std::memcpy(out.data() + 16, r->pixels, out.size() - 16);
  // The raster is owned here once returned, and its pixels have been copied by this point.
  wendelark_page_free_raster(r);
  return out;
}

// A file that cannot be opened reads as an empty string, so output that was not written shows up
// as a size mismatch.
std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

// Writes each request and its pixels to a temporary directory while computing the native result,
// runs node once over the whole directory, then compares the files it leaves there. It needs both
// node and a built module.
TEST(PageEngineModule, RastersAndBlendsAreByteIdenticalToTheNativeEngine) {
  const fs::path module = kRepo / "ui/public/engine/page-engine.mjs";
  ASSERT_TRUE(fs::exists(module)) << "the page engine module is not built (" << module
                                  << "); it needs em++ from Debian's emscripten";
  // The process id keeps test runs going on at the same time out of each other's files.
  const fs::path dir =
      fs::temp_directory_path() / ("wendelark-page-parity-" + std::to_string(::getpid()));
  fs::create_directories(dir);

  const DesignRaster design = test::pattern_image(37, 29, 5);
  std::vector<std::string> native;
  const auto cases = raster_cases();
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string id = (i < 10 ? "0" : "") + std::to_string(i);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // well before node reads it.
    std::ofstream(dir / ("case-" + id + ".json")) << json{
        {"request", cases[i]},
        {"designWidth", design.width},
        {"designHeight", design.height}}.dump();
    std::ofstream(dir / ("design-" + id + ".rgba"), std::ios::binary)
        .write(reinterpret_cast<const char*>(design.pixels.data()),
               std::streamsize(design.pixels.size()));
    // Stored in case order, so native[i] matches the file numbered i.
    native.push_back(native_raster(cases[i], design));
  }

  // Every mode over a few backdrops and sources, quantised and not.
  json steps = json::array();
  std::string native_blend;
  const std::array<std::array<uint8_t, 4>, 3> backdrops = {
      {{200, 30, 90, 255}, {12, 240, 128, 100}, {0, 0, 0, 0}}};
  // Walks the enum by number, which relies on the modes being contiguous from 0 and on divide
  // being the last. Each mode gets 3 backdrops x 2 alphas x 2 quantise settings = 12 steps.
  for (int m = 0; m <= int(BlendMode::divide); ++m) {
    const std::string name(blend_mode_name(BlendMode(m)));
    for (const auto& b : backdrops)
      for (double alpha : {1.0, 0.37})
        for (bool q : {false, true}) {
          steps.push_back({{"backdrop", b},
                           {"r", 90},
                           {"g", 201},
                           {"b", 17},
                           {"alpha", alpha},
                           {"mode", name},
                           {"quantise", q}});
          // The blend overwrites its pixel, so every step starts from a new copy of the backdrop.
          uint8_t px[4] = {b[0], b[1], b[2], b[3]};
          ASSERT_EQ(wendelark_page_blend_pixel(px, 0, 90, 201, 17, alpha, name.c_str(), q), 1);
          // Results are appended in step order, 4 bytes each, so the WebAssembly side has to
          // answer the steps in the same order.
          native_blend.append(reinterpret_cast<const char*>(px), 4);
        }
  }
  std::ofstream(dir / "case-99.json") << json{{"kind", "blend"}, {"steps", steps}}.dump();

  // The creator composite: a plain, a perspective and a warped placement over a backdrop.
  json grid = {{"rows", 4}, {"cols", 4}, {"points", json::array()}};
  // Spreads the two middle rows sideways around the centre: their outer points go from 0 to -0.15
  // and from 1 to 1.15, while the top and bottom rows stay straight.
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      grid["points"].push_back(
          {{"x", c / 3.0 + (r == 1 || r == 2 ? 0.1 * (c - 1.5) : 0)}, {"y", r / 3.0}});
  // All three placements use design 0. Their quads overlap, a with b and b with c, so the result
  // also depends on the order of blending.
  const json composite = {
      {"placements",
       json::array({{{"id", "a"},
                     {"targetQuad", quad_json({{2, 3}, {30, 3}, {30, 25}, {2, 25}})},
                     {"opacity", 0.94},
                     {"blendMode", "multiply"}},
                    {{"id", "b"},
                     {"targetQuad", quad_json({{20, 10}, {60, 14}, {55, 40}, {24, 36}})},
                     {"opacity", 1},
                     {"blendMode", "screen"},
                     {"alignment", "top"}},
                    {{"id", "c"},
                     {"targetQuad", quad_json({{5, 30}, {45, 30}, {45, 44}, {5, 44}})},
                     {"opacity", 0.5},
                     {"blendMode", "normal"},
                     {"warp", grid}}})},
      {"designs", json::array({0, 0, 0})},
      {"scale", 1}};
  const DesignRaster backdrop = test::pattern_image(64, 48, 9);
  std::ofstream(dir / "case-98.json")
      << json{{"kind", "composite"}, {"request", composite},        {"width", 64},
              {"height", 48},        {"designWidth", design.width}, {"designHeight", design.height}}
             .dump();
  std::ofstream(dir / "backdrop-98.rgba", std::ios::binary)
      .write(reinterpret_cast<const char*>(backdrop.pixels.data()),
             std::streamsize(backdrop.pixels.size()));
  std::ofstream(dir / "design-98.rgba", std::ios::binary)
      .write(reinterpret_cast<const char*>(design.pixels.data()),
             std::streamsize(design.pixels.size()));
  RgbaImage native_composite = backdrop;
  // A table entry is three numbers: pixel address, width and height. The final argument of the
  // call below is the number of entries.
  const uintptr_t table[3] = {reinterpret_cast<uintptr_t>(design.pixels.data()), design.width,
                              design.height};
  ASSERT_EQ(wendelark_page_composite_placements(native_composite.pixels.data(), 64, 48,
                                                composite.dump().c_str(), table, 1),
            1)
      << wendelark_page_last_error();
  // Guards against an empty comparison, in which both sides would agree because neither drew
  // anything.
  EXPECT_NE(native_composite.pixels, backdrop.pixels);

  // The single quotes let the shell take paths containing spaces.
  const std::string command = "node '" + (kRepo / "tests/engine/page_module/parity.mjs").string() +
                              "' '" + module.string() + "' '" + dir.string() + "'";
  // A failing script ends the test here, which leaves the temporary directory in place with its
  // inputs.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  size_t compared = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string id = (i < 10 ? "0" : "") + std::to_string(i);
    const std::string wasm = read_text(dir / ("wasm-" + id + ".bin"));
    EXPECT_EQ(wasm.size(), native[i].size())
        << "case " << id << ": " << cases[i].dump().substr(0, 200);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two whole rasters of binary
    // data.
    EXPECT_TRUE(wasm == native[i]) << "case " << id << " differs";
    if (native[i].rfind("error: ", 0) != 0) ++compared;
  }
  EXPECT_EQ(read_text(dir / "wasm-99.bin"), native_blend);
  EXPECT_TRUE(read_text(dir / "wasm-98.bin") ==
              std::string(native_composite.pixels.begin(), native_composite.pixels.end()));
  EXPECT_EQ(native.back(), "error: Degenerate quad: cannot build perspective mapping");
  // Together with the check above, this requires that every case but the last produced a raster,
  // so an unexpected error that both sides share still fails the test.
  EXPECT_EQ(compared, cases.size() - 1);
  fs::remove_all(dir);
}

// A kept preview of a 64 × 48 backdrop with one kept design, and the plain composite of the same
// request to hold its frames against.
struct KeptPreview {
  DesignRaster art;
  DesignRaster backdrop;
  WendelarkPageDesign* design = nullptr;
  WendelarkPagePreview* preview = nullptr;
  uintptr_t kept[1] = {};
  uintptr_t table[3] = {};

  // Creates the design and preview and copies the pixels into their own buffers. If either
  // creation fails it returns early with the other handle still set, so tests check both pointers
  // before drawing.
  KeptPreview(int art_width, int art_height, int art_seed, int backdrop_seed)
      : art(test::pattern_image(art_width, art_height, art_seed)),
        backdrop(test::pattern_image(64, 48, backdrop_seed)) {
    design = wendelark_page_design_new(art.width, art.height);
    preview = wendelark_page_preview_new(64, 48);
    if (!design || !preview) return;
    std::memcpy(wendelark_page_design_pixels(design), art.pixels.data(), art.pixels.size());
    std::memcpy(wendelark_page_preview_backdrop(preview), backdrop.pixels.data(),
                backdrop.pixels.size());
    kept[0] = reinterpret_cast<uintptr_t>(design);
    // The plain composite reads the pixels straight from art, while the preview goes through the
    // design handle in kept.
    table[0] = reinterpret_cast<uintptr_t>(art.pixels.data());
    table[1] = art.width;
    table[2] = art.height;
  }
  ~KeptPreview() {
    if (preview) wendelark_page_preview_free(preview);
    if (design) wendelark_page_design_free(design);
  }
  // A copy would hold the same handles and free them a second time.
  KeptPreview(const KeptPreview&) = delete;
  KeptPreview& operator=(const KeptPreview&) = delete;

  // Renders one request and returns a copy of the 64 x 48 x 4 = 12288 bytes, so an earlier frame
  // can still be compared after the next render.
  std::vector<uint8_t> frame(const std::string& r) {
    EXPECT_EQ(wendelark_page_preview_render(preview, r.c_str(), kept, 1, nullptr), 1)
        << wendelark_page_last_error();
    const uint8_t* pixels = wendelark_page_preview_pixels(preview);
    return std::vector<uint8_t>(pixels, pixels + backdrop.pixels.size());
  }
  // Composites over a new copy of the backdrop each time, so nothing carries over from earlier
  // frames.
  std::vector<uint8_t> plain(const std::string& r) {
    RgbaImage out = backdrop;
    EXPECT_EQ(wendelark_page_composite_placements(out.pixels.data(), 64, 48, r.c_str(), table, 1),
              1)
        << wendelark_page_last_error();
    return std::vector<uint8_t>(out.pixels.begin(), out.pixels.end());
  }
  // The box reads as left, top, width, height.
  std::array<int32_t, 4> dirty() {
    std::array<int32_t, 4> box{};
    wendelark_page_preview_dirty(preview, box.data());
    return box;
  }
};

// The kept preview draws what a plain composite of the same request draws, frame after frame,
// whichever layers it reuses; a placement that cannot be drawn is left out.
TEST(PageEngineModule, KeptPreviewFramesEqualPlainComposites) {
  KeptPreview kp(20, 16, 3, 9);
  ASSERT_NE(kp.design, nullptr);
  ASSERT_NE(kp.preview, nullptr);
  json grid = {{"rows", 4}, {"cols", 4}, {"points", json::array()}};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      grid["points"].push_back({{"x", c / 3.0 + (r == 1 ? 0.08 : 0)}, {"y", r / 3.0}});
  const auto placement = [&](const char* id, json quad, const char* mode) {
    return json{{"id", id}, {"targetQuad", quad}, {"opacity", 0.8}, {"blendMode", mode}};
  };
  json a = placement("a", quad_json({{4, 4}, {40, 6}, {38, 30}, {6, 28}}), "multiply");
  a["warp"] = grid;
  const json b = placement("b", quad_json({{30, 20}, {60, 20}, {60, 44}, {30, 44}}), "screen");
  // The id is the same as b's and only the quad differs, so a layer matched by id alone would show
  // the old position.
  const json moved = placement("b", quad_json({{26, 18}, {58, 22}, {56, 46}, {28, 42}}), "screen");
  // The corners coincide in pairs, which leaves a quad with no area.
  const json collapsed = placement("c", quad_json({{0, 0}, {10, 0}, {10, 0}, {0, 0}}), "normal");
  // Lists one design index, 0, for each placement, so the two arrays stay the same length.
  const auto request = [](const json& placements, double scale) {
    return json{{"placements", placements},
                {"designs", std::vector<int>(placements.size(), 0)},
                {"scale", scale}}
        .dump();
  };
  // A frame changes only pixels inside the box it reports.
  std::vector<uint8_t> last;
  std::string last_request;
  // The order matters, since each frame is checked against the one before it as well as against a
  // plain composite.
  for (const auto& [placements, scale] : std::vector<std::pair<json, double>>{
           {json::array({a, b}), 1},
           {json::array({a, moved}), 1},  // a reused, b drawn again
           {json::array({a, b}), 1},
           {json::array({b, a}), 1},  // both reused, blended in the new order
           {json::array({b}), 1},     // a gone
           {json::array({b}), 1},     // nothing changed
           {json::array({a, b}), 0.5}}) {
    const std::string r = request(placements, scale);
    const std::vector<uint8_t> now = kp.frame(r);
    EXPECT_EQ(now, kp.plain(r)) << r.substr(0, 120);
    const std::array<int32_t, 4> box = kp.dirty();
    // The first frame has no predecessor, so the loop does not run for it.
    for (size_t i = 0; i < now.size() && !last.empty(); ++i) {
      // Turns a byte index into a pixel position: byte 1000 is pixel 250, which is x = 58, y = 3.
      const int32_t x = int32_t(i / 4 % 64), y = int32_t(i / 4 / 64);
      const bool inside = x >= box[0] && x < box[0] + box[2] && y >= box[1] && y < box[1] + box[3];
      if (!inside) {
        // ASSERT stops at the first stray byte instead of reporting thousands.
        ASSERT_EQ(now[i], last[i]) << r.substr(0, 120) << " at " << x << ", " << y;
      }
    }
    // Only the second of the two frames with b alone repeats its predecessor, and its box must
    // have no area.
    if (r == last_request) {
      EXPECT_EQ(box[2] * box[3], 0);
    }
    last = now;
    last_request = r;
  }
  EXPECT_EQ(kp.frame(request(json::array({a, collapsed}), 1)),
            kp.plain(request(json::array({a}), 1)));
  // A request without placements is reported as a failure by a return of 0.
  EXPECT_EQ(wendelark_page_preview_render(kp.preview, "{}", kp.kept, 1, nullptr), 0);
}

// A drag's frames may draw a layer from a shrunk copy a little off its size; the first exact
// frame after them draws those layers again and shows what a plain composite shows.
TEST(PageEngineModule, DraftFramesOfADragGiveWayToTheExactFrame) {
  KeptPreview kp(160, 120, 5, 2);
  ASSERT_NE(kp.design, nullptr);
  ASSERT_NE(kp.preview, nullptr);
  // Builds one placement whose right side moves with the argument, as in a drag; at 40 its top
  // edge spans 36 pixels. The draft key is added only when asked for, so exact requests do not
  // mention it.
  const auto request = [](double right, bool draft) {
    json p = {{"id", "a"},
              {"targetQuad", quad_json({{4, 4}, {right, 6}, {right - 2, 40}, {6, 38}})},
              {"opacity", 1},
              {"blendMode", "normal"}};
    json r = {{"placements", json::array({p})}, {"designs", {0}}, {"scale", 1}};
    if (draft) r["draft"] = true;
    return r.dump();
  };
  const auto dirty = [&] {
    const std::array<int32_t, 4> box = kp.dirty();
    return box[2] * box[3];
  };
  kp.frame(request(40, false));
  // The copy shrunk for 36 px is taken for the wider steps, so they differ from the exact ones.
  kp.frame(request(42, true));
  const std::vector<uint8_t> drafted = kp.frame(request(43, true));
  EXPECT_NE(drafted, kp.plain(request(43, false)));
  EXPECT_EQ(kp.frame(request(43, false)), kp.plain(request(43, false)));
  // The exact frame must report a changed area, because it replaces the drafted pixels.
  EXPECT_GT(dirty(), 0);
  kp.frame(request(43, true));  // the exact layer stays through a drag's frame
  // The request has the same geometry as the exact frame before it, so no pixel may change even
  // though it is a draft.
  EXPECT_EQ(dirty(), 0);
}

// Pins the revision text, which has to be updated here whenever the renderer's changes, and checks
// that a short blend name is expanded and a null one becomes normal.
TEST(PageEngineModule, RevisionAndBlendNames) {
  EXPECT_STREQ(wendelark_page_renderer_revision(), "0.1.0-r6");
  EXPECT_STREQ(wendelark_page_normalize_blend_mode("lddg"), "linear-dodge");
  EXPECT_STREQ(wendelark_page_normalize_blend_mode(nullptr), "normal");
}

}  // namespace
}  // namespace wendelark::engine
