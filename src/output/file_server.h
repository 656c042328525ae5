#pragma once
// The one-shot local file server: serves one PSD on 127.0.0.1 under a random token, with the
// CORS answers a web page needs, for the first GET of it or until its time runs out. Each
// server lives on the asynchronous runtime and owns all of its state.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace boost::asio {
class io_context;
}

namespace wendelark::output {

struct ServedFile {
  std::string url;  // http://127.0.0.1:<port>/f/<token>
  uint64_t expires_in_seconds = 0;
};
nlohmann::ordered_json to_json(const ServedFile& served);

struct ServeOptions {
  // How long the server accepts connections at most.
  std::chrono::milliseconds lifetime{std::chrono::seconds(120)};
  // How long one connection may take to send its request head.
  std::chrono::milliseconds head_deadline{std::chrono::seconds(5)};
  // Runs on the runtime once the listening socket is closed.
  std::function<void()> on_stopped;
};

// The canonical path of an existing regular .psd file, or the sentence why not.
std::expected<std::filesystem::path, std::string> check_external_editor_file(std::string_view path);

// 32 bytes from the system's cryptographic random source as 64 lower-case hex digits.
std::expected<std::string, std::string> generate_serve_token();

enum class ServeRequest { file, preflight, not_found };
// Method and target of a request line; the token is compared in constant time.
ServeRequest classify_serve_request(std::string_view request_line, std::string_view token);

// Checks the file, listens on 127.0.0.1 with a system-chosen port, and starts the server on
// `io`; answers at once with the URL.
std::expected<ServedFile, std::string> serve_file_once(boost::asio::io_context& io,
                                                       std::string_view path,
                                                       ServeOptions options = {});

}  // namespace wendelark::output
