// psd_bench: command-line timing of the PSD reader and scan.
//   psd_bench scan FILE    prints the scan result as JSON
//   psd_bench decode FILE  decodes every layer's pixels
//   psd_bench composite FILE OUT.png [REPEAT]  composites the layers (no designs) at full size,
//     as PNG; composite_ms=<parse and composite, no encode, the best of REPEAT runs in this
//     process> on the line before ms=, after composite_first_ms=<the first run>
//   psd_bench design OUT.png WIDTH HEIGHT  writes a print-size design (opaque pattern, PNG)
//   psd_bench canvas OUT SIDE  writes a small ZIP mockup declaring SIDE x SIDE pixels (a PSB
//     above 30000, without the full-canvas layer)
//   psd_bench thumbnail FILE [MAX]  the library thumbnail's pixels, with peak_rss_kb=
//   psd_bench batch DESIGN N TEMPLATE...  renders DESIGN into N mockups (the templates in turn,
//     "contentFit", 2000 px JPEG) as the engine channel does, once with the design kept in the
//     design cache (by file identity) and once decoding it each time (the baseline); prints the
//     per-render ms of the first render and the mean of the rest for both
//   psd_bench render TEMPLATE DESIGN PRESET.json OUT  one RENDER_PSD with DESIGN in every
//     placement ("contentFit", centred) and the export preset of PRESET.json, written to OUT
//   psd_bench render --embedded TEMPLATE OUT.png  each smart object with its own embedded
//     content ("fullBleed"): the fidelity table on stdout, the whole render to OUT.png
// The last line on stderr is ms=<milliseconds of the work>; a failure exits non-zero with its text.
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "engine/output/encode.h"
#include "engine/pixels/scan.h"
#include "engine/psd/psd.h"
#include "engine/psd/writer.h"
#include "engine/requests/render.h"  // first: it brings the geometry and compositing headers
#include "engine/requests/thumbnail.h"
#include "engine/runtime/memory_budget.h"

using namespace wendelark::engine;

// The plain composite: parse (structure; pixels are decoded as layers are drawn), composite,
// encode and write the PNG. ms= covers all of it but reading the input. With REPEAT the parse
// and composite run that often, as a long-lived engine meets a file again; the first run also
// pays the process's own start (symbol binding, fresh heap pages, the row helpers' threads).
int composite(const std::vector<uint8_t>& bytes, const char* out_path, int repeat) {
  using Clock = std::chrono::steady_clock;
  auto since = [](Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  };
  std::expected<psd::Document, std::string> doc = std::unexpected(std::string());
  std::expected<LayerRaster, std::string> raster = std::unexpected(std::string());
  double first_ms = 0, composite_ms = 0;
  for (int i = 0; i < repeat; ++i) {
    const auto run = Clock::now();
    doc = psd::parse_psd(bytes, psd::ParseOptions::structure());
    if (doc) {
      if (auto refused = check_document_fits(doc->width, doc->height)) {
        raster = std::unexpected(*refused);
        break;
      }
    }
    raster = doc ? composite_psd(*doc) : std::unexpected(doc.error());
    const double ms = since(run);
    if (i == 0) first_ms = composite_ms = ms;
    composite_ms = std::min(composite_ms, ms);
    if (!raster) break;
  }
  const auto encode = Clock::now();
  std::expected<std::vector<uint8_t>, std::string> png =
      raster ? encode_png(raster->image) : std::unexpected(raster.error());
  if (png) {
    std::ofstream out(out_path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
    if (!out) png = std::unexpected("Cannot write " + std::string(out_path));
  }
  const double ms = first_ms + since(encode);
  if (!png) {
    std::cerr << png.error() << "\n";
  } else {
    std::cerr << "size=" << doc->width << "x" << doc->height << "\n";
  }
  std::cerr << "composite_first_ms=" << first_ms << "\n";
  std::cerr << "composite_ms=" << composite_ms << "\n";
  std::cerr << "ms=" << ms << "\n";
  return png ? 0 : 1;
}

std::optional<std::vector<uint8_t>> read_file(const char* path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), {});
}

bool write_file(const char* path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return bool(out);
}

long peak_rss_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

std::string mime_of(const std::string& path) {
  auto ends = [&](const char* e) {
    const std::string x(e);
    return path.size() >= x.size() && path.compare(path.size() - x.size(), x.size(), x) == 0;
  };
  if (ends(".jpg") || ends(".jpeg")) return "image/jpeg";
  if (ends(".webp")) return "image/webp";
  if (ends(".svg")) return "image/svg+xml";
  return "image/png";
}

int render(int argc, char** argv) {
  auto start = std::chrono::steady_clock::now();
  auto ms = [&] {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
  };
  auto fail = [&](const std::string& text) {
    std::cerr << text << "\n"
              << "ms=" << ms() << "\n";
    return 1;
  };
  if (std::string(argv[2]) == "--embedded") {
    auto bytes = read_file(argv[3]);
    if (!bytes) return fail(std::string("Cannot read ") + argv[3]);
    start = std::chrono::steady_clock::now();
    auto doc = psd::parse_psd(*bytes, psd::ParseOptions::with_layer_pixels());
    if (!doc) return fail(doc.error());
    auto rows = measure_embedded_fidelity(*doc);
    if (!rows) return fail(rows.error());
    std::cout << "placement\tlayer\twarp\tcontent\tarea\tMAD\n";
    for (const FidelityRow& r : *rows)
      std::cout << r.placement_id << "\t" << r.layer_name << "\t" << r.warp_kind << "\t"
                << r.content_type << "\t" << r.width << "x" << r.height << "\t"
                << r.mean_absolute_difference << "\n";
    // The whole document with every placement showing its own content.
    PsdScanResult scan = scan_psd_document(*doc, argv[3], "");
    std::map<std::string, DesignRaster> designs;
    const auto layers = find_placement_layers(*doc);
    for (size_t i = 0; i < layers.size(); ++i) {
      auto content = embedded_content(*doc, *layers[i]);
      if (!content) continue;
      auto design = decode_embedded_content(*content);
      if (!design) return fail(design.error());
      designs["placement-" + std::to_string(i + 1)] = std::move(*design);
    }
    RenderTemplateInput input;
    input.template_bytes = *bytes;
    input.scan = &scan;
    input.document = &*doc;
    for (auto& [id, d] : designs) input.placement_designs[id] = &d;
    // Placements without embedded image content keep their stored pixels.
    input.placement_mode = PlacementMode{"fullBleed", "center"};
    input.export_format = ExportFormat{"png", std::nullopt, "mockup-original", std::nullopt};
    auto image = render_template(input);
    if (!image) return fail(image.error());
    auto png = encode_image(*image, "png");
    if (!png) return fail(png.error());
    if (!write_file(argv[4], *png)) return fail(std::string("Cannot write ") + argv[4]);
    std::cerr << "placements=" << rows->size() << " size=" << image->width() << "x"
              << image->height() << "\n";
    std::cerr << "ms=" << ms() << "\n";
    return 0;
  }
  if (argc != 6) return fail("usage: psd_bench render TEMPLATE DESIGN PRESET.json OUT");
  auto template_bytes = read_file(argv[2]);
  auto design = read_file(argv[3]);
  auto preset_text = read_file(argv[4]);
  if (!template_bytes || !design || !preset_text) return fail("Cannot read the inputs");
  const auto preset =
      nlohmann::json::parse(preset_text->begin(), preset_text->end(), nullptr, false);
  if (preset.is_discarded()) return fail(std::string(argv[4]) + " is not JSON");
  start = std::chrono::steady_clock::now();
  RenderPsdRequest request;
  request.template_buffer = *template_bytes;
  request.template_path = argv[2];
  request.template_name = "template";
  request.primary_design = {*design, mime_of(argv[3]), "design", {}};
  request.placement_mode = PlacementMode{"contentFit", "center"};
  request.export_format = export_format_from_json(preset);
  std::string stages;
  auto rendered = render_psd_job(request, [&](int percent, std::string_view stage) {
    stages += (stages.empty() ? "" : ",") + std::string(stage) + ":" + std::to_string(percent);
  });
  if (!rendered) return fail(rendered.error());
  const double render_ms = ms();
  if (!write_file(argv[5], rendered->bytes)) return fail(std::string("Cannot write ") + argv[5]);
  std::cerr << "progress=" << stages << "\n";
  std::cerr << "size=" << rendered->width << "x" << rendered->height
            << " bytes=" << rendered->bytes.size() << " peak_rss_kb=" << peak_rss_kb() << "\n";
  std::cerr << "ms=" << render_ms << "\n";
  return 0;
}

// An opaque print-size design with detail everywhere (so PNG decoding does real work).
int make_design(const char* out_path, uint32_t width, uint32_t height) {
  RgbaImage image(width, height);
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = image.row(y);
    for (uint32_t x = 0; x < width; ++x) {
      row[4 * x] = uint8_t((x * 7 + y * 3) ^ (x >> 3));
      row[4 * x + 1] = uint8_t((y * 5) ^ (x * y >> 7));
      row[4 * x + 2] = uint8_t(x + y);
      row[4 * x + 3] = 255;
    }
  }
  auto png = encode_png(image);
  if (!png || !write_file(out_path, *png)) {
    std::cerr << "Cannot write " << out_path << "\n";
    return 1;
  }
  std::cerr << "size=" << width << "x" << height << " bytes=" << png->size() << "\n";
  return 0;
}

int batch(int argc, char** argv) {
  auto design = read_file(argv[2]);
  const int n = std::atoi(argv[3]);
  if (!design || n < 2) {
    std::cerr << "usage: psd_bench batch DESIGN N(>=2) TEMPLATE...\n";
    return 2;
  }
  std::vector<std::vector<uint8_t>> templates;
  for (int i = 4; i < argc; ++i) {
    auto t = read_file(argv[i]);
    if (!t) {
      std::cerr << "Cannot read " << argv[i] << "\n";
      return 1;
    }
    templates.push_back(std::move(*t));
  }
  struct stat st {};
  if (::stat(argv[2], &st) != 0) return 1;
  const channel::FileIdentity identity{argv[2], uint64_t(st.st_size),
                                       int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                                       uint64_t(st.st_dev), uint64_t(st.st_ino)};
  const auto preset = nlohmann::json::parse(
      R"({"extension":"jpg","sizeMode":"custom","customSize":{"width":2000,"height":2000,"fit":"contain"}})");
  auto run = [&](bool cached, double& first, double& rest) -> bool {
    DesignCache::shared().clear();
    rest = 0;
    for (int i = 0; i < n; ++i) {
      const auto start = std::chrono::steady_clock::now();
      RenderPsdRequest request;
      request.template_buffer = templates[size_t(i) % templates.size()];
      request.template_path = argv[4 + size_t(i) % templates.size()];
      request.template_name = "template";
      request.primary_design = {*design, mime_of(argv[2]), "design", {}};
      if (cached) request.primary_design.file = identity;
      request.placement_mode = PlacementMode{"contentFit", "center"};
      request.export_format = export_format_from_json(preset);
      auto rendered = render_psd_job(request);
      if (!rendered) {
        std::cerr << rendered.error() << "\n";
        return false;
      }
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
      (i == 0 ? first : rest) += ms;
    }
    rest /= n - 1;
    return true;
  };
  double first = 0, rest = 0, base_first = 0, base_rest = 0;
  if (!run(false, base_first, base_rest) || !run(true, first, rest)) return 1;
  std::cerr << "renders=" << n << " templates=" << templates.size() << "\n";
  std::cerr << "uncached_first_ms=" << base_first << " uncached_rest_ms=" << base_rest << "\n";
  std::cerr << "cached_first_ms=" << first << " cached_rest_ms=" << rest << "\n";
  std::cerr << "ms=" << rest << "\n";
  return 0;
}

// A mockup of a few MB that declares SIDE x SIDE pixels: one colour over the whole canvas
// (ZIP, up to the PSD's 30000; a larger SIDE is a PSB without it) and a small smart object.
int make_canvas(const char* out_path, uint32_t side) {
  psd::WriterDocument d;
  d.width = d.height = side;
  d.large = side > 30000;
  d.compression = psd::Compression::Zip;
  if (!d.large) {
    psd::WriterLayer fill;
    fill.name = "fill";
    fill.solid = psd::WriterSolid{side, side, {200, 10, 10, 255}};
    d.children.push_back(fill);
  }
  psd::WriterLayer print;
  print.name = "Print";
  print.pixels = RgbaImage(8, 8);
  print.blocks.push_back(psd::placed_layer_block(
      {"so-1", std::array<double, 8>{0, 0, 8, 0, 8, 8, 0, 8}, std::nullopt, 8, 8, {}}));
  d.children.push_back(print);
  const auto bytes = psd::write_psd(d);
  if (!write_file(out_path, bytes)) {
    std::cerr << "Cannot write " << out_path << "\n";
    return 1;
  }
  std::cerr << "size=" << side << "x" << side << " bytes=" << bytes.size() << "\n";
  return 0;
}

// The library thumbnail of FILE (TEMPLATE_THUMBNAIL's pixels), with the process's peak memory.
int thumbnail(const char* path, double max_size) {
  auto bytes = read_file(path);
  if (!bytes) {
    std::cerr << "Cannot read " << path << "\n";
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  auto pixels = template_thumbnail_pixels(*bytes, max_size);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!pixels) {
    std::cerr << pixels.error() << "\nms=" << ms << "\n";
    return 1;
  }
  std::cerr << "size=" << pixels->width << "x" << pixels->height << " peak_rss_kb=" << peak_rss_kb()
            << "\nms=" << ms << "\n";
  return 0;
}

int run(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "canvas")
    return make_canvas(argv[2], uint32_t(std::atoi(argv[3])));
  if ((argc == 3 || argc == 4) && std::string(argv[1]) == "thumbnail")
    return thumbnail(argv[2], argc == 4 ? std::atof(argv[3]) : 320);
  if (argc >= 5 && std::string(argv[1]) == "render") return render(argc, argv);
  if (argc == 5 && std::string(argv[1]) == "design")
    return make_design(argv[2], uint32_t(std::atoi(argv[3])), uint32_t(std::atoi(argv[4])));
  if (argc >= 5 && std::string(argv[1]) == "batch") return batch(argc, argv);
  const std::string command = argc > 1 ? argv[1] : "";
  const bool ok = ((command == "scan" || command == "decode") && argc == 3) ||
                  (command == "composite" && (argc == 4 || argc == 5));
  if (!ok) {
    std::cerr << "usage: psd_bench scan|decode FILE | psd_bench composite FILE OUT.png [REPEAT] |\n"
                 "       psd_bench render TEMPLATE DESIGN PRESET.json OUT |\n"
                 "       psd_bench render --embedded TEMPLATE OUT.png\n";
    return 2;
  }
  std::ifstream f(argv[2], std::ios::binary);
  if (!f) {
    std::cerr << "Cannot read " << argv[2] << "\n";
    return 1;
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), {});
  if (command == "composite") {
    const int repeat = argc == 5 ? std::atoi(argv[4]) : 1;
    if (repeat < 1) {
      std::cerr << "REPEAT must be a whole number of at least 1\n";
      return 2;
    }
    return composite(bytes, argv[3], repeat);
  }
  auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
  };
  if (std::string(argv[1]) == "scan") {
    PsdScanResult r = scan_psd(bytes, argv[2], "");
    double ms = elapsed();
    std::cout << to_json(r).dump() << "\n";
    std::cerr << "ms=" << ms << "\n";
    return 0;
  }
  auto doc = psd::parse_psd(bytes, psd::ParseOptions::with_layer_pixels());
  double ms = elapsed();
  if (!doc) {
    std::cerr << doc.error() << "\n";
    std::cerr << "ms=" << ms << "\n";
    return 1;
  }
  size_t layers = 0, pixels = 0;
  auto walk = [&](auto& self, const std::vector<psd::Layer>& list) -> void {
    for (const auto& l : list) {
      ++layers;
      if (l.image_data) pixels += size_t(l.image_data->width) * l.image_data->height;
      self(self, l.children);
    }
  };
  walk(walk, doc->children);
  std::cerr << "layers=" << layers << " pixels=" << pixels << "\n";
  std::cerr << "ms=" << ms << "\n";
  return 0;
}

int main(int argc, char** argv) {
  // A document too large for this machine ends with its sentence and status 1, not an abort.
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::cerr << out_of_memory_message() << "\n";
    return 1;
  }
}
