/*
 * Splits a version into three numbers and two optional dotted texts, and orders two parsed
 * versions. Parsing checks the identifiers, so compare_pre can walk two dotted lists in step
 * without checking them again. number() serves both paths: it reads the core numbers and tells
 * numeric pre-release identifiers from alphanumeric ones.
 */
#include "platform/semver.h"

#include <charconv>

namespace wendelark::platform {

namespace {

bool valid_numeric(std::string_view part) {
  if (part.empty()) return false;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
  }
  return part.size() == 1 || part.front() != '0';
}

// With numeric_rule, "rc.01" is refused for its leading zero; build metadata is checked without
// it, so "+001" passes.
bool valid_identifiers(std::string_view text, bool numeric_rule) {
  if (text.empty()) return false;
  size_t start = 0;
  // The bound includes the size so that a trailing dot, as in "rc.", gives one more round with an
  // empty identifier and is refused.
  while (start <= text.size()) {
    size_t dot = text.find('.', start);
    std::string_view id =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return false;
    bool all_digits = true;
    for (char c : id) {
      bool alnum =
          (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!alnum) return false;
      if (c < '0' || c > '9') all_digits = false;
    }
    if (numeric_rule && all_digits && id.size() > 1 && id.front() == '0') return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

std::optional<uint64_t> number(std::string_view part) {
  if (!valid_numeric(part)) return std::nullopt;
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // A number above the 64-bit range gives an error here and so no value.
  if (ec != std::errc() || ptr != part.data() + part.size()) return std::nullopt;
  return value;
}

int compare_pre(std::string_view a, std::string_view b) {
  // A release ranks above its own pre-releases: 1.0.0-rc.1 is below 1.0.0.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  size_t ia = 0, ib = 0;
  for (;;) {
    size_t da = a.find('.', ia), db = b.find('.', ib);
    std::string_view x =
        a.substr(ia, da == std::string_view::npos ? std::string_view::npos : da - ia);
    std::string_view y =
        b.substr(ib, db == std::string_view::npos ? std::string_view::npos : db - ib);
    // rc.2 is below rc.10 because both are numbers; as text the order would be reversed.
    auto nx = number(x), ny = number(y);
    int c = 0;
    if (nx && ny) {
      c = *nx < *ny ? -1 : (*nx > *ny ? 1 : 0);
    } else if (nx || ny) {
      c = nx ? -1 : 1;  // numeric identifiers sort before alphanumeric ones
    } else {
      c = x < y ? -1 : (x > y ? 1 : 0);
    }
    if (c != 0) return c;
    bool ea = da == std::string_view::npos, eb = db == std::string_view::npos;
    // When all shared identifiers are equal, the shorter list is lower: "alpha" is below
    // "alpha.1".
    if (ea || eb) return ea == eb ? 0 : (ea ? -1 : 1);
    ia = da + 1;
    ib = db + 1;
  }
}

}  // namespace

std::string SemVer::to_string() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // The build part is cut off first because it may hold hyphens: in "1.0.0+a-b" the hyphen starts
  // no pre-release.
  size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (!valid_identifiers(v.pre, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  size_t d1 = text.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  size_t d2 = text.find('.', d1 + 1);
  if (d2 == std::string_view::npos || text.find('.', d2 + 1) != std::string_view::npos)
    return std::nullopt;
  auto major = number(text.substr(0, d1));
  auto minor = number(text.substr(d1 + 1, d2 - d1 - 1));
  auto patch = number(text.substr(d2 + 1));
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  return compare_pre(a.pre, b.pre);
}

}  // namespace wendelark::platform
