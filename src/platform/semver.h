#pragma once
// Semantic versions: the strict parse of "major.minor.patch[-pre][+build]" and precedence.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wendelark::platform {

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string pre;    // without the leading "-"
  std::string build;  // without the leading "+"

  std::string to_string() const;
};

// Strict parse: no leading "v", no leading zeros, no blanks.
std::optional<SemVer> parse_semver(std::string_view text);
// Precedence: <0, 0, >0. Build metadata does not count.
int compare_semver(const SemVer& a, const SemVer& b);

}  // namespace wendelark::platform
