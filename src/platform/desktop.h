#pragma once
// Our desktop web-view framework over GTK3 + WebKitGTK 4.1: the event loop, windows by
// label, the `app` scheme that serves the embedded page, the `ipc` scheme that carries
// command calls, events into pages, and posting work to the event-loop thread.
// Everything here runs on the event-loop thread unless said otherwise.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wendelark::platform {

// One embedded asset of the page.
struct Asset {
  std::span<const uint8_t> bytes;
  std::string_view content_type;
};
using AssetLookup = std::function<std::optional<Asset>(std::string_view path)>;

struct WindowBuilder {
  std::string label;
  std::string page = "index.html";
  std::string title;
  int inner_width = 800;
  int inner_height = 600;
  int min_width = 0;
  int min_height = 0;
  bool center = false;
  bool visible = true;
  bool focused = true;
  bool skip_taskbar = false;
  std::optional<std::string> webview_data_dir;
};

// A reply to one ipc request; exactly one of the forms.
struct IpcReply {
  enum class Kind { json, raw, error, not_found } kind = Kind::json;
  std::string text;            // json text (json), error sentence as JSON string (error)
  std::vector<uint8_t> bytes;  // raw
};

// Finishes one ipc request. May be called from any thread, exactly once; later calls are ignored.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void finish(IpcReply reply) = 0;
};
using ResponderPtr = std::shared_ptr<Responder>;

struct IpcRequest {
  std::string route;           // the path after the leading slash: a command name, "__engine/x"
  std::string window_label;    // the calling web view's window
  bool raw_body = false;       // the page sent bytes, not JSON text
  std::vector<uint8_t> body;   // the body as sent
  std::string ticket;          // X-Engine-Ticket header, when present
};
using IpcHandler = std::function<void(IpcRequest request, ResponderPtr responder)>;

class Window;

class Desktop {
 public:
  struct Options {
    std::string application_name;  // reported to automation clients
    AssetLookup assets;
    IpcHandler ipc;
    bool automation_allowed = false;
    bool headless = false;
    // Called once the loop runs; a failure sentence ends the process (exit code 101).
    std::function<std::expected<void, std::string>()> setup;
    // Called when an automation session asks for a browsing context and no window exists.
    std::function<void()> open_default_window;
  };

  // Initialises GTK; false when there is no display.
  static std::expected<std::unique_ptr<Desktop>, std::string> create(Options options);
  virtual ~Desktop() = default;

  // Runs the loop until the last window has closed.
  virtual std::expected<void, std::string> run() = 0;

  virtual std::expected<Window*, std::string> build_window(const WindowBuilder& builder) = 0;
  virtual Window* find_window(std::string_view label) = 0;
  virtual std::vector<Window*> windows() = 0;

  // Calls window.__wendelarkEvent(name, payload) in one page or in all.
  virtual void emit_all(std::string_view event, std::string_view payload_json) = 0;
  virtual bool emit_to(std::string_view label, std::string_view event,
                       std::string_view payload_json) = 0;
  // Evaluates a script in a window's page (fire and forget).
  virtual void evaluate(std::string_view label, std::string script) = 0;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual void restore() = 0;
  virtual void show() = 0;
  virtual void set_always_on_top(bool on) = 0;
  virtual void focus() = 0;
  virtual void move_to(int x, int y) = 0;
  // Destroys the window at once (queued to the loop), without asking its page.
  virtual void destroy() = 0;
};

// Runs `work` once on the event-loop thread; false when the loop is gone. Any thread.
bool post_to_event_loop(std::function<void()> work);

}  // namespace wendelark::platform
