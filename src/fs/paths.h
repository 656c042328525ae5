#pragma once
// App-data folder and the small path helpers every backend command shares: display paths,
// free names for copies, system-error text, file names and file facts. Stateless; none of
// them creates anything.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace wendelark::fsutil {

inline constexpr std::string_view kAppIdentifier = "com.wendelark.desktop";

// WENDELARK_APP_DATA_DIR when it is valid UTF-8 and not blank (used untrimmed); else
// $XDG_DATA_HOME/com.wendelark.desktop (absolute values only), else
// $HOME/.local/share/com.wendelark.desktop. Fails with "unknown path". Read on every call.
std::expected<std::filesystem::path, std::string> resolve_app_data_dir();

// The path as UI text: invalid UTF-8 becomes U+FFFD; `\\?\UNC\` becomes two backslashes and
// `\\?\` is dropped before "X:\"; everything else is unchanged.
std::string path_to_display_string(const std::filesystem::path& path);
std::string display_string_of_text(std::string_view text);

// The wished path when nothing is there (stat fails); else the first free
// "<stem>-<n>[.<ext>]" for n = 2, 3, ... in the same folder. Reserves nothing.
std::filesystem::path next_free_path(std::filesystem::path wished);
// The n-th candidate of next_free_path: the wished path for n = 1, "<stem>-<n>[.<ext>]" after.
std::filesystem::path numbered_path(const std::filesystem::path& wished, unsigned long long n);

// "<system message> (os error <code>)" for OS errors; the error's own message otherwise.
std::string io_error_to_string(int errno_value);
std::string io_error_to_string(const std::error_code& error);

// The final component when it is a normal, valid-UTF-8 name; else "Untitled".
std::string file_name_or_untitled(const std::filesystem::path& path);

struct FileFacts {
  uint64_t size_bytes = 0;
  uint64_t modified_ms = 0;
  bool operator==(const FileFacts&) const = default;
};
// Size and last-write time (ms since the epoch, 0 before it), following links; (0, 0) when
// the metadata cannot be read.
FileFacts file_size_and_modified_ms(const std::filesystem::path& path);

// --- Text helpers shared with the other backend modules ---

bool is_valid_utf8(std::string_view text);
// Each maximal invalid UTF-8 subsequence becomes one U+FFFD.
std::string utf8_lossy(std::string_view text);
// Trims Unicode white space at both ends (text must be valid UTF-8).
std::string_view trim_unicode_whitespace(std::string_view text);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// mkdir -p: creates the folder and its missing parents; an existing folder is no error.
// Fails with the errno of the first failing step (EEXIST when a non-folder is in the way).
std::expected<void, int> create_dir_all(const std::filesystem::path& path);

// The last component of a path when it is a normal name (not a root, "." or ".."), reading a
// trailing separator and inner "." components as absent.
std::optional<std::string> final_name(const std::filesystem::path& path);
// The parent of a path (the path without its last component); nullopt for a root or an empty
// path. A bare name has the empty parent.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path);

}  // namespace wendelark::fsutil
