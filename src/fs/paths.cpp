/*
 * Reads environment variables, the user database and file metadata, and turns raw path bytes into
 * names, parents, display text and candidate file names. Two small parsers do the groundwork. One
 * steps through UTF-8 for validation, lossy decoding and trimming; the other splits a path into
 * components, from which the last name and the parent are taken. Folder creation and numbered
 * copies are in turn built on those two results. Paths stay plain bytes throughout, and UTF-8 is
 * checked just where text is shown or a name is assembled.
 */
#include "fs/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace wendelark::fsutil {

namespace fs = std::filesystem;

namespace {

// Length of the valid UTF-8 sequence at `i`, or 0 with `bad` set to the length of the
// maximal invalid subpart there.
size_t utf8_sequence(std::string_view s, size_t i, size_t& bad, char32_t* cp = nullptr) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    if (cp) *cp = b0;
    return 1;
  }
  size_t need = 0;
  // These bounds apply to the second byte alone. Narrowing them below rejects overlong forms (E0,
  // F0), surrogates (ED) and values above U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t value = 0;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      // Text cut off by the end: the bytes accepted so far form one bad unit, so a final E2 82
      // gives 2.
      bad = k;
      return 0;
    }
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      // The offending byte is not counted, so the caller reads it again as a new start: E2 41
      // gives 1 and the "A" survives.
      bad = k;
      return 0;
    }
    // Each continuation byte adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    value = (value << 6) | (b & 0x3F);
  }
  if (cp) *cp = value;
  return need + 1;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

enum class Kind { kCurDir, kParentDir, kNormal };
struct Component {
  Kind kind;
  // A view into the parsed string, which must outlive the component.
  std::string_view text;
};

// POSIX components the way the display and free-name rules read them: repeated separators
// and inner "." collapse, a leading "." of a relative path stays.
std::vector<Component> components(std::string_view s, bool& rooted) {
  rooted = !s.empty() && s.front() == '/';
  std::vector<Component> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == '/') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != '/') ++j;
    if (j > i) {
      std::string_view part = s.substr(i, j - i);
      if (part == ".") {
        // Only a "." at offset 0 is kept: "./a" has two components, "a/./b" also has two.
        if (!rooted && out.empty() && i == 0) out.push_back({Kind::kCurDir, part});
      } else if (part == "..") {
        // Kept rather than resolved against the name before it, since that name may be a symbolic
        // link leading elsewhere.
        out.push_back({Kind::kParentDir, part});
      } else {
        out.push_back({Kind::kNormal, part});
      }
    }
    i = j;
  }
  return out;
}

std::optional<std::string> getenv_string(const char* name) {
  const char* v = std::getenv(name);
  // Keeps an unset variable apart from one set to the empty string.
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t bad = 0;
    const size_t n = utf8_sequence(text, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t bad = 0;
    const size_t n = utf8_sequence(text, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // On failure bad is at least 1, so the loop always moves on.
      i += bad;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t bad = 0;
    char32_t cp = 0;
    const size_t n = utf8_sequence(text, begin, bad, &cp);
    // A malformed byte counts as text and ends the leading trim.
    if (n == 0 || !is_unicode_white_space(cp)) break;
    begin += n;
  }
  // The end is found by scanning forward, as sequences are decoded from their first byte. For " a
  // b " begin is 1 and last_non_space_end stops at 4, leaving "a b"; all-blank text leaves an
  // empty view.
  size_t end = begin;
  size_t last_non_space_end = begin;
  while (end < text.size()) {
    size_t bad = 0;
    char32_t cp = 0;
    size_t n = utf8_sequence(text, end, bad, &cp);
    if (n == 0) {
      n = bad;
      last_non_space_end = end + n;
    } else if (!is_unicode_white_space(cp)) {
      last_non_space_end = end + n;
    }
    end += n;
  }
  return text.substr(begin, last_non_space_end - begin);
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only A to Z are folded; bytes of non-ASCII letters must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::expected<void, int> create_dir_all(const fs::path& path) {
  if (path.empty()) return std::unexpected(ENOENT);
  // Tries the full path first, so parents are visited only after ENOENT and the recursion climbs
  // no higher than needed.
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int err = errno;
  if (err == ENOENT) {
    // A bare name has an empty parent, for which there is nothing to create.
    if (auto parent = parent_of(path); parent && !parent->empty() && *parent != path) {
      if (auto made = create_dir_all(*parent); !made) return made;
      if (::mkdir(path.c_str(), 0777) == 0) return {};
      err = errno;
    }
  }
  // A failed mkdir is still a success if a folder is there now, whether it was there before or
  // another process just made it. stat follows links, so a link to a folder counts. Otherwise the
  // mkdir error is returned, not the one from stat.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return std::unexpected(err);
}

std::optional<std::string> final_name(const fs::path& path) {
  bool rooted = false;
  const auto comps = components(path.native(), rooted);
  if (comps.empty() || comps.back().kind != Kind::kNormal) return std::nullopt;
  // Copied, because the component only points into the path.
  return std::string(comps.back().text);
}

std::optional<fs::path> parent_of(const fs::path& path) {
  bool rooted = false;
  const auto comps = components(path.native(), rooted);
  if (comps.empty()) return std::nullopt;
  // Rebuilt from components, so separators come out normalized: "/a//b/" gives "/a", and "/a"
  // gives "/".
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i + 1 < comps.size(); ++i) {
    // No separator before the first component, as the root already supplied one.
    if (i > 0) out += '/';
    out.append(comps[i].text);
  }
  return fs::path(out);
}

std::expected<fs::path, std::string> resolve_app_data_dir() {
  if (auto v = getenv_string("WENDELARK_APP_DATA_DIR")) {
    // Validity is tested first because trimming requires valid text. An unusable value falls
    // through to the next source instead of failing.
    if (is_valid_utf8(*v) && !trim_unicode_whitespace(*v).empty()) return fs::path(*v);
  }
  if (auto xdg = getenv_string("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    return fs::path(*xdg) / kAppIdentifier;
  }
  std::optional<std::string> home = getenv_string("HOME");
  if (!home || home->empty()) {
    // An empty HOME is treated as unset, so the final check catches it if the user database has no
    // answer either.
    home.reset();
    // Backing storage for the strings in pw. An entry that does not fit makes the call fail, which
    // leaves home unset.
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result &&
        result->pw_dir && result->pw_dir[0] != '\0') {
      // pw_dir points into buf, so it is copied before buf goes away.
      home = std::string(result->pw_dir);
    }
  }
  if (!home) return std::unexpected(std::string("unknown path"));
  return fs::path(*home) / ".local" / "share" / kAppIdentifier;
}

std::string display_string_of_text(std::string_view raw) {
  std::string text = utf8_lossy(raw);
  constexpr std::string_view kVerbatim = "\\\\?\\";
  if (text.size() < kVerbatim.size() || std::string_view(text).substr(0, 4) != kVerbatim) {
    return text;
  }
  // A view into the local text; the returns below build new strings from it.
  const std::string_view rest = std::string_view(text).substr(4);
  // The prefix "\\?\UNC\server\share" turns into "\\server\share", with UNC matched in either
  // case.
  if (rest.size() >= 4 && equals_ignore_ascii_case(rest.substr(0, 4), "UNC\\")) {
    return "\\\\" + std::string(rest.substr(4));
  }
  // Needs a letter, a colon and a backslash, so "\\?\C:\x" becomes "C:\x" while other verbatim
  // forms keep their prefix.
  if (rest.size() >= 3 && is_ascii_letter(rest[0]) && rest[1] == ':' && rest[2] == '\\') {
    return std::string(rest);
  }
  return text;
}

std::string path_to_display_string(const fs::path& path) {
  return display_string_of_text(path.native());
}

fs::path numbered_path(const fs::path& wished, unsigned long long n) {
  if (n <= 1) return wished;
  const fs::path folder = parent_of(wished).value_or(fs::path());
  // Stands in when the path has no normal last name or its stem is not valid UTF-8.
  std::string stem = "render";
  std::optional<std::string> extension;
  if (auto name = final_name(wished)) {
    const size_t dot = name->rfind('.');
    // A leading dot starts a hidden name, not an extension: ".notes" becomes ".notes-2".
    if (dot == std::string::npos || dot == 0) {
      if (is_valid_utf8(*name)) stem = *name;
    } else {
      // Split at the last dot, so "a.tar.gz" with n = 2 becomes "a.tar-2.gz". An empty or invalid
      // extension is dropped together with its dot: "clip." becomes "clip-2".
      std::string before = name->substr(0, dot);
      std::string after = name->substr(dot + 1);
      if (is_valid_utf8(before)) stem = std::move(before);
      if (!after.empty() && is_valid_utf8(after)) extension = std::move(after);
    }
  }
  std::string candidate = stem;
  candidate += '-';
  candidate += std::to_string(n);
  if (extension) {
    candidate += '.';
    candidate += *extension;
  }
  return folder / candidate;
}

fs::path next_free_path(fs::path wished) {
  struct stat st {};
  // Any stat failure ends the search, not just ENOENT, so an unreadable folder cannot keep the
  // loop running.
  if (::stat(wished.c_str(), &st) != 0) return wished;
  for (unsigned long long n = 2;; ++n) {
    // Numbers the wished path each time, giving "a-3" after "a-2" rather than "a-2-3".
    fs::path path = numbered_path(wished, n);
    if (::stat(path.c_str(), &st) != 0) return path;
  }
}

std::string io_error_to_string(int errno_value) {
  char buf[256];
  // GNU strerror_r returns the message (maybe not in buf).
  const char* msg = strerror_r(errno_value, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(errno_value) + ")";
}

std::string io_error_to_string(const std::error_code& error) {
  // On POSIX both categories carry errno values, so both get the same wording.
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    return io_error_to_string(error.value());
  }
  return error.message();
}

std::string file_name_or_untitled(const fs::path& path) {
  auto name = final_name(path);
  // An invalid name is replaced whole, not repaired with U+FFFD.
  if (!name || !is_valid_utf8(*name)) return "Untitled";
  return *name;
}

FileFacts file_size_and_modified_ms(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  FileFacts facts;
  facts.size_bytes = static_cast<uint64_t>(st.st_size);
  // A negative time cast to unsigned would wrap to a huge value, so it stays 0.
  if (st.st_mtim.tv_sec >= 0) {
    // 1 s and 500000000 ns give 1000 + 500 = 1500 ms.
    facts.modified_ms = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000u +
                        static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000u;
  }
  return facts;
}

}  // namespace wendelark::fsutil
