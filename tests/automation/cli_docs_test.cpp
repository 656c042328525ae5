// The compiled-in command-line documentation keeps every fixed heading, command line, key,
// code and sentence that the command-line tool and the app agree on.
#include "automation/cli_docs.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

namespace wendelark::automation {
namespace {

// Blank lines in the middle are kept, but a newline at the very end adds no empty last line.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(CliDocsText, HeadingsInOrder) {
  std::vector<std::string> headings;
  bool in_code = false;
  for (const std::string& line : lines_of(cli_docs())) {
    // Opening and closing fences both flip the state. Without it, a shell comment starting with
    // "#" inside a code block would be taken for a heading.
    if (line.starts_with("```")) in_code = !in_code;
    if (!in_code && line.starts_with("#")) headings.push_back(line);
  }
  // Comparing the whole list catches a heading that is missing, added, renamed or moved.
  EXPECT_EQ(headings, (std::vector<std::string>{"# Wendelark CLI",
                                                "## Running the CLI",
                                                "## Commands",
                                                "## Latest docs",
                                                "## Examples",
                                                "## Render",
                                                "## Import",
                                                "## Library add",
                                                "## Library and formats",
                                                "## Collections",
                                                "## Global settings",
                                                "### Setting reference",
                                                "### Output folder",
                                                "### Errors",
                                                "## Right-click actions",
                                                "## Machine output",
                                                "## Exit codes",
                                                "## Files and environment variables",
                                                "## Known limitations",
                                                "## Shell automation"}));
}

// Each text must appear verbatim somewhere in the documentation, so even rewrapping a line breaks
// a match. The entry that contains "|\n  python3 -c" fixes a line break and its two-space
// indentation too.
TEST(CliDocsText, FixedTextsArePresent) {
  const std::string docs(cli_docs());
  // Neighbouring string literals join into one, so only a comma ends an entry. A comma left out
  // would merge two texts into one long search text.
  const char* fixed[] = {
      "wendelark render <input...> --collection <name|id> [--format <id|name>] [--output <folder>] "
      "[--json | --progress-json]",
      "wendelark render <input...> --set <name|path> [--set ...] [--format <id|name>] [--output "
      "<folder>] [--json | --progress-json]",
      "wendelark import <input...> [--json]",
      "wendelark library add <input...> --to <mockup-images|mockup-psds|design-images> [--json]",
      "wendelark library list [--json]",
      "wendelark collections list [--json]",
      "wendelark formats list [--json]",
      "wendelark settings list [--json]",
      "wendelark settings get <key> [--json]",
      "wendelark settings set <key=value> [<key=value> ...] [--json]",
      "wendelark settings unset <key> [<key> ...] [--json]",
      "wendelark settings reset [--json]",
      "wendelark docs [--json]",
      "wendelark --help",
      "wendelark --version",
      "\"$HOME/.local/bin/wendelark\" --version",
      "`~/.local/bin/wendelark`",
      "wendelark render ~/Designs/shirt.png --collection \"Tote bags\"",
      "--format amazon-png-300 --output ~/Renders/Summer",
      "wendelark import ~/Downloads/\"Free Paper Bag Mockup.psd\" ~/Designs/shirt.png",
      "wendelark library add ~/Downloads/\"Bag mockups\" --to mockup-psds",
      "Unknown setting: explorer.auto. Valid keys: explorer.enabled, explorer.autoClose, "
      "output.mode, "
      "output.customPath, output.subfolder",
      "explorer.autoClose must be one of: true, false",
      "wendelark settings set output.mode=custom output.customPath=\"$HOME/Renders\"",
      "wendelark settings set output.mode=subfolder output.subfolder=mockups",
      "wendelark settings set output.mode=same-folder",
      "wendelark settings unset output.mode",
      "Wendelark render: <ok>/<total> succeeded",
      "OK <design> on <mockup> -> <output file>",
      "FAIL <design> on <mockup>: <reason>",
      "SKIPPED <psd>: no longer in the library",
      "[i/n] Rendering <design> on <mockup>",
      "[i/n] Imported <file> -> <library file>",
      "Wendelark import: <n> imported, <n> already in library, <n> failed",
      "IGNORED <file>: <reason>",
      "`sha256`",
      "`markdown`",
      "`formatSource`",
      "`outputSubfolder`",
      "`readOnlyReason`",
      "`defaultFormatId`",
      "`slots.A.setPath`",
      "`slots.D.formatId`",
      "\"Open in Wendelark\"",
      "\"Wendelark - Render with <collection>\"",
      "\"Wendelark - Add to library - <section>\"",
      "`~/.local/share/com.wendelark.desktop`",
      "`~/.local/share/nautilus/scripts/Wendelark`",
      "`~/.local/share/kio/servicemenus`",
      "`~/.local/share/nemo/actions`",
      "`~/.config/caja/scripts/Wendelark`",
      "`automation/jobs/`",
      "`WENDELARK_APP_DATA_DIR`",
      "`WENDELARK_APP_EXE`",
      "`WENDELARK_APP_WAIT_MS`",
      "`WENDELARK_APP_IDLE_MS`",
      "`WENDELARK_KEEP_JOB_FILES`",
      "for folder in ~/POD/Designs/*/; do",
      "wendelark render \"$folder\" --collection \"Tote bags\" --json",
      "wendelark collections list --json |\n  python3 -c",
      "jq -r '.collections[]",
      "```text",
  };
  // EXPECT does not stop at the first miss, so one run lists every absent text.
  for (const char* text : fixed) EXPECT_NE(docs.find(text), std::string::npos) << text;
  // The bars around the key demand a table cell of its own, as in "| `output.mode` |"; a mention
  // in running text is not enough.
  for (const char* key : {"explorer.enabled", "explorer.autoClose", "output.mode",
                          "output.customPath", "output.subfolder"}) {
    EXPECT_NE(docs.find(std::string("| `") + key + "` |"), std::string::npos) << key;
  }
}

TEST(CliDocsText, ExitCodesCoverEveryErrorCode) {
  const std::string docs(cli_docs());
  // Cuts out the text from a heading up to the next one of the same level. A "###" heading does
  // not end it, because the search wants a blank right after two signs. If the heading is absent,
  // substr throws and the test fails.
  auto section = [&](const std::string& heading) {
    size_t at = docs.find(heading + "\n");
    // For the last section nothing is found and the end is npos; the length is then larger than
    // the text, and substr stops at its end.
    size_t end = docs.find("\n## ", at + 1);
    return docs.substr(at, end - at);
  };
  std::set<std::string> exit_codes;
  // The first cell must be digits only, so the title row and the dashed row of the table drop out.
  std::regex row(R"(^\| (\d+) \| .*\|$)");
  for (const std::string& line : lines_of(section("## Exit codes"))) {
    std::smatch m;
    if (std::regex_match(line, m, row)) exit_codes.insert(m[1]);
  }
  // The sets must be equal, so a code added to the table or dropped from it fails, while row order
  // plays no part.
  EXPECT_EQ(exit_codes, (std::set<std::string>{"0", "1", "2", "3", "5", "130"}));
  std::set<std::string> error_codes;
  for (const std::string& line : lines_of(section("## Machine output"))) {
    std::smatch m;
    // The optional second group absorbs the note about Ctrl+C, so the error codes are in group 3
    // either way. A row opening with "| 5 (130 after Ctrl+C) |" would give 5 as its exit code.
    if (!std::regex_match(line, m, std::regex(R"(^\| (\d+)( \(130 after Ctrl\+C\))? \| (.*) \|$)")))
      continue;
    // An exit code used in this table must also be explained in the other one.
    EXPECT_TRUE(exit_codes.count(m[1])) << line;
    // The iterator below keeps positions inside this string, so it needs a named copy that
    // outlives the loop.
    std::string codes = m[3];
    static const std::regex code("`([a-z-]+)`");
    // The default-made iterator marks the end. Only lower-case letters and hyphens between
    // backquotes count, so a name with a digit or a capital is passed over.
    for (std::sregex_iterator it(codes.begin(), codes.end(), code), e; it != e; ++it) {
      error_codes.insert((*it)[1]);
    }
  }
  // A new error code has to be entered both in the documentation and here.
  EXPECT_EQ(error_codes,
            (std::set<std::string>{"invalid-args", "collection-not-found", "collection-empty",
                                   "set-not-found", "format-not-found", "output-root-missing",
                                   "library-root-missing", "input-not-found", "no-design-images",
                                   "app-not-found", "app-launch-failed", "app-timeout", "no-inputs",
                                   "render-failed", "job-unreadable", "collections-unreadable",
                                   "settings-unreadable", "cancelled", "interrupted"}));
}

// Written for Linux: shell examples, Linux paths, no other platform's folders or programs.
TEST(CliDocsText, NamesOnlyThisPlatform) {
  const std::string docs(cli_docs());
  // The search is case-sensitive, which is what lets "Explorer" be banned while the setting key
  // "explorer.enabled" is required elsewhere.
  for (const char* foreign :
       {"```powershell", "PowerShell", "C:\\", "D:\\", ".exe", "%APPDATA%", "LOCALAPPDATA", "HKCU",
        "registry", "Explorer", "Finder", "macOS", "Windows"}) {
    EXPECT_EQ(docs.find(foreign), std::string::npos) << foreign;
  }
  bool in_code = false;
  for (const std::string& line : lines_of(docs)) {
    if (!line.starts_with("```")) continue;
    // Only an opening fence is checked, since a closing one carries no language. The flag
    // therefore flips after the test, and an opening fence without a language fails.
    if (!in_code) EXPECT_TRUE(line == "```bash" || line == "```text") << line;
    in_code = !in_code;
  }
}

}  // namespace
}  // namespace wendelark::automation
