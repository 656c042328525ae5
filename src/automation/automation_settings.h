#pragma once
// automation-settings.json as the command-line tool reads and changes it: the same members,
// defaults, normalisation and stored form as the page's model, the table of keys that
// `wendelark settings` offers, and where a render writes when the job names no folder. The
// defaults, modes, messages and keys come from automation-settings-model.json, which the page
// imports too.
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wendelark::automation {

// automation-settings-model.json, compiled in and parsed at first use.
const nlohmann::json& automation_settings_model();
// A member of the model's "defaults", by its key ("output.mode").
const nlohmann::json& automation_model_default(std::string_view key);
// A text default, none where the model holds null.
std::optional<std::string> optional_model_text(std::string_view key);
// A text of the model's "messages" with each {placeholder} filled in.
std::string automation_message(std::string_view name,
                               const std::vector<std::pair<std::string, std::string>>& fill = {});

struct AutomationSettings {
  bool explorer_enabled = automation_model_default("explorer.enabled").get<bool>();
  bool explorer_auto_close = automation_model_default("explorer.autoClose").get<bool>();
  std::string output_mode = automation_model_default("output.mode").get<std::string>();
  std::optional<std::string> output_custom_path = optional_model_text("output.customPath");
  std::string output_subfolder = automation_model_default("output.subfolder").get<std::string>();
  bool operator==(const AutomationSettings&) const = default;
};

inline constexpr std::string_view kAutomationSettingsFile = "automation-settings.json";

// A drive path, or a text that begins with a slash or backslash (after trimming).
bool is_absolute_folder_path(std::string_view text);
// "Enter a folder name.", "Use at most 120 characters." or the one-name sentence; none when
// the trimmed text is one valid folder name.
std::optional<std::string> validate_automation_subfolder(std::string_view text);

// Any JSON value; members of the wrong type or out of rule fall back one by one.
AutomationSettings normalize_automation_settings(const nlohmann::json& value);
// The stored form: version, explorer, output, syncedAt; two-space indent, no final newline.
std::string automation_settings_text(const AutomationSettings& s, std::string_view synced_at);
// The current UTC time as 2026-01-31T12:34:56.789Z.
std::string iso_timestamp_now();

struct StoredAutomationSettings {
  AutomationSettings settings;
  bool file_exists = false;
};
// The defaults when the file is missing or empty; the JSON reader's message when it is not JSON.
std::expected<StoredAutomationSettings, std::string> load_automation_settings(
    const std::filesystem::path& app_data);
std::expected<void, std::string> save_automation_settings(const std::filesystem::path& app_data,
                                                          const AutomationSettings& s);

// --- The keys of `wendelark settings` ---

struct SettingKey {
  std::string key;
  std::string scope;
  std::string type;
  std::string description;
  std::vector<std::string> values;  // the allowed texts of a checkbox or choice
  bool writable = true;
  std::string read_only_reason;
};
const std::vector<SettingKey>& automation_setting_keys();
// "Unknown setting: <key>. Valid keys: <all keys>" when the key is not one of them.
std::expected<const SettingKey*, std::string> find_setting_key(std::string_view key);

nlohmann::ordered_json setting_value(const AutomationSettings& s, std::string_view key);
nlohmann::ordered_json setting_default(std::string_view key);
// Applies `text` to a writable key; a relative custom path is resolved against `cwd`.
// The sentence names what is valid.
std::expected<void, std::string> assign_setting(AutomationSettings& s, const SettingKey& key,
                                                std::string_view text,
                                                const std::filesystem::path& cwd);
// Puts a writable key back to its default; a read-only key is refused as assign_setting does.
std::expected<void, std::string> reset_setting(AutomationSettings& s, const SettingKey& key);

// --- Where a render writes ---

struct OutputResolution {
  std::string mode;                 // "option", "default", "custom", "same-folder", "subfolder"
  std::optional<std::string> root;  // the one output folder, none beside the designs
  std::optional<std::string> subfolder;  // mode subfolder only
};
struct OutputFailure {
  std::string code;  // "output-root-missing"
  std::string message;
};
// `option` (a --output folder) wins; else the mode, with the app's output root for "default".
std::expected<OutputResolution, OutputFailure> resolve_automation_output(
    const std::optional<std::string>& option, std::string_view app_output_root,
    const AutomationSettings& s);
// The folder, or how the results sit beside each design, as the processing window says it.
std::string output_label(const OutputResolution& o);

}  // namespace wendelark::automation
