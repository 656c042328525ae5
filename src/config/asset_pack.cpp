// Build-time tool: compresses every file of the web build output with brotli and writes the
// assembler file that embeds the streams and the C++ table that names them.
//   asset_pack DIST OUT
// Compressed streams are cached under OUT/br by content hash, so an unchanged file is not
// compressed again; the two outputs are rewritten only when they change.
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool write_if_different(const fs::path& p, const std::string& text) {
  if (fs::exists(p) && read_file(p) == text) return true;
  fs::path tmp = p;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) return false;
  }
  fs::rename(tmp, p);
  return true;
}

std::string hex_hash(const std::string& data) {
  unsigned char h[32];
  crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                     nullptr, 0);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : h) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

bool compress(const std::string& data, std::string& out) {
  size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;
  out.resize(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             data.size(), reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return false;
  }
  out.resize(size);
  return true;
}

std::string c_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: asset_pack DIST OUT\n");
    return 2;
  }
  if (sodium_init() < 0) return 1;
  fs::path dist = argv[1], out = argv[2];
  fs::create_directories(out / "br");
  if (!fs::exists(dist / "index.html")) {
    // The page has not been built (no npm yet): embed a page that says so.
    dist = out / "fallback-dist";
    fs::create_directories(dist);
    write_if_different(
        dist / "index.html",
        "<!doctype html><html lang=\"en\"><meta charset=\"UTF-8\"><title>Wendelark</title>"
        "<p>The interface was not built.</p></html>");
  }
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), dist).generic_string());
  }
  std::sort(files.begin(), files.end());

  std::ostringstream asm_text, decl, rows;
  asm_text << ".section .rodata\n";
  for (size_t i = 0; i < files.size(); ++i) {
    std::string data = read_file(dist / files[i]);
    fs::path cached = out / "br" / (hex_hash(data) + ".br");
    if (!fs::exists(cached)) {
      std::string packed;
      if (!compress(data, packed) || !write_if_different(cached, packed)) {
        std::fprintf(stderr, "asset_pack: cannot compress %s\n", files[i].c_str());
        return 1;
      }
    }
    asm_text << ".balign 16\n.global wl_asset_" << i << "\nwl_asset_" << i << ":\n.incbin "
             << c_string(fs::absolute(cached).string()) << "\n.global wl_asset_" << i
             << "_end\nwl_asset_" << i << "_end:\n.byte 0\n";
    decl << "extern \"C\" const unsigned char wl_asset_" << i
         << "[];\nextern \"C\" const unsigned char wl_asset_" << i << "_end[];\n";
    rows << "    {" << c_string("/" + files[i]) << ", wl_asset_" << i << ", wl_asset_" << i
         << "_end, " << data.size() << "u},\n";
  }
  asm_text << ".section .note.GNU-stack,\"\",@progbits\n";
  std::ostringstream cpp;
  cpp << "// Generated from the built page; do not edit.\n#include \"config/assets.h\"\n"
      << decl.str()
      << "\nnamespace wendelark::config {\nnamespace {\nconst EmbeddedAsset kAssets[] = {\n"
      << rows.str() << "};\n}  // namespace\nAssetSet embedded_assets() { return kAssets; }\n"
      << "}  // namespace wendelark::config\n";
  if (!write_if_different(out / "embedded_assets.S", asm_text.str()) ||
      !write_if_different(out / "embedded_assets_table.cpp", cpp.str())) {
    std::fprintf(stderr, "asset_pack: cannot write the outputs\n");
    return 1;
  }
  return 0;
}
