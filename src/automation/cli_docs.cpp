/*
 * Answers where the automation files and executables are, and puts the compiled-in documentation
 * on disk so that one of the reported paths can be opened. get_automation_file_locations drives
 * the rest: it makes the folder, writes the text from cli_docs, resolves the running executable,
 * then derives the tool's path from that. The folder has to come first because the documentation
 * is created inside it, and the first step that fails ends the call with its own message.
 */
#include "automation/cli_docs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "automation/embedded_file.h"
#include "automation/job_file.h"
#include "fs/paths.h"
#include "platform/installation.h"

// The documentation file's bytes, placed in read-only data by the assembler.
WENDELARK_EMBED_FILE(wendelark_cli_docs, WENDELARK_CLI_DOCS_FILE)

namespace wendelark::automation {

std::string_view cli_docs() { return wendelark_cli_docs(); }

std::expected<std::filesystem::path, std::string> resolve_app_executable_path() {
  std::vector<char> buffer(4096);
  for (;;) {
    // readlink adds no terminator and cuts a long target without reporting it, so the count it
    // returns is the only guide to the length.
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) {
      return std::unexpected("Failed to resolve the Wendelark executable: " +
                             fsutil::io_error_to_string(errno));
    }
    // A completely filled buffer may hold a cut path. A result of exactly 4096 bytes is therefore
    // read again with 8192, and only a count below the buffer size is accepted.
    if (static_cast<size_t>(n) < buffer.size())
      return std::filesystem::path(std::string(buffer.data(), n));
    buffer.resize(buffer.size() * 2);
  }
}

std::filesystem::path resolve_cli_executable_path(const std::filesystem::path& app_exe) {
  if (const char* value = std::getenv("WENDELARK_CLI_EXE"); value && fsutil::is_valid_utf8(value)) {
    std::string_view trimmed = fsutil::trim_unicode_whitespace(value);
    if (!trimmed.empty()) return std::filesystem::path(std::string(trimmed));
  }
  // An app_exe of /opt/w/app gives /opt/w/wendelark. The result is not checked for existence.
  auto parent = fsutil::parent_of(app_exe);
  if (!parent || parent->empty()) return "wendelark";
  return *parent / "wendelark";
}

std::expected<nlohmann::ordered_json, std::string> get_automation_file_locations(
    const std::filesystem::path& app_data) {
  if (auto made = fsutil::create_dir_all(app_data); !made) {
    return std::unexpected("Failed to create app data directory '" + app_data.string() +
                           "': " + fsutil::io_error_to_string(made.error()));
  }
  std::filesystem::path docs = app_data / "wendelark-cli.md";
  {
    int fd = ::open(docs.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    bool ok = fd >= 0;
    std::string_view rest = cli_docs();
    // write may take fewer bytes than offered, so the loop drops what was written and goes on with
    // the remainder. An interrupted call is repeated with nothing dropped.
    while (ok && !rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
    // Saved before close, which may overwrite errno; the message below needs the error from open
    // or write.
    int error = errno;
    if (fd >= 0) ::close(fd);
    if (!ok) {
      return std::unexpected("Failed to write CLI documentation '" + docs.string() +
                             "': " + fsutil::io_error_to_string(error));
    }
  }
  auto app_exe = resolve_app_executable_path();
  if (!app_exe) return std::unexpected(app_exe.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["directory"] = fsutil::path_to_display_string(app_data);
  out["automationSettingsPath"] =
      fsutil::path_to_display_string(app_data / "automation-settings.json");
  out["jobsDirectory"] = fsutil::path_to_display_string(jobs_folder(app_data));
  out["cliDocsPath"] = fsutil::path_to_display_string(docs);
  // In an installation both name the `current` link, which updates keep valid.
  const std::filesystem::path stable = platform::stable_executable_path(*app_exe);
  out["cliExePath"] = fsutil::path_to_display_string(resolve_cli_executable_path(stable));
  out["appExePath"] = fsutil::path_to_display_string(*app_exe);
  return out;
}

}  // namespace wendelark::automation
