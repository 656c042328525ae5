#pragma once
// Minisign signatures over Ed25519 (libsodium): the public key of the updater settings and
// the signature of an update package, in both forms ("Ed": the bytes themselves; "ED": their
// BLAKE2b-512), with the key id and the trusted comment's global signature checked.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace wendelark::platform {

struct MinisignKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> public_key{};
};

// The key from the settings' text: base64 of the two-line key file, the key file itself,
// or its base64 line alone.
std::expected<MinisignKey, std::string> parse_minisign_key(std::string_view text);

// Checks `signature` (the signature file's text, or that text in base64) over the file's
// bytes. The error is one sentence for the user.
std::expected<void, std::string> verify_minisign_file(const MinisignKey& key,
                                                      std::string_view signature,
                                                      const std::filesystem::path& file);

// The key id as minisign prints it (16 upper-case hex digits).
std::string minisign_key_id_text(const std::array<uint8_t, 8>& key_id);

}  // namespace wendelark::platform
