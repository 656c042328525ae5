#include "engine/requests/render.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <new>

#include "engine/pixels/resample.h"
#include "engine/runtime/memory_budget.h"
#include "engine/runtime/metadata.h"
#include "engine/runtime/parallel_rows.h"

namespace wendelark::engine {
namespace {

using nlohmann::json;

// Largest export canvas: 2^28 pixels (1 GiB of RGBA), beyond which no canvas is made.
constexpr double kMaxExportPixels = double(1u << 28);

int round_half_up(double x) {
  const double f = std::floor(x);
  return int(f + ((x - f) >= 0.5 ? 1.0 : 0.0));
}

const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::string text(const json& object, const char* key) {
  const json* v = member(object, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

double number_or_nan(const json& object, const char* key) {
  const json* v = member(object, key);
  return v && v->is_number() ? v->get<double>() : std::numeric_limits<double>::quiet_NaN();
}

std::expected<std::span<const uint8_t>, std::string> buffer(const channel::Frame& frame,
                                                            const json& ref,
                                                            const std::string& what) {
  auto bytes = frame.buffer(ref);
  if (!bytes) return std::unexpected("The request's \"" + what + "\" is " + bytes.error() + ".");
  return *bytes;
}

std::optional<PlacementMode> mode_of(const json* value) {
  if (!value || !value->is_object()) return std::nullopt;
  return PlacementMode{text(*value, "pastingMode"), text(*value, "alignment")};
}

PlacementModeTable mode_table(const json* value) {
  PlacementModeTable table;
  if (!value || !value->is_object()) return table;
  for (auto it = value->begin(); it != value->end(); ++it)
    if (auto mode = mode_of(&it.value())) table[it.key()] = *mode;
  return table;
}

struct ScannedTemplate {
  PsdScanResult scan;
  std::optional<psd::Document> document;
};

// The scan, and the structure parse it was made from (kept for the render: the compositor
// decodes layer pixels as it draws them).
ScannedTemplate scan_template(std::span<const uint8_t> bytes, std::string_view path,
                              std::string_view name) {
  ScannedTemplate t;
  auto header = read_psd_header(bytes);
  std::expected<psd::Document, std::string> doc =
      header ? psd::parse_psd(bytes, psd::ParseOptions::structure())
             : std::unexpected(std::string());
  if (!doc) {
    t.scan = scan_psd(bytes, path, name);  // the scan's own words for the failure
    return t;
  }
  t.scan = scan_psd_document(*doc, path, name);
  if (t.scan.width == 0 || t.scan.height == 0) {
    t.scan.width = header->width;
    t.scan.height = header->height;
  }
  t.document = std::move(*doc);
  return t;
}

// The rendered pixels fitted inside max_size x max_size (never enlarged), as JPEG.
std::expected<std::vector<uint8_t>, std::string> make_preview(const RgbaImage& full,
                                                              double max_size) {
  uint32_t width = 0, height = 0;
  thumbnail_size(full.width, full.height, max_size, width, height);
  if (width == full.width && height == full.height)
    return encode_jpeg(full, kRenderPreviewJpegQuality);
  return encode_jpeg(resize_rgba(full, width, height), kRenderPreviewJpegQuality);
}

// The design decoded and prepared; from the shared cache when it came from a file.
std::expected<std::shared_ptr<const PreparedDesign>, std::string> prepare_design(
    const DesignBufferEntry& entry) {
  auto decode = [&]() -> std::expected<DesignRaster, std::string> {
    // Left unread by the channel while the cache held it; gone from the cache since.
    if (entry.buffer.empty() && entry.file) {
      auto bytes = channel::read_identified_file(*entry.file);
      if (!bytes) return std::unexpected(bytes.error());
      return decode_design(*bytes, entry.mime_type, entry.name);
    }
    return decode_design(entry.buffer, entry.mime_type, entry.name);
  };
  if (entry.file) return DesignCache::shared().get(DesignKey{*entry.file, entry.mime_type}, decode);
  auto raster = decode();
  if (!raster) return std::unexpected(raster.error());
  return std::make_shared<const PreparedDesign>(std::move(*raster));
}

std::expected<void, std::string> check_usable(const PsdScanResult& scan) {
  if (scan.status == "usable") return {};
  if (scan.unsupported_reason && !scan.unsupported_reason->empty())
    return std::unexpected(*scan.unsupported_reason);
  return std::unexpected(std::string(kTemplateUnsupportedMessage));
}

}  // namespace

ExportFormat export_format_from_json(const json& preset) {
  ExportFormat f;
  f.extension = text(preset, "extension");
  if (const json* dpi = member(preset, "dpi"); dpi && dpi->is_number()) f.dpi = dpi->get<double>();
  f.size_mode = text(preset, "sizeMode");
  if (const json* size = member(preset, "customSize"); size && size->is_object())
    f.custom_size = ExportCustomSize{number_or_nan(*size, "width"), number_or_nan(*size, "height"),
                                     text(*size, "fit")};
  return f;
}

std::expected<RenderPsdRequest, std::string> render_request_from_frame(
    const channel::Frame& frame) {
  const json& m = frame.message;
  RenderPsdRequest r;
  const json* template_ref = member(m, "templateBuffer");
  if (!template_ref)
    return std::unexpected(std::string("The request has no \"templateBuffer\" buffer."));
  auto template_bytes = buffer(frame, *template_ref, "templateBuffer");
  if (!template_bytes) return std::unexpected(template_bytes.error());
  r.template_buffer = *template_bytes;
  r.template_path = text(m, "templatePath");
  r.template_name = text(m, "templateName");

  const json* primary_ref = member(m, "primaryDesignBuffer");
  if (!primary_ref)
    return std::unexpected(std::string("The request has no \"primaryDesignBuffer\" buffer."));
  auto primary = buffer(frame, *primary_ref, "primaryDesignBuffer");
  if (!primary) return std::unexpected(primary.error());
  r.primary_design = {*primary, text(m, "primaryDesignMimeType"), text(m, "primaryDesignName"), {}};
  if (const auto* file = frame.file(*primary_ref)) r.primary_design.file = *file;

  if (const json* entries = member(m, "placementDesignBuffers"); entries && entries->is_object()) {
    for (auto it = entries->begin(); it != entries->end(); ++it) {
      const std::string what = "placementDesignBuffers." + it.key();
      const json* ref = member(it.value(), "buffer");
      if (!ref) return std::unexpected("The request's \"" + what + "\" has no buffer.");
      auto bytes = buffer(frame, *ref, what);
      if (!bytes) return std::unexpected(bytes.error());
      DesignBufferEntry entry{*bytes, text(it.value(), "mimeType"), text(it.value(), "name"), {}};
      if (const auto* file = frame.file(*ref)) entry.file = *file;
      r.placement_design_buffers.emplace_back(it.key(), std::move(entry));
    }
  }
  r.placement_mode = mode_of(member(m, "placementMode"));
  r.placement_modes = mode_table(member(m, "placementModes"));
  r.placement_modes_by_linked_file_id = mode_table(member(m, "placementModesByLinkedFileId"));
  if (const json* underlay = member(m, "placementUnderlay"); underlay && underlay->is_object())
    r.placement_underlay =
        UnderlayColor{number_or_nan(*underlay, "r"), number_or_nan(*underlay, "g"),
                      number_or_nan(*underlay, "b")};
  if (const json* preset = member(m, "exportFormat"))
    r.export_format = export_format_from_json(*preset);
  if (const json* icc = member(m, "iccProfileBuffer")) {
    auto bytes = buffer(frame, *icc, "iccProfileBuffer");
    if (!bytes) return std::unexpected(bytes.error());
    r.icc_profile_buffer = *bytes;
  }
  if (const double size = number_or_nan(m, "previewMaxSize"); std::isfinite(size) && size > 0)
    r.preview_max_size = size;
  return r;
}

PlacementModeTable placement_modes_for_template(const PsdScanResult& scan,
                                                const PlacementModeTable& by_linked_file_id,
                                                const PlacementModeTable& by_placement_id) {
  PlacementModeTable table;
  for (const PsdPlacement& p : scan.placements) {
    if (!p.content_linked_file_id) continue;
    if (auto it = by_linked_file_id.find(*p.content_linked_file_id); it != by_linked_file_id.end())
      table[p.id] = it->second;
  }
  for (const auto& [id, mode] : by_placement_id) table[id] = mode;
  return table;
}

std::expected<void, std::string> check_export_extension(std::string_view extension) {
  if (extension == "png" || extension == "jpg" || extension == "jpeg" || extension == "webp")
    return {};
  return std::unexpected("Unsupported export format \"" + std::string(extension) +
                         "\": the extension must be png, jpg, jpeg or webp");
}

namespace {

// Where the document goes on the export canvas.
struct ExportDraw {
  uint32_t width = 0, height = 0;
  double x = 0, y = 0, draw_width = 0, draw_height = 0;
  bool operator==(const ExportDraw&) const = default;
};

// The export canvas the format asks for; none: the document is exported as it is.
std::expected<std::optional<ExportDraw>, std::string> export_draw(uint32_t canvas_width,
                                                                  uint32_t canvas_height,
                                                                  const ExportFormat& format) {
  if (format.size_mode != "custom" || !format.custom_size) return std::nullopt;
  const ExportCustomSize& size = *format.custom_size;
  const double width = size.width, height = size.height;
  // A canvas side is a whole number of pixels; anything else would be silently truncated.
  if (!(width >= 1 && height >= 1) || width != std::floor(width) || height != std::floor(height) ||
      width * height > kMaxExportPixels)
    return std::unexpected(std::string(kExportCanvasMessage));
  if (canvas_width == 0 || canvas_height == 0)
    return std::unexpected(std::string(kNoDimensionsMessage));
  const double p = double(canvas_width) / canvas_height;
  const double m = width / height;
  bool to_width;
  if (size.fit == "cover")
    to_width = p < m;
  else
    to_width = p > m;
  const double draw_width = to_width ? width : height * p;
  const double draw_height = to_width ? width / p : height;
  const double x = (width - draw_width) / 2, y = (height - draw_height) / 2;
  return ExportDraw{uint32_t(width), uint32_t(height), x, y, draw_width, draw_height};
}

// The export canvas's rows passed from its drawing to its encoder as they are finished.
class RowGate {
 public:
  void finish(uint32_t rows) {
    {
      std::lock_guard lock(mutex_);
      ready_ = std::max(ready_, rows);
    }
    changed_.notify_all();
  }
  // No more rows come (the drawing ended, done or not).
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }
  // Whether the first `rows` rows are final; waits until they are or no more come.
  bool wait_for(uint32_t rows) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ready_ >= rows || closed_; });
    return ready_ >= rows;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  uint32_t ready_ = 0;
  bool closed_ = false;
};

// Whether the export encodes rows as they are drawn (beside the drawing).
bool streamed_extension(std::string_view extension) {
  return is_jpeg(extension) || extension == "png";
}

// The export canvas drawn while the document is still composited: whenever rows of the
// document become final, the canvas rows they complete are drawn beside the compositing, on
// a spare core. The rest is drawn at the export. A JPEG's strips are compressed as the canvas
// rows they hold are drawn, so few are left for the export's end.
class ExportAhead {
 public:
  ExportAhead(const ExportDraw& d, bool jpeg)
      : draw_(d),
        canvas_(RgbaImage::uninitialized(d.width, d.height)),
        drawing_(canvas_, d.x, d.y, d.draw_width, d.draw_height) {
    if (jpeg)
      jpeg_.emplace(d.width, d.height, kDefaultImageQuality,
                    [this](uint32_t y) -> const uint8_t* { return canvas_.row(y); });
  }
  ~ExportAhead() { let_go(); }
  ExportAhead(const ExportAhead&) = delete;
  ExportAhead& operator=(const ExportAhead&) = delete;

  // The compositor's news (CompositeOptions::rows_final); never throws.
  void rows_final(const RgbaImage& document, const std::vector<uint8_t>& final_rows) {
    if (final_rows.empty()) return let_go();
    {
      std::lock_guard lock(mutex_);
      if (failure_) return;
      try {
        pending_ = final_rows;
      } catch (...) {
        failure_ = std::current_exception();
        return;
      }
      source_ = &document;
      if (running_) return;  // the running part takes these next
      running_ = true;
    }
    try {
      parts_.push_back(std::make_unique<BesideTask>([this] { draw_pending(); }));
    } catch (...) {
      std::lock_guard lock(mutex_);
      running_ = false;
      failure_ = std::current_exception();
    }
  }

  // Every part drawn ahead is done; a failure of theirs is thrown here.
  void finish() {
    let_go();
    if (failure_) std::rethrow_exception(failure_);
  }

  const ExportDraw& draw() const { return draw_; }
  RgbaImage& canvas() { return canvas_; }
  ScaledDrawing& drawing() { return drawing_; }
  // The JPEG compressed from the canvas, if the export is one.
  JpegStrips* jpeg() { return jpeg_ ? &*jpeg_ : nullptr; }
  // Tells the JPEG of the canvas rows drawn.
  void rows_drawn(uint32_t rows) {
    if (jpeg_) jpeg_->rows_final(rows);
  }

 private:
  void draw_pending() {
    for (;;) {
      std::vector<uint8_t> rows;
      const RgbaImage* source = nullptr;
      {
        std::lock_guard lock(mutex_);
        if (!pending_ || failure_) {
          running_ = false;
          return;
        }
        rows = std::move(*pending_);
        pending_.reset();
        source = source_;
      }
      try {
        drawing_.draw(*source, &rows, [this](uint32_t drawn) { rows_drawn(drawn); });
      } catch (...) {
        std::lock_guard lock(mutex_);
        failure_ = std::current_exception();
      }
    }
  }
  // Waits for the parts under way: the document they read goes after this.
  void let_go() {
    for (auto& part : parts_) try {
        part->wait();
      } catch (...) {
        std::lock_guard lock(mutex_);
        if (!failure_) failure_ = std::current_exception();
      }
    parts_.clear();
  }

  ExportDraw draw_;
  RgbaImage canvas_;
  ScaledDrawing drawing_;
  std::optional<JpegStrips> jpeg_;  // reads the canvas: destroyed (waited for) before it
  std::mutex mutex_;
  std::optional<std::vector<uint8_t>> pending_;
  const RgbaImage* source_ = nullptr;
  bool running_ = false;
  std::exception_ptr failure_;
  std::vector<std::unique_ptr<BesideTask>> parts_;
};

struct Exported {
  OrvidImage image;
  std::expected<std::vector<uint8_t>, std::string> encoded;
  std::optional<std::expected<std::vector<uint8_t>, std::string>> preview;  // when asked for
};

// The image encoded beside the making of its preview (at once, one after the other, where no
// core is spare).
Exported encode_with_preview(OrvidImage image, std::string_view extension,
                             std::optional<double> preview_max_size) {
  Exported out{std::move(image), std::unexpected(std::string()), std::nullopt};
  auto pixels = out.image.image_data();  // without them the encode fails, and the preview is moot
  BesideTask encoding([&] { out.encoded = encode_image(out.image, extension); });
  if (preview_max_size && pixels) out.preview = make_preview(**pixels, *preview_max_size);
  encoding.wait();
  return out;
}

// The document fitted to the export size and encoded, with its preview when asked for. A JPEG
// or PNG is encoded beside the drawing of the export canvas (on a spare core, when there is
// one), each row as soon as it is final; the preview is made while the encoder finishes.
std::expected<Exported, std::string> export_document(RgbaImage document, const ExportFormat& format,
                                                     std::string_view extension,
                                                     std::optional<double> preview_max_size,
                                                     ExportAhead* ahead = nullptr) {
  auto draw = export_draw(document.width, document.height, format);
  if (!draw) return std::unexpected(draw.error());
  if (!*draw)
    return encode_with_preview(OrvidImage::from_rgba(std::move(document)), extension,
                               preview_max_size);
  const ExportDraw& d = **draw;
  const bool jpeg = is_jpeg(extension);
  if (!streamed_extension(extension)) {
    auto fitted = fit_to_export_size(std::move(document), format);
    if (!fitted) return std::unexpected(fitted.error());
    return encode_with_preview(OrvidImage::from_rgba(std::move(*fitted)), extension,
                               preview_max_size);
  }
  if (ahead) {
    ahead->finish();
    if (ahead->draw() != d) ahead = nullptr;  // not this document's canvas after all
  }
  RgbaImage own;
  if (!ahead) try {
      own = RgbaImage::uninitialized(d.width, d.height);
    } catch (const std::bad_alloc&) {
      return std::unexpected(std::string(kExportCanvasMessage));
    }
  RgbaImage& canvas = ahead ? ahead->canvas() : own;
  std::optional<std::expected<std::vector<uint8_t>, std::string>> encoded, preview;
  if (JpegStrips* strips = ahead && jpeg ? ahead->jpeg() : nullptr) {
    try {
      ahead->drawing().draw(document, nullptr, [&](uint32_t rows) { ahead->rows_drawn(rows); });
    } catch (const std::bad_alloc&) {
      return std::unexpected(std::string(kExportCanvasMessage));
    }
    document = RgbaImage();
    if (preview_max_size) preview = make_preview(canvas, *preview_max_size);
    encoded = strips->finish();  // before the canvas moves: its strips read its rows
    return Exported{OrvidImage::from_rgba(std::move(canvas)), std::move(*encoded),
                    std::move(preview)};
  }
  RowGate gate;
  if (ahead) gate.finish(ahead->drawing().rows_done());
  bool drawn = false;
  {
    BesideTask encoding(
        [&] {
          const ImageRowSource rows = [&](uint32_t y) -> const uint8_t* {
            return gate.wait_for(y + 1) ? canvas.row(y) : nullptr;
          };
          encoded = jpeg ? encode_jpeg_rows(d.width, d.height, kDefaultImageQuality, rows)
                         : encode_png_rows(d.width, d.height, rows);
        },
        BesideTask::Alone::run_at_wait);
    // Also on a throw: the encoder stops waiting before it is waited for.
    struct Close {
      RowGate& gate;
      ~Close() { gate.close(); }
    } close{gate};
    try {
      const RowsFinished finished = [&](uint32_t rows) { gate.finish(rows); };
      if (ahead)
        ahead->drawing().draw(document, nullptr, finished);
      else
        draw_scaled_into(canvas, document, d.x, d.y, d.draw_width, d.draw_height, finished);
      drawn = true;
    } catch (const std::bad_alloc&) {
    }
    document = RgbaImage();
    gate.close();
    if (drawn && preview_max_size) preview = make_preview(canvas, *preview_max_size);
    encoding.wait();
  }
  if (!drawn) return std::unexpected(std::string(kExportCanvasMessage));
  return Exported{OrvidImage::from_rgba(std::move(canvas)), std::move(*encoded),
                  std::move(preview)};
}

}  // namespace

std::expected<RgbaImage, std::string> fit_to_export_size(RgbaImage canvas,
                                                         const ExportFormat& format) {
  auto draw = export_draw(canvas.width, canvas.height, format);
  if (!draw) return std::unexpected(draw.error());
  if (!*draw) return canvas;
  const ExportDraw& d = **draw;
  try {
    return draw_scaled(canvas, d.width, d.height, d.x, d.y, d.draw_width, d.draw_height);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string(kExportCanvasMessage));
  }
}

namespace {

// render_template up to the export size: the composited document, reported up to 90.
std::expected<RgbaImage, std::string> render_document(const RenderTemplateInput& input,
                                                      const TemplateProgress& progress) {
  auto report = [&](int p) {
    if (progress) progress(p);
  };
  if (!input.scan) return std::unexpected(std::string(kTemplateUnsupportedMessage));
  if (auto ok = check_usable(*input.scan); !ok) return std::unexpected(ok.error());
  std::optional<psd::Document> own;
  const psd::Document* doc = input.document;
  if (!doc) {
    auto parsed = psd::parse_psd(input.template_bytes, psd::ParseOptions::structure());
    if (!parsed) return std::unexpected(parsed.error());
    doc = &own.emplace(std::move(*parsed));
  }
  if (doc->width == 0 || doc->height == 0)
    return std::unexpected(std::string(kNoDimensionsMessage));
  report(10);

  const PlacementModeTable modes = placement_modes_for_template(
      *input.scan, input.placement_modes_by_linked_file_id, input.placement_modes);

  // Every placement the scan found is replaced; a design shared by several is decoded once.
  // The designs are looked at when the first placement is drawn.
  std::map<std::string, const DesignRaster*> replacements;
  DesignContentBoxCache content_boxes;
  DesignPyramidCache pyramids;
  std::optional<std::expected<void, std::string>> designs;
  // A mutex, not std::call_once: a wait that throws is waited for again by the next caller,
  // where call_once's flag can stay taken after a throw (pthread_once under the sanitizers).
  std::mutex designs_mutex;
  auto designs_in = [&]() -> const std::expected<void, std::string>& {
    std::lock_guard lock(designs_mutex);
    if (designs) return *designs;
    auto ready = input.await_designs ? input.await_designs() : std::expected<void, std::string>();
    if (ready) {
      for (const PsdPlacement& p : input.scan->placements) {
        auto it = input.placement_designs.find(p.id);
        const DesignRaster* design =
            it != input.placement_designs.end() ? it->second : input.primary_design;
        if (design) replacements[p.id] = design;
      }
      for (const PreparedDesign* prepared : input.prepared_designs) {
        content_boxes.adopt(prepared->raster(),
                            [prepared]() -> const Box& { return prepared->content_box(); });
        pyramids.adopt(prepared->raster(), prepared->pyramid());
      }
    }
    designs = std::move(ready);
    return *designs;
  };
  SmartObjectContext context;
  context.doc_width = doc->width;
  context.doc_height = doc->height;
  context.placement_mode = input.placement_mode;
  context.placement_modes = &modes;
  context.placement_underlay = input.placement_underlay;
  context.content_boxes = &content_boxes;
  context.pyramids = &pyramids;

  using Drawn = std::expected<std::optional<LayerRaster>, std::string>;
  auto draw = [&](const psd::Layer& layer, const std::string& placement_id,
                  MaskCache& masks) -> Drawn {
    if (const auto& ready = designs_in(); !ready) return std::unexpected(ready.error());
    auto it = replacements.find(placement_id);
    if (it == replacements.end()) return std::optional<LayerRaster>();
    auto mask = masks.get(layer);
    if (!mask) return std::unexpected(mask.error());
    auto raster = replace_smart_object(layer, *it->second, placement_id, context, *mask);
    if (!raster) return std::unexpected(raster.error());
    return std::optional<LayerRaster>(std::move(*raster));
  };

  // The first placements are drawn ahead, one after another beside the compositing (on a
  // spare core), while the layers below them are decoded and drawn here. In the compositor's
  // order and with masks of their own; only as many as fit kAheadBytes at the document's size
  // wait at once. The two sides never draw placements at the same time: a placement not
  // drawn ahead is drawn here once the helper is done.
  struct Ahead {
    const psd::Layer* layer = nullptr;
    std::string id;
    std::optional<Drawn> drawn;
    std::exception_ptr failure;  // thrown while drawing, rethrown here
    bool taken = false;
  };
  std::vector<Ahead> ahead;
  {
    constexpr double kAheadBytes = double(1u << 28);
    const double doc_bytes = 4.0 * doc->width * doc->height;
    const auto layers = find_placement_layers(*doc);
    const size_t most = size_t(std::max(1.0, std::floor(kAheadBytes / doc_bytes)));
    for (size_t i = 0; i < layers.size() && i < most; ++i)
      ahead.push_back(
          {layers[i], "placement-" + std::to_string(i + 1), std::nullopt, nullptr, false});
  }
  std::mutex ahead_mutex;
  std::condition_variable ahead_ready;
  std::atomic<bool> stop_ahead = false;
  bool ahead_over = false;  // the helper has left: what it did not draw is drawn here
  std::optional<BesideTask> drawing_ahead;
  // Set on every way out, a throw included, so the helper stops before it is waited for.
  struct StopAhead {
    std::atomic<bool>& stop;
    ~StopAhead() { stop = true; }
  };
  if (!ahead.empty() && parallel_slots(2, 1) > 1)
    drawing_ahead.emplace([&] {
      struct Over {
        std::mutex& mutex;
        std::condition_variable& ready;
        bool& over;
        ~Over() {
          {
            std::lock_guard lock(mutex);
            over = true;
          }
          ready.notify_all();
        }
      } over{ahead_mutex, ahead_ready, ahead_over};
      MaskCache masks(*doc);
      for (Ahead& a : ahead) {
        if (stop_ahead.load()) break;
        std::optional<Drawn> drawn;
        std::exception_ptr failure;
        try {
          drawn = draw(*a.layer, a.id, masks);
        } catch (...) {
          failure = std::current_exception();
        }
        {
          std::lock_guard lock(ahead_mutex);
          a.drawn = drawn ? std::move(*drawn) : Drawn();
          a.failure = failure;
        }
        ahead_ready.notify_all();
        if (failure) break;
      }
    });
  StopAhead stop_on_exit{stop_ahead};

  CompositeOptions options;
  options.replace_smart_object = [&](const psd::Layer& layer, const std::string& placement_id,
                                     MaskCache& masks) -> Drawn {
    if (drawing_ahead) {
      auto it = std::find_if(ahead.begin(), ahead.end(),
                             [&](const Ahead& a) { return a.layer == &layer && !a.taken; });
      if (it != ahead.end()) {
        if (!drawing_ahead->started()) drawing_ahead->wait();  // no helper came: draw them here
        std::unique_lock lock(ahead_mutex);
        ahead_ready.wait(lock, [&] { return it->drawn.has_value() || ahead_over; });
        it->taken = true;
        if (it->drawn) {
          if (it->failure) std::rethrow_exception(it->failure);
          Drawn drawn = std::move(*it->drawn);
          it->drawn.reset();
          return drawn;
        }
        // The helper stopped before this one (a skipped placement failed): draw it here.
      }
      drawing_ahead->wait();
    }
    return draw(layer, placement_id, masks);
  };
  options.report_progress = [&](int c) { report(10 + round_half_up(0.8 * c)); };
  if (input.rows_final) {
    options.rows_final = input.rows_final;
    options.placement_rows = [&](const psd::Layer& layer) {
      return placement_document_rows(layer, doc->height);
    };
  }
  auto composite = composite_psd(*doc, options);
  stop_ahead = true;
  if (drawing_ahead) drawing_ahead->wait();
  // A design that failed fails the render also where no placement asked for it.
  if (const auto& ready = designs_in(); !ready) return std::unexpected(ready.error());
  if (!composite) return std::unexpected(composite.error());
  if (composite->image.width != doc->width || composite->image.height != doc->height)
    return std::unexpected(std::string(kRenderCanvasMessage));
  return std::move(composite->image);
}

}  // namespace

std::expected<OrvidImage, std::string> render_template(const RenderTemplateInput& input,
                                                       const TemplateProgress& progress) {
  std::optional<DocumentMemory> memory;
  if (input.scan && input.scan->width > 0 && input.scan->height > 0) {
    auto reserved = reserve_document_memory(input.scan->width, input.scan->height);
    if (!reserved) return std::unexpected(reserved.error());
    memory = std::move(*reserved);
  }
  auto document = render_document(input, progress);
  if (!document) return std::unexpected(document.error());
  auto fitted = fit_to_export_size(std::move(*document), input.export_format);
  if (!fitted) return std::unexpected(fitted.error());
  if (progress) progress(100);
  return OrvidImage::from_rgba(std::move(*fitted));
}

namespace {

std::expected<RenderedImage, std::string> render_job(const RenderPsdRequest& request,
                                                     const RenderProgress& progress) {
  auto report = [&](int percent, std::string_view stage) {
    if (progress) progress(percent, stage);
  };
  // Refused before any work: the whole composite would be thrown away at the encoder.
  const std::string& extension = request.export_format.extension;
  if (auto ok = check_export_extension(extension); !ok) return std::unexpected(ok.error());
  report(5, "scan");
  ScannedTemplate scanned =
      scan_template(request.template_buffer, request.template_path, request.template_name);
  if (auto ok = check_usable(scanned.scan); !ok) return std::unexpected(ok.error());
  // Held to the end: the document's rasters and the export canvas live until the encode.
  auto memory = reserve_document_memory(scanned.scan.width, scanned.scan.height);
  if (!memory) return std::unexpected(memory.error());

  report(15, "decode");
  // The designs decode beside the render, which waits for them at its first placement (the
  // layers below it are drawn meanwhile). Every entry is decoded, also one whose placement
  // the template does not have.
  std::shared_ptr<const PreparedDesign> primary;
  std::vector<std::pair<std::string, std::shared_ptr<const PreparedDesign>>> decoded;
  std::expected<void, std::string> designs;
  BesideTask decoding([&] {
    auto design = prepare_design(request.primary_design);
    if (!design) {
      designs = std::unexpected(design.error());
      return;
    }
    primary = std::move(*design);
    decoded.reserve(request.placement_design_buffers.size());
    for (const auto& [id, entry] : request.placement_design_buffers) {
      auto prepared = prepare_design(entry);
      if (!prepared) {
        designs = std::unexpected(prepared.error());
        return;
      }
      decoded.emplace_back(id, std::move(*prepared));
    }
  });

  RenderTemplateInput input;
  input.template_bytes = request.template_buffer;
  input.scan = &scanned.scan;
  input.document = scanned.document ? &*scanned.document : nullptr;
  // The render's progress is held back until the designs are known to be good, so a design
  // that fails ends the job at its decode step, as if it had been decoded first.
  // Progress is reported here only; the designs may be awaited on a helper.
  std::atomic<bool> waited = false;
  std::vector<int> held;
  auto flush_held = [&] {
    for (int p : held) report(15 + round_half_up(0.75 * p), "render");
    held.clear();
  };
  auto render_progress = [&](int p) {
    if (!waited.load() || !designs) {
      held.push_back(p);
      return;
    }
    flush_held();
    report(15 + round_half_up(0.75 * p), "render");
  };
  auto await_designs = [&]() -> std::expected<void, std::string> {
    if (waited.load()) return designs;
    decoding.wait();
    if (designs) {
      input.primary_design = &primary->raster();
      input.prepared_designs.push_back(primary.get());
      for (const auto& [id, design] : decoded) {
        input.placement_designs[id] = &design->raster();
        input.prepared_designs.push_back(design.get());
      }
    }
    waited = true;
    return designs;
  };
  input.await_designs = await_designs;
  input.placement_mode = request.placement_mode;
  input.placement_modes = request.placement_modes;
  input.placement_modes_by_linked_file_id = request.placement_modes_by_linked_file_id;
  input.placement_underlay = request.placement_underlay;
  input.export_format = request.export_format;
  // A canvas the export draws and streams to its encoder is drawn as the rows it reads
  // become final.
  std::optional<ExportAhead> ahead;
  if (streamed_extension(extension))
    if (auto draw = export_draw(scanned.scan.width, scanned.scan.height, request.export_format);
        draw && *draw)
      try {
        ahead.emplace(**draw, is_jpeg(extension));
        input.rows_final = [&](const RgbaImage& document, const std::vector<uint8_t>& rows) {
          ahead->rows_final(document, rows);
        };
      } catch (const std::bad_alloc&) {
        ahead.reset();
      }
  auto document = render_document(input, render_progress);
  // A design's failure is the render's, whatever the template did meanwhile.
  if (auto ready = await_designs(); !ready) return std::unexpected(ready.error());
  flush_held();
  if (!document) return std::unexpected(document.error());
  // The designs and the parsed document are no longer needed; only the image goes on. What
  // the render shrank the kept designs to now counts against the cache's budget.
  decoded.clear();
  primary.reset();
  DesignCache::shared().settle();
  scanned.document.reset();

  auto exported = export_document(std::move(*document), request.export_format, extension,
                                  request.preview_max_size, ahead ? &*ahead : nullptr);
  if (!exported) return std::unexpected(exported.error());
  render_progress(100);

  report(95, "encode");
  OrvidImage* image = &exported->image;
  auto& encoded = exported->encoded;
  const uint32_t width = image->width(), height = image->height();
  std::optional<std::vector<uint8_t>> preview;
  if (encoded && exported->preview) {
    if (!*exported->preview) return std::unexpected(exported->preview->error());
    preview = std::move(**exported->preview);
  }
  image->dispose();
  if (!encoded) return std::unexpected(encoded.error());
  std::vector<uint8_t> bytes = write_dpi(*encoded, extension, request.export_format.dpi);
  encoded->clear();
  if (request.icc_profile_buffer) {
    bytes = write_icc_profile(bytes, extension, *request.icc_profile_buffer);
  } else if (auto profile = icc_profile_from_psd(request.template_buffer)) {
    bytes = write_icc_profile(bytes, extension, *profile);
  }
  return RenderedImage{
      std::move(bytes),  width, height, extension, request.template_path, request.template_name,
      std::move(preview)};
}

}  // namespace

std::expected<RenderedImage, std::string> render_psd_job(const RenderPsdRequest& request,
                                                         const RenderProgress& progress) {
  try {
    return render_job(request, progress);
  } catch (const std::bad_alloc&) {
    return std::unexpected(psd_out_of_memory_message(request.template_buffer));
  }
}

}  // namespace wendelark::engine
