#pragma once
// The JSON-text writer shared by the automation settings, the job finished markers and the
// collections store: it checks that a text is one JSON value and stores it byte for byte.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace wendelark::automation {

// 1. The whole text must parse as one JSON value: else "Invalid <label> JSON: <reader text>".
// 2. The target's parent folder is created: else "Failed to create directory for <label>: <err>".
// 3. The text becomes the file's whole content, through a temporary file in the same folder and
//    a rename, so a failed write never leaves a half-written file behind (readers in another
//    process see the old or the new text): else "Failed to write <label> '<path>': <err>".
std::expected<void, std::string> write_json_text_file(const std::filesystem::path& target,
                                                      std::string text, std::string_view label);

}  // namespace wendelark::automation
