/*
 * Exposes the page renderer to a C caller: JSON requests and raw pixel buffers come in, and ints,
 * pointers and malloc'd blocks go out. A request is parsed into typed structs, drawn by the
 * placement or creator code, and copied back; a failure that has a message leaves it in a
 * per-thread string. Compositing has two routes. The one-shot route copies its backdrop and
 * designs at each call, while the preview route keeps designs, patches and the last output between
 * frames. For the preview, the caller fills the design pixels and the backdrop first, then
 * renders, then reads the output and the changed box.
 */
#include "engine/page_module/page_engine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "engine/creator/creator_composite.h"
#include "engine/creator/creator_displacement.h"
#include "engine/pixels/blend.h"
#include "engine/placement/pasting.h"

namespace wendelark::engine {
namespace {

using nlohmann::json;

// Every accessor checks the type first: the WebAssembly build has no exceptions, so a value
// of the wrong type must never reach json::get.
const json* member(const json& object, const char* key) {
  // A non-object, an absent key and an explicit null all give nullptr, so the callers have one
  // "not given" case. The pointer leads into `object` and lasts as long as that value is alive and
  // unchanged.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// Empty for a missing key and for a wrong type alike, which lets a caller choose between a default
// (value_or) and an error. A string such as "12" is not converted.
std::optional<double> number(const json& object, const char* key) {
  const json* v = member(object, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// A missing or non-string value reads as the empty string, so it cannot be told from a given "".
std::string text(const json& object, const char* key) {
  const json* v = member(object, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// `what` goes into the message: with "quad" it reads "The quad has a point without x and y."
std::expected<Point, std::string> point(const json& value, const char* what) {
  auto x = number(value, "x"), y = number(value, "y");
  if (!x || !y)
    return std::unexpected(std::string("The ") + what + " has a point without x and y.");
  return Point{*x, *y};
}

// Keeps the corners in the order given and stops at the first bad one. Unlike box() and frame(), a
// malformed value is an error here.
std::expected<Quad, std::string> quad(const json& value, const char* what) {
  if (!value.is_array() || value.size() != 4)
    return std::unexpected(std::string("The ") + what + " must have four points.");
  Quad q{};
  for (size_t i = 0; i < 4; ++i) {
    auto p = point(value[i], what);
    if (!p) return std::unexpected(p.error());
    q[i] = *p;
  }
  return q;
}

// All four numbers or nothing: a box that lacks its height counts as no box at all, and the
// request goes on without it.
std::optional<Box> box(const json& object, const char* key) {
  const json* v = member(object, key);
  if (!v) return std::nullopt;
  auto l = number(*v, "left"), t = number(*v, "top"), w = number(*v, "width"),
       h = number(*v, "height");
  if (!l || !t || !w || !h) return std::nullopt;
  return Box{*l, *t, *w, *h};
}

// Pairs each JSON key with the address of its field, so one loop reads them all. One missing
// number drops the whole frame, so a half-filled frame never gets out.
std::optional<OrientationFrame> frame(const json* v) {
  if (!v) return std::nullopt;
  OrientationFrame f;
  const std::pair<const char*, double*> fields[] = {{"cos", &f.cos},
                                                    {"sin", &f.sin},
                                                    {"centerX", &f.center_x},
                                                    {"centerY", &f.center_y},
                                                    {"u0", &f.u0},
                                                    {"v0", &f.v0},
                                                    {"uSpan", &f.u_span},
                                                    {"vSpan", &f.v_span},
                                                    {"pixelWidth", &f.pixel_width},
                                                    {"pixelHeight", &f.pixel_height}};
  for (auto& [key, target] : fields) {
    auto n = number(*v, key);
    if (!n) return std::nullopt;
    *target = *n;
  }
  return f;
}

// Reads an array of exactly `size` numbers. For uint8_t the elements are flags: 0.4 becomes 1,
// where a plain cast would give 0. When it returns false after the resize, `out` may be partly
// filled, so the caller must overwrite it or give up.
template <class T>
bool numbers(const json& object, const char* key, std::vector<T>& out, size_t size) {
  const json* v = member(object, key);
  if (!v || !v->is_array() || v->size() != size) return false;
  out.resize(size);
  for (size_t i = 0; i < size; ++i) {
    if (!(*v)[i].is_number()) return false;
    if constexpr (std::is_same_v<T, uint8_t>)
      out[i] = (*v)[i].get<double>() != 0 ? 1 : 0;
    else
      out[i] = (*v)[i].get<double>();
  }
  return true;
}

// Has three outcomes: an absent key is a success holding an empty optional, a malformed profile is
// an error, and otherwise the profile is returned.
std::expected<std::optional<ConformProfile>, std::string> profile(const json& object,
                                                                  const char* key) {
  const json* v = member(object, key);
  if (!v) return std::nullopt;
  ConformProfile p;
  auto bins = number(*v, "bins");
  if (!bins || *bins != ConformProfile::kBins)
    return std::unexpected(std::string("The ") + key + " must have " +
                           std::to_string(ConformProfile::kBins) + " bins.");
  const size_t n = ConformProfile::kBins;
  // The four bands are required, each with exactly kBins entries.
  if (!numbers(*v, "vTop", p.v_top, n) || !numbers(*v, "vBottom", p.v_bottom, n) ||
      !numbers(*v, "uLeft", p.u_left, n) || !numbers(*v, "uRight", p.u_right, n))
    return std::unexpected(std::string("The ") + key + " has incomplete bands.");
  // Occupancy is optional: without a usable array every bin counts as occupied. The assign also
  // replaces whatever a read that failed midway left behind.
  if (!numbers(*v, "vOccupied", p.v_occupied, n)) p.v_occupied.assign(n, 1);
  if (!numbers(*v, "uOccupied", p.u_occupied, n)) p.u_occupied.assign(n, 1);
  p.mean_span_u = number(*v, "meanSpanU").value_or(0);
  p.mean_span_v = number(*v, "meanSpanV").value_or(0);
  p.frame = frame(member(*v, "frame"));
  const json* arc = member(*v, "arcBounded");
  p.arc_bounded = arc && arc->is_boolean() && arc->get<bool>();
  return p;
}

// An absent envelope is a success with an empty optional, as in profile(); one that is present
// must be complete.
std::expected<std::optional<WarpMesh>, std::string> envelope(const json& object) {
  const json* v = member(object, "envelope");
  if (!v) return std::nullopt;
  WarpMesh mesh;
  auto rows = number(*v, "rows"), cols = number(*v, "cols");
  const json* points = member(*v, "points");
  const json* bounds = member(*v, "bounds");
  if (!rows || !cols || !points || !points->is_array() || !bounds)
    return std::unexpected(std::string("The envelope needs points, rows, cols and bounds."));
  // The range is checked before the casts because converting a double that does not fit an int is
  // undefined. Both ends are allowed, up to 65536, and a fraction is then dropped: 3.7 rows become
  // 3.
  if (!(*rows >= 0 && *rows <= 1 << 16 && *cols >= 0 && *cols <= 1 << 16))
    return std::unexpected(std::string("The envelope's grid size is out of range."));
  mesh.rows = int(*rows);
  mesh.cols = int(*cols);
  for (const json& p : *points) {
    auto pt = point(p, "envelope");
    if (!pt) return std::unexpected(pt.error());
    mesh.points.push_back(*pt);
  }
  auto l = number(*bounds, "left"), t = number(*bounds, "top"), w = number(*bounds, "width"),
       h = number(*bounds, "height");
  if (!l || !t || !w || !h)
    return std::unexpected(std::string("The envelope's bounds need left, top, width and height."));
  mesh.bounds = {*l, *t, *w, *h};
  return mesh;
}

// Text of this thread's latest failure. A later success does not clear it, so it means something
// only right after a call that reported failure.
thread_local std::string last_error;
// Holds the normalized name after wendelark_page_normalize_blend_mode returns, since the C caller
// gets a bare pointer.
thread_local std::string last_mode;

}  // namespace

// Needs quad, docWidth and docHeight; the other members may be absent. The first error ends the
// parse. `design` is stored as a pointer and not copied, so it must outlive the request.
std::expected<PlacementRasterRequest, std::string> placement_raster_request_from_json(
    const json& request, const DesignRaster* design) {
  if (!request.is_object()) return std::unexpected(std::string("The request must be an object."));
  PlacementRasterRequest r;
  r.design = design;
  const json* q = member(request, "quad");
  if (!q) return std::unexpected(std::string("The request has no quad."));
  auto qq = quad(*q, "quad");
  if (!qq) return std::unexpected(qq.error());
  r.quad = *qq;
  auto env = envelope(request);
  if (!env) return std::unexpected(env.error());
  // Moves the inner optional, which is empty when the request has no envelope.
  r.envelope = std::move(*env);
  auto dw = number(request, "docWidth"), dh = number(request, "docHeight");
  // Bounds the sizes before the unsigned casts below, for which a negative or huge double would be
  // undefined. A fraction is dropped: 1200.9 becomes 1200.
  if (!dw || !dh || !(*dw >= 0 && *dw <= 300000 && *dh >= 0 && *dh <= 300000))
    return std::unexpected(std::string("The request needs docWidth and docHeight."));
  r.doc_width = uint32_t(*dw);
  r.doc_height = uint32_t(*dh);
  r.container_width = number(request, "containerWidth").value_or(0);
  r.container_height = number(request, "containerHeight").value_or(0);
  // Without placementMode the struct keeps its defaults; with it, a missing pastingMode or
  // alignment becomes an empty string.
  if (const json* mode = member(request, "placementMode"))
    r.placement_mode = {text(*mode, "pastingMode"), text(*mode, "alignment")};
  r.paste_box = box(request, "pasteBox");
  r.cover_box = box(request, "coverBox");
  auto cp = profile(request, "conformProfile");
  if (!cp) return std::unexpected(cp.error());
  r.conform_profile = std::move(*cp);
  auto fp = profile(request, "flatConformProfile");
  if (!fp) return std::unexpected(fp.error());
  r.flat_conform_profile = std::move(*fp);
  // A regionQuad that is present but malformed fails the request, whereas a malformed
  // orientationFrame below is treated as absent.
  if (const json* rq = member(request, "regionQuad")) {
    auto region = quad(*rq, "regionQuad");
    if (!region) return std::unexpected(region.error());
    r.region_quad = *region;
  }
  r.orientation_frame = frame(member(request, "orientationFrame"));
  return r;
}

}  // namespace wendelark::engine

using namespace wendelark::engine;

extern "C" {

const char* wendelark_page_renderer_revision() { return RENDERER_REVISION.data(); }

// The pointer leads into this thread's string, and the next failure on the thread may invalidate
// it; copy the text before calling on.
const char* wendelark_page_last_error() { return last_error.c_str(); }

// A null name is read as an empty one. The result lasts until the next call of this function on
// the same thread.
const char* wendelark_page_normalize_blend_mode(const char* name) {
  last_mode = normalize_blend_mode(std::string_view(name ? name : ""));
  return last_mode.c_str();
}

// The colour comes on a 0..255 scale and is divided down to 0..1 (128 becomes about 0.502), while
// alpha is passed on as given. The offset counts bytes, so pixel 10 of a four-byte raster is at
// 40. An unknown mode returns 0 with the pixels untouched.
int wendelark_page_blend_pixel(uint8_t* pixels, uint32_t byte_offset, double r, double g, double b,
                               double alpha, const char* mode, int quantise) {
  auto parsed = parse_blend_mode(std::string_view(mode ? mode : ""));
  if (!parsed) {
    last_error = parsed.error();
    return 0;
  }
  blend_pixel(pixels + byte_offset, Rgb{r / 255.0, g / 255.0, b / 255.0}, alpha, *parsed,
              quantise != 0);
  return 1;
}

// `quad` is eight doubles, x then y for each corner, so corner 2 is at indexes 4 and 5. `out`
// receives eight coefficients in the order that wendelark_page_apply_homography reads them; on
// failure it is left as it was.
int wendelark_page_homography_from_quad(const double* quad, double* out) {
  Quad q{};
  for (int i = 0; i < 4; ++i) q[i] = {quad[2 * i], quad[2 * i + 1]};
  auto h = homography_from_quad(q);
  if (!h) {
    last_error = h.error();
    return 0;
  }
  const double values[8] = {h->a, h->b, h->c, h->d, h->e, h->f, h->g, h->h};
  std::memcpy(out, values, sizeof values);
  return 1;
}

// Takes the eight coefficients as wendelark_page_homography_from_quad wrote them and writes x and
// y, so `out` needs room for two doubles.
void wendelark_page_apply_homography(const double* h, double u, double v, double* out) {
  const Homography hh{h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7]};
  const Point p = apply_homography(hh, u, v);
  out[0] = p.x;
  out[1] = p.y;
}

// The result is two malloc blocks, the struct and its pixels, both owned by the caller until
// wendelark_page_free_raster. Null means failure, with the reason in last_error.
WendelarkPageRaster* wendelark_page_rasterize_placement(const char* request_json,
                                                        const uint8_t* design_pixels,
                                                        uint32_t design_width,
                                                        uint32_t design_height) {
  // With exceptions turned off in the parser, bad text gives a discarded value, which is tested
  // next. A null pointer is parsed as empty text and fails the same way.
  const json request = json::parse(request_json ? request_json : "", nullptr, false);
  if (request.is_discarded()) {
    last_error = "The rasterize request is not valid JSON.";
    return nullptr;
  }
  // A null pointer is accepted when the design has no area, since nothing is read from it then.
  if (!design_pixels && size_t(design_width) * design_height > 0) {
    last_error = "The design has no pixels.";
    return nullptr;
  }
  DesignRaster design(design_width, design_height);
  if (!design.pixels.empty())
    std::memcpy(design.pixels.data(), design_pixels, design.pixels.size());
  // The parsed request points at the local `design`, which therefore has to live until
  // rasterize_placement has returned.
  auto parsed = placement_raster_request_from_json(request, &design);
  if (!parsed) {
    last_error = parsed.error();
    return nullptr;
  }
  auto raster = rasterize_placement(*parsed);
  if (!raster) {
    last_error = raster.error();
    return nullptr;
  }
  auto* out = static_cast<WendelarkPageRaster*>(std::malloc(sizeof(WendelarkPageRaster)));
  if (!out) {
    last_error = "Out of memory for the placement raster.";
    return nullptr;
  }
  const size_t bytes = raster->pixels.size();
  out->left = raster->left;
  out->top = raster->top;
  out->width = raster->width;
  out->height = raster->height;
  // malloc(0) may return null, which the check below would take for lack of memory; asking for at
  // least one byte gives an empty raster a real pointer.
  out->pixels = static_cast<uint8_t*>(std::malloc(bytes ? bytes : 1));
  if (!out->pixels) {
    // The struct is not yet in the caller's hands, so it has to be released here.
    std::free(out);
    last_error = "Out of memory for the placement raster.";
    return nullptr;
  }
  if (bytes) std::memcpy(out->pixels, raster->pixels.data(), bytes);
  return out;
}

// The pixels go first, because their address is read from the struct.
void wendelark_page_free_raster(WendelarkPageRaster* raster) {
  if (!raster) return;
  std::free(raster->pixels);
  std::free(raster);
}

// Pairs with wendelark_page_free. Size 0 still reserves one byte, so null means that the
// allocation failed.
uint8_t* wendelark_page_alloc(uint32_t size) {
  return static_cast<uint8_t*>(std::malloc(size ? size : 1));
}

void wendelark_page_free(uint8_t* bytes) { std::free(bytes); }

}  // extern "C"

namespace {

// The placements of a composite request, each with its design; `keyed`: with each placement's
// request text (what its rendered patch depends on besides the design, the scale and the map).
struct KeptDesign {
  // Null marks an empty slot of the table; a layer that names such a slot fails the request.
  const DesignRaster* raster = nullptr;
  // Null on the one-shot route, which has no kept pyramid.
  const DesignPyramid* pyramid = nullptr;
  // Stays 0 on the one-shot route; kept designs count from 1.
  uint64_t serial = 0;
  const Box* content_box = nullptr;
};

// `design` points into the caller's table, so that vector must stay in place while the layers are
// used.
struct RequestLayer {
  creator::CreatorPlacement placement;
  const KeptDesign* design = nullptr;
  std::string key;
};

struct CompositeRequest {
  std::vector<RequestLayer> layers;
  double scale = 1;
  // A frame of a drag: the exact frame follows when it ends.
  bool draft = false;
};

// Shared by both composite routes. Any failure sets last_error and returns nothing; the layers
// keep the order of the request.
std::optional<CompositeRequest> parse_composite_request(const char* request_json,
                                                        const std::vector<KeptDesign>& designs,
                                                        bool keyed) {
  const json request = json::parse(request_json ? request_json : "", nullptr, false);
  if (request.is_discarded() || !request.is_object()) {
    last_error = "The composite request is not valid JSON.";
    return std::nullopt;
  }
  const json* list = member(request, "placements");
  const json* indexes = member(request, "designs");
  if (!list || !list->is_array() || !indexes || !indexes->is_array() ||
      indexes->size() != list->size()) {
    last_error = "The composite request needs placements and one design index for each.";
    return std::nullopt;
  }
  CompositeRequest out;
  out.scale = number(request, "scale").value_or(1);
  const json* draft = member(request, "draft");
  out.draft = draft && draft->is_boolean() && draft->get<bool>();
  out.layers.reserve(list->size());
  for (size_t i = 0; i < list->size(); ++i) {
    // Messages count placements from 1, so the first is "Placement 1".
    auto p = creator::creator_placement_from_json((*list)[i], "Placement " + std::to_string(i + 1));
    if (!p) {
      last_error = p.error();
      return std::nullopt;
    }
    const json& index = (*indexes)[i];
    // A negative or non-integer index leaves its placement out without an error: indexes 0, -1, 2
    // for three placements give two layers. The placement was parsed before this, so a malformed
    // one fails the request even when it would be left out.
    if (!index.is_number_integer() || index.get<int64_t>() < 0) continue;
    const int64_t k = index.get<int64_t>();
    // Tested before the table is read; the index is known to be non-negative here, so the cast is
    // exact.
    if (k >= int64_t(designs.size()) || !designs[size_t(k)].raster) {
      last_error = "A design index is outside the design table.";
      return std::nullopt;
    }
    // json keeps object keys sorted, so the same members sent in another order give the same key
    // text.
    out.layers.push_back({std::move(*p), &designs[size_t(k)], keyed ? (*list)[i].dump() : ""});
  }
  return out;
}

// Composites on a copy and writes it back after success, so a failure leaves the caller's backdrop
// as it was.
int composite_request(uint8_t* backdrop, uint32_t width, uint32_t height, const char* request_json,
                      const std::vector<KeptDesign>& designs) {
  auto request = parse_composite_request(request_json, designs, false);
  if (!request) return 0;
  if (!backdrop && size_t(width) * height > 0) {
    last_error = "The composite has no backdrop pixels.";
    return 0;
  }
  std::vector<creator::CompositeLayer> layers;
  for (const RequestLayer& layer : request->layers)
    layers.push_back({&layer.placement, layer.design->raster, layer.design->pyramid});
  RgbaImage target(width, height);
  if (!target.pixels.empty()) std::memcpy(target.pixels.data(), backdrop, target.pixels.size());
  auto done = creator::composite_placements(target, layers, request->scale);
  if (!done) {
    last_error = done.error();
    return 0;
  }
  if (!target.pixels.empty()) std::memcpy(backdrop, target.pixels.data(), target.pixels.size());
  return 1;
}

}  // namespace

extern "C" {

// `design_table` holds three entries per design: pixel address, width, height. Design 2 thus
// starts at index 6. Each design is copied for the length of the call.
int wendelark_page_composite_placements(uint8_t* backdrop, uint32_t width, uint32_t height,
                                        const char* request_json, const uintptr_t* design_table,
                                        uint32_t design_count) {
  std::vector<DesignRaster> designs;
  designs.reserve(design_count);
  for (uint32_t i = 0; i < design_count; ++i) {
    const auto* pixels = reinterpret_cast<const uint8_t*>(design_table[3 * i]);
    const uint32_t w = uint32_t(design_table[3 * i + 1]), h = uint32_t(design_table[3 * i + 2]);
    DesignRaster d(w, h);
    if (!d.pixels.empty()) {
      if (!pixels) {
        last_error = "A design has no pixels.";
        return 0;
      }
      std::memcpy(d.pixels.data(), pixels, d.pixels.size());
    }
    designs.push_back(std::move(d));
  }
  // The pointers are taken once `designs` is complete, because a vector that grows can move its
  // elements.
  std::vector<KeptDesign> kept;
  for (const auto& d : designs) kept.push_back({&d, nullptr});
  return composite_request(backdrop, width, height, request_json, kept);
}

}  // extern "C"

// Members are initialized in the order they are declared, so `raster` must stay ahead of
// `pyramid`, which is constructed from it.
struct WendelarkPageDesign {
  explicit WendelarkPageDesign(uint32_t width, uint32_t height)
      : raster(width, height), pyramid(raster), serial(++next_serial) {}
  DesignRaster raster;
  DesignPyramid pyramid;  // built at the first composite that shrinks the design
  // Measured at the first composite; a drag draws the design again at every step.
  std::optional<Box> content_box;
  // Tells a design from one made later at the same address (the preview's patches name it).
  const uint64_t serial;
  // Incremented before use, so the first serial is 1 and differs from the 0 of a KeptDesign
  // without one.
  static inline uint64_t next_serial = 0;
};

// The live preview between frames: the photo at the preview size, the last composite, and the
// patch of every layer of the last frame, reused while its placement, design, scale and map
// stay (a drag changes one placement; the others are only blended again).
namespace {

// The right and bottom edges are exclusive: left 10 and width 5 give right 15, covering columns 10
// to 14. An absent or empty raster has no bounds and so adds nothing to the changed box.
std::optional<creator::BlendRect> bounds_of(const std::optional<PlacementLayerRaster>& raster) {
  if (!raster || raster->empty()) return std::nullopt;
  return creator::BlendRect{raster->left, raster->top, int64_t(raster->left) + raster->width,
                            int64_t(raster->top) + raster->height};
}

}  // namespace

// The backdrop is never drawn on: the output is remade from it, which lets a changed region be
// restored to the bare photo before blending.
struct WendelarkPagePreview {
  WendelarkPagePreview(uint32_t width, uint32_t height)
      : backdrop(width, height), output(width, height) {}
  struct Patch {
    std::string key;
    std::optional<PlacementLayerRaster> raster;  // none: the placement cannot be drawn
    // Drawn with a shrunk copy of the design near its size: only a drag's frames reuse it.
    bool draft = false;
    // The draft flag counts too: when a drag ends, the exact redraw has the same key as the draft
    // patch, yet its pixels have to be blended anew.
    bool same(const Patch& other) const { return key == other.key && draft == other.draft; }
  };
  RgbaImage backdrop;
  RgbaImage output;
  // One entry per layer of the last finished frame, in blending order, including those without a
  // raster. A frame that fails midway may have taken some out.
  std::vector<Patch> patches;
  // Borrowed, and compared by address to notice that the caller switched maps.
  const creator::DisplacementMap* map = nullptr;
  // The output does not hold the last frame's layers (none yet, a new photo, a failed frame):
  // the next frame is made whole.
  bool whole = true;
  creator::BlendRect dirty;  // what the last frame changed
};

extern "C" {

// The limit is 2^28 pixels, so 16384 x 16384 is just accepted; at four bytes a pixel that is 1
// GiB.
WendelarkPageDesign* wendelark_page_design_new(uint32_t width, uint32_t height) {
  if (size_t(width) * height > (size_t(1) << 28)) {
    last_error = "The design is too large.";
    return nullptr;
  }
  return new WendelarkPageDesign(width, height);
}

// Write the design here before the first preview frame that uses it. Its content box is measured
// once and its serial never changes, so later writes would neither move the box nor retire patches
// already drawn.
uint8_t* wendelark_page_design_pixels(WendelarkPageDesign* design) {
  return design ? design->raster.pixels.data() : nullptr;
}

void wendelark_page_design_free(WendelarkPageDesign* design) { delete design; }

// `out` needs room for four ints: width, height, fine radius, coarse radius.
void wendelark_page_displacement_setup(double doc_width, double doc_height, int32_t* out) {
  const auto s = creator::displacement_setup(doc_width, doc_height);
  out[0] = int32_t(s.width);
  out[1] = int32_t(s.height);
  out[2] = s.fine_radius;
  out[3] = s.coarse_radius;
}

// The caller owns the map and releases it with wendelark_page_free_displacement_map; a preview
// given it does not take it over.
creator::DisplacementMap* wendelark_page_build_displacement_map(const uint8_t* rgba, uint32_t width,
                                                                uint32_t height, double doc_width,
                                                                double doc_height) {
  if (!rgba || width == 0 || height == 0) {
    last_error = "The displacement map needs the photo's pixels.";
    return nullptr;
  }
  return new creator::DisplacementMap(
      creator::build_displacement_map(rgba, width, height, doc_width, doc_height));
}

void wendelark_page_free_displacement_map(creator::DisplacementMap* map) { delete map; }

double wendelark_page_sample_displacement(const creator::DisplacementMap* map, double x, double y) {
  return map ? creator::sample_displacement(*map, x, y) : 0;
}

// Returns 0 on failure, 1 when the map leaves the placement unbent, 2 when it is bent but without
// a 73 x 73 warp, and 3 when the warp points were written. A grid of that size has 5329 points, so
// `out_points` needs 10658 doubles, x then y for each.
int wendelark_page_apply_displacement(const char* placement_json,
                                      const creator::DisplacementMap* map, double* out_points) {
  const json value = json::parse(placement_json ? placement_json : "", nullptr, false);
  if (value.is_discarded() || !map) {
    last_error = "The displacement request is not valid.";
    return 0;
  }
  auto placement = creator::creator_placement_from_json(value, "The placement");
  if (!placement) {
    last_error = placement.error();
    return 0;
  }
  auto bent = creator::apply_displacement(*placement, *map);
  if (!bent) {
    last_error = bent.error();
    return 0;
  }
  if (!bent->displaced) return 1;
  if (!bent->warp || bent->warp->rows != 73 || bent->warp->cols != 73) return 2;
  for (size_t i = 0; i < bent->warp->points.size(); ++i) {
    out_points[2 * i] = bent->warp->points[i].x;
    out_points[2 * i + 1] = bent->warp->points[i].y;
  }
  return 3;
}

// The limit is 2^26 pixels, for example 8192 x 8192. The backdrop and the output each take four
// bytes a pixel, 256 MiB apiece at that size.
WendelarkPagePreview* wendelark_page_preview_new(uint32_t width, uint32_t height) {
  if (size_t(width) * height > (size_t(1) << 26)) {
    last_error = "The preview is too large.";
    return nullptr;
  }
  return new WendelarkPagePreview(width, height);
}

// Ask for the pointer again before each change of the photo: this call is what makes the next
// frame whole. Pixels written through an older pointer would show up just where a later frame
// happens to remake the output.
uint8_t* wendelark_page_preview_backdrop(WendelarkPagePreview* preview) {
  if (!preview) return nullptr;
  preview->patches.clear();  // the caller may be changing the photo
  preview->whole = true;
  return preview->backdrop.pixels.data();
}

uint8_t* wendelark_page_preview_pixels(WendelarkPagePreview* preview) {
  return preview ? preview->output.pixels.data() : nullptr;
}

void wendelark_page_preview_free(WendelarkPagePreview* preview) { delete preview; }

// Reuses or draws one patch per layer, works out the box that changed, then remakes that box from
// the photo. `designs` holds design handles here, not pixel triples. Each failure returns before
// the output is written, so it still shows the last finished frame.
int wendelark_page_preview_render(WendelarkPagePreview* preview, const char* request_json,
                                  const uintptr_t* designs, uint32_t design_count,
                                  const creator::DisplacementMap* map) {
  if (!preview) {
    last_error = "The preview was released.";
    return 0;
  }
  // Sized in full at once, so a null handle leaves an empty slot and later designs keep their
  // indexes.
  std::vector<KeptDesign> kept(design_count);
  for (uint32_t i = 0; i < design_count; ++i) {
    auto* d = reinterpret_cast<WendelarkPageDesign*>(designs[i]);
    if (!d) continue;
    // A drag shows the design at a new size at every step; only the recent ones are kept.
    d->pyramid.trim_shrunk(8);
    if (!d->content_box) d->content_box = design_content_box(d->raster);
    kept[i] = {&d->raster, &d->pyramid, d->serial, &*d->content_box};
  }
  auto request = parse_composite_request(request_json, kept, true);
  if (!request) return 0;
  // The kept patches were bent by the former map. Their keys do not name the map, so all of them
  // have to go.
  if (map != preview->map) {
    preview->patches.clear();
    preview->map = map;
    preview->whole = true;
  }
  char scale[32];
  // 17 significant digits tell any two doubles apart, so the slightest change of scale gives new
  // keys. The longest such text, about 24 characters, fits the buffer.
  std::snprintf(scale, sizeof scale, "%.17g", request->scale);
  RgbaImage& out = preview->output;
  // Each output pixel is the photo with the layers over it blended in order: where the layer
  // at every place of the list is the one of the last frame, or covers the pixel neither then
  // nor now, the pixel stays. Only the box of the others is made again.
  std::vector<std::pair<WendelarkPagePreview::Patch, std::optional<creator::BlendRect>>> before;
  // Keys and bounds are noted now because the loop below moves reused patches out of the preview,
  // while the comparison afterwards still needs the old order.
  before.reserve(preview->patches.size());
  for (const auto& p : preview->patches)
    before.emplace_back(WendelarkPagePreview::Patch{p.key, std::nullopt, p.draft},
                        bounds_of(p.raster));
  const bool whole = preview->whole;
  // Any early return below then makes the next frame start over, which it must, as patches may
  // already have been taken out of the list.
  preview->whole = true;  // until this frame is done
  std::vector<WendelarkPagePreview::Patch> patches;
  std::vector<BlendMode> modes;
  patches.reserve(request->layers.size());
  for (RequestLayer& layer : request->layers) {
    creator::CreatorPlacement& placement = layer.placement;
    // Parsed for reused patches as well, since blending needs a mode for every layer.
    auto mode = parse_blend_mode(placement.blend_mode);
    if (!mode) {
      last_error = mode.error();
      return 0;
    }
    // dump() escapes line breaks inside strings, so '\n' cannot occur within the placement text
    // and the three parts stay distinct.
    WendelarkPagePreview::Patch patch{
        layer.key + '\n' + std::to_string(layer.design->serial) + '\n' + scale, std::nullopt,
        request->draft};
    // A drag's frame takes a layer of the last frame as it is; the exact frame redraws the
    // layers drawn during the drag.
    auto known = std::find_if(preview->patches.begin(), preview->patches.end(), [&](const auto& p) {
      return p.key == patch.key && (request->draft || !p.draft);
    });
    if (known != preview->patches.end()) {
      // The patch brings its own draft flag: an exact one used during a drag stays exact and needs
      // no redraw at the end.
      patch = std::move(*known);
      // Removed so that a second layer with the same key cannot pick up the emptied patch; it
      // draws its own.
      preview->patches.erase(known);
    } else if (homography_from_quad(placement.target_quad)) {
      // A placement that cannot be drawn (a collapsed quad while it is reshaped) is left out.
      bool drawable = true;
      // A displacement that fails leaves out this one layer, while an error from the drawing below
      // fails the whole frame.
      if (map) {
        auto bent = creator::apply_displacement(placement, *map);
        if (!bent)
          drawable = false;
        else if (bent->displaced)
          placement.warp = std::move(bent->warp);
      }
      if (drawable) {
        auto raster = creator::render_placement_artwork(
            *layer.design->raster, placement, out.width, out.height, request->scale,
            layer.design->pyramid, layer.design->content_box, request->draft);
        if (!raster) {
          last_error = raster.error();
          return 0;
        }
        patch.raster = std::move(*raster);
      }
    }
    // Stored even without a raster, so patches, modes and layers share one index in the blending
    // loop.
    patches.push_back(std::move(patch));
    modes.push_back(*mode);
  }
  creator::BlendRect dirty{0, 0, int64_t(out.width), int64_t(out.height)};
  if (!whole) {
    // Starts inside out so that the first box added replaces it; if none is added it stays
    // inverted and is reset below.
    dirty = {INT64_MAX, INT64_MAX, INT64_MIN, INT64_MIN};
    const auto add = [&](const std::optional<creator::BlendRect>& r) {
      if (!r) return;
      dirty.left = std::min(dirty.left, r->left), dirty.top = std::min(dirty.top, r->top);
      dirty.right = std::max(dirty.right, r->right);
      dirty.bottom = std::max(dirty.bottom, r->bottom);
    };
    for (size_t i = 0; i < std::max(before.size(), patches.size()); ++i) {
      // Both the old and the new box count: a layer that moves from columns 10..20 to 15..30
      // dirties 10..30, which also clears the place it left. Adding or removing a layer shifts
      // those after it, so they are compared with different neighbours and usually join the box.
      if (i < before.size() && i < patches.size() && before[i].first.same(patches[i])) continue;
      if (i < before.size()) add(before[i].second);
      if (i < patches.size()) add(bounds_of(patches[i].raster));
    }
    // A layer may hang over the edge: a left of -20 becomes 0, so the row copies stay inside the
    // image.
    dirty.left = std::max<int64_t>(dirty.left, 0), dirty.top = std::max<int64_t>(dirty.top, 0);
    dirty.right = std::min<int64_t>(dirty.right, out.width);
    dirty.bottom = std::min<int64_t>(dirty.bottom, out.height);
    // Resetting a box without area lets the width test below stand for both directions.
    if (dirty.right <= dirty.left || dirty.bottom <= dirty.top) dirty = {};
  }
  if (dirty.right > dirty.left) {
    // Four bytes a pixel: columns 10 to 30 start at byte 40 and span 80 bytes.
    const size_t offset = size_t(dirty.left) * 4, bytes = size_t(dirty.right - dirty.left) * 4;
    // The photo goes back first; blending over the old composite would apply the layers a second
    // time.
    for (int64_t y = dirty.top; y < dirty.bottom; ++y)
      std::memcpy(out.row(uint32_t(y)) + offset, preview->backdrop.row(uint32_t(y)) + offset,
                  bytes);
    // Unchanged layers are blended again too, since they may lie above or below the changed one;
    // `dirty` is passed along to limit the work to that box.
    for (size_t i = 0; i < patches.size(); ++i)
      if (patches[i].raster)
        creator::blend_placement_patch(out, *patches[i].raster, modes[i],
                                       request->layers[i].placement.opacity, dirty);
  }
  // The new state is stored once the output is complete, and `whole` is cleared last, so the next
  // frame may build on this one.
  preview->patches = std::move(patches);
  preview->dirty = dirty;
  preview->whole = false;
  return 1;
}

// Writes left, top, width and height, not the far edges: columns 10 to 30 give 10 and 20. After a
// failed render it still describes the last finished frame.
void wendelark_page_preview_dirty(const WendelarkPagePreview* preview, int32_t* out) {
  const creator::BlendRect d = preview ? preview->dirty : creator::BlendRect{};
  out[0] = int32_t(d.left);
  out[1] = int32_t(d.top);
  out[2] = int32_t(d.right - d.left);
  out[3] = int32_t(d.bottom - d.top);
}

}  // extern "C"
