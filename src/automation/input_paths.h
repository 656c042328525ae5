#pragma once
// Expansion of automation inputs (files and folders) into one sorted list of the design
// images, or design images and PSDs, that the work will use. Reads the file system only.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace wendelark::automation {

enum class InputKind { designs, library };

// png, jpg, jpeg, webp, svg in any ASCII case (psd too for `library`): the text after the last
// dot of the name, where a leading dot does not start an extension.
bool input_file_matches(std::string_view file_name, InputKind kind);

// The display paths of the matching files at or below `paths`, sorted by bytes, each once, or
// the first failure's sentence. Inside folders, entries the library hides (names beginning
// with a dot, __MACOSX) are passed over; a path given directly is judged by its extension alone. A folder reached a second time (through a link) is not walked
// again, so link loops end.
std::expected<std::vector<std::string>, std::string> expand_input_paths(
    const std::vector<std::string>& paths, bool recursive, InputKind kind);

// The command body: `kind` must be exactly "designs" or "library".
std::expected<std::vector<std::string>, std::string> resolve_automation_input_paths(
    const std::vector<std::string>& paths, bool recursive, std::string_view kind);

}  // namespace wendelark::automation
