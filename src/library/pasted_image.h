#pragma once
// Mockup images that the page holds only as bytes: stored under a free name in
// "Mockup images/Imported" of the library.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace wendelark::library {

// Replies with the display path of the new file. An existing file is never replaced: the
// bytes go to a temporary file that is moved in under the first free name.
std::expected<std::string, std::string> store_mockup_image_bytes(const std::string& library_root,
                                                                 const std::string& name,
                                                                 const std::vector<uint8_t>& bytes);

}  // namespace wendelark::library
