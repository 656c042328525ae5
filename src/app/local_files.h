#pragma once
// Which local files the page may show through the `asset` scheme: images and PSDs under the
// library root, the remembered output roots and the thumbnail cache, and the files and
// folders that the user picked in a dialog or dropped onto a window. Everything else is
// refused, so a script in the page cannot read the user's other files.
#include <string>
#include <string_view>
#include <vector>

namespace wendelark::app {

struct LocalFileDecision {
  int status = 200;          // 200, 403 (refused) or 404 (missing)
  std::string file;          // the canonical file to serve
  std::string content_type;  // by extension
  std::string message;       // the refusal's sentence
};

// The content type of a servable file by its extension, or "" for any other file.
std::string local_file_content_type(std::string_view path);

// Decides one request for an absolute path. Any thread.
LocalFileDecision decide_local_file(const std::string& path);

// Files and folders the user handed over (dialog answers, drops). Any thread.
void allow_user_chosen_paths(const std::vector<std::string>& paths);

// Forgets the user's paths (tests).
void forget_user_chosen_paths();

}  // namespace wendelark::app
