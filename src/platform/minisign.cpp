/*
 * Parses minisign public keys and checks a package file against a minisign signature. Both entry
 * points accept text that may itself be wrapped in base64; they unwrap it, split it into lines and
 * decode the inner base64 lines. Verification runs in a fixed order: the layout, the key id, the
 * signature over the file or its hash, and last the signature over the trusted comment.
 */
#include "platform/minisign.h"

#include <sodium.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

namespace wendelark::platform {

namespace {

// The views point into `text`, so its buffer must outlive them. "a\r\nb\n" gives "a" and "b": a
// final newline adds no empty line, while blank lines in between are kept and count as positions.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::optional<std::vector<uint8_t>> base64(std::string_view text) {
  // Room for the largest result: each four characters give three bytes, and the extra 3 covers an
  // unpadded tail.
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  for (int variant : {sodium_base64_VARIANT_ORIGINAL, sodium_base64_VARIANT_ORIGINAL_NO_PADDING}) {
    const char* end = nullptr;
    // Because `end` is passed, the decoder may succeed after stopping at a foreign character; only
    // an `end` at the end of the text proves that all of it was base64.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &len, &end,
                          variant) == 0 &&
        end == text.data() + text.size()) {
      out.resize(len);
      return out;
    }
  }
  return std::nullopt;
}

bool sodium_ready() {
  // sodium_init gives 1 when the library is already set up, so only a negative result is a
  // failure. The outcome is kept for the whole process.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

std::string minisign_key_id_text(const std::array<uint8_t, 8>& key_id) {
  std::string out;
  char buf[3];
  // The id is stored with its lowest byte first, so bytes 01 02 ... 08 print as 0807060504030201.
  for (int i = 7; i >= 0; --i) {
    std::snprintf(buf, sizeof buf, "%02X", key_id[i]);
    out += buf;
  }
  return out;
}

std::expected<MinisignKey, std::string> parse_minisign_key(std::string_view text) {
  const std::string bad = "The update public key in the settings is not a minisign public key.";
  std::string decoded;
  if (!text.starts_with("untrusted comment:")) {
    // A bare key line decodes to exactly 42 bytes and is left for the decoding below; anything
    // longer is taken as a whole key file in base64. `decoded` is declared outside this block
    // because `text` then points into it.
    if (auto bytes = base64(text); bytes && bytes->size() > 42) {
      decoded.assign(bytes->begin(), bytes->end());
      text = decoded;
    }
  }
  std::string_view line = text;
  if (text.starts_with("untrusted comment:")) {
    auto lines = lines_of(text);
    if (lines.size() < 2) return std::unexpected(bad);
    line = lines[1];
  }
  auto raw = base64(line);
  // 42 bytes are the two letters "Ed", 8 bytes of key id and 32 of public key.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return std::unexpected(bad);
  MinisignKey key;
  std::copy(raw->begin() + 2, raw->begin() + 10, key.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), key.public_key.begin());
  return key;
}

std::expected<void, std::string> verify_minisign_file(const MinisignKey& key,
                                                      std::string_view signature,
                                                      const std::filesystem::path& file) {
  const std::string garbage =
      "The update's signature is not a minisign signature, so the update was not installed.";
  const std::string invalid =
      "The update's signature does not match the package, so the update was not installed.";
  if (!sodium_ready()) return std::unexpected(std::string("The signature check could not start."));
  std::string decoded;
  if (!signature.starts_with("untrusted comment:")) {
    auto bytes = base64(signature);
    if (!bytes) return std::unexpected(garbage);
    decoded.assign(bytes->begin(), bytes->end());
    signature = decoded;
  }
  auto lines = lines_of(signature);
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with("trusted comment: ")) {
    return std::unexpected(garbage);
  }
  auto sig = base64(lines[1]);
  auto global = base64(lines[3]);
  // 74 bytes are two algorithm letters, 8 bytes of key id and a 64-byte signature; the global
  // signature has no such header.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return std::unexpected(garbage);
  bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!prehashed && !legacy) return std::unexpected(garbage);
  std::array<uint8_t, 8> key_id;
  std::copy(sig->begin() + 2, sig->begin() + 10, key_id.begin());
  // Compared before the package is read, so a changed key gets a message naming both ids instead
  // of a plain mismatch.
  if (key_id != key.key_id) {
    return std::unexpected("The update was signed with another key (key id " +
                           minisign_key_id_text(key_id) + ", expected " +
                           minisign_key_id_text(key.key_id) + "), so it was not installed.");
  }
  const uint8_t* sig_bytes = sig->data() + 10;

  std::ifstream in(file, std::ios::binary);
  if (!in)
    return std::unexpected(
        std::string("The downloaded update could not be read for its signature check."));
  std::vector<uint8_t> message;
  // The prehashed form signs a 64-byte hash, so the file can pass through in pieces of 1 MiB. The
  // legacy form signs the bytes themselves, which must all be in memory.
  if (prehashed) {
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<char> buf(1 << 20);
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      // The last read usually falls short and ends the loop, yet its bytes still count: 1.5 MiB is
      // hashed as one full piece and one half.
      if (in.gcount() > 0) {
        crypto_generichash_update(&state, reinterpret_cast<const uint8_t*>(buf.data()),
                                  static_cast<size_t>(in.gcount()));
      }
    }
    message.resize(crypto_generichash_BYTES_MAX);
    crypto_generichash_final(&state, message.data(), message.size());
  } else {
    message.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Reaching the end of the file sets failbit too, so only badbit is taken as a read error here.
  if (in.bad())
    return std::unexpected(
        std::string("The downloaded update could not be read for its signature check."));
  if (crypto_sign_verify_detached(sig_bytes, message.data(), message.size(),
                                  key.public_key.data()) != 0) {
    return std::unexpected(invalid);
  }
  std::string_view trusted = lines[2].substr(std::string_view("trusted comment: ").size());
  // The global signature covers the 64 signature bytes followed by the comment text without its
  // prefix, which ties the comment to this very package signature.
  std::vector<uint8_t> global_message(sig_bytes, sig_bytes + 64);
  global_message.insert(global_message.end(), trusted.begin(), trusted.end());
  if (crypto_sign_verify_detached(global->data(), global_message.data(), global_message.size(),
                                  key.public_key.data()) != 0) {
    return std::unexpected(invalid);
  }
  return {};
}

}  // namespace wendelark::platform
