#pragma once
// The built user interface, compiled into the executable and served from memory.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace wendelark::config {

struct EmbeddedAsset {
  const char* path;  // relative to the page's folder, e.g. "index.html", "assets/index.js"
  const unsigned char* begin;
  const unsigned char* end;
  const char* content_type;
};

std::span<const EmbeddedAsset> embedded_assets();

// The asset at a page path, or nothing.
const EmbeddedAsset* find_asset(std::string_view path);

}  // namespace wendelark::config
