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

// One answer of the page scheme: the bytes and their content type.
struct Asset {
  std::vector<uint8_t> bytes;
  std::string content_type;
};
// Every request finds an answer (the fallbacks end at the page); nothing only when the
// build holds no page or an asset cannot be decompressed.
using AssetLookup = std::function<std::optional<Asset>(std::string_view path)>;

// An RGBA image (straight alpha, rows top to bottom).
struct IconImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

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
  // failed: no HTTP response at all; the page's fetch rejects, as when the backend died.
  enum class Kind { json, raw, error, not_found, failed } kind = Kind::json;
  std::string text;            // json text (json), error sentence as JSON string (error)
  std::vector<uint8_t> bytes;  // raw
  std::string content_type;    // raw: sent instead of application/octet-stream when set
};

// Finishes one ipc request. May be called from any thread, exactly once; later calls are ignored.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void finish(IpcReply reply) = 0;
};
using ResponderPtr = std::shared_ptr<Responder>;

struct IpcRequest {
  std::string route;          // the path after the leading slash: a command name, "__engine/x"
  std::string window_label;   // the calling web view's window
  bool raw_body = false;      // the page sent bytes, not JSON text
  std::vector<uint8_t> body;  // the body as sent
  std::string ticket;         // X-Engine-Ticket header, when present
  // The calling page's address: the request's Origin header, or the web view's address
  // when the request carries none.
  std::string page_url;
};
using IpcHandler = std::function<void(IpcRequest request, ResponderPtr responder)>;

// A native open or save dialog.
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without dots; matched in any letter case
};
struct FileDialogRequest {
  bool save = false;
  bool directory = false;
  bool multiple = false;
  std::string title;
  std::optional<std::string> default_path;
  std::vector<FileFilter> filters;
};
// Nothing when cancelled, else the chosen paths (one for a save or a single pick).
using FileDialogDone = std::function<void(std::optional<std::vector<std::string>>)>;

// Files dragged from another program over a window: positions in the page's CSS pixels.
struct DropSignal {
  enum class Kind { over, drop, leave } kind = Kind::over;
  double x = 0;
  double y = 0;
  std::vector<std::string> paths;  // drop only
};
using DropHandler = std::function<void(const std::string& window_label, const DropSignal& signal)>;

// The answer of the local-file scheme for one requested path: a file to stream with its
// type, or a refusal with its status and sentence.
struct LocalFileAnswer {
  int status = 200;
  std::string file;
  std::string content_type;
  std::string message;
};
using LocalFileResolver = std::function<LocalFileAnswer(const std::string& path)>;

class Window;

// The desktop's colour-scheme preference, as the settings portal reports it.
enum class ColorScheme { no_preference = 0, dark = 1, light = 2 };

class Desktop {
 public:
  struct Options {
    std::string application_name;  // reported to automation clients, with the version
    uint64_t application_version[3] = {0, 0, 0};
    AssetLookup assets;
    // Sent with every answer of the page scheme.
    std::string content_security_policy;
    // Every window that sets no icon of its own shows these (the first is the main size).
    std::vector<IconImage> default_icons;
    IpcHandler ipc;
    bool automation_allowed = false;
    bool headless = false;
    // The debug log takes the page's events; without it the page need not send them.
    bool debug_log = false;
    // Called once the loop runs; a failure sentence ends the process (exit code 101).
    std::function<std::expected<void, std::string>()> setup;
    // Called when an automation session asks for a browsing context and no window exists.
    std::function<void()> open_default_window;
    // Files dropped onto a window from outside (a drop inside the page carries no path).
    DropHandler on_drop;
    // The `asset` scheme: which local files the page may show.
    LocalFileResolver local_files;
    // Runs work that must not hold up the loop (deciding on and opening a local file) on
    // another thread; null runs it on the loop.
    std::function<void(std::function<void()>)> background;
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

  // Shows a native file dialog over the window (none when it is gone); `done` runs once.
  virtual void show_file_dialog(std::string_view, FileDialogRequest, FileDialogDone done) {
    if (done) done(std::nullopt);
  }
  // Feeds a drag signal in widget pixels through the same path as a real drop (tests).
  virtual bool inject_drop(std::string_view, DropSignal) { return false; }
  // The web view's zoom level (the UI zoom); false when the window is gone.
  virtual bool set_zoom_level(std::string_view, double) { return false; }
  // Takes the desktop's colour-scheme preference into GTK's dark preference, which the web
  // views report as prefers-color-scheme. The portal's changes arrive here too.
  virtual void apply_color_scheme(ColorScheme /*scheme*/) {}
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

  struct Size {
    int width = 0;
    int height = 0;
  };
  struct Position {
    int x = 0;
    int y = 0;
  };
  struct Monitor {
    std::string name;
    Position position;  // physical pixels
    Size size;
    Position work_position;
    Size work_size;
    double scale_factor = 1;
  };
  // The window operations of the window plugin; a fake window may leave them as they are.
  virtual void set_title(const std::string&) {}
  virtual std::string title() const { return {}; }
  // Physical pixels of the page area / of the whole window with its frame.
  virtual Size inner_size() const { return {}; }
  virtual Size outer_size() const { return {}; }
  virtual Position inner_position() const { return {}; }
  virtual Position outer_position() const { return {}; }
  virtual double scale_factor() const { return 1; }
  // Logical pixels of the page area.
  virtual void set_size(int, int) {}
  // Centres the window on its monitor's work area.
  virtual void center() {}
  virtual std::optional<Monitor> current_monitor() const { return std::nullopt; }
  virtual std::optional<Monitor> primary_monitor() const { return std::nullopt; }
  virtual bool is_visible() const { return false; }
  virtual bool is_focused() const { return false; }
  virtual bool is_maximized() const { return false; }
  virtual bool is_minimized() const { return false; }
};

// Runs `work` once on the event-loop thread; false when the loop is gone. Any thread.
bool post_to_event_loop(std::function<void()> work);

}  // namespace wendelark::platform
