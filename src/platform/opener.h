#pragma once
// Handing links and files to the system: open a URL with the default handler, open a file
// or folder with its default application, reveal an item in the file manager. The desktop
// build installs the GIO implementation; tests get a recording fake through the environment,
// so no test ever starts a real browser or file manager.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace wendelark::platform {

class Opener {
 public:
  virtual ~Opener() = default;
  // Each returns the opener's own error text on failure.
  virtual std::expected<void, std::string> open_url(std::string_view url) = 0;
  virtual std::expected<void, std::string> open_path(std::string_view path) = 0;
  virtual std::expected<void, std::string> reveal_path(std::string_view path) = 0;
};

// Records every request as one JSON line {"op":...,"target":...} appended to `log_file`.
class RecordingOpener final : public Opener {
 public:
  explicit RecordingOpener(std::filesystem::path log_file) : log_file_(std::move(log_file)) {}
  std::expected<void, std::string> open_url(std::string_view url) override;
  std::expected<void, std::string> open_path(std::string_view path) override;
  std::expected<void, std::string> reveal_path(std::string_view path) override;

 private:
  std::expected<void, std::string> record(std::string_view op, std::string_view target);
  std::filesystem::path log_file_;
};

// Installs the real opener (the desktop build's start-up does this).
void set_system_opener(Opener* opener);
// Installs the GIO opener; only in the desktop build (opener_gio.cpp).
void install_gio_opener();

// The opener commands use: a RecordingOpener while WENDELARK_TEST_OPENER_LOG names a file,
// else the installed system opener, else one that fails with "No system opener is available".
Opener& opener();

}  // namespace wendelark::platform
