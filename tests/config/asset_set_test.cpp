// The executable's own asset set, as the build embedded it from the web build output: the page,
// everything it loads (its script, style sheet, the page engine module and whatever these
// import) with the content type the web view needs, and the sample image.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/assets.h"

namespace wendelark::config {
namespace {

// A stream that does not decompress is recorded as a test failure and read as empty text, so the
// caller goes on with no references instead of using a result that is not there.
std::string text_of(const EmbeddedAsset& asset) {
  auto bytes = decompress_asset(asset);
  if (!bytes) {
    ADD_FAILURE() << bytes.error();
    return {};
  }
  return std::string(bytes->begin(), bytes->end());
}

std::string_view extension_of(std::string_view path) {
  size_t dot = path.rfind('.');
  size_t slash = path.rfind('/');
  // The last dot counts only after the last slash. In "/a.dir/noext" the dot is at 2 and the slash
  // at 6, so the path has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return path.substr(dot + 1);
}

// What the web view needs for each kind of file the page loads.
std::string_view wanted_type(std::string_view path) {
  // An empty result means no type is asked for, and walk_from_page then skips its check.
  // PageLoadsOnlyWhatTheSetHoldsWithItsContentTypes compares every loaded path without that
  // exception, so a new kind of file on the page needs its line here.
  std::string_view ext = extension_of(path);
  if (ext == "html") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "wasm") return "application/wasm";
  if (ext == "png") return "image/png";
  return {};
}

// A reference resolved against the folder of the asset that names it; external and inline
// ones (data:, blob:, http: ...) are not assets and give "".
std::string resolve(std::string_view from, std::string_view ref) {
  // Query and fragment go first, so a colon inside them does not make a reference look external.
  // "font.woff2?v=2" becomes "font.woff2", and a bare "#top" becomes empty and gives "".
  ref = ref.substr(0, ref.find_first_of("?#"));
  if (ref.empty() || ref.find(':') != std::string_view::npos || ref.starts_with("//")) return {};
  // The folder is everything up to and including the last slash: "/assets/" for
  // "/assets/index-abcd1234.js".
  std::string joined = ref.front() == '/'
                           ? std::string(ref)
                           : std::string(from.substr(0, from.rfind('/') + 1)) + std::string(ref);
  std::vector<std::string> parts;
  // Scanning starts behind the leading slash. "/assets/../engine/page-engine.mjs" pushes "assets",
  // drops it at "..", then pushes "engine" and "page-engine.mjs".
  size_t start = 1;
  while (start <= joined.size()) {
    size_t end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    std::string part = joined.substr(start, end - start);
    if (part == "..") {
      // A ".." at the root has nothing to drop and is ignored, so the result cannot climb above
      // "/".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (const std::string& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

// These characters bound a name when code_references walks backwards. Quotes, backslashes, blanks
// and braces are left out, so a name put together in a template such as `a-${x}.js` stops at the
// brace and is not taken.
bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.' || c == '/' || c == '~';
}

// The page's src and href attributes.
std::vector<std::string> page_references(std::string_view html) {
  // All src values come before all href values, whatever their order in the page.
  std::vector<std::string> out;
  for (std::string_view attr : {"src=\"", "href=\""}) {
    for (size_t at = html.find(attr); at != std::string_view::npos; at = html.find(attr, at + 1)) {
      if (at > 0 && name_char(html[at - 1])) continue;  // data-src=, xlink:href= ...
      size_t begin = at + attr.size();
      size_t end = html.find('"', begin);
      if (end != std::string_view::npos) out.emplace_back(html.substr(begin, end - begin));
    }
  }
  return out;
}

// In a script or style sheet: every quoted name of a script, style sheet or WebAssembly
// module ("./chunk-1a2b.js", "/engine/page-engine.mjs", 'page-engine.wasm'), and the
// style sheet's url(...) values.
std::vector<std::string> code_references(std::string_view text) {
  std::vector<std::string> out;
  // One pass for each extension, so the result is grouped by extension and not by position in the
  // text. Repeated names stay in; the walk drops them later.
  for (std::string_view ext : {".js", ".mjs", ".css", ".wasm"}) {
    for (size_t at = text.find(ext); at != std::string_view::npos; at = text.find(ext, at + 1)) {
      size_t end = at + ext.size();
      if (end >= text.size()) continue;
      char quote = text[end];
      // The extension must stand directly before a quote. This keeps ".js" from matching inside
      // "data.json", where an "o" follows.
      if (quote != '"' && quote != '\'' && quote != '`') continue;
      size_t begin = at;
      while (begin > 0 && name_char(text[begin - 1])) --begin;
      // a bare extension (".js") or anything not opened by the same quote is no name
      if (begin == at || begin == 0 || text[begin - 1] != quote) continue;
      out.emplace_back(text.substr(begin, end - begin));
    }
  }
  for (size_t at = text.find("url("); at != std::string_view::npos;
       at = text.find("url(", at + 1)) {
    // Without a closing parenthesis here no later url( can have one either, so the scan ends.
    size_t end = text.find(')', at);
    if (end == std::string_view::npos) break;
    std::string_view value = text.substr(at + 4, end - at - 4);
    if (!value.empty() && (value.front() == '"' || value.front() == '\'')) value = value.substr(1);
    if (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
    // Empty values and data: addresses are passed on as they are; resolve turns them into "".
    out.emplace_back(value);
  }
  return out;
}

// A path appears at most once in each list, because the walk admits a target only the first time
// it is named. An asset missing under two names in the code is therefore one problem, which
// LeavingOutAnyAssetThePageLoadsIsFound counts on.
struct Walk {
  std::vector<std::string> loaded;    // every asset reached from the page, the page first
  std::vector<std::string> problems;  // each missing asset or wrong type, with who names it
};

// Follows the references from the page through every script and style sheet it reaches.
Walk walk_from_page(AssetSet assets) {
  Walk walk;
  std::set<std::string> seen{"/index.html"};
  std::deque<std::string> queue{"/index.html"};
  while (!queue.empty()) {
    std::string path = queue.front();
    queue.pop_front();
    const EmbeddedAsset* asset = find_asset(assets, path);
    // Nobody names the page itself: without "/index.html" both lists stay empty, so callers must
    // check the page or the number of loaded assets themselves.
    if (!asset) continue;  // reported by whoever named it
    walk.loaded.push_back(path);
    std::string_view ext = extension_of(path);
    // Every reached asset is decompressed, images and WebAssembly included, so a damaged stream
    // fails the test even where no references are looked for.
    std::string text = text_of(*asset);
    std::vector<std::string> refs;
    if (ext == "html")
      refs = page_references(text);
    else if (ext == "js" || ext == "mjs" || ext == "css")
      refs = code_references(text);
    for (const std::string& ref : refs) {
      std::string target = resolve(path, ref);
      if (target.empty() || !seen.insert(target).second) continue;
      const EmbeddedAsset* found = find_asset(assets, target);
      if (!found) {
        walk.problems.push_back(target + " (named by " + path + ") is not in the set");
        continue;
      }
      std::string_view want = wanted_type(target);
      if (!want.empty() && content_type_for(target) != want) {
        walk.problems.push_back(target + " is served as " + std::string(content_type_for(target)));
      }
      // An asset with the wrong type is still followed, so one such problem does not hide those
      // behind it.
      queue.push_back(target);
    }
  }
  return walk;
}

// A set with no page at all is not the fallback: the tests then run and fail on their own checks
// instead of being skipped.
bool fallback_page(AssetSet assets) {
  const EmbeddedAsset* page = find_asset(assets, "/index.html");
  return page && text_of(*page).find("The interface was not built.") != std::string::npos;
}

// Each byte goes through uint8_t first, since a signed char would spread its sign bit over the
// upper bytes. 00 00 05 A8 gives 5 * 256 + 168 = 1448. The caller makes sure that four bytes are
// there.
uint32_t big_endian(const std::string& s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
         (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

// Skipping in SetUp keeps the test body from running. AssetReferences does not use this fixture,
// so the reference parsing is tested without a web build too.
class EmbeddedSet : public ::testing::Test {
 protected:
  void SetUp() override {
    if (fallback_page(embedded_assets())) {
      GTEST_SKIP() << "the web build was not run (no npm): the executable embeds the fallback page";
    }
  }
};

TEST_F(EmbeddedSet, PageLoadsOnlyWhatTheSetHoldsWithItsContentTypes) {
  AssetSet assets = embedded_assets();
  const EmbeddedAsset* page = find_asset(assets, "/index.html");
  ASSERT_NE(page, nullptr);
  std::string html = text_of(*page);
  EXPECT_NE(html.find("<title>Wendelark</title>"), std::string::npos);
  EXPECT_NE(html.find("<div id=\"root\"></div>"), std::string::npos);
  // The page is also the answer for paths that name no asset: it names what it loads from the root.
  std::vector<std::string> named = page_references(html);
  ASSERT_FALSE(named.empty());
  // A relative "./assets/x.js" on a page answered for "/a/b" would be asked for as
  // "/a/assets/x.js".
  for (const std::string& ref : named) EXPECT_TRUE(ref.starts_with("/assets/")) << ref;

  Walk walk = walk_from_page(assets);
  EXPECT_EQ(walk.problems, std::vector<std::string>{});
  // Extensions are compared whole, so the engine's .mjs module does not count as the main script.
  auto count = [&](std::string_view ext) {
    int n = 0;
    for (const std::string& p : walk.loaded) n += extension_of(p) == ext;
    return n;
  };
  EXPECT_GE(count("js"), 1) << "the main script";
  EXPECT_EQ(count("css"), 1) << "the style sheet";
  EXPECT_EQ(count("wasm"), 1) << "the page engine's WebAssembly";
  bool engine = false;
  for (const std::string& p : walk.loaded) engine = engine || p == "/engine/page-engine.mjs";
  EXPECT_TRUE(engine) << "the main script loads the page engine module";
  for (const std::string& p : walk.loaded) {
    EXPECT_EQ(content_type_for(p), wanted_type(p)) << p;
    // Comparing pointers shows that the request found this very entry and not the page as a
    // fallback.
    EXPECT_EQ(resolve_asset(assets, p), find_asset(assets, p)) << p;
  }
}

TEST_F(EmbeddedSet, LeavingOutAnyAssetThePageLoadsIsFound) {
  AssetSet assets = embedded_assets();
  Walk whole = walk_from_page(assets);
  ASSERT_GT(whole.loaded.size(), 3u);
  for (const std::string& left_out : whole.loaded) {
    if (left_out == "/index.html") continue;
    std::vector<EmbeddedAsset> fewer;
    for (const EmbeddedAsset& a : assets) {
      if (left_out != a.path) fewer.push_back(a);
    }
    Walk walk = walk_from_page(fewer);
    // Exactly one problem, because the references of the asset left out are never read: without
    // the engine module, a file that only the module names is not reached and not reported.
    ASSERT_EQ(walk.problems.size(), 1u) << left_out;
    EXPECT_TRUE(walk.problems[0].starts_with(left_out + " (named by ")) << walk.problems[0];
  }
}

TEST_F(EmbeddedSet, SampleImageIsA1448By1086RgbPng) {
  AssetSet assets = embedded_assets();
  const EmbeddedAsset* image = find_asset(assets, "/sample-tote-mockup.png");
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(resolve_asset(assets, "/sample-tote-mockup.png"), image);
  EXPECT_EQ(content_type_for(image->path), "image/png");
  std::string png = text_of(*image);
  // The signature takes 8 bytes and the IHDR chunk 25 (length 4, type 4, data 13, checksum 4), so
  // beyond 33 bytes every offset read below exists: width at 16, height at 20, depth at 24, colour
  // type at 25.
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(big_endian(png, 16), 1448u);
  EXPECT_EQ(big_endian(png, 20), 1086u);
  EXPECT_EQ(png[24], 8) << "8 bits a channel";
  EXPECT_EQ(png[25], 2) << "RGB";
}

TEST(AssetReferences, ResolveAgainstTheNamingAsset) {
  struct Case {
    const char* from;
    const char* ref;
    const char* path;
  } cases[] = {
      {"/index.html", "/assets/index-abcd1234.js", "/assets/index-abcd1234.js"},
      {"/index.html", "./assets/index-abcd1234.css", "/assets/index-abcd1234.css"},
      {"/assets/index-abcd1234.js", "./chunk-1.js", "/assets/chunk-1.js"},
      {"/assets/index-abcd1234.js", "../engine/page-engine.mjs", "/engine/page-engine.mjs"},
      {"/engine/page-engine.mjs", "page-engine.wasm", "/engine/page-engine.wasm"},
      {"/assets/a.css", "font.woff2?v=2", "/assets/font.woff2"},
      {"/assets/a.css", "data:image/svg+xml,%3Csvg%3E", ""},
      {"/index.html", "https://example.com/x.js", ""},
      {"/index.html", "//cdn.example.com/x.js", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve(c.from, c.ref), c.path) << c.from << " " << c.ref;
  // Expected in pass order: .js, .mjs, .css, .wasm, then url(...), which names "i.css" a second
  // time. The bare ".js" has no name, and the walk back from "x.js" stops at a backslash instead
  // of the opening quote.
  EXPECT_EQ(code_references("import(\"./a-1.js\");x=\".js\";new URL('/e/m.mjs',u);y=`w.wasm`;"
                            "z=\"C:\\\\x.js\";url(\"i.css\")"),
            (std::vector<std::string>{"./a-1.js", "/e/m.mjs", "i.css", "w.wasm", "i.css"}));
  EXPECT_EQ(
      page_references("<script src=\"/a.js\"></script><link href=\"/b.css\"><i data-src=\"c\">"),
      (std::vector<std::string>{"/a.js", "/b.css"}));
}

}  // namespace
}  // namespace wendelark::config
