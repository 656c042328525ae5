#pragma once
// Command bodies of the library: listings, file actions, imports and pasted images.
#include "app/command.h"

namespace wendelark::app {

CommandResult cmd_default_library_root(const Args& args, AppHandle& app);
CommandResult cmd_list_template_sets(const Args& args, AppHandle& app);
CommandResult cmd_list_psd_files(const Args& args, AppHandle& app);
CommandResult cmd_list_design_sets(const Args& args, AppHandle& app);
// {paths} -> [{path, problem}]: why each design image is not the image its extension names, or
// null.
CommandResult cmd_inspect_design_files(const Args& args, AppHandle& app);
CommandResult cmd_rename_library_mockup(const Args& args, AppHandle& app);
CommandResult cmd_duplicate_library_mockup(const Args& args, AppHandle& app);
CommandResult cmd_delete_library_mockup(const Args& args, AppHandle& app);
CommandResult cmd_rename_design_file(const Args& args, AppHandle& app);
CommandResult cmd_duplicate_design_file(const Args& args, AppHandle& app);
CommandResult cmd_delete_design_file(const Args& args, AppHandle& app);
CommandResult cmd_prepare_library_import(const Args& args, AppHandle& app);
CommandResult cmd_prepare_library_import_to(const Args& args, AppHandle& app);
CommandResult cmd_import_library_item(const Args& args, AppHandle& app);
CommandResult cmd_import_template_set(const Args& args, AppHandle& app);
CommandResult cmd_store_mockup_image_bytes(const Args& args, AppHandle& app);

}  // namespace wendelark::app
