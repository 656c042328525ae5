#include "library/library.h"

#include "app/paths.h"

namespace wendelark::library {

namespace fs = std::filesystem;
using app::io_error_to_string;

std::expected<void, std::string> ensure_library_subfolders(const fs::path& root) {
  for (std::string_view name : {kMockupsFolder, kDesignsFolder, kMockupImagesFolder}) {
    const fs::path folder = root / name;
    if (auto made = app::create_dir_all(folder); !made) {
      return std::unexpected("Cannot create " + folder.string() + ": " +
                             io_error_to_string(made.error()));
    }
  }
  return {};
}

std::expected<std::string, std::string> default_library_root() {
  auto app_data = app::resolve_app_data_dir();
  if (!app_data) return std::unexpected(app_data.error());
  const fs::path root = *app_data / "Library";
  if (auto ensured = ensure_library_subfolders(root); !ensured) {
    return std::unexpected(ensured.error());
  }
  return root.string();
}

}  // namespace wendelark::library
