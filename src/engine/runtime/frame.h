#pragma once
// The engine channel's frame: how one message (a request from the page, or one reply) travels
// between the page and the engine threads, with its byte buffers as binary.
//
// Layout, the same in both directions:
//
//   u32 little-endian N | N bytes of UTF-8 JSON | buffer 0 | buffer 1 | ... | buffer k-1
//
// - The JSON is an object: the protocol message itself (`type`, `requestId`, ...), plus the
//   top-level key "$buffers": an array of the byte lengths of the buffers that follow, in
//   order. "$buffers" absent means no buffers. The frame is exactly 4 + N + the sum of the
//   lengths; anything else is a malformed frame.
// - Wherever the message holds a buffer (at any depth), the JSON holds {"$buffer": i}, i being
//   the buffer's index in "$buffers". A buffer may be referenced once or more, or not at all.
// - Requests only: in place of a buffer, a file reference
//   {"$file": {"path": "/absolute/path", "size": <bytes>, "modifiedMs": <ms since the epoch>}}.
//   The channel reads the file itself; when its size differs, or its modification time differs
//   by 1 ms or more, the request is answered with ERROR (see resolve_file_references).
//   "size" and "modifiedMs" may be left out (each one that is given is checked): the file is
//   then read as it is. A file that cannot be read is answered with ERROR and the system's
//   sentence.
// - Requests only: in place of a buffer, {"$result": "<handle>"}: a result that the channel
//   keeps (see below), taken out of its store for this request (EngineChannel::submit).
// - Replies: result bytes are {"$buffer": i} as above, or, when the request carried
//   "$keepResults": true, {"$handle": "<id>", "byteLength": <bytes>} with the bytes kept in the
//   channel's ResultStore.
// - Several frames written one after another stay self-delimiting: each one's length follows
//   from its prefix and its "$buffers".
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

namespace wendelark::engine::channel {

// The file a buffer was read from, as the channel found it when reading: what a cache of
// decoded files keys on.
struct FileIdentity {
  std::string path;
  uint64_t size = 0;
  int64_t modified_ns = 0;
  uint64_t device = 0, inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// A decoded frame. The buffers point into storage that the frame keeps alive.
struct Frame {
  nlohmann::json message;  // without "$buffers"
  std::vector<std::span<const uint8_t>> buffers;
  std::vector<std::shared_ptr<const void>> storage;
  // Buffer index -> the file it was read from (file references only).
  std::map<size_t, FileIdentity> files;

  // The bytes that a {"$buffer": i} reference names, or why it names none.
  std::expected<std::span<const uint8_t>, std::string> buffer(const nlohmann::json& ref) const;
  // The file behind a {"$buffer": i} reference that came from a file reference; else null.
  const FileIdentity* file(const nlohmann::json& ref) const;
};

// Takes ownership of the bytes; the buffers are views into them (no copy).
std::expected<Frame, std::string> decode_frame(std::vector<uint8_t> bytes);

// Encodes a message; every binary JSON value in it (nlohmann::json::binary) becomes a buffer.
std::vector<uint8_t> encode_frame(const nlohmann::json& message);

// Whether a reference's file need not be read: its reader keeps what it made of those bytes
// (decoded designs), known from the file's identity alone. `pointer` is where the reference
// stands in the message ("/primaryDesignBuffer").
using KeptFileCheck = std::function<bool(const nlohmann::json& message, const std::string& pointer,
                                         const FileIdentity& file)>;

// Replaces every {"$file": ...} reference in the message by a {"$buffer": i} holding the file's
// bytes, after checking that the file still has the size and modification time the reference
// gives (when it gives them). The first failure is returned as an error sentence. A file that
// `kept` names is checked but not read: its buffer is empty and Frame::file names it, for
// read_identified_file should its reader need the bytes after all.
std::expected<void, std::string> resolve_file_references(Frame& frame,
                                                         const KeptFileCheck& kept = {});

// The bytes of a file resolved without reading, if it is still the file it was (the same
// size, modification time, device and inode); else the channel's sentence for a changed file.
std::expected<std::vector<uint8_t>, std::string> read_identified_file(const FileIdentity& file);

}  // namespace wendelark::engine::channel
