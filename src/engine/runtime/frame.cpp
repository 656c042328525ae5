/*
 * Converts between the channel's byte frames and JSON messages whose binary parts live beside the
 * JSON, and loads files that a message names by path. A frame is a four-byte little-endian JSON
 * length, the JSON, then the buffers back to back; the JSON refers to a buffer by its index.
 * Decoding makes views into one shared block, and resolving file references then appends further
 * buffers with their own storage. The views stay valid only while the frame's storage does. Files
 * are compared with their expected size, time or identity both before and after reading, so a
 * change in between is reported.
 */
#include "engine/runtime/frame.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

namespace wendelark::engine::channel {
namespace {

using nlohmann::json;

std::string malformed(std::string_view detail) {
  return "Malformed engine frame: " + std::string(detail);
}

// Copies `value` with every binary replaced by a reference; collects the binaries in order.
json with_buffer_refs(const json& value, std::vector<const json::binary_t*>& buffers) {
  // The collected pointers lead into `value`, which must stay alive and unchanged until the bytes
  // have been copied out.
  switch (value.type()) {
    case json::value_t::binary: {
      // The index is taken before the push, so it equals the binary's position in `buffers`. For
      // {"a": binary, "b": [binary]} the references are 0 and 1.
      json ref = {{"$buffer", buffers.size()}};
      buffers.push_back(&value.get_binary());
      return ref;
    }
    case json::value_t::object: {
      json out = json::object();
      for (auto it = value.begin(); it != value.end(); ++it)
        out[it.key()] = with_buffer_refs(it.value(), buffers);
      return out;
    }
    case json::value_t::array: {
      json out = json::array();
      for (const auto& item : value) out.push_back(with_buffer_refs(item, buffers));
      return out;
    }
    default:
      return value;
  }
}

// Closes the descriptor on every return path. It must not be copied, as both copies would close
// the same descriptor.
struct OpenFile {
  int fd = -1;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Keeps the fraction of a millisecond: 1700 s and 250400000 ns give 1700250.4.
double modified_ms(const struct stat& st) {
  return double(st.st_mtim.tv_sec) * 1000.0 + double(st.st_mtim.tv_nsec) / 1e6;
}

std::string changed_message(const std::string& path) {
  return "The file \"" + path +
         "\" has changed since it was listed (its size or modification time differs); "
         "list it again before using it.";
}

// Time is held in whole nanoseconds, finer than modified_ms. Device and inode tell apart a file
// that was replaced under the same path.
FileIdentity identity_of(const std::string& path, const struct stat& st) {
  return FileIdentity{path, uint64_t(st.st_size),
                      int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                      uint64_t(st.st_dev), uint64_t(st.st_ino)};
}

// Replaces `slot` with a buffer reference and appends the matching buffer. The error returns all
// come before the first write to `slot` or `frame`, so a failed reference leaves both as they
// were.
std::expected<void, std::string> read_file_reference(const json& ref, Frame& frame, json& slot,
                                                     const std::string& pointer,
                                                     const KeptFileCheck& kept) {
  auto number_or_absent = [&](const char* key) {
    return !ref.contains(key) || ref[key].is_number();
  };
  if (!ref.is_object() || !ref.contains("path") || !ref["path"].is_string() ||
      !number_or_absent("size") || !number_or_absent("modifiedMs")) {
    return std::unexpected(
        "Invalid file reference: it needs a text \"path\"; \"size\" and \"modifiedMs\", "
        "when given, are numbers.");
  }
  const std::string path = ref["path"].get<std::string>();
  // Either may be left out: the page often knows only a path, and the file is then read as
  // it is.
  std::optional<double> size, mtime;
  if (ref.contains("size")) size = ref["size"].get<double>();
  if (ref.contains("modifiedMs")) mtime = ref["modifiedMs"].get<double>();
  if (path.empty() || path[0] != '/')
    return std::unexpected("Invalid file reference: \"" + path + "\" is not an absolute path.");
  // Written as !(size >= 0) so that NaN is refused too. A size must be whole, while a time may
  // have a fraction.
  if ((size && (!(*size >= 0) || *size != std::floor(*size))) || (mtime && !std::isfinite(*mtime)))
    return std::unexpected("Invalid file reference for \"" + path + "\": bad size or time.");

  OpenFile file;
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.fd < 0)
    return std::unexpected("Cannot read the file \"" + path + "\": " + std::strerror(errno));
  struct stat before {};
  // Asks the open descriptor, not the path, so the checks concern the very file that is read even
  // if the path is replaced meanwhile.
  if (::fstat(file.fd, &before) != 0 || !S_ISREG(before.st_mode))
    return std::unexpected("Cannot read the file \"" + path + "\": it is not a regular file.");
  // A value that was not given matches anything. Times may differ by less than 1 ms, so a sender
  // that knows only 1700250 still matches 1700250.4.
  auto unchanged = [&](const struct stat& st) {
    return (!size || double(st.st_size) == *size) &&
           (!mtime || std::fabs(modified_ms(st) - *mtime) < 1.0);
  };
  const bool checked = size || mtime;
  if (!unchanged(before)) return std::unexpected(changed_message(path));
  // When the callback accepts the file, its content is not read: an empty buffer holds the index,
  // and the identity in `files` says which file is meant. The callback sees the message with
  // earlier references already replaced.
  if (kept && kept(frame.message, pointer, identity_of(path, before))) {
    // The reference and the `files` key both use the buffer count before the append; appending
    // first would make them point one too far.
    slot = json{{"$buffer", frame.buffers.size()}};
    frame.files[frame.buffers.size()] = identity_of(path, before);
    frame.buffers.emplace_back();
    return {};
  }

  size_t n = size_t(before.st_size);
  // An empty file still gets one byte, so its pointer is not null. The array starts uninitialised,
  // and the span made below covers only bytes that were read.
  std::shared_ptr<uint8_t[]> bytes(new uint8_t[n ? n : 1]);
  ::posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  size_t got = 0;
  // One read may return less than asked for, so the loop goes on until n bytes are in; a read
  // interrupted by a signal is repeated.
  while (got < n) {
    ssize_t r = ::read(file.fd, bytes.get() + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0)
      return std::unexpected("Cannot read the file \"" + path + "\": " + std::strerror(errno));
    // The file ended early. With nothing to check against, the shorter content is accepted: 60
    // bytes read of 100 expected give a 60-byte buffer.
    if (r == 0) {
      if (checked) return std::unexpected(changed_message(path));
      n = got;  // unchecked: the file as it is now
      break;
    }
    got += size_t(r);
  }
  struct stat after {};
  const bool stat_ok = ::fstat(file.fd, &after) == 0;
  // A write during the read could leave old and new content mixed, so the same test is made again
  // afterwards.
  if (checked && (!stat_ok || !unchanged(after))) return std::unexpected(changed_message(path));
  if (!stat_ok) after = before;

  slot = json{{"$buffer", frame.buffers.size()}};
  frame.files[frame.buffers.size()] = identity_of(path, after);
  // The span is taken before the pointer is moved into storage. The move hands over ownership only
  // and the array stays where it is, so the span remains valid.
  frame.buffers.emplace_back(bytes.get(), n);
  frame.storage.push_back(std::move(bytes));
  return {};
}

// Walks the message depth first and stops at the first failure; references replaced before it stay
// replaced. `pointer` grows with each step, so a file in the first item of "a" is reported as
// "/a/0".
std::expected<void, std::string> resolve_in(json& value, Frame& frame, const std::string& pointer,
                                            const KeptFileCheck& kept) {
  if (value.is_object()) {
    auto file = value.find("$file");
    // An object with "$file" is replaced whole, including its other members, and not searched
    // further.
    if (file != value.end()) {
      // A copy, because `value`, which contains the reference, gets overwritten.
      json ref = *file;
      return read_file_reference(ref, frame, value, pointer, kept);
    }
    for (auto& item : value.items()) {
      if (auto r = resolve_in(item.value(), frame, pointer + "/" + item.key(), kept); !r) return r;
    }
  } else if (value.is_array()) {
    size_t i = 0;
    for (auto& item : value) {
      if (auto r = resolve_in(item, frame, pointer + "/" + std::to_string(i++), kept); !r) return r;
    }
  }
  return {};
}

}  // namespace

// The errors are fragments without a full stop, since callers set them into a sentence of their
// own. The span is a view, not a copy, and must not outlive the frame's storage.
std::expected<std::span<const uint8_t>, std::string> Frame::buffer(const json& ref) const {
  if (!ref.is_object()) return std::unexpected("not a buffer");
  auto it = ref.find("$buffer");
  // Only an unsigned integer counts as an index, so -1 and 1.0 are refused here.
  if (it == ref.end() || !it->is_number_unsigned()) return std::unexpected("not a buffer");
  uint64_t index = it->get<uint64_t>();
  if (index >= buffers.size())
    return std::unexpected("buffer " + std::to_string(index) + " is not in the frame");
  return buffers[index];
}

// Null also for a valid buffer that arrived inside the frame, as only file references are entered
// in `files`. The pointer leads into the frame and must not outlive it.
const FileIdentity* Frame::file(const json& ref) const {
  if (!ref.is_object()) return nullptr;
  auto it = ref.find("$buffer");
  if (it == ref.end() || !it->is_number_unsigned()) return nullptr;
  auto found = files.find(size_t(it->get<uint64_t>()));
  return found == files.end() ? nullptr : &found->second;
}

std::expected<Frame, std::string> decode_frame(std::vector<uint8_t> bytes) {
  if (bytes.size() < 4) return std::unexpected(malformed("shorter than its length prefix"));
  const uint64_t json_length = uint64_t(bytes[0]) | (uint64_t(bytes[1]) << 8) |
                               (uint64_t(bytes[2]) << 16) | (uint64_t(bytes[3]) << 24);
  // The size was found to be at least 4 above, so the subtraction can't wrap.
  if (json_length > bytes.size() - 4)
    return std::unexpected(malformed("the JSON length runs past the end"));
  const auto* json_begin = reinterpret_cast<const char*>(bytes.data() + 4);
  // The last argument turns exceptions off: bad JSON comes back as a discarded value, tested next.
  json message = json::parse(json_begin, json_begin + json_length, nullptr, false);
  if (message.is_discarded()) return std::unexpected(malformed("the JSON does not parse"));
  if (!message.is_object()) return std::unexpected(malformed("the JSON is not an object"));

  std::vector<uint64_t> lengths;
  // Without "$buffers" the list stays empty, and then no bytes may follow the JSON. The entry is
  // removed once read, so handlers don't see it.
  if (auto it = message.find("$buffers"); it != message.end()) {
    if (!it->is_array()) return std::unexpected(malformed("\"$buffers\" is not an array"));
    for (const auto& length : *it) {
      if (!length.is_number_unsigned())
        return std::unexpected(malformed("a buffer length is not a whole number"));
      lengths.push_back(length.get<uint64_t>());
    }
    message.erase(it);
  }
  uint64_t offset = 4 + json_length;
  Frame frame;
  // The bytes move into shared storage before any span is made, so the spans point at their final
  // place. With 20 bytes of JSON and lengths 3 and 5, the buffers start at 24 and 27 and the frame
  // must end at 32.
  auto storage = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  const auto& data = *storage;
  for (uint64_t length : lengths) {
    // Compared by subtraction because offset + length could wrap for a huge length. The offset
    // never exceeds the size, so the difference can't wrap either.
    if (length > data.size() - offset)
      return std::unexpected(malformed("the buffers run past the end"));
    frame.buffers.emplace_back(data.data() + offset, size_t(length));
    offset += length;
  }
  if (offset != data.size()) return std::unexpected(malformed("bytes follow the last buffer"));
  frame.message = std::move(message);
  frame.storage.push_back(std::move(storage));
  return frame;
}

// The reverse of decode_frame. The binaries are copied once, straight from `message` into the
// frame.
std::vector<uint8_t> encode_frame(const json& message) {
  std::vector<const json::binary_t*> buffers;
  json out = with_buffer_refs(message, buffers);
  json lengths = json::array();
  size_t total = 0;
  for (const auto* b : buffers) {
    lengths.push_back(b->size());
    total += b->size();
  }
  if (out.is_object()) out["$buffers"] = std::move(lengths);
  // Invalid UTF-8 in a string is replaced instead of making dump throw, so text such as an odd
  // file name can't stop a reply.
  const std::string text = out.dump(-1, ' ', false, json::error_handler_t::replace);
  std::vector<uint8_t> frame;
  frame.reserve(4 + text.size() + total);
  const uint32_t n = uint32_t(text.size());
  // Lowest byte first, as decode_frame reads it: 300 becomes 44, 1, 0, 0.
  for (int shift = 0; shift < 32; shift += 8) frame.push_back(uint8_t(n >> shift));
  frame.insert(frame.end(), text.begin(), text.end());
  // Must follow the order of `lengths`, since the receiver finds each buffer by adding up the
  // lengths before it.
  for (const auto* b : buffers) frame.insert(frame.end(), b->begin(), b->end());
  return frame;
}

// New buffers go after those already in the frame, so existing references keep their index. The
// empty pointer stands for the whole message.
std::expected<void, std::string> resolve_file_references(Frame& frame, const KeptFileCheck& kept) {
  return resolve_in(frame.message, frame, "", kept);
}

std::expected<std::vector<uint8_t>, std::string> read_identified_file(const FileIdentity& file) {
  const std::string& path = file.path;
  OpenFile f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0)
    return std::unexpected("Cannot read the file \"" + path + "\": " + std::strerror(errno));
  struct stat st {};
  // Stricter than a file reference's check: the whole identity is compared, with no allowance for
  // rounded times.
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || !(identity_of(path, st) == file))
    return std::unexpected(changed_message(path));
  std::vector<uint8_t> bytes(size_t(st.st_size));
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t r = ::read(f.fd, bytes.data() + got, bytes.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0)
      return std::unexpected("Cannot read the file \"" + path + "\": " + std::strerror(errno));
    // The file is now shorter than its identity says, so this is a change and not a short result
    // to accept.
    if (r == 0) return std::unexpected(changed_message(path));
    got += size_t(r);
  }
  // Repeated after the last read to catch a file rewritten while it was being read.
  if (::fstat(f.fd, &st) != 0 || !(identity_of(path, st) == file))
    return std::unexpected(changed_message(path));
  return bytes;
}

}  // namespace wendelark::engine::channel
