/*
 * Turns a request path into an embedded entry, a content type and the decompressed bytes. The
 * entry is picked through a series of exact lookups, and the type is judged by file extension
 * alone. It matters which path the type is taken from: "/settings" may be answered with the index
 * page, and the requested path has no extension while the entry's own path ends in ".html".
 */
#include "config/assets.h"

#include <brotli/decode.h>

#include <algorithm>

namespace wendelark::config {

const EmbeddedAsset* find_asset(AssetSet assets, std::string_view path) {
  for (const EmbeddedAsset& asset : assets) {
    if (path == asset.path) return &asset;
  }
  return nullptr;
}

// A request for "docs/" becomes "/docs/", then tries "/docs/.html", "/docs/index.html" and lastly
// "/index.html". A missing script or image therefore gets the index page too, not null.
const EmbeddedAsset* resolve_asset(AssetSet assets, std::string_view request_path) {
  std::string path(request_path);
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  if (path == "/") return find_asset(assets, "/index.html");
  if (const EmbeddedAsset* a = find_asset(assets, path)) return a;
  if (const EmbeddedAsset* a = find_asset(assets, path + ".html")) return a;
  // Without this trimming "/docs/" would look up "/docs//index.html", which the exact comparison
  // does not match to "/docs/index.html".
  std::string folder = path;
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  if (const EmbeddedAsset* a = find_asset(assets, folder + "/index.html")) return a;
  return find_asset(assets, "/index.html");
}

std::string_view content_type_for(std::string_view path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder name, so "/v1.2/readme" counts as having no
  // extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext(path.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext == "html" || ext == "htm") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "wasm") return "application/wasm";
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "webp") return "image/webp";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "json") return "application/json";
  if (ext == "ico") return "image/x-icon";
  if (ext == "woff2") return "font/woff2";
  if (ext == "txt" || ext == "md") return "text/plain";
  return "application/octet-stream";
}

std::expected<std::vector<uint8_t>, std::string> decompress_asset(const EmbeddedAsset& asset) {
  std::vector<uint8_t> out(asset.served_size);
  size_t decoded = out.size();
  BrotliDecoderResult result = BrotliDecoderDecompress(static_cast<size_t>(asset.end - asset.begin),
                                                       asset.begin, &decoded, out.data());
  // The decoder takes decoded as the buffer's capacity and sets it to the bytes written. A stream
  // that unpacks to more than served_size fails in the decoder; a shorter one succeeds there and
  // is caught by the second test.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.served_size) {
    return std::unexpected(std::string("the embedded asset ") + asset.path + " is damaged");
  }
  return out;
}

std::string served_content_security_policy() {
  std::string local = std::string(kLocalFileScheme) + ":";
  return "default-src 'self'; "
         "script-src 'self' 'wasm-unsafe-eval'; "
         "worker-src 'self'; "
         "connect-src 'self' ipc: " +
         local +
         " blob: data:; "
         "img-src 'self' " +
         local +
         " ipc: blob: data:; "
         "style-src 'self' 'unsafe-inline'; "
         "font-src 'self' data:; "
         "media-src 'self' " +
         local +
         " blob:; "
         "object-src 'none'; "
         "frame-src 'none'; "
         "base-uri 'none'; "
         "form-action 'none'";
}

}  // namespace wendelark::config
