/*
 * Checks a render or import request against the disk before the app is involved, and turns what
 * the user typed into exact ids and absolute paths. plan_render is the centre: it goes through
 * inputs, settings, library root, target sets, export format and output folder in that order and
 * returns at the first failure. The lookups try an exact id or a path first and then the name
 * without regard to case, and return pointers into the caller's vector, which must outlive them.
 * Failures carry a machine code and an exit code; exit_code_of gives the exit code for a bare
 * machine code.
 */
#include "cli/render_checks.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "automation/input_paths.h"
#include "fs/paths.h"
#include "json/json.h"
#include "stores/files.h"
#include "stores/stores.h"

namespace wendelark::cli {

namespace fs = std::filesystem;
using automation::LibraryCollection;

namespace {

std::string lower_trimmed(std::string_view text) {
  return library::unicode_lower(fsutil::trim_unicode_whitespace(text));
}

// stat follows links, so a link to a missing target does not exist here, and neither does a path
// that may not be looked up.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// An empty list reads "none", so the error sentences that end in a list of choices stay whole.
std::string quoted_list(const std::vector<std::string>& names) {
  if (names.empty()) return "none";
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += "\"" + n + "\"";
  }
  return out;
}

// Makes an id from a name: runs of other bytes become one hyphen, and hyphens at the ends go. " A4
// Print (300 dpi)" gives "a4-print-300-dpi". The test is on ASCII bytes, so "Café 1" gives
// "caf-1".
std::string preset_id_of(const std::string& name, const std::set<std::string>& taken) {
  std::string id;
  for (char c : library::unicode_lower(fsutil::trim_unicode_whitespace(name))) {
    bool word = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (word) {
      id += c;
    } else if (id.empty() || id.back() != '-') {
      id += '-';
    }
  }
  while (!id.empty() && id.front() == '-') id.erase(id.begin());
  while (!id.empty() && id.back() == '-') id.pop_back();
  // The cut comes before the number is added, so an id made unique can be longer than 48
  // characters.
  if (id.size() > 48) id.resize(48);
  // Reached by names without an ASCII letter or digit.
  if (id.empty()) id = "preset";
  if (!taken.contains(id)) return id;
  // Numbering starts at 2: with "web" taken, the next is "web-2", then "web-3".
  for (int n = 2;; ++n) {
    std::string candidate = id + "-" + std::to_string(n);
    if (!taken.contains(candidate)) return candidate;
  }
}

}  // namespace

// A code that is not listed here gives kExitFailed, so a new code with a more specific exit code
// has to be added.
int exit_code_of(const std::string& code) {
  static const std::set<std::string> not_found_codes = {
      "collection-not-found", "collection-empty",     "set-not-found",   "format-not-found",
      "output-root-missing",  "library-root-missing", "input-not-found", "no-design-images"};
  if (code == "invalid-args") return kExitUsage;
  if (not_found_codes.contains(code)) return kExitNotFound;
  if (code == "app-not-found" || code == "app-launch-failed" || code == "app-timeout")
    return kExitApp;
  if (code == "interrupted") return kExitInterrupted;
  return kExitFailed;
}

// Works on the text alone and resolves neither links nor "..": in /work, "./a.png" gives
// "/work/a.png" and "../a.png" gives "/work/../a.png". An empty path or "." is the folder itself.
std::string absolute_text(const std::string& path, const fs::path& cwd) {
  if (!path.empty() && path.front() == '/') return path;
  std::string base = cwd.string();
  if (path.empty() || path == ".") return base;
  // Keeps a base of "/" from giving a double slash.
  if (!base.empty() && base.back() != '/') base += '/';
  return base + (path.starts_with("./") ? path.substr(2) : path);
}

// A missing settings file is normal and leaves the defaults. A file that cannot be read or is not
// a JSON object is an error, because falling back to the default library could render from the
// wrong one.
std::expected<AppSettingsView, CliError> read_app_settings(const fs::path& app_data) {
  AppSettingsView view;
  // The page's defaults (no settings.json yet): the library in the app-data folder.
  view.library_root = stores::app_data_library_root(app_data).string();
  view.default_format_id =
      stores::builtin_export_format_data().at("defaultFormatId").get<std::string>();
  auto bytes = stores::read_file_bytes(app_data / stores::kSettingsFile);
  if (!bytes) {
    if (bytes.error().not_found()) return view;
    return std::unexpected(not_found("library-root-missing",
                                     "Cannot read " + (app_data / stores::kSettingsFile).string() +
                                         ": " + bytes.error().text + "."));
  }
  auto value = json::parse_value(*bytes);
  if (!value || !value->is_object()) {
    return std::unexpected(
        not_found("library-root-missing",
                  (app_data / stores::kSettingsFile).string() +
                      " is not a settings document; open Wendelark and choose a library root in "
                      "Settings › Folders."));
  }
  view.file_exists = true;
  // A value of another type is treated as if the key were missing.
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    auto it = value->find(key);
    if (it == value->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // A version that is missing, negative, fractional or text counts as older, and then the default
  // library root set above stays. In a current document a missing libraryRoot leaves the root
  // empty, which require_library_root refuses.
  auto version = value->find("settingsVersion");
  bool current = version != value->end() && version->is_number_unsigned() &&
                 version->get<uint64_t>() >= stores::kCurrentSettingsVersion;
  // Older documents are moved to the app-data library by the app's first read.
  if (current)
    view.library_root = fsutil::trim_unicode_whitespace(text_of("libraryRoot").value_or(""));
  // Read whatever the version is; without it the output root is empty.
  view.output_root = fsutil::trim_unicode_whitespace(text_of("outputRoot").value_or(""));
  if (auto id = text_of("defaultExportFormatId")) view.default_format_id = *id;
  return view;
}

// read_app_settings has already trimmed the root, so a blank setting is refused here as well.
std::expected<std::string, CliError> require_library_root(const AppSettingsView& settings) {
  if (settings.library_root.empty()) {
    return std::unexpected(
        not_found("library-root-missing",
                  "No library root is set: choose one in Wendelark › Settings › Folders first."));
  }
  return settings.library_root;
}

// Built on the first call and kept until the program ends, so the reference stays valid.
const std::vector<ExportFormat>& builtin_export_formats() {
  static const std::vector<ExportFormat> formats = [] {
    std::vector<ExportFormat> out;
    for (const nlohmann::json& p : stores::builtin_export_format_data().at("presets")) {
      out.push_back({p.at("id").get<std::string>(), p.at("name").get<std::string>(),
                     p.at("extension").get<std::string>()});
    }
    return out;
  }();
  return formats;
}

// Does not fail: a list that is missing, unreadable, not an array or without a usable entry gives
// the built-in formats, and `from_defaults` tells the caller so.
ExportFormats read_export_format_list(const fs::path& app_data) {
  ExportFormats out;
  out.file = (app_data / stores::kExportFormatsFile).string();
  auto bytes = stores::read_file_bytes(out.file);
  // A read error becomes a null value, which fails the is_array test below and so leads to the
  // built-in formats.
  std::expected<nlohmann::json, json::ReadError> value =
      bytes ? json::parse_value(*bytes)
            : std::expected<nlohmann::json, json::ReadError>(nlohmann::json());
  if (value && value->is_array()) {
    std::set<std::string> taken;
    for (const nlohmann::json& item : *value) {
      if (!item.is_object()) continue;
      auto text = [&](const char* key) {
        auto it = item.find(key);
        return it != item.end() && it->is_string()
                   ? std::string(fsutil::trim_unicode_whitespace(it->get_ref<const std::string&>()))
                   : std::string();
      };
      std::string name = text("name");
      std::string id = text("id");
      // An entry needs a name or an id; whichever is missing is made from the other.
      if (name.empty() && id.empty()) continue;
      if (name.empty()) name = id;
      // The first entry with an id keeps it. If two have the id "web" and the second is named "Web
      // Large", the second becomes "web-large".
      if (id.empty() || taken.contains(id)) id = preset_id_of(name, taken);
      // Stays "jpg" unless the entry's extension equals a known one exactly.
      std::string extension = "jpg";
      if (auto it = item.find("extension"); it != item.end() && it->is_string()) {
        const std::string& e = it->get_ref<const std::string&>();
        for (const nlohmann::json& known : stores::builtin_export_format_data().at("extensions"))
          if (known == e) extension = e;
      }
      // Must come before the next entry, whose id is checked against this set.
      taken.insert(id);
      out.formats.push_back({id, name, extension});
    }
  }
  if (out.formats.empty()) {
    out.formats = builtin_export_formats();
    out.from_defaults = true;
  }
  return out;
}

// All ids are tried before any name, so a format whose name equals another format's id cannot hide
// it. The id must match exactly; the name may differ in case and outer blanks. Blank text finds
// nothing by name.
const ExportFormat* find_export_format(const std::vector<ExportFormat>& formats,
                                       const std::string& text) {
  for (const ExportFormat& f : formats)
    if (f.id == text) return &f;
  std::string key = lower_trimmed(text);
  if (key.empty()) return nullptr;
  for (const ExportFormat& f : formats)
    if (lower_trimmed(f.name) == key) return &f;
  return nullptr;
}

// Compares ids and not names. An unknown id falls back to the first format, and an empty list
// gives an empty string.
std::string pick_default_format_id(const std::vector<ExportFormat>& formats, std::string_view id) {
  const std::string_view wanted = fsutil::trim_unicode_whitespace(id);
  for (const ExportFormat& f : formats)
    if (f.id == wanted) return f.id;
  return formats.empty() ? std::string() : formats.front().id;
}

// An id match anywhere in the list wins over a name match. Of several collections with the same
// name, the first is taken.
const LibraryCollection* find_collection(const std::vector<LibraryCollection>& collections,
                                         const std::string& text) {
  const std::string_view wanted = fsutil::trim_unicode_whitespace(text);
  for (const LibraryCollection& c : collections)
    if (c.id == wanted) return &c;
  std::string key = library::unicode_lower(wanted);
  for (const LibraryCollection& c : collections)
    if (lower_trimmed(c.name) == key) return &c;
  return nullptr;
}

// A reference is tried as a folder path against all sets, then as a set name.
const library::TemplateSet* find_template_set(const std::vector<library::TemplateSet>& sets,
                                              const std::string& reference) {
  // Paths typed in a terminal may hold "." and ".." pieces; both sides are compared without.
  auto path_key = [](const std::string& path) {
    // The first pass turns backslashes into slashes so that lexically_normal sees the path's
    // pieces. The second drops the trailing slash it can leave: "/lib/a/b/.." becomes "/lib/a/"
    // and then "/lib/a".
    return normalize_automation_path(
        fs::path(normalize_automation_path(path)).lexically_normal().string());
  };
  const std::string key = path_key(reference);
  for (const auto& s : sets)
    if (path_key(s.path) == key) return &s;
  const std::string name = lower_trimmed(reference);
  for (const auto& s : sets)
    if (lower_trimmed(s.name) == name) return &s;
  return nullptr;
}

// Gives a form for comparing paths, not for display. "C:\Mockups\Mugs\" becomes "c:/mockups/mugs",
// while "/lib/Mugs/" becomes "/lib/Mugs" and keeps its case, since just paths with a drive letter
// are lower-cased. A lone "/" becomes empty.
std::string normalize_automation_path(std::string_view text) {
  std::string out(fsutil::trim_unicode_whitespace(text));
  std::replace(out.begin(), out.end(), '\\', '/');
  while (!out.empty() && out.back() == '/') out.pop_back();
  bool drive = out.size() >= 3 && std::isalpha(static_cast<unsigned char>(out[0])) &&
               out[1] == ':' && out[2] == '/';
  if (drive) out = library::unicode_lower(out);
  return out;
}

// Joins the two with one separator, whatever slashes the folder ends in. For "D:\Lib\" and a
// relative path that normalises to "Mugs/a.psd" the result is "D:\Lib\Mugs\a.psd".
std::string absolute_library_path(const std::string& folder, const std::string& relative) {
  std::string base(fsutil::trim_unicode_whitespace(folder));
  // A folder written with backslashes alone keeps them, as the page writes it.
  const char separator =
      base.find('\\') != std::string::npos && base.find('/') == std::string::npos ? '\\' : '/';
  while (!base.empty() && (base.back() == '/' || base.back() == '\\')) base.pop_back();
  // A path that cannot be normalised is used as it was written.
  std::string rest = automation::normalize_relative_psd_path(relative).value_or(relative);
  std::replace(rest.begin(), rest.end(), '/', separator);
  return base + separator + rest;
}

// Matches the collection's relative PSD paths with the files in the library, ignoring case.
// `present` counts the files found, `sets` holds them grouped by set, and `missing` lists the rest
// as full paths.
ResolvedCollection resolve_collection_psds(const LibraryCollection& collection,
                                           const std::string& mockups_root,
                                           const std::vector<library::TemplateSet>& sets) {
  std::set<std::string> wanted;
  for (const std::string& p : collection.psds) wanted.insert(library::unicode_lower(p));
  std::string base = normalize_automation_path(mockups_root);
  std::string base_lower = library::unicode_lower(base);
  std::set<std::string> taken;
  ResolvedCollection out;
  for (const library::TemplateSet& set : sets) {
    // A copy keeps the set's other members while its file list is cut down to the collection's
    // files; the caller's sets stay as they are.
    library::TemplateSet chosen = set;
    chosen.psd_files.clear();
    for (const library::LibraryFile& file : set.psd_files) {
      std::string full = normalize_automation_path(file.path);
      // At least one character must follow the base and its slash. This also makes the substr and
      // index below valid.
      if (base.empty() || full.size() <= base.size() + 1) continue;
      if (library::unicode_lower(full.substr(0, base.size())) != base_lower) continue;
      // Without this test the base "/lib/mockups" would also take in "/lib/mockups-old/a.psd",
      // where the character at index 12 is "-".
      if (full[base.size()] != '/') continue;
      auto relative = automation::normalize_relative_psd_path(full.substr(base.size() + 1));
      if (!relative) continue;
      std::string key = library::unicode_lower(*relative);
      // A relative path counts once, even if two sets list it or two files differ just in case;
      // the first one wins.
      if (!wanted.contains(key) || taken.contains(key)) continue;
      taken.insert(key);
      chosen.psd_files.push_back(file);
    }
    // A set without a chosen file is left out, so `present` is 0 exactly when `sets` is empty.
    if (!chosen.psd_files.empty()) {
      out.present += chosen.psd_files.size();
      out.sets.push_back(std::move(chosen));
    }
  }
  for (const std::string& p : collection.psds) {
    if (!taken.contains(library::unicode_lower(p)))
      out.missing.push_back(absolute_library_path(mockups_root, p));
  }
  return out;
}

// Problems in the command line are reported before anything is read from the library. The output
// folder comes last because that step creates it, so a request that fails an earlier check leaves
// no new folder behind.
std::expected<RenderPlan, CliError> plan_render(const RenderRequest& request,
                                                const fs::path& app_data, const fs::path& cwd) {
  if (request.inputs.empty()) {
    return std::unexpected(usage_error("Name at least one design image or folder to render."));
  }
  // The sides are equal in the two wrong cases: with both targets given it is true == true, with
  // neither it is false == false.
  if (request.collection.has_value() == !request.sets.empty()) {
    return std::unexpected(usage_error(
        request.collection ? "Choose one target: --collection or --set, not both."
                           : "Choose a target: --collection <name|id> or --set <name|path>."));
  }
  std::vector<std::string> absolute;
  // The messages quote the input as typed, not the absolute path made from it.
  for (const std::string& input : request.inputs) {
    std::string path = absolute_text(input, cwd);
    if (!exists(path)) {
      return std::unexpected(
          not_found("input-not-found", "Input path '" + input + "' does not exist."));
    }
    absolute.push_back(path);
  }
  // `absolute` and `request.inputs` have the same order, so index i names the same input in both.
  // Just files named directly are refused here; a folder that holds PSDs passes.
  for (size_t i = 0; i < absolute.size(); ++i) {
    struct stat st {};
    if (::stat(absolute[i].c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        library::has_psd_extension(absolute[i])) {
      return std::unexpected(usage_error(
          "'" + request.inputs[i] +
          "' is a PSD mockup, not a design image: add mockups with `wendelark import`."));
    }
  }
  RenderPlan plan;
  auto designs = automation::expand_input_paths(absolute, true, automation::InputKind::designs);
  if (!designs) return std::unexpected(CliError{kExitNotFound, "input-not-found", designs.error()});
  if (designs->empty()) {
    return std::unexpected(
        not_found("no-design-images",
                  "No design images (png, jpg, jpeg, webp, svg) were found in the inputs given."));
  }
  plan.designs = std::move(*designs);

  auto settings = read_app_settings(app_data);
  if (!settings) return std::unexpected(settings.error());
  auto root = require_library_root(*settings);
  if (!root) return std::unexpected(root.error());
  const std::string mockups_root = (fs::path(*root) / library::kMockupsFolder).string();
  std::vector<library::TemplateSet> sets;
  // Without a mockups folder `sets` stays empty, and the target lookup below then reports what is
  // missing by name.
  if (exists(mockups_root)) {
    auto listed = library::list_template_sets(mockups_root);
    if (!listed) {
      return std::unexpected(CliError{kExitFailed, "render-failed",
                                      "Cannot list " + mockups_root + ": " + listed.error()});
    }
    sets = std::move(*listed);
  }

  if (request.collection) {
    auto collections = automation::read_library_collections_at(*root);
    if (!collections) {
      return std::unexpected(CliError{kExitFailed, "collections-unreadable", collections.error()});
    }
    // `found` points into `collections`, which ends with this block.
    const LibraryCollection* found = find_collection(*collections, *request.collection);
    if (!found) {
      std::vector<std::string> names;
      for (const LibraryCollection& c : *collections) names.push_back(c.name);
      return std::unexpected(not_found(
          "collection-not-found",
          "Collection \"" + std::string(fsutil::trim_unicode_whitespace(*request.collection)) +
              "\" was not found; available collections: " + quoted_list(names) + "."));
    }
    ResolvedCollection resolved = resolve_collection_psds(*found, mockups_root, sets);
    // Two cases share this code with different messages: the collection lists no PSDs, or it lists
    // some and none is left. If at least one is found, the others go into `plan.missing` and the
    // render can go on.
    if (resolved.present == 0) {
      const std::string count = std::to_string(found->psds.size());
      return std::unexpected(not_found(
          "collection-empty",
          found->psds.empty()
              ? automation::automation_message("collectionHasNoPsds", {{"name", found->name}})
              : automation::automation_message("collectionPsdsGone",
                                               {{"count", count}, {"name", found->name}})));
    }
    plan.collection = automation::CollectionSummary{found->id, found->name};
    plan.sets = std::move(resolved.sets);
    plan.missing = std::move(resolved.missing);
  } else {
    // One unknown or empty set fails the whole request, even if the others were found.
    for (const std::string& reference : request.sets) {
      // A reference with a slash is a folder path, made absolute for the app.
      std::string ref =
          reference.find('/') != std::string::npos ? absolute_text(reference, cwd) : reference;
      const library::TemplateSet* set = find_template_set(sets, ref);
      if (!set) {
        std::vector<std::string> names;
        for (const auto& s : sets) names.push_back(s.name);
        return std::unexpected(not_found(
            "set-not-found",
            "Mockup set \"" + reference +
                "\" was not found in the library; available sets: " + quoted_list(names) + "."));
      }
      if (set->psd_files.empty()) {
        return std::unexpected(
            not_found("set-not-found", "Mockup set \"" + set->name +
                                           "\" holds no .psd files; add mockups "
                                           "to it with `wendelark library add --to mockup-psds`."));
      }
      // The same set may be given by name and by path; planning it twice would double its renders
      // and the total.
      bool seen = false;
      for (const auto& s : plan.sets) seen = seen || s.path == set->path;
      if (!seen) plan.sets.push_back(*set);
    }
  }

  ExportFormats formats = read_export_format_list(app_data);
  // The stored default goes through the same lookup as a typed format. If it matches nothing, that
  // is an error; the first format is not taken instead.
  std::string reference = request.format ? *request.format : settings->default_format_id;
  const ExportFormat* format = find_export_format(formats.formats, reference);
  if (!format) {
    std::vector<std::string> ids;
    for (const ExportFormat& f : formats.formats) ids.push_back(f.id);
    return std::unexpected(not_found(
        "format-not-found",
        request.format ? "Export format \"" + *request.format +
                             "\" was not found; available formats: " + quoted_list(ids) + "."
                       : automation::automation_message("noDefaultFormat")));
  }
  // Holds the id found, even when the user typed the format's name.
  plan.format_id = format->id;
  plan.format_source = request.format ? "option" : "default";
  // Left unset for the default, so the plan keeps an explicit choice apart from a stored one.
  if (request.format) plan.format_option = format->id;

  // Automation settings that cannot be loaded do not stop the render; default ones take their
  // place.
  auto stored = automation::load_automation_settings(app_data);
  automation::AutomationSettings automation_settings =
      stored ? stored->settings : automation::AutomationSettings{};
  // Stays unset when no output was requested, so the stored output root and the automation
  // settings are passed on without an override.
  std::optional<std::string> option;
  if (request.output)
    option = absolute_text(std::string(fsutil::trim_unicode_whitespace(*request.output)), cwd);
  auto output =
      automation::resolve_automation_output(option, settings->output_root, automation_settings);
  // The code comes from the resolver, but the exit code is kExitNotFound for each of its errors.
  if (!output) return std::unexpected(not_found(output.error().code, output.error().message));
  plan.output = *output;
  if (plan.output.root) {
    // The folder is made here, so a path that cannot be one fails before the app is involved.
    if (auto made = fsutil::create_dir_all(*plan.output.root); !made) {
      return std::unexpected(not_found("output-root-missing",
                                       "Cannot create the output folder '" + *plan.output.root +
                                           "': " + fsutil::io_error_to_string(made.error()) + "."));
    }
  }
  // Each design is paired with each PSD: 4 designs and two sets of 3 and 2 PSDs give 4 * 5 = 20.
  size_t psds = 0;
  for (const auto& s : plan.sets) psds += s.psd_files.size();
  plan.total = plan.designs.size() * psds;
  return plan;
}

// Returns the absolute paths in the order given, or an error for the first input that does not
// exist. Folders are not expanded and file types are not checked here.
std::expected<std::vector<std::string>, CliError> check_import_inputs(
    const std::vector<std::string>& inputs, const fs::path& cwd) {
  if (inputs.empty()) return std::unexpected(usage_error("Name at least one file or folder."));
  std::vector<std::string> out;
  for (const std::string& input : inputs) {
    std::string path = absolute_text(input, cwd);
    if (!exists(path)) {
      return std::unexpected(
          not_found("input-not-found", "Input path '" + input + "' does not exist."));
    }
    out.push_back(path);
  }
  return out;
}

}  // namespace wendelark::cli
