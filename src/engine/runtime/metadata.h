#pragma once
// Metadata of encoded output images: the resolution (PNG pHYs, JPEG JFIF density) and the
// colour profile (PNG iCCP, JPEG APP2 ICC_PROFILE) written into already encoded bytes, the
// CRC-32 of PNG and zlib, and the ICC profile stored in a PSD's image resources.
// The writers never decode the image and never fail: input they cannot rewrite comes back
// unchanged.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace wendelark::engine {

// CRC-32 with the reflected polynomial 0xEDB88320 (PNG, zlib), table built once per thread.
// `crc` continues a running value (start with 0).
uint32_t crc32(std::span<const uint8_t> bytes, uint32_t crc = 0);

// Big-endian 32-bit values, as PNG and zlib store them.
uint32_t read_u32be(const uint8_t* p);
void put_u32be(std::vector<uint8_t>& out, uint32_t v);

// Appends one PNG chunk (length, type, data, CRC) to `out`.
void append_png_chunk(std::vector<uint8_t>& out, const char type[4], std::span<const uint8_t> data);

// Whether an export extension names JPEG ("jpg" or "jpeg").
bool is_jpeg(std::string_view ext);

// Writes `dpi` into PNG ("png") or JPEG ("jpg", "jpeg") bytes; any other extension, a dpi that
// is absent, not finite or not above 0, or bytes without the format's signature come back
// unchanged.
std::vector<uint8_t> write_dpi(std::span<const uint8_t> bytes, std::string_view extension,
                               std::optional<double> dpi);

// Writes the ICC `profile` into PNG or JPEG bytes; an empty profile, another extension or bytes
// that cannot be rewritten come back unchanged. A profile that needs more than 255 JPEG
// segments is not written (the segment counters are one byte).
std::vector<uint8_t> write_icc_profile(std::span<const uint8_t> bytes, std::string_view extension,
                                       std::span<const uint8_t> profile);

// The image type that the bytes' signature names: "image/png", "image/jpeg", "image/webp", or
// empty for anything else.
std::string_view sniff_image_type(std::span<const uint8_t> bytes);

// The ICC profile (image resource 1039) of a PSD or PSB file, or nothing when the file has
// none, its size is 0 or the resources section is malformed.
std::optional<std::vector<uint8_t>> icc_profile_from_psd(std::span<const uint8_t> psd);

// The data of the first image resource block with `id` in the image resources section's
// content (the bytes after its length field); none when absent or the section is malformed
// before it.
std::optional<std::span<const uint8_t>> image_resource(std::span<const uint8_t> resources,
                                                       uint16_t id);

// The same walk over the image resources section's content alone (the bytes after its
// length field).
std::optional<std::vector<uint8_t>> icc_profile_from_image_resources(
    std::span<const uint8_t> resources);

}  // namespace wendelark::engine
