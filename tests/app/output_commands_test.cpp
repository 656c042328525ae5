// The render-output commands as the page reaches them: through the dispatcher's table, with
// JSON or raw call bodies.
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

#include "app/app_handle.h"
#include "app/dispatcher.h"
#include "app/engine_access.h"
#include "app/ipc_router.h"
#include "app/no_windows_app.h"
#include "app/pending_automation.h"
#include "common/temp_dir.h"
#include "fs/paths.h"

namespace wendelark::app {
namespace {

namespace fs = std::filesystem;

// Runs the output commands through the dispatcher as a page would, with JSON or raw bodies, and
// checks both the replies and the files left on disk. call() turns the callback-style dispatch
// into a blocking one, call_json() adds the argument parsing in front of it, and frame() builds
// the raw body for binary writes. Results kept by the engine channel are shared by the whole
// process, so a test that puts some there removes them again. Another test uses a store and router
// of its own to check how kept results are served.
class OutputCommands : public ::testing::Test {
 protected:
  // The folder name contains a space, so paths under app data are exercised with one.
  OutputCommands() : env_({"WENDELARK_APP_DATA_DIR"}) {
    testing::EnvGuard::set("WENDELARK_APP_DATA_DIR", (dir_ / "app data").string());
    // Only the parent is made canonical, because "out" does not exist yet and canonical() fails on
    // a missing path.
    root_ = fs::canonical(dir_.path()) / "out";
  }

  // Runs one call to its reply; asynchronous commands run on a thread of their own.
  CommandResult call(std::string_view name, CallBody body) {
    // The future blocks until the reply arrives, so the caller sees a finished command whichever
    // thread ran it.
    std::promise<CommandResult> replied;
    const bool handled = dispatch(
        name, std::move(body), app_, [&](CommandResult r) { replied.set_value(std::move(r)); },
        [](std::function<void()> task) { std::thread(std::move(task)).detach(); });
    EXPECT_TRUE(handled) << name;
    return replied.get_future().get();
  }
  // Goes through text and parse_call_body instead of building a CallBody directly, so the tests
  // cover the parsing step too.
  CommandResult call_json(std::string_view name, const nlohmann::json& args) {
    auto body = parse_call_body(name, args.dump());
    EXPECT_TRUE(body) << body.error();
    return call(name, std::move(*body));
  }
  // Turns an error into text with an "error: " prefix so that both outcomes can be compared as
  // strings. A successful reply must hold a JSON string; a null reply has to be checked through
  // its value.
  static std::string text(const CommandResult& r) {
    if (!r) return "error: " + r.error();
    return std::get<nlohmann::json>(r->value).get<std::string>();
  }

  testing::TempDir dir_;
  testing::EnvGuard env_;
  fs::path root_;
  NoWindowsApp app_;
};

// The layout is a four-byte header length, lowest byte first, then the JSON header, then the
// content. A 300-byte header starts with 44, 1, 0, 0, since 300 is 1 * 256 + 44. The content needs
// no length of its own because it runs to the end.
Bytes frame(const nlohmann::json& header, std::string_view content) {
  const std::string h = header.dump();
  const auto n = static_cast<uint32_t>(h.size());
  Bytes out{static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
            static_cast<uint8_t>(n >> 24)};
  out.insert(out.end(), h.begin(), h.end());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

TEST_F(OutputCommands, RawWriteTakesOnlyARawBody) {
  // The arguments are valid, so the refusal comes from the JSON form of the body alone.
  auto refused = call_json("write_rendered_file_raw",
                           {{"outputRoot", root_.string()}, {"relativePath", "x.png"}});
  EXPECT_EQ(text(refused), "error: write_rendered_file_raw expects a raw request body");

  CallBody raw;
  raw.value = frame({{"outputRoot", root_.string()}, {"relativePath", "a/x.png"}}, "PNGDATA");
  // Neither the root nor its folder "a" exists beforehand; the write creates both and answers with
  // the full path.
  EXPECT_EQ(text(call("write_rendered_file_raw", std::move(raw))), (root_ / "a/x.png").string());
  EXPECT_EQ(testing::read_text(root_ / "a/x.png"), "PNGDATA");

  CallBody short_frame;
  // Two bytes cannot hold the four-byte length, so the frame is refused before any header is read.
  short_frame.value = Bytes{1, 2};
  EXPECT_EQ(text(call("write_rendered_file_raw", std::move(short_frame))),
            "error: Rendered file frame is too short");
}

// Results the engine channel keeps: written by handle (used up either way), dropped on request.
TEST_F(OutputCommands, KeptEngineResultsAreWrittenByHandleOrReleased) {
  // This is the store the command itself looks in, so handles put here can be named in a frame.
  auto& store = engine_channel().results();
  const std::string written_handle = store.put(Bytes{0xFF, 0xD8, 0xFF, 0xE0});
  const std::string dropped = store.put(Bytes{1});
  const std::string other = store.put(Bytes{2});

  CallBody raw;
  // The content is empty because the bytes come from the store through "resultHandle".
  raw.value = frame({{"outputRoot", root_.string()},
                     {"relativePath", "d/front.jpg"},
                     {"resultHandle", written_handle}},
                    "");
  EXPECT_EQ(text(call("write_rendered_file_raw", std::move(raw))),
            (root_ / "d/front.jpg").string());
  EXPECT_EQ(testing::read_text(root_ / "d/front.jpg"), std::string("\xFF\xD8\xFF\xE0"));
  // The first write used up the handle, so the same handle with another path finds nothing to
  // write.
  CallBody again;
  again.value = frame({{"outputRoot", root_.string()},
                       {"relativePath", "d/again.jpg"},
                       {"resultHandle", written_handle}},
                      "");
  EXPECT_EQ(text(call("write_rendered_file_raw", std::move(again))),
            "error: Render result is no longer available");

  // An unknown handle and a repeated one are passed over without an error, so a caller may release
  // a list without tracking what is already gone.
  auto released =
      call_json("release_engine_results", {{"handles", {dropped, "result:unknown", dropped}}});
  ASSERT_TRUE(released) << released.error();
  EXPECT_EQ(released->value, Reply(nullptr).value);
  EXPECT_FALSE(store.copy(dropped));
  // Releasing removes just the handles that were named.
  EXPECT_TRUE(store.copy(other));
  EXPECT_EQ(text(call_json("release_engine_results", {{"handles", "x"}})).rfind("error: ", 0), 0u);
  // The store outlives this test, so the result that is left must be removed by hand.
  store.release(other);
}

// GET ipc://localhost/__result/<handle>: the kept bytes, left in the store, typed by content.
TEST_F(OutputCommands, KeptResultsAreServedWithoutBeingTaken) {
  // A store of its own makes the size check at the end exact, as results from other tests cannot
  // be counted.
  engine::channel::ResultStore store;
  IpcRouter router;
  router.app = &app_;
  router.results = &store;
  // Keeps the reply so that it can be examined after the router returns.
  struct Responder : platform::Responder {
    std::optional<platform::IpcReply> reply;
    void finish(platform::IpcReply r) override { reply = std::move(r); }
  };
  // The reply is read straight after the router call, so this works for routes that answer before
  // returning. The default reply keeps a failed check from reading an empty optional.
  auto get = [&](const std::string& route) {
    auto responder = std::make_shared<Responder>();
    platform::IpcRequest request;
    request.route = route;
    router(std::move(request), responder);
    EXPECT_TRUE(responder->reply) << route;
    return responder->reply.value_or(platform::IpcReply{});
  };
  // The eight-byte PNG signature with one more byte after it.
  const Bytes png = {137, 80, 78, 71, 13, 10, 26, 10, 0};
  // The type comes from the leading bytes, since a handle has no file name. A WebP is known by
  // "RIFF", four size bytes and then "WEBP". A GIF start is not recognised and gets the general
  // binary type.
  struct Case {
    Bytes bytes;
    std::string type;
  } cases[] = {{{0xFF, 0xD8, 0xFF, 0xDB}, "image/jpeg"},
               {png, "image/png"},
               {{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'E', 'B', 'P'}, "image/webp"},
               {{'G', 'I', 'F', '8'}, "application/octet-stream"}};
  for (const Case& c : cases) {
    const std::string handle = store.put(c.bytes);
    // The second request would fail if the first had taken the bytes out of the store.
    for (int twice = 0; twice < 2; ++twice) {
      platform::IpcReply reply = get("__result/" + handle);
      EXPECT_EQ(reply.kind, platform::IpcReply::Kind::raw) << c.type;
      EXPECT_EQ(reply.content_type, c.type);
      EXPECT_EQ(reply.bytes, c.bytes);
    }
  }
  // Four results were put in and each was read twice, and all four are still there.
  EXPECT_EQ(store.size(), 4u);
  EXPECT_EQ(get("__result/result:404").kind, platform::IpcReply::Kind::not_found);
}

TEST_F(OutputCommands, JsonWriteReadsItsKeysInOrderAndWritesTheBytes) {
  // 10000 values counting up modulo 256 cover each byte value, zero included, and so reveal
  // truncation or text conversion.
  std::vector<int> big(10000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<int>(i % 256);
  auto written =
      call_json("write_rendered_file",
                {{"outputRoot", root_.string()}, {"relativePath", "big.png"}, {"bytes", big}});
  ASSERT_EQ(text(written), (root_ / "big.png").string());
  const std::string on_disk = testing::read_text(root_ / "big.png");
  ASSERT_EQ(on_disk.size(), big.size());
  // The cast is needed because char may be signed: a byte of 200 would otherwise compare as -56.
  for (size_t i = 0; i < big.size(); ++i) ASSERT_EQ(static_cast<uint8_t>(on_disk[i]), big[i]);

  // "bytes" is missing as well, but "outputRoot" is read first and is the key that gets reported.
  EXPECT_EQ(text(call_json("write_rendered_file", {{"relativePath", "x.png"}})),
            "error: invalid args `outputRoot` for command `write_rendered_file`: command "
            "write_rendered_file missing required key outputRoot");
  // 256 does not fit in a byte. The call is refused as a whole, so the valid 1 before it is not
  // written either.
  auto bad_bytes =
      call_json("write_rendered_file",
                {{"outputRoot", root_.string()}, {"relativePath", "x.png"}, {"bytes", {1, 256}}});
  EXPECT_EQ(
      text(bad_bytes).rfind("error: invalid args `bytes` for command `write_rendered_file`", 0), 0u)
      << text(bad_bytes);
  EXPECT_FALSE(fs::exists(root_ / "x.png"));

  EXPECT_EQ(call_json("delete_rendered_file",
                      {{"outputRoot", root_.string()}, {"path", (root_ / "big.png").string()}})
                ->value,
            Reply(nullptr).value);
  EXPECT_FALSE(fs::exists(root_ / "big.png"));
}

TEST_F(OutputCommands, ProbeOutputRootMakesTheRootOrNamesWhyNot) {
  // Two missing levels below a root that is itself missing, so the probe has to create the whole
  // chain.
  const fs::path fresh = root_ / "made" / "here";
  auto probed = call_json("probe_output_root", {{"outputRoot", fresh.string()}});
  ASSERT_TRUE(probed) << probed.error();
  EXPECT_EQ(probed->value, Reply(nullptr).value);
  EXPECT_TRUE(fs::is_directory(fresh));
  // Whatever the probe does to test the folder, it leaves no file behind.
  EXPECT_TRUE(fs::is_empty(fresh));

  testing::write_text(root_ / "a-file", "x");
  auto refused = call_json("probe_output_root", {{"outputRoot", (root_ / "a-file").string()}});
  // Error 20 is "not a directory" on Linux, reported because a plain file stands where the root
  // should be.
  EXPECT_NE(text(refused).find("(os error 20)"), std::string::npos) << text(refused);
}

TEST_F(OutputCommands, ThumbnailCacheLookupAndStore) {
  testing::write_text(dir_ / "shirt.psd", "8BPS");
  // Lookup and store are given the same path and revision; the store call only adds the bytes.
  const nlohmann::json key = {{"psdPath", (dir_ / "shirt.psd").string()},
                              {"rendererRevision", "0.1.0-r6-thumb2"}};
  auto miss = call_json("thumbnail_cache_path", key);
  ASSERT_TRUE(miss) << miss.error();
  // A miss is a successful null reply and not an error, so a caller can tell it from a failed
  // lookup.
  EXPECT_TRUE(std::get<nlohmann::json>(miss->value).is_null());

  nlohmann::json store = key;
  store["bytes"] = {255, 216, 255, 217};
  const std::string stored = text(call_json("store_template_thumbnail", store));
  // rfind with position 0 tests for a prefix: the file must lie directly under the thumbnails
  // path, whatever its generated name.
  EXPECT_EQ(stored.rfind((dir_ / "app data" / "thumbnails").string() + "/", 0), 0u) << stored;
  EXPECT_EQ(text(call_json("thumbnail_cache_path", key)), stored);
}

TEST_F(OutputCommands, ServeFileOnceRunsAsynchronouslyAndAnswersUrlFirst) {
  // The command must stay off the synchronous lane; call() then runs it through the
  // thread-starting callback.
  EXPECT_EQ(find_command("serve_file_once")->lane, Lane::asynchronous);
  EXPECT_EQ(text(call_json("serve_file_once", nlohmann::json::object())),
            "error: invalid args `path` for command `serve_file_once`: command serve_file_once "
            "missing required key path");
  EXPECT_EQ(text(call_json("serve_file_once", {{"path", (dir_ / "none.psd").string()}})),
            "error: File is unavailable: " + fsutil::io_error_to_string(ENOENT));

  testing::write_text(dir_ / "shirt.psd", "8BPS");
  auto served = call_json("serve_file_once", {{"path", (dir_ / "shirt.psd").string()}});
  ASSERT_TRUE(served) << served.error();
  // The reply is an ordered_json, which keeps insertion order. A plain json object sorts its keys
  // and would put "expiresInSeconds" before "url".
  const std::string reply = std::get<nlohmann::ordered_json>(served->value).dump();
  // The port and the 64 hex digits differ between runs, so only their form is checked, along with
  // the loopback address and the key order.
  EXPECT_TRUE(std::regex_match(
      reply,
      std::regex(R"(\{"url":"http://127\.0\.0\.1:\d+/f/[0-9a-f]{64}","expiresInSeconds":120\})")))
      << reply;
}

}  // namespace
}  // namespace wendelark::app
