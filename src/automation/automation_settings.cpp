/*
 * Loads, checks, edits and writes the automation settings, with an embedded JSON model supplying
 * the keys, limits, modes and message texts. Stored JSON passes through
 * normalize_automation_settings, which replaces bad fields with defaults, while edits through
 * assign_setting are refused with a message instead. Saving turns the struct back into JSON with a
 * fresh timestamp. At the end of the path, resolve_automation_output combines a per-call option,
 * the settings and the application's output root into one destination. The parsed model is shared
 * by all of these steps and stays in memory until the process ends.
 */
#include "automation/automation_settings.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "automation/embedded_file.h"
#include "automation/job_markers.h"
#include "fs/paths.h"
#include "json/json.h"

// The settings model the page imports as well: keys, defaults, modes and messages.
WENDELARK_EMBED_FILE(wendelark_automation_settings_model, WENDELARK_AUTOMATION_SETTINGS_MODEL_FILE)

namespace wendelark::automation {

namespace fs = std::filesystem;

// The model is parsed on the first call and kept, so references and pointers into it stay valid
// for later callers.
const nlohmann::json& automation_settings_model() {
  static const nlohmann::json model =
      parse_embedded_json(wendelark_automation_settings_model(), "automation-settings-model.json");
  return model;
}

// Splits at the first dot: output.subfolder is looked up as defaults, then output, then subfolder.
// A name absent from the model makes at() throw, so keys must match the model exactly.
const nlohmann::json& automation_model_default(std::string_view key) {
  const nlohmann::json& defaults = automation_settings_model().at("defaults");
  size_t dot = key.find('.');
  return defaults.at(std::string(key.substr(0, dot))).at(std::string(key.substr(dot + 1)));
}

// A default that is not a string, such as null, comes back as nullopt.
std::optional<std::string> optional_model_text(std::string_view key) {
  const nlohmann::json& v = automation_model_default(key);
  return v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
}

std::string automation_message(std::string_view name,
                               const std::vector<std::pair<std::string, std::string>>& fill) {
  std::string text =
      automation_settings_model().at("messages").at(std::string(name)).get<std::string>();
  for (const auto& [key, value] : fill) {
    const std::string placeholder = "{" + std::string(key) + "}";
    // The search resumes after the inserted value, so a value that contains its own placeholder
    // cannot loop for ever. Pairs are applied in order, and a later pair also sees text inserted
    // by an earlier one.
    for (size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size()))
      text.replace(at, placeholder.size(), value);
  }
  return text;
}

namespace {

const std::vector<std::string>& output_modes() {
  static const std::vector<std::string> modes =
      automation_settings_model().at("outputModes").get<std::vector<std::string>>();
  return modes;
}

std::string model_message(const char* name) { return automation_message(name); }

// UTF-16 code units, as the page counts a name's length.
size_t utf16_units(std::string_view text) {
  // Continuation bytes are skipped and the lead byte decides the count. A two-byte letter such as
  // é adds 1, while an emoji of four bytes, whose lead byte is 0xF0 or above, adds 2 for its
  // surrogate pair.
  size_t units = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) == 0x80) continue;
    units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

// Returns nullptr both for a missing key and for a value that is not an object. The pointer leads
// into the object passed in and must not outlive it.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string valid_keys_text() {
  std::string out;
  for (const SettingKey& k : automation_setting_keys()) {
    if (!out.empty()) out += ", ";
    out += k.key;
  }
  return out;
}

std::string one_of(std::string_view key, const std::vector<std::string>& values) {
  std::string out = std::string(key) + " must be one of: ";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += values[i];
  }
  return out;
}

}  // namespace

// Accepts Unix and Windows forms on any platform. C:/out passes, but C: alone and C:out do not,
// because a separator must follow the colon.
bool is_absolute_folder_path(std::string_view text) {
  std::string_view t = fsutil::trim_unicode_whitespace(text);
  if (!t.empty() && (t[0] == '/' || t[0] == '\\')) return true;
  return t.size() >= 3 && ((t[0] >= 'A' && t[0] <= 'Z') || (t[0] >= 'a' && t[0] <= 'z')) &&
         t[1] == ':' && (t[2] == '/' || t[2] == '\\');
}

// Returns the message of the first rule broken, or nullopt when the name is fine. Checks run on
// the trimmed text, so callers must trim before they store it.
std::optional<std::string> validate_automation_subfolder(std::string_view text) {
  const std::string_view t = fsutil::trim_unicode_whitespace(text);
  if (t.empty()) return model_message("subfolderEmpty");
  if (utf16_units(t) > automation_settings_model().at("subfolderMaxLength").get<size_t>())
    return model_message("subfolderTooLong");
  if (t == "." || t == ".." || t.find_first_of("\\/:*?\"<>|") != std::string_view::npos)
    return model_message("subfolderOneName");
  return std::nullopt;
}

// Each field is judged alone: a wrong type or an unacceptable value leaves that field at its
// default and does not affect the others. No error is reported.
AutomationSettings normalize_automation_settings(const nlohmann::json& value) {
  AutomationSettings out;
  if (!value.is_object()) return out;
  const nlohmann::json* explorer = member(value, "explorer");
  const nlohmann::json* output = member(value, "output");
  if (explorer && explorer->is_object()) {
    if (auto* v = member(*explorer, "enabled"); v && v->is_boolean()) out.explorer_enabled = *v;
    if (auto* v = member(*explorer, "autoClose"); v && v->is_boolean())
      out.explorer_auto_close = *v;
  }
  if (output && output->is_object()) {
    if (auto* v = member(*output, "mode"); v && v->is_string()) {
      // A mode the model does not list matches nothing, and the default stays.
      for (const std::string& m : output_modes())
        if (v->get_ref<const std::string&>() == m) out.output_mode = m;
    }
    if (auto* v = member(*output, "customPath");
        v && v->is_string() && is_absolute_folder_path(v->get_ref<const std::string&>()))
      out.output_custom_path = fsutil::trim_unicode_whitespace(v->get_ref<const std::string&>());
    // The validator returns a message on failure, so an empty result means the name is accepted.
    if (auto* v = member(*output, "subfolder");
        v && v->is_string() && !validate_automation_subfolder(v->get_ref<const std::string&>()))
      out.output_subfolder = fsutil::trim_unicode_whitespace(v->get_ref<const std::string&>());
  }
  return out;
}

std::string automation_settings_text(const AutomationSettings& s, std::string_view synced_at) {
  // The ordered type writes members in the order they are assigned here.
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["version"] = automation_settings_model().at("version").get<int>();
  doc["explorer"]["enabled"] = s.explorer_enabled;
  doc["explorer"]["autoClose"] = s.explorer_auto_close;
  doc["output"]["mode"] = s.output_mode;
  // An unset path is written as null, so the key is present in every file.
  doc["output"]["customPath"] =
      s.output_custom_path ? nlohmann::ordered_json(*s.output_custom_path) : nullptr;
  doc["output"]["subfolder"] = s.output_subfolder;
  doc["syncedAt"] = std::string(synced_at);
  return json::write_pretty(doc);
}

std::string iso_timestamp_now() {
  using namespace std::chrono;
  auto now = system_clock::now();
  // One millisecond count feeds both parts, so they cannot disagree: 1234567 ms gives 1234 whole
  // seconds and the fraction .567.
  auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return buf;
}

std::expected<StoredAutomationSettings, std::string> load_automation_settings(
    const fs::path& app_data) {
  auto text = read_automation_settings(app_data);
  if (!text) return std::unexpected(text.error());
  StoredAutomationSettings out;
  // A missing file gives defaults with file_exists false; an empty file gives defaults with
  // file_exists true. Text that does not parse is an error, whereas valid JSON of the wrong shape
  // falls back to defaults.
  if (!*text) return out;
  out.file_exists = true;
  if ((*text)->empty()) return out;
  auto value = json::parse_value(**text);
  if (!value) {
    return std::unexpected(std::string(kAutomationSettingsFile) +
                           " is not valid JSON: " + value.error().text());
  }
  out.settings = normalize_automation_settings(*value);
  return out;
}

std::expected<void, std::string> save_automation_settings(const fs::path& app_data,
                                                          const AutomationSettings& s) {
  return write_automation_settings(app_data, automation_settings_text(s, iso_timestamp_now()));
}

// Builds the key list once from the model and keeps the model's order, which is also the order
// shown in the unknown-key message.
const std::vector<SettingKey>& automation_setting_keys() {
  static const std::vector<SettingKey> keys = [] {
    std::vector<SettingKey> out;
    const nlohmann::json& model = automation_settings_model();
    for (const nlohmann::json& k : model.at("keys")) {
      SettingKey key;
      key.key = k.at("key").get<std::string>();
      key.scope = k.at("scope").get<std::string>();
      key.type = k.at("type").get<std::string>();
      key.description = k.at("description").get<std::string>();
      if (k.contains("values")) key.values = k.at("values").get<std::vector<std::string>>();
      // The named member of the model supplies the allowed values and replaces any list given
      // directly. With valuesFrom set to outputModes, the key accepts the same modes as
      // normalization does.
      if (k.contains("valuesFrom"))
        key.values =
            model.at(k.at("valuesFrom").get<std::string>()).get<std::vector<std::string>>();
      key.writable = k.at("writable").get<bool>();
      key.read_only_reason = k.value("readOnlyReason", "");
      out.push_back(std::move(key));
    }
    return out;
  }();
  return keys;
}

// The returned pointer refers to the static list, so it stays valid after the call.
std::expected<const SettingKey*, std::string> find_setting_key(std::string_view key) {
  for (const SettingKey& k : automation_setting_keys())
    if (k.key == key) return &k;
  return std::unexpected("Unknown setting: " + std::string(key) +
                         ". Valid keys: " + valid_keys_text());
}

nlohmann::ordered_json setting_value(const AutomationSettings& s, std::string_view key) {
  if (key == "explorer.enabled") return s.explorer_enabled;
  if (key == "explorer.autoClose") return s.explorer_auto_close;
  if (key == "output.mode") return s.output_mode;
  if (key == "output.customPath")
    return s.output_custom_path ? nlohmann::ordered_json(*s.output_custom_path) : nullptr;
  if (key == "output.subfolder") return s.output_subfolder;
  // An unknown key gives null, the same as an unset custom path; call find_setting_key first to
  // tell them apart.
  return nullptr;
}

nlohmann::ordered_json setting_default(std::string_view key) {
  // Defaults are read from a freshly constructed struct, the same source that reset_setting copies
  // from.
  return setting_value(AutomationSettings{}, key);
}

namespace {

std::expected<void, std::string> refuse_read_only(const SettingKey& key) {
  if (key.writable) return {};
  return std::unexpected(key.key + " cannot be changed from the CLI. " + key.read_only_reason);
}

}  // namespace

// Changes one field in memory only; the caller has to save. On every error path the settings are
// left as they were.
std::expected<void, std::string> assign_setting(AutomationSettings& s, const SettingKey& key,
                                                std::string_view text, const fs::path& cwd) {
  if (auto writable = refuse_read_only(key); !writable) return writable;
  const std::string value(fsutil::trim_unicode_whitespace(text));
  // An empty list of values means free text. Otherwise the trimmed text must equal an entry
  // exactly, including case.
  if (!key.values.empty()) {
    bool known = false;
    for (const std::string& v : key.values) known = known || v == value;
    if (!known) return std::unexpected(one_of(key.key, key.values));
  }
  if (key.key == "explorer.autoClose") {
    s.explorer_auto_close = value == "true";
  } else if (key.key == "output.mode") {
    s.output_mode = value;
  } else if (key.key == "output.customPath") {
    // Empty text and the word null both clear the path.
    if (value.empty() || value == "null") {
      s.output_custom_path.reset();
      return {};
    }
    fs::path path(value);
    // A relative path is resolved against the caller's folder, then normalized. With cwd /home/u,
    // the text a/../b/ becomes /home/u/b/ and then loses its last slash; the root path / keeps its
    // own.
    if (!is_absolute_folder_path(value)) path = cwd / path;
    std::string absolute = path.lexically_normal().string();
    while (absolute.size() > 1 && absolute.back() == '/') absolute.pop_back();
    s.output_custom_path = absolute;
  } else if (key.key == "output.subfolder") {
    if (auto message = validate_automation_subfolder(value))
      return std::unexpected(std::string(key.key) + ": " + *message);
    s.output_subfolder = value;
  }
  return {};
}

std::expected<void, std::string> reset_setting(AutomationSettings& s, const SettingKey& setting) {
  if (auto writable = refuse_read_only(setting); !writable) return writable;
  const std::string_view key = setting.key;
  // A default-constructed struct holds the values to restore, so just the field that matches the
  // key is copied.
  const AutomationSettings d;
  if (key == "explorer.autoClose") s.explorer_auto_close = d.explorer_auto_close;
  if (key == "output.mode") s.output_mode = d.output_mode;
  if (key == "output.customPath") s.output_custom_path = d.output_custom_path;
  if (key == "output.subfolder") s.output_subfolder = d.output_subfolder;
  return {};
}

// Precedence runs from the option to the mode in the settings and last to the application's root.
// Every root returned is trimmed and not empty.
std::expected<OutputResolution, OutputFailure> resolve_automation_output(
    const std::optional<std::string>& option, std::string_view app_output_root,
    const AutomationSettings& s) {
  if (option) {
    // A blank option counts as not given and falls through to the settings.
    if (std::string_view root = fsutil::trim_unicode_whitespace(*option); !root.empty())
      return OutputResolution{"option", std::string(root), {}};
  }
  // These two modes carry no root, because the destination depends on where each source file lies.
  if (s.output_mode == "same-folder") return OutputResolution{"same-folder", {}, {}};
  if (s.output_mode == "subfolder") return OutputResolution{"subfolder", {}, s.output_subfolder};
  if (s.output_mode == "custom") {
    std::string_view root =
        s.output_custom_path ? fsutil::trim_unicode_whitespace(*s.output_custom_path) : "";
    // Custom mode without a path is a failure of its own; it does not fall back to the
    // application's root.
    if (root.empty()) {
      return std::unexpected(
          OutputFailure{"output-root-missing", model_message("customOutputMissing")});
    }
    return OutputResolution{"custom", std::string(root), {}};
  }
  std::string_view root = fsutil::trim_unicode_whitespace(app_output_root);
  if (root.empty()) {
    return std::unexpected(
        OutputFailure{"output-root-missing", model_message("defaultOutputMissing")});
  }
  return OutputResolution{"default", std::string(root), {}};
}

std::string output_label(const OutputResolution& o) {
  // A root is shown as it is; without one, the subfolder tells the two remaining modes apart.
  if (o.root) return *o.root;
  if (o.subfolder) return automation_message("subfolderLabel", {{"subfolder", *o.subfolder}});
  return automation_message("sameFolderLabel");
}

}  // namespace wendelark::automation
