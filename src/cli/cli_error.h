#pragma once
// One failure of the command-line tool: its exit code, its machine code and one sentence.
#include <string>

namespace wendelark::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNotFound = 3;
inline constexpr int kExitApp = 5;
inline constexpr int kExitInterrupted = 130;

struct CliError {
  int exit_code = kExitFailed;
  std::string code;
  std::string message;
};

inline CliError usage_error(std::string message) {
  return {kExitUsage, "invalid-args", std::move(message)};
}
inline CliError not_found(std::string code, std::string message) {
  return {kExitNotFound, std::move(code), std::move(message)};
}

// The exit code of an error code that the app reports on its error line.
int exit_code_of(const std::string& code);

}  // namespace wendelark::cli
