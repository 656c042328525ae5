/*
 * Stores image bytes under a checked file name in the "Imported" folder of the mockup images
 * section and replies with the display path of the written file. The name is checked before any
 * folder is made, so a refused name changes nothing on disk.
 */
#include "library/pasted_image.h"

#include "fs/paths.h"
#include "library/fs_ops.h"
#include "library/import.h"
#include "library/library.h"

namespace wendelark::library {

namespace fs = std::filesystem;

std::expected<std::string, std::string> store_mockup_image_bytes(
    const std::string& library_root, const std::string& name, const std::vector<uint8_t>& bytes) {
  auto file_name = validate_import_set_name(name);
  if (!file_name) return std::unexpected(file_name.error());
  // "photo.PNG" passes; "photo.gif" and plain "photo" are refused.
  if (!has_design_image_extension(*file_name)) {
    return std::unexpected(std::string("Not a supported mockup image"));
  }
  const fs::path root = library_root;
  if (auto ensured = ensure_library_subfolders(root); !ensured) {
    return std::unexpected(ensured.error());
  }
  const fs::path folder = root / kMockupImagesFolder / "Imported";
  if (auto made = fsutil::create_dir_all(folder); !made) {
    return std::unexpected(fsutil::io_error_to_string(made.error()));
  }
  auto written = write_file_no_replace(folder / *file_name, bytes);
  if (!written) return std::unexpected(fsutil::io_error_to_string(written.error()));
  // Replies with the path the write handed back, not the wished one.
  return fsutil::path_to_display_string(*written);
}

}  // namespace wendelark::library
