// The application's command table: each row reads its keys in the listed order and calls
// the body of its subsystem.
#include <array>

#include "app/app_handle.h"
#include "app/appearance_commands.h"
#include "app/debug_log.h"
#include "app/dispatcher.h"
#include "app/engine_access.h"
#include "app/file_commands.h"
#include "app/inline_commands.h"
#include "app/launch_queue.h"
#include "app/library_commands.h"
#include "app/store_commands.h"
#include "app/windows.h"
#include "automation/cli_docs.h"
#include "automation/explorer_integration.h"
#include "automation/input_paths.h"
#include "automation/job_markers.h"
#include "fs/paths.h"
#include "output/file_server.h"
#include "output/output_probe.h"
#include "output/registry.h"
#include "output/rendered_file.h"
#include "output/thumbnail_cache.h"
#include "platform/async_runtime.h"

namespace wendelark::app {

namespace {

// Reads one argument or returns its sentence from the enclosing body.
#define ARG(var, expr)                                         \
  auto var##_read = (expr);                                    \
  if (!var##_read) return std::unexpected(var##_read.error()); \
  auto& var = *var##_read

CommandResult cmd_file_exists(const Args& args, AppHandle&) {
  // ARG leaves the command with the error sentence if the read fails, so the lines after it can
  // use the variable unchecked. The variable is a reference into a local result named with the
  // suffix _read, which lives until the command returns.
  ARG(path, args.text("path"));
  return Reply(file_exists(path));
}

CommandResult cmd_read_binary_file(const Args& args, AppHandle&) {
  ARG(path, args.text("path"));
  auto bytes = read_binary_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  // The file's bytes are moved into a raw reply, so they are neither copied again nor turned into
  // a JSON array. A failure is still answered as text.
  return Reply::raw(std::move(*bytes));
}

CommandResult cmd_stat_file(const Args& args, AppHandle&) {
  ARG(path, args.text("path"));
  ARG(folders, args.optional("folders"));
  // The flag is lenient: absent, null or any value other than true counts as false. The pointer is
  // tested first because an absent key gives null, and the type before get, which would throw on
  // anything but a boolean.
  auto identity = stat_file(path, folders && folders->is_boolean() && folders->get<bool>());
  if (!identity) return std::unexpected(identity.error());
  return Reply(nlohmann::ordered_json{{"size", identity->size},
                                      {"modifiedMs", identity->modified_ms},
                                      {"kind", identity->folder ? "folder" : "file"}});
}

CommandResult cmd_write_file_at_path(const Args& args, AppHandle&) {
  // Arguments are read in the order written, and the first failure is the one reported: a call
  // with both keys wrong hears about the path.
  ARG(path, args.text("path"));
  ARG(bytes, args.bytes("bytes"));
  auto written = write_file_at_path(path, bytes);
  if (!written) return std::unexpected(written.error());
  return Reply(*written);
}

CommandResult cmd_append_debug_log(const Args& args, AppHandle&) {
  ARG(event, args.text("event"));
  // The payload may be any JSON value, null included, but its key must be present. The value read
  // is a copy, so it can be moved into the log call.
  ARG(payload, args.value("payload"));
  auto appended = append_debug_event(event, std::move(payload));
  if (!appended) return std::unexpected(appended.error());
  return Reply(nullptr);
}

// Logs a batch in one call. All entries are checked and collected before anything is appended, so
// one malformed entry rejects the batch and nothing from it is logged. An empty list passes the
// checks and goes on as an empty batch.
CommandResult cmd_append_debug_events(const Args& args, AppHandle&) {
  ARG(list, args.value("events"));
  if (!list.is_array()) return std::unexpected(args.wrap("events", "expected a sequence"));
  std::vector<DebugEvent> events;
  events.reserve(list.size());
  for (nlohmann::json& entry : list) {
    // An entry that is not an object gets the end iterator for both keys, and the test below turns
    // it down before either is dereferenced. The order of the conditions matters for the same
    // reason: the event's type is looked at only once the event is known to exist.
    auto event = entry.is_object() ? entry.find("event") : entry.end();
    auto payload = entry.is_object() ? entry.find("payload") : entry.end();
    if (!entry.is_object() || event == entry.end() || !event->is_string() ||
        payload == entry.end()) {
      return std::unexpected(
          args.wrap("events", "expected entries with a text `event` and a `payload`"));
    }
    // The name is copied, while the payload is moved out of the list, which is this command's own
    // copy of the argument.
    events.push_back({event->get<std::string>(), std::move(*payload)});
  }
  auto appended = append_debug_events(events);
  if (!appended) return std::unexpected(appended.error());
  return Reply(nullptr);
}

CommandResult cmd_open_main_window_from_popup(const Args&, AppHandle& app) {
  return open_main_window_from_popup(app);
}

CommandResult cmd_close_automation_window(const Args&, AppHandle& app) {
  return close_automation_window(app);
}

// The JSON form of a rendered write: the image comes as an array of numbers, which is parsed and
// then converted element by element. cmd_write_rendered_file_raw takes the same kind of write as
// one block of bytes.
CommandResult cmd_write_rendered_file(const Args& args, AppHandle&) {
  ARG(output_root, args.text("outputRoot"));
  ARG(relative_path, args.text("relativePath"));
  ARG(bytes, args.bytes("bytes"));
  auto written = output::write_rendered_file(output_root, relative_path, bytes);
  if (!written) return std::unexpected(written.error());
  return Reply(*written);
}

CommandResult cmd_write_rendered_file_raw(const Args& args, AppHandle&) {
  // This must come before raw() is called, which throws when the body holds JSON. The sentence is
  // written out here because the wrapped form needs a key, and a raw body has none.
  if (!args.body().is_raw()) {
    return std::unexpected(std::string("write_rendered_file_raw expects a raw request body"));
  }
  // The callback lets the output code fetch an engine result by its handle without depending on
  // the engine channel itself. The body goes in by reference, so the frame is not copied here.
  auto written = output::write_rendered_file_raw(args.body().raw(), [](const std::string& handle) {
    return engine_channel().results().take(handle);
  });
  if (!written) return std::unexpected(written.error());
  return Reply(*written);
}

CommandResult cmd_probe_output_root(const Args& args, AppHandle&) {
  ARG(output_root, args.text("outputRoot"));
  auto probed = output::probe_output_root(output_root);
  if (!probed) return std::unexpected(probed.error());
  // Success has no data to report, so the page gets null; a failed probe comes back as an error,
  // not as false.
  return Reply(nullptr);
}

CommandResult cmd_release_engine_results(const Args& args, AppHandle&) {
  // The whole list is checked before the loop starts, so a list with one entry that is not text
  // releases nothing. An empty list is valid and does nothing.
  ARG(handles, args.text_array("handles"));
  for (const std::string& handle : handles) engine_channel().results().release(handle);
  return Reply(nullptr);
}

CommandResult cmd_delete_rendered_file(const Args& args, AppHandle&) {
  ARG(output_root, args.text("outputRoot"));
  ARG(path, args.text("path"));
  auto deleted = output::delete_rendered_file(output_root, path);
  if (!deleted) return std::unexpected(deleted.error());
  return Reply(nullptr);
}

// Has three outcomes: an error sentence, null when the lookup succeeds without a path, and
// otherwise the path. The page must treat null as an ordinary answer, not as a failure.
CommandResult cmd_thumbnail_cache_path(const Args& args, AppHandle&) {
  ARG(psd_path, args.text("psdPath"));
  ARG(revision, args.text("rendererRevision"));
  auto cached = output::thumbnail_cache_path(psd_path, revision);
  if (!cached) return std::unexpected(cached.error());
  // The outer result is known to be good at this point; this tests the optional inside it, and the
  // double dereference below reaches the path itself.
  if (!*cached) return Reply(nullptr);
  return Reply(**cached);
}

// Identifies a thumbnail by the same two values as cmd_thumbnail_cache_path, the PSD path and the
// renderer revision, so the page has to send matching values to both commands.
CommandResult cmd_store_template_thumbnail(const Args& args, AppHandle&) {
  ARG(psd_path, args.text("psdPath"));
  ARG(revision, args.text("rendererRevision"));
  ARG(bytes, args.bytes("bytes"));
  auto stored = output::store_template_thumbnail(psd_path, revision, bytes);
  if (!stored) return std::unexpected(stored.error());
  return Reply(*stored);
}

CommandResult cmd_serve_file_once(const Args& args, AppHandle&) {
  ARG(path, args.text("path"));
  // The server runs on the shared runtime's context, so it lives on after this command has
  // returned. The reply with its details goes out while the server still waits for its client,
  // which needs the URL in order to connect.
  auto served = output::serve_file_once(platform::AsyncRuntime::instance().io(), path);
  if (!served) return std::unexpected(served.error());
  return Reply::ordered(output::to_json(*served));
}

CommandResult cmd_take_automation_jobs(const Args&, AppHandle& app) {
  // This and the next two commands work on the one launch-work queue that the application handle
  // owns. Their rows share the launch_queue lane, so they do not run at the same time as one
  // another.
  return Reply::ordered(take_automation_jobs(app.pending_automation()));
}

CommandResult cmd_take_pending_open_paths(const Args&, AppHandle& app) {
  return Reply(take_pending_open_paths(app.pending_automation()));
}

CommandResult cmd_take_pending_open_settings(const Args&, AppHandle& app) {
  return Reply(take_pending_open_settings(app.pending_automation()));
}

CommandResult cmd_open_url(const Args& args, AppHandle&) {
  ARG(url, args.text("url"));
  // The opener is passed in instead of being looked up by the callee; the two commands below do
  // the same. The reply says only that the request was accepted without an error and carries no
  // data.
  auto opened = open_url(platform::opener(), url);
  if (!opened) return std::unexpected(opened.error());
  return Reply(nullptr);
}

CommandResult cmd_open_path(const Args& args, AppHandle&) {
  ARG(path, args.text("path"));
  auto opened = open_path(platform::opener(), path);
  if (!opened) return std::unexpected(opened.error());
  return Reply(nullptr);
}

CommandResult cmd_reveal_path(const Args& args, AppHandle&) {
  ARG(path, args.text("path"));
  auto revealed = reveal_path(platform::opener(), path);
  if (!revealed) return std::unexpected(revealed.error());
  return Reply(nullptr);
}

CommandResult cmd_read_cli_docs(const Args&, AppHandle&) {
  // Makes a string of the reply's own from the documentation text.
  return Reply(std::string(automation::cli_docs()));
}

CommandResult cmd_finish_automation_job(const Args& args, AppHandle&) {
  ARG(job_id, args.text("jobId"));
  ARG(ok, args.boolean("ok"));
  // ARG works on any result that carries a text error, not just on arguments. The page's arguments
  // are read first, so a malformed call is reported as such even when the data folder cannot be
  // resolved.
  ARG(app_data, fsutil::resolve_app_data_dir());
  auto finished = automation::finish_automation_job(app_data, job_id, ok);
  if (!finished) return std::unexpected(finished.error());
  return Reply(nullptr);
}

CommandResult cmd_is_automation_job_cancelled(const Args& args, AppHandle&) {
  ARG(job_id, args.text("jobId"));
  ARG(app_data, fsutil::resolve_app_data_dir());
  // A failed check is returned as an error and never as false, so the page can tell "not
  // cancelled" from "could not find out".
  ARG(cancelled, automation::is_automation_job_cancelled(app_data, job_id));
  return Reply(cancelled);
}

CommandResult cmd_read_automation_settings(const Args&, AppHandle&) {
  ARG(app_data, fsutil::resolve_app_data_dir());
  ARG(text, automation::read_automation_settings(app_data));
  // No stored settings is a normal state and gives null. It is tested after ARG has dealt with the
  // read itself failing, so the two cases stay apart.
  if (!text) return Reply(nullptr);
  return Reply(std::move(*text));
}

CommandResult cmd_write_automation_settings(const Args& args, AppHandle&) {
  // The settings must arrive as text: a JSON object under this key is refused as not being a
  // string. The text is this command's own copy and is not used again, so it can be moved on.
  ARG(text, args.text("json"));
  ARG(app_data, fsutil::resolve_app_data_dir());
  auto written = automation::write_automation_settings(app_data, std::move(text));
  if (!written) return std::unexpected(written.error());
  return Reply(nullptr);
}

// Accepts two shapes of call: a list under the key lines, or one text under the key line. The
// presence of lines decides, so when both are sent the single line is ignored.
CommandResult cmd_append_automation_progress(const Args& args, AppHandle&) {
  ARG(job_id, args.text("jobId"));
  ARG(many, args.optional("lines"));
  ARG(app_data, fsutil::resolve_app_data_dir());
  std::expected<void, std::string> appended;
  // Tests presence, not content. A call with lines set to null therefore takes this branch and
  // fails as not being a sequence, instead of falling back to the single line.
  if (many != nullptr) {
    // Lines that queued up while the previous append ran come as one call.
    ARG(lines, args.text_array("lines"));
    appended = automation::append_automation_progress_lines(app_data, job_id, lines);
  } else {
    // Read only in this branch, so a call that sends a list does not have to send the single line
    // too.
    ARG(line, args.text("line"));
    appended = automation::append_automation_progress(app_data, job_id, line);
  }
  if (!appended) return std::unexpected(appended.error());
  return Reply(nullptr);
}

CommandResult cmd_get_automation_file_locations(const Args&, AppHandle&) {
  ARG(app_data, fsutil::resolve_app_data_dir());
  ARG(locations, automation::get_automation_file_locations(app_data));
  return Reply::ordered(std::move(locations));
}

CommandResult cmd_resolve_automation_input_paths(const Args& args, AppHandle&) {
  ARG(paths, args.text_array("paths"));
  // Unlike the folders flag of cmd_stat_file, this one has no default: leaving it out, or sending
  // something other than a boolean, is an error.
  ARG(recursive, args.boolean("recursive"));
  ARG(kind, args.text("kind"));
  ARG(found, automation::resolve_automation_input_paths(paths, recursive, kind));
  return Reply(nlohmann::json(found));
}

// The right-click menu's three commands share their places and their answer.
template <class Body>
CommandResult explorer_integration_command(Body body) {
  // The body runs only once the data folder and the places are both resolved, and either failure
  // is returned in its place. It is a template parameter so that each function can be passed
  // directly; the function must accept the places and return a result whose value to_json can turn
  // into the reply.
  ARG(app_data, fsutil::resolve_app_data_dir());
  ARG(places, automation::resolve_integration_places(app_data));
  ARG(status, body(places));
  return Reply::ordered(automation::to_json(status));
}

CommandResult cmd_install_explorer_integration(const Args&, AppHandle&) {
  return explorer_integration_command(automation::install_explorer_integration);
}

CommandResult cmd_uninstall_explorer_integration(const Args&, AppHandle&) {
  return explorer_integration_command(automation::uninstall_explorer_integration);
}

CommandResult cmd_get_explorer_integration_status(const Args&, AppHandle&) {
  // The status shares the integration lane with installing and uninstalling, so it is not read
  // while one of them is halfway through.
  return explorer_integration_command(automation::get_explorer_integration_status);
}

// Repeats the first two steps of explorer_integration_command instead of using it, because this
// call needs the data folder as well as the places and its outcome is sent as it stands, without
// to_json.
CommandResult cmd_ensure_right_click_menus(const Args&, AppHandle&) {
  ARG(app_data, fsutil::resolve_app_data_dir());
  ARG(places, automation::resolve_integration_places(app_data));
  ARG(outcome, automation::ensure_right_click_menus(app_data, places));
  return Reply(std::move(outcome));
}

CommandResult cmd_set_ui_zoom(const Args& args, AppHandle& app) {
  // Read as an untyped value, so the key must exist but its type is not judged here. set_ui_zoom
  // does that, and it receives the argument reader to word its error in the usual form.
  ARG(zoom, args.value("zoom"));
  return set_ui_zoom(app, zoom, args);
}

CommandResult cmd_e2e_set_desktop_color_scheme(const Args& args, AppHandle& app) {
  // A call without this key fails here, before the test switch is looked at; which names are valid
  // is decided in set_desktop_color_scheme.
  ARG(scheme, args.text("scheme"));
  return set_desktop_color_scheme(app, scheme, args);
}

#undef ARG

// Each row's lane says where its body runs (see Lane): windows and GTK on the event loop,
// each store's reads and writes on its own serial lane, independent work in parallel.
constexpr std::array kCommands = {
    CommandSpec{"file_exists", Lane::parallel, cmd_file_exists},
    CommandSpec{"read_binary_file", Lane::parallel, cmd_read_binary_file},
    CommandSpec{"stat_file", Lane::parallel, cmd_stat_file},
    CommandSpec{"write_file_at_path", Lane::user_files, cmd_write_file_at_path},
    CommandSpec{"append_debug_log", Lane::debug_log, cmd_append_debug_log},
    CommandSpec{"append_debug_events", Lane::debug_log, cmd_append_debug_events},
    CommandSpec{"open_main_window_from_popup", Lane::asynchronous, cmd_open_main_window_from_popup},
    CommandSpec{"close_automation_window", Lane::asynchronous, cmd_close_automation_window},
    CommandSpec{"take_automation_jobs", Lane::launch_queue, cmd_take_automation_jobs},
    CommandSpec{"take_pending_open_paths", Lane::launch_queue, cmd_take_pending_open_paths},
    CommandSpec{"take_pending_open_settings", Lane::launch_queue, cmd_take_pending_open_settings},
    CommandSpec{"open_url", Lane::parallel, cmd_open_url},
    CommandSpec{"open_path", Lane::parallel, cmd_open_path},
    CommandSpec{"reveal_path", Lane::parallel, cmd_reveal_path},
    CommandSpec{"read_cli_docs", Lane::parallel, cmd_read_cli_docs},
    CommandSpec{"finish_automation_job", Lane::automation_jobs, cmd_finish_automation_job},
    CommandSpec{"is_automation_job_cancelled", Lane::automation_jobs,
                cmd_is_automation_job_cancelled},
    CommandSpec{"read_automation_settings", Lane::automation_settings,
                cmd_read_automation_settings},
    CommandSpec{"write_automation_settings", Lane::automation_settings,
                cmd_write_automation_settings},
    CommandSpec{"append_automation_progress", Lane::automation_jobs,
                cmd_append_automation_progress},
    CommandSpec{"get_automation_file_locations", Lane::parallel, cmd_get_automation_file_locations},
    CommandSpec{"resolve_automation_input_paths", Lane::parallel,
                cmd_resolve_automation_input_paths},
    CommandSpec{"install_explorer_integration", Lane::integration,
                cmd_install_explorer_integration},
    CommandSpec{"uninstall_explorer_integration", Lane::integration,
                cmd_uninstall_explorer_integration},
    CommandSpec{"get_explorer_integration_status", Lane::integration,
                cmd_get_explorer_integration_status},
    CommandSpec{"ensure_right_click_menus", Lane::integration, cmd_ensure_right_click_menus},
    CommandSpec{"read_settings", Lane::settings, cmd_read_settings},
    CommandSpec{"write_settings", Lane::settings, cmd_write_settings},
    CommandSpec{"detect_render_concurrency", Lane::parallel, cmd_detect_render_concurrency},
    CommandSpec{"read_export_formats", Lane::export_formats, cmd_read_export_formats},
    CommandSpec{"write_export_formats", Lane::export_formats, cmd_write_export_formats},
    CommandSpec{"read_library_scan_cache", Lane::scan_cache, cmd_read_library_scan_cache},
    CommandSpec{"write_library_scan_cache", Lane::scan_cache, cmd_write_library_scan_cache},
    CommandSpec{"read_library_collections", Lane::collections, cmd_read_library_collections},
    CommandSpec{"write_library_collections", Lane::collections, cmd_write_library_collections},
    CommandSpec{"remember_generated_root", Lane::generated_roots, cmd_remember_generated_root},
    CommandSpec{"list_generated_files", Lane::generated_roots, cmd_list_generated_files},
    CommandSpec{"delete_generated_file", Lane::generated_roots, cmd_delete_generated_file},
    CommandSpec{"default_library_root", Lane::parallel, cmd_default_library_root},
    CommandSpec{"list_template_sets", Lane::parallel, cmd_list_template_sets},
    CommandSpec{"list_psd_files", Lane::parallel, cmd_list_psd_files},
    CommandSpec{"list_design_sets", Lane::parallel, cmd_list_design_sets},
    CommandSpec{"inspect_design_files", Lane::parallel, cmd_inspect_design_files},
    CommandSpec{"rename_library_mockup", Lane::library_files, cmd_rename_library_mockup},
    CommandSpec{"duplicate_library_mockup", Lane::library_files, cmd_duplicate_library_mockup},
    CommandSpec{"delete_library_mockup", Lane::library_files, cmd_delete_library_mockup},
    CommandSpec{"rename_design_file", Lane::library_files, cmd_rename_design_file},
    CommandSpec{"duplicate_design_file", Lane::library_files, cmd_duplicate_design_file},
    CommandSpec{"delete_design_file", Lane::library_files, cmd_delete_design_file},
    CommandSpec{"prepare_library_import", Lane::library_files, cmd_prepare_library_import},
    CommandSpec{"prepare_library_import_to", Lane::library_files, cmd_prepare_library_import_to},
    CommandSpec{"import_library_item", Lane::library_files, cmd_import_library_item},
    CommandSpec{"import_template_set", Lane::library_files, cmd_import_template_set},
    CommandSpec{"store_mockup_image_bytes", Lane::library_files, cmd_store_mockup_image_bytes},
    CommandSpec{"write_rendered_file", Lane::parallel, cmd_write_rendered_file},
    CommandSpec{"write_rendered_file_raw", Lane::parallel, cmd_write_rendered_file_raw},
    CommandSpec{"delete_rendered_file", Lane::parallel, cmd_delete_rendered_file},
    CommandSpec{"probe_output_root", Lane::parallel, cmd_probe_output_root},
    CommandSpec{"release_engine_results", Lane::parallel, cmd_release_engine_results},
    CommandSpec{"thumbnail_cache_path", Lane::parallel, cmd_thumbnail_cache_path},
    CommandSpec{"store_template_thumbnail", Lane::parallel, cmd_store_template_thumbnail},
    CommandSpec{"serve_file_once", Lane::asynchronous, cmd_serve_file_once},
    CommandSpec{"set_ui_zoom", Lane::event_loop, cmd_set_ui_zoom},
    CommandSpec{"e2e_set_desktop_color_scheme", Lane::event_loop, cmd_e2e_set_desktop_color_scheme},
};

}  // namespace

// The view stays valid for the whole process, because the array is a constant with static storage.
// A command needs a row there to be part of the table. Commands that touch the same store must
// name the same lane, as the three rows on generated_roots do: a different lane would let a write
// overlap a read. Some rows name functions from the included headers, so a body need not be
// defined above.
std::span<const CommandSpec> command_table() { return kCommands; }

}  // namespace wendelark::app
