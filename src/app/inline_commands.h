#pragma once
// Small command bodies of the core: handing a link or a file to the system's opener.
#include <expected>
#include <string>
#include <string_view>

#include "platform/opener.h"

namespace wendelark::app {

// Only http:// and https:// links (scheme in any ASCII case, white space trimmed) reach the
// opener, which receives the trimmed text in its own letter case.
std::expected<void, std::string> open_url(platform::Opener& opener, std::string_view url);
// `path` goes to the opener exactly as sent.
std::expected<void, std::string> open_path(platform::Opener& opener, std::string_view path);
std::expected<void, std::string> reveal_path(platform::Opener& opener, std::string_view path);

}  // namespace wendelark::app
