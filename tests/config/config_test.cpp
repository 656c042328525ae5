/*
 * Checks the app's fixed configuration, version comparison, command permissions, asset lookup and
 * default window icon. Tests that need assets compress a few short texts into a FakeAssets, whose
 * set() gives a table of pointers into its own vectors; that object must outlive every use of the
 * table's entries. The permission tests combine the app's real permission tables and capability in
 * a RuntimeAuthority and ask it for decisions. Expected values are written out here, so a
 * deliberate change to the configuration or the grants has to be repeated in this code.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/app_config.h"

namespace wendelark::config {
namespace {

// A small asset set made the way the build makes it: one brotli stream per file.
struct FakeAssets {
  // Entry i of paths, streams and sizes describes one file. The sizes are those before
  // compression, which the stream's own length does not tell.
  std::vector<std::string> paths;
  std::vector<std::vector<uint8_t>> streams;
  std::vector<EmbeddedAsset> table;

  void add(std::string path, const std::string& content) {
    // The size goes into the encoder as the room available and comes out as the bytes written.
    size_t size = BrotliEncoderMaxCompressedSize(content.size()) + 16;
    std::vector<uint8_t> out(size);
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, content.size(),
                                      reinterpret_cast<const uint8_t*>(content.data()), &size,
                                      out.data()));
    // The table takes the stream's end from the vector's length, so the unused room must be cut
    // off.
    out.resize(size);
    paths.push_back(std::move(path));
    streams.push_back(std::move(out));
    sizes.push_back(content.size());
  }
  AssetSet set() {
    // The table is rebuilt on each call because add() can move the strings and vectors it points
    // into. Call set() after the last add(), and do not keep entries from an earlier call.
    table.clear();
    for (size_t i = 0; i < paths.size(); ++i) {
      table.push_back(
          {paths[i].c_str(), streams[i].data(), streams[i].data() + streams[i].size(), sizes[i]});
    }
    return table;
  }
  std::vector<uint64_t> sizes;
};

FakeAssets page_assets() {
  FakeAssets a;
  a.add("/index.html", "<!doctype html><title>Wendelark</title><div id=\"root\"></div>");
  a.add("/assets/index-abcd1234.js", "console.log(1)");
  a.add("/assets/index-abcd1234.css", "body{}");
  a.add("/assets/renderer.worker-abcd1234.js", "self.onmessage=()=>{}");
  // The length is given because the text starts with a zero byte; without it the string would be
  // empty.
  a.add("/assets/compressor-abcd1234.wasm", std::string("\0asm\1\0\0\0", 8));
  a.add("/sample-tote-mockup.png", "\x89PNG");
  // This page and "/about.html" are there for the lookups that leave out "index.html" or ".html".
  a.add("/docs/index.html", "<p>docs</p>");
  a.add("/about.html", "<p>about</p>");
  return a;
}

TEST(Identity, ContextCarriesTheFixedValues) {
  FakeAssets assets = page_assets();
  AppContext c = build_app_context(assets.set());
  EXPECT_EQ(c.configuration.product_name, "Wendelark");
  EXPECT_EQ(c.configuration.version, "0.1.87");
  EXPECT_EQ(c.configuration.identifier, "com.wendelark.desktop");
  EXPECT_FALSE(c.configuration.main_binary_name);
  EXPECT_TRUE(c.configuration.windows.empty());
  EXPECT_EQ(c.package_info.name, "Wendelark");
  EXPECT_EQ(c.package_info.package_name, "wendelark-desktop");
  EXPECT_EQ(c.package_info.description, "Wendelark desktop app");
  // The version is checked as the text "0.1.87" and again as the parsed parts 0, 1 and 87; a new
  // version changes both places.
  EXPECT_EQ(c.package_info.version.major, 0u);
  EXPECT_EQ(c.package_info.version.minor, 1u);
  EXPECT_EQ(c.package_info.version.patch, 87u);
  EXPECT_TRUE(c.package_info.version.pre.empty());
  EXPECT_TRUE(c.package_info.version.build.empty());
  // The configured values stay as written; what is served differs (see the CSP test below).
  EXPECT_FALSE(c.configuration.security.csp);
  EXPECT_EQ(c.configuration.security.asset_protocol.scope_allow, std::vector<std::string>{"**"});
  EXPECT_FALSE(c.configuration.security.freeze_prototype);
  EXPECT_EQ(c.configuration.build.dev_url, "http://127.0.0.1:1420/");
  EXPECT_EQ(c.configuration.build.frontend_dist, "../dist");
  EXPECT_EQ(c.assets.size(), assets.paths.size());
}

TEST(Identity, PluginSettingsGiveTheUpdaterItsEntryAndOthersNull) {
  AppConfiguration c = app_configuration();
  const auto& updater = c.plugin_settings("updater");
  ASSERT_TRUE(updater.is_object());
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  std::string endpoint = updater["endpoints"][0];
  // The scheme and the end of the path are fixed, while the host between them is left open.
  EXPECT_TRUE(endpoint.starts_with("https://"));
  EXPECT_TRUE(endpoint.ends_with("/apps/updates/dev/latest.json"));
  EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);
  EXPECT_EQ(updater["windows"]["installMode"], "passive");
  EXPECT_TRUE(c.plugin_settings("dialog").is_null());
  EXPECT_TRUE(c.plugin_settings("process").is_null());
}

TEST(Identity, ContextNeedsThePage) {
  // The page is the answer for unknown paths, so a set without it is refused when the context is
  // built and not at the first request.
  FakeAssets none;
  none.add("/other.js", "x");
  EXPECT_THROW(build_app_context(none.set()), std::runtime_error);
}

// Numeric parts compare as numbers, so pre-release 2 comes before 10, which a text comparison
// would turn round. A number ranks below a word (alpha.1 before alpha.beta), a pre-release below
// its release, and text after "+" does not count.
TEST(SemVerTest, ParseAndPrecedence) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"0.1.87", "0.1.87", 0},
      {"0.1.88", "0.1.87", 1},
      {"0.2.0", "0.1.99", 1},
      {"1.0.0-alpha", "1.0.0", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-2", "1.0.0-10", -1},
      {"1.0.0+b1", "1.0.0+b2", 0},
  };
  for (const Case& c : cases) {
    auto a = parse_semver(c.a), b = parse_semver(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(compare_semver(*a, *b), c.order) << c.a << " vs " << c.b;
  }
  // Parsing is strict: a leading "v", a blank, a leading zero or an empty pre-release is refused
  // rather than trimmed, so callers must pass the bare version.
  for (const char* bad :
       {"", "1", "1.2", "01.2.3", "1.2.3.4", "1.2.x", "1.2.3-", "v1.2.3", " 1.2.3"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
}

TEST(Capability, GrantsExactlyTheAllowedCommands) {
  RuntimeAuthority a(permission_tables(), app_capability());
  // The total catches a grant that brings in more commands than the names below would show. Adding
  // or removing a grant means updating it.
  EXPECT_EQ(a.allowed_commands().size(), 109u);
  for (const char* name :
       {"plugin:window|set_size", "plugin:window|center", "plugin:window|inner_size",
        "plugin:window|current_monitor", "plugin:dialog|open", "plugin:updater|check",
        "plugin:updater|download_and_install", "plugin:process|restart", "plugin:event|listen"}) {
    EXPECT_TRUE(a.allows(name)) << name;
  }
  for (const char* name :
       {"plugin:window|minimize", "plugin:opener|open_path", "plugin:window|set_fullscreen"}) {
    EXPECT_FALSE(a.allows(name)) << name;
  }
}

// A plugin command needs a grant, a window the capability covers and the app's own page. A name
// without "plugin:" that comes from that page gives app_command even when no such command exists,
// so finding that out is left to a later step.
TEST(Capability, ChecksWindowOriginAndKind) {
  RuntimeAuthority a(permission_tables(), app_capability());
  const std::string page = "app://localhost/index.html";
  struct Case {
    const char* command;
    const char* window;
    std::string url;
    CallDecision decision;
  } cases[] = {
      {"plugin:window|set_size", "automation", page, CallDecision::plugin_command},
      {"plugin:window|center", "main", "app://localhost", CallDecision::plugin_command},
      {"plugin:window|inner_size", "main", page, CallDecision::plugin_command},
      {"plugin:window|minimize", "main", page, CallDecision::refused},
      {"plugin:opener|open_path", "main", page, CallDecision::refused},
      {"plugin:dialog|open", "settings", page, CallDecision::refused},
      {"plugin:dialog|open", "main", "http://127.0.0.1:8080/", CallDecision::refused},
      {"plugin:dialog|open", "main", "null", CallDecision::refused},
      {"read_settings", "main", page, CallDecision::app_command},
      {"read_settings", "automation", page, CallDecision::app_command},
      {"no_such_command", "main", page, CallDecision::app_command},
      {"read_settings", "main", "https://example.com/", CallDecision::refused},
      {"read_settings", "main", "asset://localhost/home/u/page.html", CallDecision::refused},
      {"read_settings", "main", "app://localhost.example.com/", CallDecision::refused},
      {"plugin:window|set_size", "main", "APP://LOCALHOST/index.html",
       CallDecision::plugin_command},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(a.check(c.command, c.window, c.url), c.decision)
        << c.command << " " << c.window << " " << c.url;
  }
  EXPECT_EQ(acl_refusal("plugin:window|minimize"),
            "Command plugin:window|minimize not allowed by ACL");
  EXPECT_EQ(command_not_found_sentence("nope"), "Command nope not found");
}

TEST(Capability, OpenerScopeAllowsOnlyItsFourPatterns) {
  RuntimeAuthority a(permission_tables(), app_capability());
  EXPECT_EQ(a.opener_url_scope(),
            (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
  for (const char* ok : {"https://example.com/x", "http://a", "mailto:a@b.c", "tel:+123"}) {
    EXPECT_TRUE(a.opener_url_allowed(ok)) << ok;
  }
  for (const char* no :
       {"file:///etc/passwd", "javascript:alert(1)", "ftp://x", "HTTPS://upper", " https://x"}) {
    EXPECT_FALSE(a.opener_url_allowed(no)) << no;
  }
}

TEST(Capability, UnknownGrantFailsTheBuild) {
  Capability c = app_capability();
  // The rest of the capability is the app's own, so the unknown name is the only cause of the
  // exception.
  c.permissions.push_back("nothing:default");
  EXPECT_THROW(RuntimeAuthority(permission_tables(), c), std::runtime_error);
}

TEST(Assets, RequestsResolveWithFallbacks) {
  FakeAssets assets = page_assets();
  AssetSet set = assets.set();
  // An exact name is served as it is, "/about" finds "/about.html" and "/docs" finds the index
  // page of its folder. Anything else gets the page, including the path with "..", so the result
  // is not null while the set has a page.
  struct Case {
    const char* request;
    const char* served;
  } cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/nope", "/index.html"},
      {"/assets/index-abcd1234.js", "/assets/index-abcd1234.js"},
      {"/about", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/../../etc/passwd", "/index.html"},
      {"/sample-tote-mockup.png", "/sample-tote-mockup.png"},
  };
  for (const Case& c : cases) {
    const EmbeddedAsset* a = resolve_asset(set, c.request);
    ASSERT_NE(a, nullptr) << c.request;
    EXPECT_STREQ(a->path, c.served) << c.request;
  }
  auto bytes = decompress_asset(*resolve_asset(set, "/assets/index-abcd1234.css"));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "body{}");
}

// The extension is matched without regard to case ("x.WASM"), and a dot in a folder name is not
// one, which leaves "/a.dir/noext" with the general binary type.
TEST(Assets, ContentTypes) {
  EXPECT_EQ(content_type_for("/index.html"), "text/html");
  EXPECT_EQ(content_type_for("/assets/renderer.worker-abcd1234.js"), "text/javascript");
  EXPECT_EQ(content_type_for("/engine/page-engine.mjs"), "text/javascript");
  EXPECT_EQ(content_type_for("/assets/index-abcd1234.css"), "text/css");
  EXPECT_EQ(content_type_for("/assets/x.WASM"), "application/wasm");
  EXPECT_EQ(content_type_for("/sample-tote-mockup.png"), "image/png");
  EXPECT_EQ(content_type_for("/a.dir/noext"), "application/octet-stream");
}

TEST(Assets, DamagedStreamIsAnErrorNotACrash) {
  const unsigned char junk[] = {1, 2, 3, 4};
  // The second pointer is one past the last byte, and 100 is the size claimed for the decompressed
  // data.
  EmbeddedAsset bad{"/x.js", junk, junk + sizeof junk, 100};
  EXPECT_FALSE(decompress_asset(bad));
}

TEST(Assets, PolicyKeepsScriptsToOurOrigin) {
  std::string csp = served_content_security_policy();
  EXPECT_NE(csp.find("script-src 'self' 'wasm-unsafe-eval';"), std::string::npos);
  EXPECT_NE(csp.find("connect-src 'self' ipc:"), std::string::npos);
  // The closing semicolon fixes the whole list of image sources; the connect-src check above has
  // none and leaves room for more.
  EXPECT_NE(csp.find("img-src 'self' asset: ipc: blob: data:;"), std::string::npos);
  EXPECT_NE(csp.find("object-src 'none'"), std::string::npos);
  // "wasm-" has five characters, so the first "unsafe-eval'" must be the tail of
  // "wasm-unsafe-eval'". A plain 'unsafe-eval' placed before it would be found first and break the
  // equality.
  EXPECT_EQ(csp.find("unsafe-eval'"), csp.find("wasm-unsafe-eval'") + 5);
  EXPECT_EQ(csp.find("file:"), std::string::npos);
}

TEST(IconTest, DefaultIconIsThe32PixelPicture) {
  Icon icon = default_window_icon();
  ASSERT_EQ(icon.width, 32);
  ASSERT_EQ(icon.height, 32);
  // 32 * 32 pixels of 4 bytes make 4096. These are assertions because px below reads without a
  // range check.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  EXPECT_EQ(icon.rgba[3], 0) << "the top-left pixel lies outside the rounded corner";
  // Rows follow one another from the top: px(16, 1) starts at (32 + 16) * 4 = 192.
  auto px = [&](int x, int y) { return &icon.rgba[(y * 32 + x) * 4]; };
  // The frame is teal, the field white, the letter's middle stroke teal again.
  const uint8_t* frame = px(16, 1);
  EXPECT_EQ(frame[3], 255);
  EXPECT_NEAR(frame[0], 0, 40);
  EXPECT_NEAR(frame[1], 94, 40);
  EXPECT_NEAR(frame[2], 83, 40);
  const uint8_t* field = px(16, 5);
  EXPECT_EQ(field[0], 255);
  EXPECT_EQ(field[3], 255);
  const uint8_t* letter = px(9, 16);
  // Red alone tells the two colours apart: it is 255 in the white field and near 0 in teal.
  EXPECT_LT(letter[0], 128);
}

}  // namespace
}  // namespace wendelark::config
