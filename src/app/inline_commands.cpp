/*
 * Passes links and paths to the system opener and returns its answer as it is; only links are
 * filtered first, by scheme.
 */
#include "app/inline_commands.h"

#include "fs/paths.h"

namespace wendelark::app {

std::expected<void, std::string> open_url(platform::Opener& opener, std::string_view url) {
  // Call bodies are checked UTF-8, so trimming Unicode white space is safe.
  std::string_view trimmed =
      fsutil::is_valid_utf8(url) ? fsutil::trim_unicode_whitespace(url) : url;
  // Lower-casing works on a copy because the path of a link can be case-sensitive. Only A-Z is
  // mapped, so the bytes of multi-byte characters stay as they are.
  std::string lower(trimmed);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  bool allowed = lower.starts_with("http://") || lower.starts_with("https://");
  if (!allowed) return std::unexpected(std::string("Only http and https links can be opened"));
  return opener.open_url(trimmed);
}

std::expected<void, std::string> open_path(platform::Opener& opener, std::string_view path) {
  return opener.open_path(path);
}

std::expected<void, std::string> reveal_path(platform::Opener& opener, std::string_view path) {
  return opener.reveal_path(path);
}

}  // namespace wendelark::app
