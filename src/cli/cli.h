#pragma once
// The command-line tool `wendelark`: argument parsing, the commands and their output (human
// text, one JSON document, or the app's NDJSON lines).
#include <string>
#include <vector>

namespace wendelark::cli {

// Runs one command line (without the program name) and answers the exit code.
int run_cli(const std::vector<std::string>& args);

}  // namespace wendelark::cli
