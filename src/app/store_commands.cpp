/*
 * Connects named command arguments to the settings, library and generated-file stores. A command
 * reads its arguments first, returns at the first one that fails, then makes one store call and
 * turns the outcome into a reply or an error text. No state is kept here.
 */
#include "app/store_commands.h"

#include "json/json.h"
#include "output/registry.h"
#include "stores/stores.h"

namespace wendelark::app {

namespace {

// A successful write has no data to return, so the caller gets JSON null; a failure passes the
// store's text on unchanged.
CommandResult null_reply(const std::expected<void, std::string>& result) {
  if (!result) return std::unexpected(result.error());
  return Reply(nullptr);
}

CommandResult ordered_reply(std::expected<nlohmann::ordered_json, std::string> result) {
  if (!result) return std::unexpected(result.error());
  return Reply::ordered(std::move(*result));
}

}  // namespace

// Declares var as a reference into var_read, which holds the result, and returns from the
// enclosing command on an error. It expands to several statements, so it cannot be the body of an
// if without braces. Moving from var empties the stored result.
#define ARG(var, expr)                                         \
  auto var##_read = (expr);                                    \
  if (!var##_read) return std::unexpected(var##_read.error()); \
  auto& var = *var##_read

CommandResult cmd_read_settings(const Args&, AppHandle&) { return ordered_reply(stores::read_settings()); }

CommandResult cmd_write_settings(const Args& args, AppHandle&) {
  ARG(value, args.required("settings"));
  auto settings = json::read_json<stores::WendelarkSettings>(*value);
  // The wrap call ties a decoding error to the argument's name; nothing has been written at this
  // point.
  if (!settings) return std::unexpected(args.wrap("settings", settings.error()));
  return null_reply(stores::write_settings(std::move(*settings)));
}

CommandResult cmd_detect_render_concurrency(const Args&, AppHandle&) {
  return Reply(stores::detect_render_concurrency());
}

CommandResult cmd_read_export_formats(const Args&, AppHandle&) {
  return ordered_reply(stores::read_export_formats());
}

CommandResult cmd_write_export_formats(const Args& args, AppHandle&) {
  ARG(value, args.required("presets"));
  auto presets = json::read_json<std::vector<stores::ExportFormatPreset>>(*value);
  if (!presets) return std::unexpected(args.wrap("presets", presets.error()));
  return null_reply(stores::write_export_formats(*presets));
}

CommandResult cmd_read_library_scan_cache(const Args&, AppHandle&) {
  auto cache = stores::read_library_scan_cache();
  if (!cache) return std::unexpected(cache.error());
  return Reply(std::move(*cache));
}

CommandResult cmd_write_library_scan_cache(const Args& args, AppHandle&) {
  ARG(cache, args.value("cache"));
  return null_reply(stores::write_library_scan_cache(cache));
}

CommandResult cmd_read_library_collections(const Args& args, AppHandle&) {
  ARG(root, args.text("libraryRoot"));
  auto text = stores::read_library_collections(root);
  if (!text) return std::unexpected(text.error());
  // Two layers are checked: the outer one is a failed read, the inner one a successful read that
  // found no text, which becomes null.
  if (!*text) return Reply(nullptr);
  return Reply(std::move(**text));
}

CommandResult cmd_write_library_collections(const Args& args, AppHandle&) {
  ARG(root, args.text("libraryRoot"));
  ARG(text, args.text("json"));
  // The collections travel as text and are not parsed here; the local copy is moved because
  // nothing reads it afterwards.
  return null_reply(stores::write_library_collections(root, std::move(text)));
}

CommandResult cmd_remember_generated_root(const Args& args, AppHandle&) {
  ARG(root, args.text("outputRoot"));
  return null_reply(output::remember_generated_root(root));
}

CommandResult cmd_list_generated_files(const Args& args, AppHandle&) {
  ARG(root, args.text("outputRoot"));
  auto listing = output::list_generated_files(root);
  if (!listing) return std::unexpected(listing.error());
  return Reply::ordered(output::to_json(*listing));
}

CommandResult cmd_delete_generated_file(const Args& args, AppHandle&) {
  ARG(root, args.text("root"));
  ARG(path, args.text("path"));
  return null_reply(output::delete_generated_file(root, path));
}

#undef ARG

}  // namespace wendelark::app
