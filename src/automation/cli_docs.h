#pragma once
// The command-line tool's documentation (cli-docs.md, compiled in byte for byte), the
// automation file locations shown by the settings section, and the two executable paths.
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace wendelark::automation {

// The compiled-in Markdown text; the same bytes on every call.
std::string_view cli_docs();

// The running executable (/proc/self/exe), or "Failed to resolve the Wendelark executable: <err>".
std::expected<std::filesystem::path, std::string> resolve_app_executable_path();
// WENDELARK_CLI_EXE trimmed when valid UTF-8 and not blank; else `wendelark` beside `app_exe`
// (the bare name when it has no folder). Never fails.
std::filesystem::path resolve_cli_executable_path(const std::filesystem::path& app_exe);

// Creates the app-data folder, rewrites wendelark-cli.md there, and answers
// {directory, automationSettingsPath, jobsDirectory, cliDocsPath, cliExePath, appExePath}.
std::expected<nlohmann::ordered_json, std::string> get_automation_file_locations(
    const std::filesystem::path& app_data);

}  // namespace wendelark::automation
