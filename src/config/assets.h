#pragma once
// The embedded interface assets: a read-only map from the path the page asks for
// ("/index.html", "/assets/index-<hash>.js") to one brotli stream each, decompressed when
// served; the serving rules (index fallbacks, content types) and the page's content
// security policy.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wendelark::config {

struct EmbeddedAsset {
  const char* path;            // with a leading "/" and forward slashes
  const unsigned char* begin;  // the brotli stream
  const unsigned char* end;
  uint64_t served_size;  // bytes once decompressed
};

using AssetSet = std::span<const EmbeddedAsset>;

// The asset set this build embeds (generated from the web build output).
AssetSet embedded_assets();

// The exact entry, or null.
const EmbeddedAsset* find_asset(AssetSet assets, std::string_view path);

// The entry that answers a request path: an empty path or "/" gives "/index.html"; a path
// not in the set is tried with ".html", then "/index.html" appended, and is finally
// answered with "/index.html". Null only when the set has no page at all.
const EmbeddedAsset* resolve_asset(AssetSet assets, std::string_view request_path);

// "text/html", "text/javascript", "text/css", "application/wasm", "image/png", ...
std::string_view content_type_for(std::string_view path);

// The asset's bytes, decompressed.
std::expected<std::vector<uint8_t>, std::string> decompress_asset(const EmbeddedAsset& asset);

// The scheme of local files the page shows (design previews, results, thumbnails).
inline constexpr const char* kLocalFileScheme = "asset";

// The policy every page response carries: scripts only from our own origin (plus
// WebAssembly compilation), connections to the command scheme, images also from the
// local-file scheme, blob: and data:.
std::string served_content_security_policy();

}  // namespace wendelark::config
