/*
 * Adapts the library functions to the page's command interface and keeps no state of its own. A
 * command body reads its arguments by their JSON names, calls into the library, and turns the
 * std::expected it gets back into a CommandResult through one of three small helpers. Arguments
 * are read in order and the first one that fails ends the call with its error, so the library work
 * starts only when they have all been read.
 */
#include "app/library_commands.h"

#include "library/file_actions.h"
#include "library/import.h"
#include "library/library.h"
#include "library/pasted_image.h"

namespace wendelark::app {

namespace {

// T must be convertible to nlohmann::ordered_json; the ordered form keeps the keys in the order
// the conversion writes them.
template <typename T>
CommandResult record_reply(const std::expected<T, std::string>& result) {
  if (!result) return std::unexpected(result.error());
  return Reply::ordered(nlohmann::ordered_json(*result));
}

CommandResult text_reply(const std::expected<std::string, std::string>& result) {
  if (!result) return std::unexpected(result.error());
  return Reply(*result);
}

// Success without a value is sent to the page as JSON null.
CommandResult null_reply(const std::expected<void, std::string>& result) {
  if (!result) return std::unexpected(result.error());
  return Reply(nullptr);
}

}  // namespace

// Expands to two declarations with an early return between them, so it needs a function that
// returns CommandResult and cannot be the body of an if without braces. `var` refers into the
// local `var_read`, which lives until its block ends.
#define ARG(var, expr)                                         \
  auto var##_read = (expr);                                    \
  if (!var##_read) return std::unexpected(var##_read.error()); \
  auto& var = *var##_read

// Reads no arguments but keeps the parameter list that the commands here share.
CommandResult cmd_default_library_root(const Args&, AppHandle&) {
  return text_reply(library::default_library_root());
}

CommandResult cmd_list_template_sets(const Args& args, AppHandle&) {
  ARG(root, args.text("libraryRoot"));
  return record_reply(library::list_template_sets(root));
}

CommandResult cmd_list_psd_files(const Args& args, AppHandle&) {
  ARG(folder, args.text("folderPath"));
  return record_reply(library::list_psd_files(folder));
}

CommandResult cmd_list_design_sets(const Args& args, AppHandle&) {
  ARG(root, args.text("designRoot"));
  return record_reply(library::list_design_sets(root));
}

CommandResult cmd_rename_library_mockup(const Args& args, AppHandle&) {
  ARG(root, args.text("libraryRoot"));
  ARG(path, args.text("path"));
  ARG(next, args.text("nextName"));
  return text_reply(library::rename_library_mockup(root, path, next));
}

CommandResult cmd_duplicate_library_mockup(const Args& args, AppHandle&) {
  ARG(root, args.text("libraryRoot"));
  ARG(path, args.text("path"));
  return text_reply(library::duplicate_library_mockup(root, path));
}

CommandResult cmd_delete_library_mockup(const Args& args, AppHandle&) {
  ARG(root, args.text("libraryRoot"));
  ARG(path, args.text("path"));
  return null_reply(library::delete_library_mockup(root, path));
}

CommandResult cmd_rename_design_file(const Args& args, AppHandle&) {
  ARG(root, args.text("root"));
  ARG(path, args.text("path"));
  ARG(next, args.text("nextName"));
  return text_reply(library::rename_design_file(root, path, next));
}

CommandResult cmd_duplicate_design_file(const Args& args, AppHandle&) {
  ARG(root, args.text("root"));
  ARG(path, args.text("path"));
  return text_reply(library::duplicate_design_file(root, path));
}

CommandResult cmd_delete_design_file(const Args& args, AppHandle&) {
  ARG(root, args.text("root"));
  ARG(path, args.text("path"));
  return null_reply(library::delete_design_file(root, path));
}

CommandResult cmd_inspect_design_files(const Args& args, AppHandle&) {
  ARG(paths, args.text_array("paths"));
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const std::string& path : paths) {
    // A problem is part of the answer, not a failure of the call, so one bad file does not hide
    // the results of the others. A file without one gives {"path": "a.psd", "problem": null}.
    const auto problem = library::design_file_problem(path);
    out.push_back(
        {{"path", path}, {"problem", problem ? nlohmann::ordered_json(*problem) : nullptr}});
  }
  return Reply(std::move(out));
}

CommandResult cmd_prepare_library_import(const Args& args, AppHandle&) {
  ARG(root, args.text("libraryRoot"));
  ARG(sources, args.text_array("sourcePaths"));
  // std::nullopt says that no image destination was chosen; cmd_prepare_library_import_to makes
  // the same call with the one the page sent.
  return record_reply(library::prepare_library_import(root, sources, std::nullopt));
}

CommandResult cmd_prepare_library_import_to(const Args& args, AppHandle&) {
  ARG(root, args.text("libraryRoot"));
  ARG(sources, args.text_array("sourcePaths"));
  ARG(value, args.optional("imageDestination"));
  auto destination = library::read_image_destination(value);
  // The reader sees only the value, so the argument's name is added to its message here.
  if (!destination) return std::unexpected(args.wrap("imageDestination", destination.error()));
  return record_reply(library::prepare_library_import(root, sources, *destination));
}

CommandResult cmd_import_library_item(const Args& args, AppHandle&) {
  ARG(root, args.text("libraryRoot"));
  ARG(value, args.required("item"));
  // ARG already removed one level, so `value` is dereferenced once more to reach the JSON itself.
  // An item that cannot be read ends the call before anything is imported.
  auto item = library::read_library_import_item(*value);
  if (!item) return std::unexpected(args.wrap("item", item.error()));
  return text_reply(library::import_library_item(root, *item));
}

CommandResult cmd_import_template_set(const Args& args, AppHandle&) {
  ARG(root, args.text("libraryRoot"));
  ARG(source, args.text("sourcePath"));
  return record_reply(library::import_template_set(root, source));
}

CommandResult cmd_store_mockup_image_bytes(const Args& args, AppHandle&) {
  ARG(root, args.text("libraryRoot"));
  ARG(name, args.text("name"));
  ARG(bytes, args.bytes("bytes"));
  // The reply is the text the library returns on success, or its error.
  return text_reply(library::store_mockup_image_bytes(root, name, bytes));
}

#undef ARG

}  // namespace wendelark::app
