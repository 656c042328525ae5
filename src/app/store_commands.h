/*
 * Gives the store commands one common signature, arguments and app handle in, reply or error out,
 * so that they can all be held in one table of function pointers.
 */
#pragma once
// Command bodies of the data stores and the output-folder registry.
#include "app/command.h"

namespace wendelark::app {

CommandResult cmd_read_settings(const Args& args, AppHandle& app);
CommandResult cmd_write_settings(const Args& args, AppHandle& app);
CommandResult cmd_detect_render_concurrency(const Args& args, AppHandle& app);
CommandResult cmd_read_export_formats(const Args& args, AppHandle& app);
CommandResult cmd_write_export_formats(const Args& args, AppHandle& app);
CommandResult cmd_read_library_scan_cache(const Args& args, AppHandle& app);
CommandResult cmd_write_library_scan_cache(const Args& args, AppHandle& app);
// Replies null when the read succeeds but there is no text for the library root.
CommandResult cmd_read_library_collections(const Args& args, AppHandle& app);
CommandResult cmd_write_library_collections(const Args& args, AppHandle& app);
CommandResult cmd_remember_generated_root(const Args& args, AppHandle& app);
// The reply keeps the member order of the listing's JSON.
CommandResult cmd_list_generated_files(const Args& args, AppHandle& app);
CommandResult cmd_delete_generated_file(const Args& args, AppHandle& app);

}  // namespace wendelark::app
