#pragma once
// The files beside a job file that the application and the command-line tool exchange
// (progress lines, the cancel marker, the finished marker) and the automation settings store.
// Each function takes the app-data folder; the command rows resolve it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendelark::automation {

// Appends `line` (line breaks at its end dropped) and one line feed to <id>.progress.ndjson.
std::expected<void, std::string> append_automation_progress(const std::filesystem::path& app_data,
                                                            std::string_view job_id,
                                                            std::string_view line);
// Appends several lines, each as above; none is written when one is refused.
std::expected<void, std::string> append_automation_progress_lines(
    const std::filesystem::path& app_data, std::string_view job_id,
    const std::vector<std::string>& lines);

// True when anything named <id>.cancel exists; an unreachable marker counts as absent.
std::expected<bool, std::string> is_automation_job_cancelled(const std::filesystem::path& app_data,
                                                             std::string_view job_id);

// {"finishedAt":<ms>,"ok":<ok>} with no white space.
std::string job_finished_marker_text(uint64_t finished_at_ms, bool ok);

// Removes <id>.cancel (a missing one is fine) and writes <id>.finished.json.
std::expected<void, std::string> finish_automation_job(const std::filesystem::path& app_data,
                                                       std::string_view job_id, bool ok);

// The text of automation-settings.json, nullopt when the file does not exist.
std::expected<std::optional<std::string>, std::string> read_automation_settings(
    const std::filesystem::path& app_data);
// Stores `json_text` unchanged once it parses as JSON.
std::expected<void, std::string> write_automation_settings(const std::filesystem::path& app_data,
                                                           std::string json_text);

}  // namespace wendelark::automation
