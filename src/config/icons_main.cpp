// Build-time tool: writes the application icon as PNG files, one per size.
//   wendelark_icons OUTDIR SIZE...   ->  OUTDIR/<size>x<size>.png
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "config/icon.h"

namespace {

// Writes under a temporary name and renames last, so a failure while writing leaves an existing
// file at path as it was.
bool write_png(const std::string& path, const wendelark::config::Icon& icon) {
  std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // libpng reports errors by jumping back to this setjmp, so this branch also cleans up after a
  // failure in any png call below. The order matters: the jump buffer exists once png does.
  if (!png || !info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, icon.width, icon.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < icon.height; ++y) {
    png_write_row(png, const_cast<png_bytep>(&icon.rgba[static_cast<size_t>(y) * icon.width * 4]));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // Buffered bytes may reach the disk as late as the close, so a failed close counts as a failed
  // write and skips the rename.
  if (std::fclose(f) != 0) return false;
  std::filesystem::rename(tmp, path);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: wendelark_icons OUTDIR SIZE...\n");
    return 2;
  }
  std::filesystem::create_directories(argv[1]);
  for (int i = 2; i < argc; ++i) {
    int size = std::atoi(argv[i]);
    // atoi gives 0 for text that is no number, which this range turns away too. Sizes already
    // written stay on disk.
    if (size < 8 || size > 1024) return 2;
    std::string path =
        std::string(argv[1]) + "/" + std::to_string(size) + "x" + std::to_string(size) + ".png";
    if (!write_png(path, wendelark::config::render_icon(size))) {
      std::fprintf(stderr, "wendelark_icons: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
