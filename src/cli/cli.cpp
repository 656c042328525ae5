/*
 * Turns the command line into one command, runs it and returns the process exit code. run_cli
 * parses the arguments, settles the output mode and picks a cmd_ function; failures travel as
 * CliError values until report_error prints them in that mode. Render and import go further: they
 * build a JSON job, hand it to run_job and put their answer together from the lines the job wrote.
 * Results go to stdout, while notes and progress for people go to stderr, so a script can read
 * stdout alone.
 */
#include "cli/cli.h"

#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>

#include "automation/automation_settings.h"
#include "automation/cli_docs.h"
#include "automation/collection_summaries.h"
#include "automation/job_file.h"
#include "cli/job_runner.h"
#include "cli/render_checks.h"
#include "config/app_config.h"
#include "fs/paths.h"
#include "json/json.h"
#include "library/library.h"
#include "stores/stores.h"

namespace wendelark::cli {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

enum class Mode { human, json, progress_json };

// The split command line. words holds the command and its operands in order; options holds only
// names from kValueOptions, with the flags kept as bools, so allow_only can refuse misplaced
// options by walking the map alone.
struct Args {
  std::vector<std::string> words;
  std::map<std::string, std::vector<std::string>> options;
  bool json = false;
  bool progress_json = false;
  bool help = false;
  bool version = false;

  // Takes the last value. parse_args refuses repeats of everything but --set, so for the other
  // options this is the sole value; --set has to be read from options directly to get the whole
  // list.
  std::optional<std::string> one(const std::string& name) const {
    auto it = options.find(name);
    if (it == options.end() || it->second.empty()) return std::nullopt;
    return it->second.back();
  }
  bool has(const std::string& name) const { return options.contains(name); }
};

// Options that take a value, for all commands together: the parser does not look at the command,
// and allow_only later refuses those that do not fit it. A name left out here would be rejected as
// unknown.
const std::set<std::string> kValueOptions = {"--collection", "--set", "--format", "--output",
                                             "--to"};

// Sorts the arguments in one pass, so options may stand before, between or after the words. For
// render a.png --set X --set=Y --json it gives the words render and a.png, the --set values X and
// Y, and json true. The first bad argument ends the parse.
std::expected<Args, CliError> parse_args(const std::vector<std::string>& argv) {
  Args out;
  bool words_only = false;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    // An empty argument and a lone dash count as words. After -- everything is a word, which is
    // how a file whose name starts with a dash can be passed.
    if (words_only || a.size() < 2 || a[0] != '-' || a == "-") {
      out.words.push_back(a);
      continue;
    }
    if (a == "--") {
      words_only = true;
      continue;
    }
    std::string name = a;
    std::optional<std::string> value;
    // Only long options split, and at the first equals sign: --output=a=b gives the name --output
    // and the value a=b. A short form such as -h=1 keeps its whole text and ends as an unknown
    // option.
    if (auto eq = a.find('='); a.starts_with("--") && eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
    }
    if (kValueOptions.contains(name)) {
      if (!value) {
        if (i + 1 >= argv.size())
          return std::unexpected(usage_error("Option " + name + " needs a value."));
        // The next argument is taken whatever it looks like, so --output --json makes --json the
        // value and not a flag. Moving the index keeps it from being read a second time.
        value = argv[++i];
      }
      if (name != "--set" && out.has(name))
        return std::unexpected(usage_error("Option " + name + " is given more than once."));
      out.options[name].push_back(*value);
      continue;
    }
    if (value) return std::unexpected(usage_error("Option " + name + " takes no value."));
    if (name == "--json") {
      out.json = true;
    } else if (name == "--progress-json") {
      out.progress_json = true;
    } else if (name == "--help" || name == "-h") {
      out.help = true;
    } else if (name == "--version" || name == "-V") {
      out.version = true;
    } else {
      return std::unexpected(
          usage_error("Unknown option '" + a + "'. Run `wendelark --help` for the commands."));
    }
  }
  if (out.json && out.progress_json)
    return std::unexpected(usage_error("Choose one of --json and --progress-json."));
  return out;
}

// --- Output ---

void write_stdout(std::string_view text) {
  // Written by length, so the text needs no terminator, and flushed at once so that a program
  // reading a pipe sees each progress line when it happens.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}
void say(const std::string& line) { write_stdout(line + "\n"); }
void note(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}
void print_json(const ojson& doc) { write_stdout(json::write_pretty(doc) + "\n"); }

// Prints one error and hands back its exit code, so a command can end by returning this call. json
// puts the error on stdout, human puts it on stderr, and progress_json does both: a compact object
// to keep one per line, and a readable note.
int report_error(Mode mode, const CliError& e) {
  if (mode == Mode::json) {
    ojson doc = ojson::object();
    doc["ok"] = false;
    doc["code"] = e.code;
    doc["message"] = e.message;
    print_json(doc);
  } else if (mode == Mode::progress_json) {
    ojson line = ojson::object();
    line["type"] = "error";
    line["ok"] = false;
    line["code"] = e.code;
    line["message"] = e.message;
    write_stdout(json::write_compact(line) + "\n");
    note("wendelark: " + e.message);
  } else {
    note("wendelark: " + e.message);
  }
  return e.exit_code;
}

std::string file_name(const std::string& path) {
  auto name = fsutil::final_name(path);
  return name ? *name : path;
}

std::string text_of(const nlohmann::json& v, const char* key) {
  if (!v.is_object()) return "";
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}
// Like text_of, this does not throw on a missing key or another type; the fallback is 0. Only
// unsigned values count: in parsed JSON 3 gives 3, while -1, 3.0 and "3" give 0.
uint64_t count_of(const nlohmann::json& v, const char* key) {
  if (!v.is_object()) return 0;
  auto it = v.find(key);
  return it != v.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}
// The job's result line, parsed once with its keys in order; an empty object without one.
// The page writes one, last: an empty list is left out of it.
ojson result_line(const std::vector<std::string>& lines) {
  // Starts from the back, where the result is found soonest. Parsing runs with exceptions off, so
  // a line that is not JSON becomes a discarded value, fails is_object and is passed over.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    ojson line = ojson::parse(*it, nullptr, false);
    if (line.is_object() && line.value("type", "") == "result") return line;
  }
  return ojson::object();
}
ojson list_of(const ojson& result, const char* key) {
  auto it = result.find(key);
  return it != result.end() && it->is_array() ? *it : ojson::array();
}

std::expected<fs::path, CliError> app_data_dir() {
  auto dir = fsutil::resolve_app_data_dir();
  if (!dir) return std::unexpected(CliError{kExitFailed, "app-not-found", dir.error()});
  return *dir;
}

// The app's data folder and its settings, which most commands start from.
struct AppContext {
  fs::path data;
  AppSettingsView settings;
};

std::expected<AppContext, CliError> open_app() {
  auto data = app_data_dir();
  if (!data) return std::unexpected(data.error());
  auto settings = read_app_settings(*data);
  if (!settings) return std::unexpected(settings.error());
  return AppContext{std::move(*data), std::move(*settings)};
}

// The error_code overload does not throw. When the working folder cannot be read, for example
// because it was deleted, the root folder stands in, so the path checks that take this folder
// still get an absolute one.
fs::path current_dir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? fs::path("/") : cwd;
}

// Refuses options that parse_args accepted but this command has no use for: formats list --to x
// stops here. The map is sorted, so with several misfits the first by name is reported. --json is
// not in the map and passes for every command.
std::expected<void, CliError> allow_only(const Args& args, const std::string& command,
                                         std::set<std::string> options, bool progress = false) {
  for (const auto& [name, values] : args.options) {
    if (!options.contains(name))
      return std::unexpected(usage_error("Option " + name + " does not apply to " + command + "."));
  }
  if (args.progress_json && !progress)
    return std::unexpected(usage_error("Option --progress-json applies to render only."));
  return {};
}

// --- docs, help, version ---

std::string help_text() {
  // The usage list is cut out of the documentation, so both show the same commands. It relies on a
  // fenced block after the Commands heading: start skips the rest of the opening fence line, and
  // close is the next fence after it.
  std::string_view docs = automation::cli_docs();
  size_t at = docs.find("## Commands");
  size_t open = docs.find("```", at);
  size_t start = docs.find('\n', open) + 1;
  size_t close = docs.find("```", start);
  std::string out = "Wendelark CLI " + std::string(config::app_version()) + "\n\nUsage:\n";
  std::string_view block = docs.substr(start, close - start);
  for (size_t p = 0; p < block.size();) {
    size_t nl = block.find('\n', p);
    out += "  " + std::string(block.substr(p, nl - p)) + "\n";
    p = nl + 1;
  }
  out += "\nRun `wendelark docs` for the full documentation.\n";
  return out;
}

int cmd_docs(const Args& args) {
  std::string_view docs = automation::cli_docs();
  if (!args.json) {
    write_stdout(docs);
    return kExitOk;
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(docs.data()), docs.size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  ojson doc = ojson::object();
  doc["sha256"] = std::string(hex);
  doc["markdown"] = std::string(docs);
  print_json(doc);
  return kExitOk;
}

// --- formats, library, collections ---

int cmd_formats_list(const Args& args, Mode mode) {
  auto app = open_app();
  if (!app) return report_error(mode, app.error());
  ExportFormats formats = read_export_format_list(app->data);
  const std::string default_id =
      pick_default_format_id(formats.formats, app->settings.default_format_id);
  if (args.json) {
    ojson doc = ojson::object();
    doc["ok"] = true;
    doc["command"] = "formats list";
    doc["source"] = formats.from_defaults ? "defaults" : "file";
    doc["file"] = formats.file;
    doc["defaultFormatId"] = default_id;
    doc["formats"] = ojson::array();
    for (const ExportFormat& f : formats.formats) {
      ojson item = ojson::object();
      item["id"] = f.id;
      item["name"] = f.name;
      item["extension"] = f.extension;
      item["isDefault"] = f.id == default_id;
      doc["formats"].push_back(item);
    }
    print_json(doc);
    return kExitOk;
  }
  say(formats.from_defaults ? "Export formats (built-in; the app has not saved its own yet):"
                            : "Export formats (" + formats.file + "):");
  for (const ExportFormat& f : formats.formats) {
    say("  " + f.id + "  " + f.name + " (." + f.extension + ")" +
        (f.id == default_id ? "  [default]" : ""));
  }
  return kExitOk;
}

// The sets of one library folder; a missing or unreadable folder is a notice and no sets.
template <class Set>
std::vector<Set> list_sets(
    const std::string& folder, const char* label,
    std::expected<std::vector<Set>, std::string> (*lister)(const std::string&), ojson& notices) {
  // The error_code overload answers a failed lookup with false instead of throwing, so a folder
  // that cannot be looked at gets the same notice as a missing one.
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    notices.push_back(std::string("The ") + label + " folder " + folder + " does not exist yet.");
    return {};
  }
  auto listed = lister(folder);
  if (!listed) {
    notices.push_back("Cannot list " + folder + ": " + listed.error());
    return {};
  }
  return std::move(*listed);
}

// Lists both halves of the library independently: a problem with one folder becomes a notice, the
// other is still shown and the exit code stays kExitOk. Only open_app and require_library_root can
// end the command early.
int cmd_library_list(const Args& args, Mode mode) {
  auto app = open_app();
  if (!app) return report_error(mode, app.error());
  auto root = require_library_root(app->settings);
  if (!root) return report_error(mode, root.error());
  const std::string mockups = (fs::path(*root) / library::kMockupsFolder).string();
  const std::string designs = (fs::path(*root) / library::kDesignsFolder).string();
  ojson notices = ojson::array();
  std::vector<library::TemplateSet> sets =
      list_sets(mockups, "Mockups", library::list_template_sets, notices);
  std::vector<library::DesignSet> design_sets =
      list_sets(designs, "Designs", library::list_design_sets, notices);
  if (args.json) {
    ojson doc = ojson::object();
    doc["ok"] = true;
    doc["command"] = "library list";
    doc["libraryRoot"] = *root;
    doc["mockupsRoot"] = mockups;
    doc["designsRoot"] = designs;
    doc["mockups"] = ojson::array();
    for (const auto& s : sets) {
      ojson item;
      library::to_json(item, s);
      doc["mockups"].push_back(item);
    }
    doc["designs"] = ojson::array();
    for (const auto& s : design_sets) {
      ojson item;
      library::to_json(item, s);
      doc["designs"].push_back(item);
    }
    doc["notices"] = notices;
    print_json(doc);
    return kExitOk;
  }
  say("Library: " + *root);
  say("Mockup sets (" + mockups + "):");
  if (sets.empty()) say("  none");
  for (const auto& s : sets) {
    say("  " + s.name + " (" + std::to_string(s.psd_files.size()) + " PSDs) " + s.path);
    for (const auto& f : s.psd_files) say("    " + f.name);
  }
  say("Design sets (" + designs + "):");
  if (design_sets.empty()) say("  none");
  for (const auto& s : design_sets) {
    say("  " + s.name + " (" + std::to_string(s.design_files.size()) + " images) " + s.path);
    for (const auto& f : s.design_files) say("    " + f.name);
  }
  for (const auto& n : notices) note("NOTE " + n.get<std::string>());
  return kExitOk;
}

// Builds one list for both outputs, so text and JSON agree on which PSDs are present. Unlike a
// folder in library list, a collections file that cannot be read is an error here, as there is
// nothing else to show.
int cmd_collections_list(const Args& args, Mode mode) {
  auto app = open_app();
  if (!app) return report_error(mode, app.error());
  auto root = require_library_root(app->settings);
  if (!root) return report_error(mode, root.error());
  const std::string file = (fs::path(*root) / stores::kCollectionsFile).string();
  auto collections = automation::read_library_collections_at(*root);
  if (!collections)
    return report_error(mode, CliError{kExitFailed, "collections-unreadable", collections.error()});
  const std::string mockups = (fs::path(*root) / library::kMockupsFolder).string();
  // Stays empty when the folder is missing or cannot be listed; the collections are still resolved
  // and printed, against no sets.
  std::vector<library::TemplateSet> sets;
  std::error_code ec;
  if (fs::is_directory(mockups, ec)) {
    if (auto listed = library::list_template_sets(mockups)) sets = std::move(*listed);
  }
  ojson list = ojson::array();
  for (const automation::LibraryCollection& c : *collections) {
    ResolvedCollection resolved = resolve_collection_psds(c, mockups, sets);
    // Presence is decided by absolute path: each stored path goes through absolute_library_path
    // before the lookup, so that function must spell paths the same way as the entries in
    // resolved.missing. An entry spelled otherwise would show as present.
    std::set<std::string> missing(resolved.missing.begin(), resolved.missing.end());
    ojson item = ojson::object();
    item["id"] = c.id;
    item["name"] = c.name;
    item["psds"] = ojson::array();
    for (const std::string& p : c.psds) {
      ojson psd = ojson::object();
      psd["path"] = p;
      const std::string absolute = absolute_library_path(mockups, p);
      psd["absolutePath"] = absolute;
      psd["present"] = !missing.contains(absolute);
      item["psds"].push_back(psd);
    }
    list.push_back(item);
  }
  if (args.json) {
    ojson doc = ojson::object();
    doc["ok"] = true;
    doc["command"] = "collections list";
    doc["file"] = file;
    doc["libraryRoot"] = *root;
    doc["collections"] = list;
    print_json(doc);
    return kExitOk;
  }
  if (list.empty()) {
    say("No collections yet: make them in Wendelark › Library › Mockup PSDs.");
    return kExitOk;
  }
  for (const ojson& c : list) {
    say(c["name"].get<std::string>() + " (id " + c["id"].get<std::string>() + ", " +
        std::to_string(c["psds"].size()) + " PSDs)");
    for (const ojson& p : c["psds"])
      say("  " + p["path"].get<std::string>() + (p["present"].get<bool>() ? "" : "  (missing)"));
  }
  return kExitOk;
}

// --- settings ---

std::string value_text(const ojson& v) {
  // A string is printed without its JSON quotes, so the output of settings get can be used
  // directly in a shell; other types use compact JSON.
  if (v.is_string()) return v.get<std::string>();
  return json::write_compact(v);
}

// isDefault compares values and does not tell whether the key was ever set: a key assigned its
// default value by hand reads as default again. readOnlyReason appears only on keys that cannot be
// written.
ojson setting_entry(const automation::AutomationSettings& s, const automation::SettingKey& k) {
  ojson item = ojson::object();
  item["key"] = k.key;
  item["scope"] = k.scope;
  item["type"] = k.type;
  item["defaultValue"] = automation::setting_default(k.key);
  item["value"] = automation::setting_value(s, k.key);
  item["isDefault"] = item["value"] == item["defaultValue"];
  item["writable"] = k.writable;
  item["description"] = k.description;
  if (!k.writable) item["readOnlyReason"] = k.read_only_reason;
  return item;
}

// The five subcommands share one load at the top; set, unset and reset edit a copy, save it and
// answer with the outcome. That answer lists every key, not just the edited ones, so the caller
// sees the whole state.
int cmd_settings(const Args& args, Mode mode) {
  const std::string sub = args.words.size() > 1 ? args.words[1] : "";
  const std::vector<std::string> rest(args.words.begin() + std::min<size_t>(2, args.words.size()),
                                      args.words.end());
  static const std::set<std::string> subs = {"list", "get", "set", "unset", "reset"};
  if (!subs.contains(sub)) {
    return report_error(mode, usage_error("Choose a settings command: list, get <key>, set "
                                          "<key=value>, unset <key> or reset."));
  }
  auto app_data = app_data_dir();
  if (!app_data) return report_error(mode, app_data.error());
  const std::string file = (*app_data / automation::kAutomationSettingsFile).string();
  auto stored = automation::load_automation_settings(*app_data);
  // Reset goes on with an unreadable file, starting from default settings, and so can replace a
  // broken one. The others stop here, so set and unset cannot overwrite content they failed to
  // read.
  if (!stored && sub != "reset")
    return report_error(
        mode, CliError{kExitFailed, "settings-unreadable", stored.error() + " (" + file + ")"});
  automation::AutomationSettings settings =
      stored ? stored->settings : automation::AutomationSettings{};
  const auto& keys = automation::automation_setting_keys();
  const std::string command = "settings " + sub;

  auto answer = [&](const automation::AutomationSettings& s, bool changed) {
    if (args.json) {
      ojson doc = ojson::object();
      doc["ok"] = true;
      doc["command"] = command;
      doc["file"] = file;
      if (sub != "list") doc["changed"] = changed;
      doc["settings"] = ojson::array();
      for (const auto& k : keys) doc["settings"].push_back(setting_entry(s, k));
      print_json(doc);
    } else {
      for (const auto& k : keys) {
        ojson value = automation::setting_value(s, k.key);
        bool is_default = value == automation::setting_default(k.key);
        say(std::string(k.key) + " = " + value_text(value) + (is_default ? "  (default)" : "") +
            (k.writable ? "" : "  (read-only)"));
      }
    }
    return kExitOk;
  };

  if (sub == "list") {
    if (!rest.empty()) return report_error(mode, usage_error("settings list takes no keys."));
    return answer(settings, false);
  }
  if (sub == "get") {
    if (rest.size() != 1) return report_error(mode, usage_error("settings get takes one key."));
    auto key = automation::find_setting_key(rest[0]);
    if (!key) return report_error(mode, usage_error(key.error()));
    if (args.json) {
      ojson doc = setting_entry(settings, **key);
      doc.insert(doc.begin(), {"command", command});
      doc.insert(doc.begin(), {"ok", true});
      print_json(doc);
    } else {
      say(value_text(automation::setting_value(settings, rest[0])));
    }
    return kExitOk;
  }
  // Edits go to a copy: settings keeps the loaded state so that the end can tell whether something
  // changed, and an early return leaves the file untouched.
  automation::AutomationSettings next = settings;
  if (sub == "set") {
    if (rest.empty())
      return report_error(mode, usage_error("settings set takes one or more key=value."));
    const fs::path cwd = current_dir();
    // Every assignment is checked before anything is written.
    for (const std::string& assignment : rest) {
      auto eq = assignment.find('=');
      if (eq == std::string::npos) {
        return report_error(mode, usage_error("Expected key=value, got '" + assignment +
                                              "' (for example explorer.autoClose=false)."));
      }
      auto key = automation::find_setting_key(assignment.substr(0, eq));
      if (!key) return report_error(mode, usage_error(key.error()));
      if (auto ok = automation::assign_setting(next, **key, assignment.substr(eq + 1), cwd); !ok)
        return report_error(mode, usage_error(ok.error()));
    }
  } else if (sub == "unset") {
    if (rest.empty())
      return report_error(mode, usage_error("settings unset takes one or more keys."));
    for (const std::string& name : rest) {
      auto key = automation::find_setting_key(name);
      if (!key) return report_error(mode, usage_error(key.error()));
      if (auto reset = automation::reset_setting(next, **key); !reset)
        return report_error(mode, usage_error(reset.error()));
    }
  } else {  // reset: every key the tool may change; the installation switch stays
    if (!rest.empty()) return report_error(mode, usage_error("settings reset takes no keys."));
    for (const auto& k : keys)
      if (k.writable) (void)automation::reset_setting(next, k);
  }
  if (auto saved = automation::save_automation_settings(*app_data, next); !saved)
    return report_error(mode, CliError{kExitFailed, "settings-unreadable", saved.error()});
  // An unreadable file counts as changed even when next equals the defaults in settings, because
  // the reset replaced its content.
  return answer(next, !(next == settings) || !stored);
}

// --- jobs: render, import, library add ---

// "[i/n] " of a progress line.
std::string counter(const nlohmann::json& line) {
  // Room for two full 64-bit numbers: 20 digits each, four other characters and the closing zero
  // make 45. The casts match %llu, as uint64_t may be another type of the same width. Index 2 and
  // total 5 give [2/5], and missing counts show as 0.
  char buf[64];
  std::snprintf(buf, sizeof buf, "[%llu/%llu] ",
                static_cast<unsigned long long>(count_of(line, "index")),
                static_cast<unsigned long long>(count_of(line, "total")));
  return buf;
}

// Turns job lines into progress notes for a person. They go to stderr, so stdout holds only the
// closing summary; phases not named here print nothing.
struct HumanRender {
  void on_line(const nlohmann::json& line) {
    std::string phase = text_of(line, "phase");
    std::string at = counter(line);
    std::string pair =
        file_name(text_of(line, "inputPath")) + " on " + file_name(text_of(line, "templatePath"));
    if (phase == "discovered") {
      note("Rendering " + std::to_string(count_of(line, "total")) + " files");
    } else if (phase == "start-file") {
      note(at + "Rendering " + pair);
    } else if (phase == "finish-file") {
      // A finished file without an ok key counts as failed, and a failure without a message is
      // shown as not written, so the note does not end at the colon.
      if (line.value("ok", false)) {
        note(at + "Done " + pair);
      } else {
        std::string reason = text_of(line, "errorMessage");
        note(at + "Failed " + pair + ": " + (reason.empty() ? "not written" : reason));
      }
    }
  }
};

struct HumanImport {
  void on_line(const nlohmann::json& line) {
    if (text_of(line, "phase") != "finish-file") return;
    std::string at = counter(line);
    if (line.value("ok", false)) {
      note(at + "Imported " + file_name(text_of(line, "inputPath")) + " -> " +
           text_of(line, "outputPath"));
    } else {
      note(at + "Failed " + file_name(text_of(line, "inputPath")) + ": " +
           text_of(line, "errorMessage"));
    }
  }
};

int finish_job_error(Mode mode, const nlohmann::json& last) {
  CliError e{exit_code_of(text_of(last, "code")), text_of(last, "code"), text_of(last, "message")};
  if (mode == Mode::progress_json) return e.exit_code;  // the line is already out
  return report_error(mode, e);
}

int interrupted(Mode mode) {
  return report_error(mode, CliError{kExitInterrupted, "interrupted",
                                     "Cancelled with Ctrl+C; files written before stay."});
}

// Settles what can fail before a job exists: a refused limit or a desktop executable that cannot
// be resolved ends the command with nothing started. The caller must still fill in job and on_line
// before follow_job.
std::expected<JobRun, CliError> prepare_run(const fs::path& app_data) {
  auto limits = job_limits_from_environment();
  if (!limits) return std::unexpected(limits.error());
  auto desktop = resolve_desktop_executable();
  if (!desktop) return std::unexpected(desktop.error());
  JobRun run;
  run.app_data = app_data;
  run.limits = *limits;
  run.desktop = *desktop;
  return run;
}

// Follows the job to its result line; otherwise the exit code of how it ended.
struct FinishedJob {
  std::string job_id;
  JobOutcome outcome;
};

// Runs the job and sorts out how it ended. On failure the error has already been printed and the
// returned value is a bare exit code, so callers pass it on without reporting again.
std::expected<FinishedJob, int> follow_job(JobRun& run, Mode mode) {
  install_interrupt_handler();
  FinishedJob done;
  auto outcome = run_job(run, done.job_id);
  if (!outcome) return std::unexpected(report_error(mode, outcome.error()));
  // Looked at before the last line, so a cancel wins over whatever the job wrote last.
  if (outcome->interrupted) return std::unexpected(interrupted(mode));
  if (text_of(outcome->last, "type") == "error")
    return std::unexpected(finish_job_error(mode, outcome->last));
  done.outcome = std::move(*outcome);
  return done;
}

// Lays down the keys of a job with null for what does not apply, so render and import jobs have
// the same shape and each command overwrites only its own part. The id starts empty; the one shown
// to the user comes back through the second argument of run_job.
ojson job_base(const char* kind, const std::vector<std::string>& inputs) {
  ojson job = ojson::object();
  job["id"] = "";
  job["kind"] = kind;
  job["inputs"] = inputs;
  job["collection"] = nullptr;
  job["target"] = nullptr;
  job["sets"] = nullptr;
  job["formatId"] = nullptr;
  job["outputRoot"] = nullptr;
  job["source"] = "cli";
  job["createdAt"] = automation::iso_timestamp_now();
  job["cliPid"] = static_cast<uint64_t>(::getpid());
  return job;
}

// Goes from options to request, plan, job and answer, returning at the first failure, so nothing
// is started for a request that plan_render refuses. The answer draws on two sources: collection,
// sets, format and output come from the plan, counts and file lists from the job.
int cmd_render(const Args& args, Mode mode) {
  if (auto ok = allow_only(args, "render", {"--collection", "--set", "--format", "--output"}, true);
      !ok)
    return report_error(mode, ok.error());
  RenderRequest request;
  request.inputs.assign(args.words.begin() + 1, args.words.end());
  request.collection = args.one("--collection");
  if (args.has("--set")) request.sets = args.options.at("--set");
  request.format = args.one("--format");
  request.output = args.one("--output");
  auto app_data = app_data_dir();
  if (!app_data) return report_error(mode, app_data.error());
  auto plan = plan_render(request, *app_data, current_dir());
  if (!plan) return report_error(mode, plan.error());
  auto run = prepare_run(*app_data);
  if (!run) return report_error(mode, run.error());

  run->job = job_base("render", plan->designs);
  // The job names either a collection or sets by path, never both; the other key keeps its null
  // from job_base.
  if (plan->collection) {
    run->job["collection"] = plan->collection->id;
  } else {
    ojson sets = ojson::array();
    for (const auto& s : plan->sets) sets.push_back(s.path);
    run->job["sets"] = sets;
  }
  // Only a format taken from the option goes into the job, and otherwise the key stays null; the
  // JSON answer still shows the planned format and its source. The output root is likewise sent in
  // option mode only.
  if (plan->format_option) run->job["formatId"] = *plan->format_option;
  if (plan->output.mode == "option") run->job["outputRoot"] = *plan->output.root;

  HumanRender human;
  // progress_json writes the job's text as it came and does not serialise line again, so key order
  // and spelling survive. In json mode nothing is printed during the run, which keeps stdout to
  // one document.
  run->on_line = [&](const std::string& text, const nlohmann::json& line) {
    if (mode == Mode::progress_json)
      write_stdout(text + "\n");
    else if (mode == Mode::human)
      human.on_line(line);
  };
  auto done = follow_job(*run, mode);
  if (!done) return done.error();
  const std::string& job_id = done->job_id;
  const nlohmann::json& last = done->outcome.last;
  bool ok = last.value("ok", false) == true;
  const int code = ok ? kExitOk : kExitFailed;
  // The lists are parsed again from the raw lines because last is a plain json value, which sorts
  // its keys by name; the ordered type keeps the order the job wrote.
  const ojson result = result_line(done->outcome.lines);
  ojson files = list_of(result, "files");
  ojson failures = list_of(result, "failures");
  ojson missing = list_of(result, "missing");
  // The job's lines have already gone out, and a summary here would break the one-object-per-line
  // stream.
  if (mode == Mode::progress_json) return code;
  if (mode == Mode::json) {
    ojson doc = ojson::object();
    doc["ok"] = ok;
    doc["command"] = "render";
    doc["jobId"] = job_id;
    if (plan->collection) {
      doc["collection"] = {{"id", plan->collection->id}, {"name", plan->collection->name}};
    } else {
      doc["collection"] = nullptr;
    }
    doc["sets"] = ojson::array();
    for (const auto& s : plan->sets) doc["sets"].push_back({{"name", s.name}, {"path", s.path}});
    doc["formatId"] = plan->format_id;
    doc["formatSource"] = plan->format_source;
    doc["outputRoot"] = plan->output.root ? ojson(*plan->output.root) : ojson(nullptr);
    doc["outputMode"] = plan->output.mode;
    doc["outputSubfolder"] =
        plan->output.subfolder ? ojson(*plan->output.subfolder) : ojson(nullptr);
    doc["total"] = count_of(last, "total");
    doc["succeeded"] = count_of(last, "succeeded");
    doc["failed"] = count_of(last, "failed");
    doc["files"] = files;
    doc["failures"] = failures;
    doc["missing"] = missing;
    print_json(doc);
    return code;
  }
  say("Wendelark render: " + std::to_string(count_of(last, "succeeded")) + "/" +
      std::to_string(count_of(last, "total")) + " succeeded");
  say("Output: " + automation::output_label(plan->output));
  for (const auto& f : files) {
    say("OK " + file_name(f.value("inputPath", "")) + " on " +
        file_name(f.value("templatePath", "")) + " -> " + f.value("outputPath", ""));
  }
  for (const auto& f : failures) {
    note("FAIL " + file_name(f.value("inputPath", "")) + " on " +
         file_name(f.value("templatePath", "")) + ": " + f.value("message", ""));
  }
  for (const auto& m : missing)
    note("SKIPPED " + m.get<std::string>() + ": no longer in the library");
  return code;
}

// Serves both import and library add, which differ in the --to target and in the ignored list of
// the JSON answer. For plain import target stays empty and the job keeps its null.
int cmd_import(const Args& args, Mode mode, bool library_add) {
  const std::string command = library_add ? "library add" : "import";
  if (auto ok = allow_only(args, command,
                           library_add ? std::set<std::string>{"--to"} : std::set<std::string>{});
      !ok)
    return report_error(mode, ok.error());
  std::optional<std::string> target;
  if (library_add) {
    target = args.one("--to");
    if (!target || !automation::is_library_section(*target)) {
      std::string names;
      const auto& sections = automation::library_sections();
      // Joins the section ids into a phrase: ids a, b and c give "a, b or c", and a single id
      // stands alone.
      for (size_t i = 0; i < sections.size(); ++i)
        names += (i == 0 ? "" : i + 1 == sections.size() ? " or " : ", ") + sections[i].id;
      return report_error(mode,
                          usage_error("library add needs --to " + names +
                                      (target ? ", not '" + *target + "'." : std::string("."))));
    }
  }
  const size_t first = library_add ? 2 : 1;
  std::vector<std::string> inputs(args.words.begin() + std::min(first, args.words.size()),
                                  args.words.end());
  // The input paths are checked before the app's settings are opened, so a refused path is
  // reported first, whatever state the app is in.
  auto checked = check_import_inputs(inputs, current_dir());
  if (!checked) return report_error(mode, checked.error());
  auto app = open_app();
  if (!app) return report_error(mode, app.error());
  if (auto root = require_library_root(app->settings); !root)
    return report_error(mode, root.error());
  auto run = prepare_run(app->data);
  if (!run) return report_error(mode, run.error());
  run->job = job_base("import", *checked);
  if (target) run->job["target"] = *target;
  HumanImport human;
  // There is no progress_json branch because allow_only has refused that mode for both commands.
  run->on_line = [&](const std::string&, const nlohmann::json& line) {
    if (mode == Mode::human) human.on_line(line);
  };
  auto done = follow_job(*run, mode);
  if (!done) return done.error();
  const std::string& job_id = done->job_id;
  const nlohmann::json& last = done->outcome.last;
  bool ok = last.value("ok", false) == true;
  const ojson result = result_line(done->outcome.lines);
  ojson files = list_of(result, "files");
  ojson failures = list_of(result, "failures");
  ojson ignored = list_of(result, "ignored");
  uint64_t skipped = 0;
  // Files that were already in the library sit in files with skipped set, so they are counted
  // here: five entries with two flagged give 2. An entry without the flag counts as imported.
  for (const auto& f : files) skipped += f.value("skipped", false) ? 1 : 0;
  if (mode == Mode::json) {
    ojson doc = ojson::object();
    doc["ok"] = ok;
    doc["command"] = command;
    doc["jobId"] = job_id;
    if (target) doc["target"] = *target;
    doc["total"] = count_of(last, "total");
    doc["imported"] = count_of(last, "succeeded");
    doc["skipped"] = skipped;
    doc["failed"] = count_of(last, "failed");
    doc["files"] = files;
    doc["failures"] = failures;
    if (library_add) doc["ignored"] = ignored;
    print_json(doc);
    return ok ? kExitOk : kExitFailed;
  }
  say("Wendelark " + command + ": " + std::to_string(count_of(last, "succeeded")) + " imported, " +
      std::to_string(skipped) + " already in library, " + std::to_string(count_of(last, "failed")) +
      " failed");
  for (const auto& f : files) {
    say((f.value("skipped", false) ? "Already in library " : "Imported ") +
        f.value("inputPath", "") + " -> " + f.value("outputPath", ""));
  }
  for (const auto& f : failures)
    note("FAIL " + f.value("inputPath", "") + ": " + f.value("message", ""));
  for (const auto& f : ignored)
    note("IGNORED " + f.value("inputPath", "") + ": " + f.value("message", ""));
  return ok ? kExitOk : kExitFailed;
}

}  // namespace

int run_cli(const std::vector<std::string>& argv) {
  // A failed parse leaves no Args to read the mode from, so the raw arguments are searched to
  // report a parse error as JSON when that was asked for. With both flags present the error is
  // plain text.
  const bool wants_json = std::find(argv.begin(), argv.end(), "--json") != argv.end() &&
                          std::find(argv.begin(), argv.end(), "--progress-json") == argv.end();
  auto args = parse_args(argv);
  if (!args) return report_error(wants_json ? Mode::json : Mode::human, args.error());
  const Mode mode = args->json            ? Mode::json
                    : args->progress_json ? Mode::progress_json
                                          : Mode::human;
  if (args->version && args->words.empty()) {
    say("wendelark " + std::string(config::app_version()));
    return kExitOk;
  }
  // A command with --help prints the general text and runs nothing. A bare call prints the same
  // text to stderr with the usage exit code, so a script that forgot its command does not take the
  // help for a result.
  if (args->help || args->words.empty() || args->words[0] == "help") {
    if (args->words.empty() && !args->help) {
      note(help_text());
      return kExitUsage;
    }
    write_stdout(help_text());
    return kExitOk;
  }
  // libsodium has to be initialised before use, as for the hash in cmd_docs. sodium_init returns 1
  // when that was done earlier, so only a negative value is a failure. Version and help come
  // before it and work without it.
  if (sodium_init() < 0)
    return report_error(mode, CliError{kExitFailed, "invalid-args", "libsodium failed to start."});
  const std::string& command = args->words[0];
  const std::string sub = args->words.size() > 1 ? args->words[1] : "";
  // Shared check for commands without value options: it gives an exit code once a refusal has been
  // printed, and nothing when the command may run. render and import bring their own option lists
  // to allow_only.
  auto only_json = [&](const std::string& name) -> std::optional<int> {
    if (auto ok = allow_only(*args, name, {}); !ok) return report_error(mode, ok.error());
    return std::nullopt;
  };
  if (command == "render") return cmd_render(*args, mode);
  if (command == "import") return cmd_import(*args, mode, false);
  if (command == "library" && sub == "add") return cmd_import(*args, mode, true);
  // The word count is part of the match: library list x fits no branch and ends as an unknown
  // command. library add has no such test, since the words after it are its input paths.
  if (command == "library" && sub == "list" && args->words.size() == 2) {
    if (auto e = only_json("library list")) return *e;
    return cmd_library_list(*args, mode);
  }
  if (command == "collections" && sub == "list" && args->words.size() == 2) {
    if (auto e = only_json("collections list")) return *e;
    return cmd_collections_list(*args, mode);
  }
  if (command == "formats" && sub == "list" && args->words.size() == 2) {
    if (auto e = only_json("formats list")) return *e;
    return cmd_formats_list(*args, mode);
  }
  if (command == "settings") {
    if (auto e = only_json("settings")) return *e;
    return cmd_settings(*args, mode);
  }
  if (command == "docs" && args->words.size() == 1) {
    if (auto e = only_json("docs")) return *e;
    return cmd_docs(*args);
  }
  return report_error(mode, usage_error("Unknown command '" + [&] {
                        std::string line;
                        for (const auto& w : args->words) {
                          if (!line.empty()) line += ' ';
                          line += w;
                        }
                        return line;
                      }() + "'. Run `wendelark --help` for the commands."));
}

}  // namespace wendelark::cli
