/*
 * Tests the engine channel from the bytes of one frame up to requests served on engine threads. A
 * frame is a length, JSON text and raw buffers that the JSON refers to by index; a request may
 * also refer to a file on disk, which resolve_file_references checks and turns into a buffer. The
 * channel tests pass an encoded frame to submit(), which collects the progress replies and
 * completes a future at the final one, and wait() fetches the result. Handlers are mostly small
 * lambdas given to the channel, so the replies can be predicted without real engine work. File
 * tests use real temporary files, because size and modification time are part of what is checked.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include "engine/channel/engine_channel.h"
#include "engine/runtime/frame.h"

namespace wendelark::engine::channel {
namespace {

using nlohmann::json;
using Bytes = std::vector<uint8_t>;

// Builds a frame by hand, so the layout is tested against something other than encode_frame and
// broken frames can be made as well. The length covers the JSON text only, not the buffers behind
// it.
Bytes raw_frame(std::string_view text, const Bytes& tail = {}) {
  Bytes out;
  out.reserve(4 + text.size() + tail.size());
  uint32_t n = uint32_t(text.size());
  // Lowest byte first: a text of 260 bytes gives 4, 1, 0, 0.
  for (int s = 0; s < 32; s += 8) out.push_back(uint8_t(n >> s));
  out.insert(out.end(), text.begin(), text.end());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

TEST(Frame, LayoutIsLengthJsonThenBuffers) {
  json message = {{"type", "X"}, {"b", json::binary({1, 2, 3})}};
  // The JSON library keeps object keys sorted, so "$buffers" comes first and "type" last although
  // the message was written the other way round. The comparison is byte for byte and depends on
  // that order.
  Bytes expected = raw_frame(R"({"$buffers":[3],"b":{"$buffer":0},"type":"X"})", {1, 2, 3});
  EXPECT_EQ(encode_frame(message), expected);
  // No buffers: an empty list.
  EXPECT_EQ(encode_frame({{"type", "CLEAR"}}), raw_frame(R"({"$buffers":[],"type":"CLEAR"})"));
}

TEST(Frame, RoundTripKeepsNestedBuffers) {
  json message = {
      {"type", "RENDER_PSD"},
      {"requestId", "render:1"},
      {"templateBuffer", json::binary(Bytes(1000, 7))},
      {"placementDesignBuffers",
       {{"placement-2", {{"buffer", json::binary({9, 8})}, {"mimeType", "image/png"}}}}},
      {"list", json::array({json::binary({}), 5, "x"})}};
  auto frame = decode_frame(encode_frame(message));
  ASSERT_TRUE(frame) << frame.error();
  // The length list belongs to the transport and is taken out on decoding, so a handler sees only
  // the sender's own fields.
  EXPECT_FALSE(frame->message.contains("$buffers"));
  EXPECT_EQ(frame->message["requestId"], "render:1");
  auto bytes_of = [&](const json& ref) {
    auto span = frame->buffer(ref);
    // A failed lookup is recorded here, since the empty bytes returned for it would otherwise look
    // like a real empty buffer.
    EXPECT_TRUE(span) << ref.dump();
    return span ? Bytes(span->begin(), span->end()) : Bytes{};
  };
  EXPECT_EQ(bytes_of(frame->message["templateBuffer"]), Bytes(1000, 7));
  EXPECT_EQ(bytes_of(frame->message["placementDesignBuffers"]["placement-2"]["buffer"]),
            (Bytes{9, 8}));
  EXPECT_EQ(bytes_of(frame->message["list"][0]), Bytes{});
  EXPECT_EQ(frame->message["list"][1], 5);
  // The empty buffer in the list takes a place of its own, next to the template and the placement
  // design.
  EXPECT_EQ(frame->buffers.size(), 3u);
}

// The listed buffer lengths must use up the rest of the frame exactly: [4] with three bytes left
// is too long, [1] with two is too short. The row with 1.5 has two bytes behind it, so it is not
// refused for lack of data.
TEST(Frame, MalformedFramesAreRefused) {
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"short prefix", {1, 0}},
      {"length past end", Bytes{10, 0, 0, 0, '{', '}'}},
      {"not JSON", raw_frame("{nope")},
      {"JSON array", raw_frame("[1,2]")},
      {"buffers not an array", raw_frame(R"({"$buffers":3})")},
      {"negative length", raw_frame(R"({"$buffers":[-1]})", {1})},
      {"fractional length", raw_frame(R"({"$buffers":[1.5]})", {1, 2})},
      {"buffers past end", raw_frame(R"({"$buffers":[4]})", {1, 2, 3})},
      {"bytes after the buffers", raw_frame(R"({"$buffers":[1]})", {1, 2})},
      {"bytes without buffers", raw_frame(R"({"type":"X"})", {1})},
  };
  for (auto& c : cases) {
    auto frame = decode_frame(c.bytes);
    ASSERT_FALSE(frame) << c.name;
    EXPECT_TRUE(frame.error().starts_with("Malformed engine frame: ")) << frame.error();
  }
}

// Decoding does not check references inside the message; a bad one shows only when it is looked
// up. With one buffer in the frame, 0 is the only valid index. Text, a negative number and a value
// that is no reference at all give errors too.
TEST(Frame, BadBufferReferences) {
  auto frame =
      decode_frame(raw_frame(R"({"$buffers":[1],"a":{"$buffer":1},"b":{"$buffer":"0"}})", {5}));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->buffer(frame->message["a"]).error(), "buffer 1 is not in the frame");
  EXPECT_FALSE(frame->buffer(frame->message["b"]));
  EXPECT_FALSE(frame->buffer(json()));
  EXPECT_FALSE(frame->buffer(json({{"$buffer", -1}})));
}

// A temporary file that is removed at the end of the test.
struct TempFile {
  std::filesystem::path path;
  explicit TempFile(const Bytes& bytes) {
    // The process id keeps test programs running side by side apart, and the counter does the same
    // for several files in one process.
    path = std::filesystem::temp_directory_path() /
           ("wendelark-channel-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    // The stream is a temporary that closes at the end of this statement, so the bytes are on file
    // before the path is used.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  ~TempFile() { std::filesystem::remove(path); }
  static int& counter() {
    static int n = 0;
    return n;
  }
  // Describes the file as it is at the moment of the call. Take the reference before changing the
  // file to get a stale one, and after the change to get a valid one.
  json reference() const {
    struct stat st {};
    ::stat(path.c_str(), &st);
    // Integer division cuts the time to whole milliseconds: 5 s and 1,999,999 ns give 5001.
    return {{"$file",
             {{"path", path.string()},
              {"size", st.st_size},
              {"modifiedMs", double(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000}}}};
  }
};

// Sends the message through encoding and decoding, so the tests work on a frame in the form in
// which the channel receives it.
Frame frame_with(const json& message) {
  auto frame = decode_frame(encode_frame(message));
  EXPECT_TRUE(frame);
  return std::move(*frame);
}

TEST(FileReference, ReadsAnUnchangedFile) {
  Bytes content = {1, 2, 3, 4, 5};
  TempFile file(content);
  Frame frame = frame_with({{"type", "SCAN_PSD"},
                            {"buffer", file.reference()},
                            {"other", json::binary({9})},
                            {"nested", {file.reference()}}});
  // The frame is changed in place. Afterwards a file reference is looked up through buffer() just
  // like bytes that were sent along, also when it sits inside an array.
  ASSERT_TRUE(resolve_file_references(frame));
  auto bytes = frame.buffer(frame.message["buffer"]);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(Bytes(bytes->begin(), bytes->end()), content);
  EXPECT_EQ(Bytes(frame.buffer(frame.message["nested"][0])->begin(),
                  frame.buffer(frame.message["nested"][0])->end()),
            content);
  EXPECT_EQ(frame.buffer(frame.message["other"])->size(), 1u);
  // The file's identity stays with its buffers (what the design cache keys on).
  const FileIdentity* identity = frame.file(frame.message["buffer"]);
  ASSERT_NE(identity, nullptr);
  EXPECT_EQ(identity->path, file.path.string());
  EXPECT_EQ(identity->size, content.size());
  EXPECT_GT(identity->modified_ns, 0);
  // Bytes sent in the frame come from no file, so they have no identity and the lookup gives null.
  EXPECT_EQ(frame.file(frame.message["other"]), nullptr);
}

TEST(FileReference, ChangedOrMissingFilesAreRefused) {
  TempFile file({1, 2, 3, 4, 5});
  const std::string path = file.path.string();
  const std::string changed = "The file \"" + path +
                              "\" has changed since it was listed (its size or modification "
                              "time differs); list it again before using it.";
  json good = file.reference();
  // Each bad reference is a copy of the good one with a single field changed, so only that field
  // can cause the refusal.
  json other_size = good;
  other_size["$file"]["size"] = 6;
  json other_time = good;
  // Two full seconds, which cutting the time to milliseconds cannot hide.
  other_time["$file"]["modifiedMs"] = good["$file"]["modifiedMs"].get<double>() - 2000;
  json missing = good;
  missing["$file"]["path"] = path + "-gone";
  json relative = good;
  relative["$file"]["path"] = "relative/file.psd";
  json mistyped = {{"$file", {{"path", path}, {"size", "5"}}}};
  json path_only_missing = {{"$file", {{"path", path + "-gone"}}}};
  struct Case {
    const char* name;
    json ref;
    std::string message;  // empty: only that it fails
  } cases[] = {
      {"size", other_size, changed},
      {"time", other_time, changed},
      {"missing", missing, "Cannot read the file \"" + path + "-gone\": No such file or directory"},
      {"relative", relative,
       "Invalid file reference: \"relative/file.psd\" is not an absolute path."},
      {"mistyped size", mistyped,
       "Invalid file reference: it needs a text \"path\"; \"size\" and \"modifiedMs\", when "
       "given, are numbers."},
      {"path only, missing", path_only_missing,
       "Cannot read the file \"" + path + "-gone\": No such file or directory"},
  };
  // A path alone is read as the file is now.
  Frame path_only = frame_with({{"type", "SCAN_PSD"}, {"buffer", {{"$file", {{"path", path}}}}}});
  EXPECT_TRUE(resolve_file_references(path_only));
  for (auto& c : cases) {
    Frame frame = frame_with({{"type", "SCAN_PSD"}, {"buffer", c.ref}});
    auto r = resolve_file_references(frame);
    ASSERT_FALSE(r) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error(), c.message) << c.name;
    }
  }
}

TEST(FileReference, APathAloneReadsTheFileAsItIs) {
  TempFile file({1, 2, 3});
  json only_path = {{"$file", {{"path", file.path.string()}}}};
  // Size 4 is wrong for the three bytes written so far and becomes right once one more is
  // appended. With no time given, the size is the only thing checked.
  json with_size = {{"$file", {{"path", file.path.string()}, {"size", 4}}}};
  // The file changes after it was listed: a path alone still reads it, a given size is checked.
  std::ofstream(file.path, std::ios::binary | std::ios::app).put(4);
  Frame frame = frame_with({{"type", "SCAN_PSD"}, {"buffer", only_path}});
  ASSERT_TRUE(resolve_file_references(frame));
  auto bytes = frame.buffer(frame.message["buffer"]);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(Bytes(bytes->begin(), bytes->end()), (Bytes{1, 2, 3, 4}));
  Frame sized = frame_with({{"type", "SCAN_PSD"}, {"buffer", with_size}});
  EXPECT_TRUE(resolve_file_references(sized));
  // The size from before the append: the file now has four bytes, so this reference is stale.
  with_size["$file"]["size"] = 3;
  Frame stale = frame_with({{"type", "SCAN_PSD"}, {"buffer", with_size}});
  EXPECT_FALSE(resolve_file_references(stale));
}

TEST(FileReference, AKeptFileIsCheckedButNotReadUntilAsked) {
  Bytes content = {1, 2, 3, 4, 5};
  TempFile file(content);
  std::vector<std::string> asked;
  // Answering true says that the bytes are already held elsewhere, so the file is not read. The
  // pointer names the reference's place in the message, as in "/list/0".
  const KeptFileCheck kept = [&](const json& message, const std::string& pointer,
                                 const FileIdentity& identity) {
    asked.push_back(pointer);
    EXPECT_EQ(message["type"], "RENDER_PSD");
    EXPECT_EQ(identity.size, content.size());
    return pointer == "/design";
  };
  Frame frame = frame_with(
      {{"type", "RENDER_PSD"}, {"design", file.reference()}, {"list", {file.reference()}}});
  ASSERT_TRUE(resolve_file_references(frame, kept));
  EXPECT_EQ(asked, (std::vector<std::string>{"/design", "/list/0"}));
  // The kept file still has a buffer, but an empty one. A handler tells it from an empty file by
  // its own record of what is kept, and can get the bytes through the identity.
  EXPECT_TRUE(frame.buffer(frame.message["design"])->empty());
  EXPECT_EQ(frame.buffer(frame.message["list"][0])->size(), content.size());
  const FileIdentity* identity = frame.file(frame.message["design"]);
  ASSERT_NE(identity, nullptr);
  EXPECT_EQ(*identity, *frame.file(frame.message["list"][0]));
  // Its bytes when they are needed after all, while it is the same file; not once it changed.
  EXPECT_EQ(read_identified_file(*identity), content);
  // The appended byte makes the file six bytes long, while the identity still says five.
  std::ofstream(file.path, std::ios::binary | std::ios::app).put(6);
  auto changed = read_identified_file(*identity);
  ASSERT_FALSE(changed);
  EXPECT_NE(changed.error().find("has changed since it was listed"), std::string::npos);
  // A stale reference is refused before the check is asked.
  asked.clear();
  Frame stale = frame_with({{"type", "RENDER_PSD"}, {"design", file.reference()}});
  // The fresh reference says six bytes. Setting it back to five makes it stale without touching
  // the file.
  stale.message["design"]["$file"]["size"] = 5;
  EXPECT_FALSE(resolve_file_references(stale, kept));
  // Had the check been asked first, a changed file could have been answered from the bytes kept
  // for its older state.
  EXPECT_TRUE(asked.empty());
}

// Collects the replies of one request and waits for its final one.
struct Replies {
  std::vector<json> progress;
  std::optional<json> final_reply;  // nothing: the empty "no reply" frame
  // Kept as raw bytes because the decoded message holds only references to the buffers; a test
  // that wants their content decodes this again.
  Bytes final_frame;
};

std::future<Replies> submit(EngineChannel& channel, Bytes frame) {
  // The state is shared because the callback runs after this function has returned, and because a
  // promise cannot be copied while the callback may be. There is no lock, so the replies of one
  // request must come one after another.
  auto state = std::make_shared<std::pair<std::promise<Replies>, Replies>>();
  auto future = state->first.get_future();
  channel.submit(std::move(frame), [state](Bytes reply, bool final) {
    if (!final) {
      state->second.progress.push_back(decode_frame(std::move(reply))->message);
      return;
    }
    // Copied before the next line moves the bytes into the decoder.
    state->second.final_frame = reply;
    // An empty frame lacks even the length prefix and would not decode, so it is kept apart as "no
    // reply".
    if (!reply.empty()) state->second.final_reply = decode_frame(std::move(reply))->message;
    // This comes last, since the waiting thread may read the result at once. A promise takes one
    // value, so a request must have exactly one final reply.
    state->first.set_value(std::move(state->second));
  });
  return future;
}

Replies wait(std::future<Replies> f) {
  EXPECT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  return f.get();
}

TEST(EngineChannel, AFailingRequestAnswersErrorAndTheNextIsServed) {
  // A handler sends any number of progress messages through the callback and returns the final
  // reply, or nothing. Here one thread is asked for, so the third request also shows that an
  // exception in the first does not stop the serving.
  EngineChannel channel(1, [](const Frame& request, const std::function<void(json)>& progress) {
    const std::string type = request.message["type"];
    if (type == "THROW") throw std::runtime_error("boom inside the request");
    progress({{"type", "PROGRESS"}, {"requestId", request.message["requestId"]}, {"percent", 1}});
    return std::optional<json>(json{{"type", "OK"}, {"requestId", request.message["requestId"]}});
  });
  EXPECT_GE(channel.thread_count(), 1u);
  auto failed = submit(channel, encode_frame({{"type", "THROW"}, {"requestId", "a:1"}}));
  // Three bytes are less than the length prefix. No request id can be read from them, so the error
  // reply carries null in its place.
  auto bad = submit(channel, Bytes{1, 2, 3});
  auto served = submit(channel, encode_frame({{"type", "WORK"}, {"requestId", "a:2"}}));

  Replies f = wait(std::move(failed));
  EXPECT_TRUE(f.progress.empty());
  EXPECT_EQ(
      *f.final_reply,
      (json{{"type", "ERROR"}, {"requestId", "a:1"}, {"message", "boom inside the request"}}));
  Replies b = wait(std::move(bad));
  EXPECT_EQ((*b.final_reply)["type"], "ERROR");
  EXPECT_TRUE((*b.final_reply)["requestId"].is_null());
  EXPECT_TRUE((*b.final_reply)["message"].get<std::string>().starts_with("Malformed engine frame"));
  Replies s = wait(std::move(served));
  ASSERT_EQ(s.progress.size(), 1u);
  EXPECT_EQ(s.progress[0]["percent"], 1);
  EXPECT_EQ((*s.final_reply)["type"], "OK");
}

TEST(EngineChannel, ChangedFileReferenceAnswersError) {
  TempFile file({1, 2, 3});
  json ref = file.reference();
  // The file has three bytes and the reference claims four.
  ref["$file"]["size"] = 4;
  bool handler_ran = false;
  EngineChannel channel(1, [&](const Frame&, const std::function<void(json)>&) {
    handler_ran = true;
    return std::optional<json>();
  });
  Replies r = wait(submit(
      channel, encode_frame({{"type", "SCAN_PSD"}, {"requestId", "scan:3"}, {"buffer", ref}})));
  // The channel resolves files before it calls the handler. The JSON was already decoded by then,
  // so this error, unlike one for a malformed frame, carries the request's id.
  EXPECT_FALSE(handler_ran);
  EXPECT_EQ((*r.final_reply)["type"], "ERROR");
  EXPECT_EQ((*r.final_reply)["requestId"], "scan:3");
  EXPECT_NE((*r.final_reply)["message"].get<std::string>().find("has changed"), std::string::npos);
}

TEST(EngineChannel, ResultsCanStayBehindAHandle) {
  EngineChannel channel(2, [](const Frame& request, const std::function<void(json)>&) {
    return std::optional<json>(
        json{{"type", "R"},
             {"requestId", request.message["requestId"]},
             {"result", {{"bytes", json::binary({4, 5, 6})}, {"width", 1}}}});
  });
  Replies inline_reply = wait(submit(channel, encode_frame({{"type", "R"}, {"requestId", "1"}})));
  auto inline_frame = decode_frame(inline_reply.final_frame);
  auto bytes = inline_frame->buffer(inline_frame->message["result"]["bytes"]);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(Bytes(bytes->begin(), bytes->end()), (Bytes{4, 5, 6}));
  // Without "$keepResults" the bytes travel in the reply and nothing stays in the store.
  EXPECT_EQ(channel.results().size(), 0u);

  // The same handler and the same result: the wish to keep it comes from the request. Only the
  // bytes are replaced, by a handle and their length, while plain values such as the width are
  // sent as usual.
  Replies kept = wait(
      submit(channel, encode_frame({{"type", "R"}, {"requestId", "2"}, {"$keepResults", true}})));
  const json& result = (*kept.final_reply)["result"];
  EXPECT_EQ(result["width"], 1);
  EXPECT_EQ(result["bytes"]["byteLength"], 3);
  const std::string handle = result["bytes"]["$handle"];
  EXPECT_EQ(channel.results().size(), 1u);
  // Taking hands over the bytes and removes the entry, so a handle works once: a second take finds
  // nothing and there is nothing left to release.
  EXPECT_EQ(channel.results().take(handle), (Bytes{4, 5, 6}));
  EXPECT_EQ(channel.results().take(handle), std::nullopt);
  EXPECT_FALSE(channel.results().release(handle));
}

TEST(EngineChannel, ManyRequestsEachGetTheirOwnReplies) {
  EngineChannel channel(4, [](const Frame& request, const std::function<void(json)>& progress) {
    progress({{"type", "PROGRESS"}, {"requestId", request.message["requestId"]}});
    auto bytes = request.buffer(request.message["buffer"]);
    return std::optional<json>(
        json{{"type", "DONE"}, {"requestId", request.message["requestId"]}, {"n", bytes->size()}});
  });
  std::vector<std::future<Replies>> pending;
  // All 64 requests are submitted before the first wait, so they can overlap on the threads.
  // Request i carries i bytes, and getting n == i back shows that its reply was made from its own
  // buffer; request 0 covers the empty one.
  for (int i = 0; i < 64; ++i) {
    pending.push_back(
        submit(channel, encode_frame({{"type", "X"},
                                      {"requestId", "r:" + std::to_string(i)},
                                      {"buffer", json::binary(Bytes(size_t(i), 1))}})));
  }
  for (int i = 0; i < 64; ++i) {
    Replies r = wait(std::move(pending[size_t(i)]));
    ASSERT_EQ(r.progress.size(), 1u);
    EXPECT_EQ(r.progress[0]["requestId"], "r:" + std::to_string(i));
    EXPECT_EQ((*r.final_reply)["requestId"], "r:" + std::to_string(i));
    EXPECT_EQ((*r.final_reply)["n"], i);
  }
}

TEST(EngineChannel, MessagesWithoutReplyEndWithAnEmptyFrame) {
  // No handler is given, so the channel's default one answers. It treats an unknown type like
  // CLEAR: the callback still gets its final call, and a caller that waits is released.
  EngineChannel channel;
  for (const char* type : {"CLEAR", "SOMETHING_ELSE"}) {
    Replies r = wait(submit(channel, encode_frame({{"type", type}, {"requestId", "x"}})));
    EXPECT_TRUE(r.progress.empty()) << type;
    EXPECT_FALSE(r.final_reply) << type;
    EXPECT_TRUE(r.final_frame.empty()) << type;
  }
}

TEST(EngineChannel, EngineThreadsGiveWayToTheWindow) {
  // The request reads the priority of the thread that serves it, and of a thread it starts.
  EngineChannel channel(1, [](const Frame& request, const std::function<void(json)>&) {
    auto nice_of_this_thread = [] {
      // Linux keeps this value for each thread, so the thread's own id is needed; the process id
      // would ask about the main thread.
      return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
    };
    int started = 0;
    // The join comes before the value is read. A new thread inherits the value of the one that
    // starts it, so threads a request starts give way as well.
    std::thread([&] { started = nice_of_this_thread(); }).join();
    return std::optional<json>(json{{"requestId", request.message["requestId"]},
                                    {"serving", nice_of_this_thread()},
                                    {"started", started}});
  });
  Replies r = wait(submit(channel, encode_frame({{"type", "X"}, {"requestId", "n"}})));
  // A higher number means a lower priority, so 10 or more lets threads at the usual 0 go first.
  EXPECT_GE((*r.final_reply)["serving"].get<int>(), 10);
  EXPECT_GE((*r.final_reply)["started"].get<int>(), 10);
  // The thread that made the channel keeps its own.
  EXPECT_LT(::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid))), 10);
}

}  // namespace
}  // namespace wendelark::engine::channel
