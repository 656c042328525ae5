/*
 * Tests an updater from the release manifest down to the files on disk, with no real server.
 * Helpers sign data with throw-away keys, pack small archives in memory and lay out a versioned
 * installation behind a `current` link. The pieces are tried alone first: judging a manifest,
 * checking a signature, finding an installation, unpacking and switching. Then an Updater runs
 * against a FakeServer, where a check yields an offer whose rid the download and install steps
 * take. Failures that involve an installation share one rule: it must end up exactly as it was.
 */
#include "platform/updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <map>

#include "common/temp_dir.h"

namespace wendelark::platform {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string b64(const std::vector<uint8_t>& bytes) {
  // The length macro counts the closing NUL, so the string starts one character too long: 3 bytes
  // give 5, and the resize below cuts that to the 4 real characters.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// A throw-away minisign key made for the test.
struct TestKey {
  uint8_t pk[32];
  uint8_t sk[64];
  uint8_t id[8];
  TestKey() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
    randombytes_buf(id, sizeof id);
  }
  std::string pubkey_setting() const {
    // The key line holds 2 tag bytes, 8 id bytes and 32 key bytes, 42 in all, before it is
    // encoded.
    std::vector<uint8_t> raw = {'E', 'd'};
    raw.insert(raw.end(), id, id + 8);
    raw.insert(raw.end(), pk, pk + 32);
    std::array<uint8_t, 8> key_id;
    std::copy(id, id + 8, key_id.begin());
    std::string text = "untrusted comment: minisign public key: " + minisign_key_id_text(key_id) +
                       "\n" + b64(raw) + "\n";
    // The setting is the whole two-line key text in base64 once more. Its padding is dropped
    // below, so the parser is also tried on unpadded input.
    std::string setting = b64(std::vector<uint8_t>(text.begin(), text.end()));
    while (!setting.empty() && setting.back() == '=') setting.pop_back();
    return setting;
  }
  // The signature file text; `prehashed` is minisign's default form.
  std::string sign(const std::string& data, bool prehashed = true,
                   std::string trusted = "timestamp:1") const {
    std::vector<uint8_t> message(data.begin(), data.end());
    // In the prehashed form the signature covers a 64-byte BLAKE2b hash instead of the data. The
    // hash reads from `data`, because the resize has already changed `message`.
    if (prehashed) {
      message.resize(crypto_generichash_BYTES_MAX);
      crypto_generichash(message.data(), message.size(),
                         reinterpret_cast<const uint8_t*>(data.data()), data.size(), nullptr, 0);
    }
    uint8_t sig[64];
    crypto_sign_detached(sig, nullptr, message.data(), message.size(), sk);
    // The tag tells the verifier which form was signed: "ED" for the hash, "Ed" for the data
    // itself. With the id and the signature the line is 2 + 8 + 64 = 74 bytes.
    std::vector<uint8_t> line = {'E', static_cast<uint8_t>(prehashed ? 'D' : 'd')};
    line.insert(line.end(), id, id + 8);
    line.insert(line.end(), sig, sig + 64);
    // The second signature covers the first one followed by the trusted comment, which ties the
    // comment to this signature.
    std::vector<uint8_t> global_msg(sig, sig + 64);
    global_msg.insert(global_msg.end(), trusted.begin(), trusted.end());
    uint8_t global[64];
    crypto_sign_detached(global, nullptr, global_msg.data(), global_msg.size(), sk);
    return "untrusted comment: test\n" + b64(line) + "\ntrusted comment: " + trusted + "\n" +
           b64(std::vector<uint8_t>(global, global + 64)) + "\n";
  }
};

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const fs::path& p, const std::string& text) {
  // Creates missing parent folders, so callers can name a deep path in one go.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A .tar.gz with the given entries (name -> content).
std::string make_package(const std::vector<std::pair<std::string, std::string>>& entries) {
  // The archive goes into this fixed 8 MiB buffer, so the compressed package has to fit in it.
  std::vector<char> buffer(8 << 20);
  size_t used = 0;
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  for (const auto& [name, content] : entries) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    // A tar header carries the size of its entry, so the size must be set before the header is
    // written.
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0755);
    archive_write_header(a, e);
    archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
  // Closing flushes the compressor, so `used` has its final value only after this call.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

// An installation as scripts/install leaves it, at version 0.1.87.
struct TestInstall {
  testing::TempDir dir;
  // Built from `dir`, so it must stay declared after it: members are initialised in order of
  // declaration.
  fs::path root = dir.path() / "lib" / "wendelark";
  TestInstall() {
    write(root / "install.json", R"({"kind":"user"})");
    write(root / "versions" / "0.1.87" / "wendelark-desktop", "old app");
    write(root / "versions" / "0.1.87" / "wendelark", "old tool");
    // The link target is relative to the root, and current_target() returns this literal text, so
    // tests compare with "versions/..." and not with a full path.
    fs::create_directory_symlink("versions/0.1.87", root / "current");
  }
  Installation install() const {
    return *find_installation(root / "current" / "wendelark-desktop");
  }
  std::string current_target() const { return fs::read_symlink(root / "current").string(); }
  // Nothing but the untouched old version, the link and the marker.
  void expect_unchanged() const {
    EXPECT_EQ(current_target(), "versions/0.1.87");
    EXPECT_EQ(read(root / "current" / "wendelark-desktop"), "old app");
    EXPECT_EQ(read(root / "current" / "wendelark"), "old tool");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root / "versions"))
      names.push_back(e.path().filename().string());
    // A half-unpacked folder for the new version would show up here as a second name.
    EXPECT_EQ(names, std::vector<std::string>{"0.1.87"});
    // The same goes for the root: a leftover temporary file or link beside the three known names
    // fails the test.
    for (const auto& e : fs::directory_iterator(root)) {
      std::string n = e.path().filename().string();
      EXPECT_TRUE(n == "install.json" || n == "current" || n == "versions") << n;
    }
  }
};

// The same version as the folder that TestInstall creates.
const SemVer kCurrent{0, 1, 87, "", ""};

TEST(UpdaterManifest, EndsAsTheStatusAndBodySay) {
  // Two packages for one machine: kind "user" has to pick the linux-x86_64-user entry, and an
  // empty kind the plain linux-x86_64 one.
  json both = {{"version", "0.2.0"},
               {"pub_date", "2026-12-01T10:00:00Z"},
               {"platforms",
                {{"linux-x86_64", {{"url", "https://h/plain.tar.gz"}, {"signature", "s1"}}},
                 {"linux-x86_64-user", {{"url", "https://h/user.tar.gz"}, {"signature", "s2"}}}}}};
  // The rows cover no update, offers and errors. Versions compare by number: 0.1.9 is older than
  // 0.1.87 because 9 < 87, although it sorts later as text, so it is not offered. A leading "v",
  // as in v0.1.88, is accepted, and a manifest without platforms can name its package at the top
  // level.
  struct Case {
    long status;
    std::string body;
    std::string kind;
    std::string url;    // offered package, "" for no update
    std::string error;  // start of the error sentence, "" for none
  } cases[] = {
      {204, "", "user", "", ""},
      {200, both.dump(), "user", "https://h/user.tar.gz", ""},
      {200, both.dump(), "", "https://h/plain.tar.gz", ""},
      {200, json{{"version", "0.1.87"}, {"url", "https://h/a"}, {"signature", "s"}}.dump(), "user",
       "", ""},
      {200, json{{"version", "0.1.9"}, {"url", "https://h/a"}, {"signature", "s"}}.dump(), "user",
       "", ""},
      {200, json{{"version", "v0.1.88"}, {"url", "https://h/top"}, {"signature", "s"}}.dump(),
       "user", "https://h/top", ""},
      {500, "oops", "user", "",
       "Could not check for updates: the update server answered with status 500."},
      {404, "", "user", "",
       "Could not check for updates: the update server answered with status 404."},
      {200, "<html>not a manifest</html>", "user", "",
       "Could not check for updates: the answer of the update server is not a release manifest."},
      {200, "[1,2]", "user", "",
       "Could not check for updates: the answer of the update server is not a release manifest."},
      {200, json{{"notes", "x"}}.dump(), "user", "",
       "Could not check for updates: the release manifest has no version."},
      {200, json{{"version", "soon"}}.dump(), "user", "",
       "Could not check for updates: the release manifest's version"},
      {200,
       json{{"version", "0.2.0"},
            {"platforms", {{"windows-x86_64", {{"url", "https://h/w"}, {"signature", "s"}}}}}}
           .dump(),
       "user", "",
       "Could not check for updates: the release manifest names no package for linux-x86_64."},
      {200, json{{"version", "0.2.0"}, {"url", "http://h/plain"}, {"signature", "s"}}.dump(),
       "user", "",
       "Could not check for updates: the package address http://h/plain is not an HTTPS address."},
  };
  for (const Case& c : cases) {
    auto r = evaluate_manifest(c.status, c.body, kCurrent, c.kind);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.body;
      // Only the start is compared, so a row may leave out the changing end of a sentence, such as
      // the one about an unreadable version.
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    } else {
      ASSERT_TRUE(r) << r.error();
      // The result has two layers: `r` says whether the check worked, `*r` whether there is an
      // offer. No update has to be a success without an offer, not an error.
      if (c.url.empty()) {
        EXPECT_FALSE(*r) << c.body;
      } else {
        ASSERT_TRUE(*r) << c.body;
        EXPECT_EQ((*r)->url, c.url);
      }
    }
  }
  auto offered = evaluate_manifest(200, both.dump(), kCurrent, "user");
  EXPECT_EQ((*offered)->version, "0.2.0");
  EXPECT_EQ((*offered)->date, "2026-12-01T10:00:00Z");
}

TEST(UpdaterSignature, BothFormsVerifyAndEveryFaultIsRefused) {
  TestKey key, other;
  testing::TempDir dir;
  fs::path file = dir.path() / "pkg.tar.gz";
  write(file, "package bytes");
  auto parsed = parse_minisign_key(key.pubkey_setting());
  ASSERT_TRUE(parsed) << parsed.error();
  std::string good = key.sign("package bytes");
  EXPECT_TRUE(verify_minisign_file(*parsed, good, file));
  // Passing false signs the data itself rather than its hash, so this covers the second form.
  EXPECT_TRUE(verify_minisign_file(*parsed, key.sign("package bytes", false), file));
  // The manifest carries the signature file as base64; both are accepted.
  EXPECT_TRUE(
      verify_minisign_file(*parsed, b64(std::vector<uint8_t>(good.begin(), good.end())), file));

  // The key id separates the first two kinds of error: `other` has a random id of its own, so its
  // signature is reported as another key. The next two rows use the right key over different
  // bytes, so the id fits and the signature itself fails, once for each form.
  struct Case {
    std::string signature;
    std::string error_start;
  } cases[] = {
      {other.sign("package bytes"), "The update was signed with another key (key id "},
      {key.sign("other bytes"), "The update's signature does not match the package"},
      {key.sign("other bytes", false), "The update's signature does not match the package"},
      {"garbage", "The update's signature is not a minisign signature"},
      {"untrusted comment: x\n!!!\ntrusted comment: y\nzzz\n",
       "The update's signature is not a minisign signature"},
      {"", "The update's signature is not a minisign signature"},
  };
  for (const Case& c : cases) {
    auto r = verify_minisign_file(*parsed, c.signature, file);
    ASSERT_FALSE(r) << c.signature;
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
  }
  // A changed trusted comment breaks the global signature.
  std::string forged = good;
  // Both texts are 11 characters long, so only the comment changes. The first signature still fits
  // the package, and only the global one can reveal the change.
  forged.replace(forged.find("timestamp:1"), 11, "timestamp:2");
  EXPECT_FALSE(verify_minisign_file(*parsed, forged, file));
  EXPECT_FALSE(parse_minisign_key("not a key"));
}

TEST(UpdaterInstall, FindsOnlyARealInstallation) {
  TestInstall t;
  auto found = find_installation(t.root / "current" / "wendelark-desktop");
  ASSERT_TRUE(found);
  // The root comes back with links resolved, so the expected path is resolved too in case the
  // temporary folder lies behind a link.
  EXPECT_EQ(found->root, fs::canonical(t.root));
  EXPECT_EQ(found->kind, "user");
  testing::TempDir build;
  // The right file name alone is not enough: this folder has neither a marker nor a versions
  // folder.
  write(build.path() / "wendelark-desktop", "built");
  EXPECT_FALSE(find_installation(build.path() / "wendelark-desktop"));
}

// Menus and the tool's path go through `current`, so an update or a reinstall keeps them valid.
TEST(UpdaterInstall, StablePathGoesThroughTheCurrentLink) {
  TestInstall t;
  const fs::path root = fs::canonical(t.root);
  for (const char* name : {"wendelark-desktop", "wendelark"}) {
    // A path into the version folder that `current` leads to is turned into one through the link,
    // so it stays valid after the link moves on.
    EXPECT_EQ(stable_executable_path(t.root / "versions" / "0.1.87" / name),
              root / "current" / name);
    EXPECT_EQ(stable_executable_path(t.root / "current" / name), root / "current" / name);
  }
  // An older version folder that `current` no longer leads to, and a build tree, stay as given.
  write(t.root / "versions" / "0.1.80" / "wendelark-desktop", "older app");
  // `current` has no file of this name, so a path through the link would lead nowhere.
  write(t.root / "versions" / "0.1.80" / "other", "not in current");
  EXPECT_EQ(stable_executable_path(t.root / "versions" / "0.1.80" / "other"),
            t.root / "versions" / "0.1.80" / "other");
  testing::TempDir build;
  write(build.path() / "wendelark-desktop", "built");
  EXPECT_EQ(stable_executable_path(build.path() / "wendelark-desktop"),
            build.path() / "wendelark-desktop");
}

TEST(UpdaterInstall, SwitchesToTheNewVersionAtOnce) {
  TestInstall t;
  fs::path pkg = t.dir.path() / "new.tar.gz";
  // An entry with a leading "./" counts like a bare name, while README, which is neither of the
  // two executables, must not be installed.
  write(pkg,
        make_package(
            {{"./wendelark-desktop", "new app"}, {"wendelark", "new tool"}, {"README", "skip"}}));
  auto r = install_package(t.install(), pkg, "0.2.0");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(t.current_target(), "versions/0.2.0");
  EXPECT_EQ(read(t.root / "current" / "wendelark-desktop"), "new app");
  EXPECT_EQ(read(t.root / "current" / "wendelark"), "new tool");
  EXPECT_FALSE(fs::exists(t.root / "current" / "README"));
  EXPECT_TRUE(fs::status(t.root / "current" / "wendelark-desktop").permissions() ==
              fs::perms(0755));
  // The version just replaced stays for a step back by hand.
  EXPECT_EQ(read(t.root / "versions" / "0.1.87" / "wendelark-desktop"), "old app");
}

TEST(UpdaterInstall, BadPackagesLeaveTheInstallationAsItWas) {
  // Half of these compressed bytes still starts like a proper gzip file, so the damage shows only
  // while unpacking.
  std::string good = make_package({{"wendelark-desktop", std::string(200000, 'x')}});
  // In the last row the names point outside the target folder, by ".." or an absolute path. Such
  // entries are passed over, so the package counts as holding no executable.
  struct Case {
    const char* what;
    std::string bytes;
    std::string error_part;
  } cases[] = {
      {"cut off half way", good.substr(0, good.size() / 2), "the package is damaged"},
      {"not an archive", "this is not a tar file", "the package is damaged"},
      {"no executable", make_package({{"wendelark", "tool only"}}), "holds no wendelark-desktop"},
      {"escaping names only",
       make_package({{"../wendelark-desktop", "x"}, {"/tmp/wendelark-desktop", "y"}}),
       "holds no wendelark-desktop"},
  };
  for (const Case& c : cases) {
    // Each row gets a fresh installation, so a change made by one bad package cannot hide or cause
    // a failure in the next.
    TestInstall t;
    fs::path pkg = t.dir.path() / "bad.tar.gz";
    write(pkg, c.bytes);
    auto r = install_package(t.install(), pkg, "0.2.0");
    ASSERT_FALSE(r) << c.what;
    // The cause stands between a fixed start and a fixed end, which are checked separately below.
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.what << ": " << r.error();
    EXPECT_TRUE(r.error().starts_with("Could not install the update: ")) << r.error();
    EXPECT_TRUE(r.error().ends_with(" The installed application was not changed.")) << r.error();
    t.expect_unchanged();
    // expect_unchanged() looks only inside the root; this looks in the temporary folder two levels
    // above it, where an escaped file could land.
    EXPECT_FALSE(fs::exists(t.dir.path() / "wendelark-desktop"));
  }
}

TEST(UpdaterInstall, AFullDiskLeavesTheInstallationAsItWas) {
  TestInstall t;
  fs::path pkg = t.dir.path() / "big.tar.gz";
  // 3 MiB of one letter compresses to far less than 1 MiB, so the package itself is small and only
  // the unpacked executable runs into the limit.
  write(pkg, make_package({{"wendelark-desktop", std::string(3 << 20, 'z')}}));
  // The file-size limit makes a write fail part way, as a full disk does.
  struct rlimit old {};
  getrlimit(RLIMIT_FSIZE, &old);
  // By default this signal ends the process. When it is ignored, the write fails with EFBIG
  // instead, whose text is the "File too large" expected below.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit goes down; the hard limit stays, so the old value can be restored without
  // special rights.
  small.rlim_cur = 1 << 20;
  setrlimit(RLIMIT_FSIZE, &small);
  auto r = install_package(t.install(), pkg, "0.2.0");
  // Limit and handler apply to the whole process, so both are put back before the assertions,
  // which could leave the test early.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Could not install the update: File too large.")) << r.error();
  t.expect_unchanged();
}

// Answers from its maps in place of the network; an address that is not in them fails like an
// unreachable server or a broken transfer. The functions it hands out capture `this`, so the
// server must outlive the Updater that holds them. The tests ensure this by declaring it first.
struct FakeServer {
  std::map<std::string, HttpResult> pages;
  std::map<std::string, std::string> files;
  // Both functions record the address before looking it up, so failed requests count as well.
  std::vector<std::string> asked;
  FetchFn fetch() {
    return [this](const std::string& url, size_t,
                  const std::optional<std::string>&) -> std::expected<HttpResult, std::string> {
      asked.push_back(url);
      auto it = pages.find(url);
      if (it == pages.end()) return std::unexpected(std::string("Could not connect to server"));
      return it->second;
    };
  }
  DownloadFn download() {
    return [this](const std::string& url, const fs::path& file, size_t,
                  const std::optional<std::string>&) -> std::expected<void, std::string> {
      asked.push_back(url);
      auto it = files.find(url);
      // The updater puts this text into its own sentence, which RefusedDownloadsReplaceNothing
      // compares word for word.
      if (it == files.end())
        return std::unexpected(std::string("the download stopped after 10 of 20 bytes"));
      write(file, it->second);
      return {};
    };
  }
};

Updater::Options options_for(FakeServer& server, const TestKey& key, const fs::path& exe) {
  Updater::Options o;
  // The tests must store their manifest in `pages` under exactly this address, or the check fails
  // to connect.
  o.settings.endpoints = {"https://updates.test/latest.json"};
  o.settings.pubkey = key.pubkey_setting();
  o.current_version = kCurrent;
  o.running_executable = exe;
  o.fetch = server.fetch();
  o.download = server.download();
  // Runs the task on the spot, so a completion callback has been called by the time the starting
  // call returns, and the tests need no waiting.
  o.spawn = [](std::function<void()> task) { task(); };
  return o;
}

TEST(UpdaterFlow, OffersDownloadsChecksAndInstalls) {
  TestKey key;
  TestInstall t;
  FakeServer server;
  std::string pkg = make_package({{"wendelark-desktop", "app 0.2.0"}});
  server.files["https://updates.test/0.2.0.tar.gz"] = pkg;
  // The marker of TestInstall says kind "user", so the package is listed under linux-x86_64-user.
  // The signature covers the same bytes that the server hands out.
  server.pages["https://updates.test/latest.json"] = {
      200, json{{"version", "0.2.0"},
                {"security", true},
                {"platforms",
                 {{"linux-x86_64-user",
                   {{"url", "https://updates.test/0.2.0.tar.gz"}, {"signature", key.sign(pkg)}}}}}}
               .dump()};
  Updater updater(options_for(server, key, t.root / "current" / "wendelark-desktop"));
  auto offer = updater.check_now();
  ASSERT_TRUE(offer) << offer.error();
  EXPECT_EQ((*offer)["version"], "0.2.0");
  EXPECT_EQ((*offer)["currentVersion"], "0.1.87");
  // A manifest field without a place of its own in the offer, such as "security", can still be
  // read through rawJson.
  EXPECT_EQ((*offer)["rawJson"]["security"], true);
  int64_t rid = (*offer)["rid"];
  auto done = updater.download_now(rid);
  ASSERT_TRUE(done) << done.error();
  auto installed = updater.install_now(rid);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read(t.root / "current" / "wendelark-desktop"), "app 0.2.0");
}

TEST(UpdaterFlow, RefusedDownloadsReplaceNothing) {
  TestKey key, other;
  std::string pkg = make_package({{"wendelark-desktop", "app 0.2.0"}});
  struct Case {
    const char* what;
    std::string signature;
    // When false, the address is left out of the server's files, so the download fails although
    // the signature is good.
    bool serve_file;
    std::string error_start;
  } cases[] = {
      {"another key", other.sign(pkg), true, "The update was signed with another key"},
      {"garbage signature", "garbage", true, "The update's signature is not a minisign signature"},
      {"stopped half way", key.sign(pkg), false,
       "Could not download the update: the download stopped after 10 of 20 bytes."},
  };
  for (const Case& c : cases) {
    TestInstall t;
    FakeServer server;
    if (c.serve_file) server.files["https://updates.test/p.tar.gz"] = pkg;
    server.pages["https://updates.test/latest.json"] = {
        200, json{{"version", "0.2.0"},
                  {"url", "https://updates.test/p.tar.gz"},
                  {"signature", c.signature}}
                 .dump()};
    Updater updater(options_for(server, key, t.root / "current" / "wendelark-desktop"));
    auto offer = updater.check_now();
    // A signature can be judged only against the downloaded package, so even a bad one still leads
    // to an offer.
    ASSERT_TRUE(offer && offer->is_object()) << c.what;
    std::optional<std::string> error;
    // The error stays empty if the install succeeds or the callback is not called, and the
    // assertion below catches both.
    updater.download_and_install((*offer)["rid"], [&](PluginResult r) {
      if (!r) error = r.error();
    });
    ASSERT_TRUE(error) << c.what;
    EXPECT_TRUE(error->starts_with(c.error_start)) << *error;
    t.expect_unchanged();
  }
}

TEST(UpdaterFlow, ABuildTreeAnswersTheInstallAndChangesNothing) {
  TestKey key;
  testing::TempDir build;
  write(build.path() / "wendelark-desktop", "built");
  FakeServer server;
  // The offer is valid and newer, so the only thing left to stop the install is where the program
  // runs from.
  server.pages["https://updates.test/latest.json"] = {
      200, json{{"version", "0.2.0"}, {"url", "https://updates.test/p.tar.gz"}, {"signature", "s"}}
               .dump()};
  Updater updater(options_for(server, key, build.path() / "wendelark-desktop"));
  auto offer = updater.check_now();
  ASSERT_TRUE(offer && offer->is_object());
  std::optional<std::string> error;
  updater.download_and_install((*offer)["rid"], [&](PluginResult r) {
    if (!r) error = r.error();
  });
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->starts_with("This copy of Wendelark is not installed (it runs from "))
      << *error;
  // The one request is the manifest. A download attempt would add a second entry even though no
  // file is served, so the refusal has to come before it.
  EXPECT_EQ(server.asked.size(), 1u) << "nothing was downloaded";
  EXPECT_EQ(read(build.path() / "wendelark-desktop"), "built");
}

TEST(UpdaterSettingsTest, OnlyHttpsEndpointsAndLoopbackTestOverrides) {
  // A plain HTTP endpoint makes the settings as a whole invalid; it is not merely dropped from the
  // list.
  EXPECT_FALSE(
      UpdaterSettings::from_json(json{{"endpoints", {"http://x/latest.json"}}, {"pubkey", "k"}}));
  auto s =
      UpdaterSettings::from_json(json{{"endpoints", {"https://x/latest.json"}}, {"pubkey", "k"}});
  ASSERT_TRUE(s);
  setenv("WENDELARK_E2E_UPDATER_ENDPOINT", "https://evil.example/latest.json", 1);
  // The override needs both the flag and a loopback address. Here the flag is set but the host is
  // not loopback, next the host is loopback without the flag, and only the third call, with both,
  // replaces the endpoint.
  EXPECT_EQ(apply_test_override(*s, true).endpoints,
            std::vector<std::string>{"https://x/latest.json"});
  setenv("WENDELARK_E2E_UPDATER_ENDPOINT", "https://127.0.0.1:4443/latest.json", 1);
  EXPECT_EQ(apply_test_override(*s, false).endpoints,
            std::vector<std::string>{"https://x/latest.json"});
  EXPECT_EQ(apply_test_override(*s, true).endpoints,
            std::vector<std::string>{"https://127.0.0.1:4443/latest.json"});
  // The environment belongs to the whole process, so the variable must not stay set for later
  // tests.
  unsetenv("WENDELARK_E2E_UPDATER_ENDPOINT");
}

}  // namespace
}  // namespace wendelark::platform
