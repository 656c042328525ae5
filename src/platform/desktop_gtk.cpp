// GTK3 + WebKitGTK implementation of the desktop framework.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <nlohmann/json.hpp>

#include "platform/desktop.h"

namespace wendelark::platform {
namespace {

// Puts web pages in GTK windows and links them to the program's callbacks. Desktop::create
// initialises GTK and returns a GtkDesktop, whose run() drives the main loop on the calling
// thread. Pages load through the app scheme, call the program through ipc and show local files
// through asset. Replies may be produced elsewhere, but they return to the loop through
// post_to_event_loop before touching WebKit. This flag, shared by run(), the destructor and the
// posting code, is true only while the loop runs, so work posted outside that time is refused.
std::atomic<bool> g_loop_alive{false};

// Heap carrier for one posted closure. post_to_event_loop allocates it and run_posted deletes it,
// whether or not the closure was run.
struct PostedWork {
  std::function<void()> work;
};

gboolean run_posted(gpointer data) {
  auto* posted = static_cast<PostedWork*>(data);
  // The flag is checked again here because the loop may have ended between queueing and dispatch;
  // the closure is then destroyed without being called.
  if (g_loop_alive.load()) posted->work();
  delete posted;
  // G_SOURCE_REMOVE makes the source one-shot. Keeping it would call back with the pointer just
  // deleted.
  return G_SOURCE_REMOVE;
}

// Returns the text as a double-quoted literal, quotes included, ready to be pasted into a script.
// Bytes that are not valid UTF-8 become the replacement character, where the default error handler
// of dump would throw.
std::string js_string_literal(std::string_view text) {
  // JSON string syntax is valid JavaScript once U+2028/U+2029 are escaped too.
  std::string json = nlohmann::json(std::string(text))
                         .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    // Both separators are three bytes in UTF-8, E2 80 A8 and E2 80 A9. The length test comes
    // before the third byte is read, so a string that ends early is copied as it is.
    if (json.compare(i, 2, "\xE2\x80") == 0 && i + 2 < json.size() &&
        (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Two bytes are skipped here and the third by the loop's own increment, so the three bytes
      // give one six-character escape.
      i += 2;
    } else {
      out += json[i];
    }
  }
  return out;
}

class GtkDesktop;

// A glob that matches the extension in any letter case ("psd" -> "*.[pP][sS][dD]").
std::string any_case_pattern(std::string_view extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    // Only ASCII letters get a bracket pair; digits and other bytes stay as they are, so "7z"
    // gives "*.7[zZ]".
    if (g_ascii_isalpha(c)) {
      pattern += '[';
      pattern += static_cast<char>(g_ascii_tolower(c));
      pattern += static_cast<char>(g_ascii_toupper(c));
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

// State of one open file dialog, allocated by show_file_dialog and freed by on_dialog_response. It
// holds the only reference this code keeps to the dialog, which must last until the answer
// arrives.
struct PendingDialog {
  GtkFileChooserNative* dialog = nullptr;
  FileDialogDone done;
};

// Turns the dialog's answer into a list of paths and hands it to the caller's callback.
// Cancelling, closing or an accept without a usable file name all give an empty optional, never an
// empty list.
void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<PendingDialog*>(data);
  std::optional<std::vector<std::string>> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    std::vector<std::string> paths;
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* it = names; it; it = it->next) {
      paths.emplace_back(static_cast<const char*>(it->data));
      // The caller owns both the names and the list: each string is freed here once copied, the
      // list cells after the loop.
      g_free(it->data);
    }
    g_slist_free(names);
    if (!paths.empty()) chosen = std::move(paths);
  }
  // The callback is moved out and the dialog and its state are released before it is called, so
  // the callback may open another dialog without meeting leftovers of this one.
  FileDialogDone done = std::move(pending->done);
  g_object_unref(pending->dialog);
  delete pending;
  if (done) done(std::move(chosen));
}

// Drag state of one window: outside drags are taken natively, the page's own are WebKit's.
struct DragState {
  // True from the drop signal until its data arrives. It tells the delayed leave to stay silent
  // and marks incoming data as something we asked for.
  bool dropping = false;
  // Where the pointer was at the drop, in widget pixels, kept until the paths arrive.
  double drop_x = 0, drop_y = 0;
  // Id of the idle source that will report a leave, or 0 when none is waiting. It must be cleared
  // whenever the source runs or is removed.
  guint leave_source = 0;
  GdkDragContext* delivered = nullptr;  // the last context whose drop went out
};

// Decides whether our drag handlers or WebKit's take a drag. A source widget means the drag began
// inside this program; an outside drag counts only if it offers a URI list, so dragged plain text
// is left to WebKit.
bool is_outside_drag(GdkDragContext* context) {
  if (gtk_drag_get_source_widget(context) != nullptr) return false;
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* it = gdk_drag_context_list_targets(context); it; it = it->next) {
    if (GDK_POINTER_TO_ATOM(it->data) == uri_list) return true;
  }
  return false;
}

// Window handle that outlives its GTK widget. Once the widget is destroyed, forget() clears both
// pointers and the methods turn into no-ops or return defaults, so callers may keep a Window
// pointer for as long as the desktop exists. The pointers are borrowed: GTK owns the widgets, and
// GtkDesktop owns this object.
class GtkWindowImpl final : public Window {
 public:
  GtkWindowImpl(GtkDesktop* owner, std::string label, GtkWidget* window, WebKitWebView* view)
      : owner_(owner), label_(std::move(label)), window_(window), view_(view) {}

  const std::string& label() const override { return label_; }
  void restore() override {
    if (window_) gtk_window_deiconify(GTK_WINDOW(window_));
  }
  void show() override {
    if (window_) gtk_widget_show_all(window_);
  }
  void set_always_on_top(bool on) override {
    if (window_) gtk_window_set_keep_above(GTK_WINDOW(window_), on);
  }
  // Raises the window only if it is already on screen. A hidden or minimised one is left alone, so
  // callers that want it back must call show() or restore() first; an active one needs nothing.
  void focus() override {
    if (!window_) return;
    if (!gtk_widget_get_visible(window_)) return;
    GdkWindow* gdk = gtk_widget_get_window(window_);
    if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED)) return;
    if (gtk_window_is_active(GTK_WINDOW(window_))) return;
    // present_with_time with the current server time lets us take focus from another app.
    gtk_window_present_with_time(GTK_WINDOW(window_), GDK_CURRENT_TIME);
    if (gdk) gdk_window_focus(gdk, GDK_CURRENT_TIME);
  }
  void move_to(int x, int y) override {
    if (window_) gtk_window_move(GTK_WINDOW(window_), x, y);
  }
  void destroy() override;

  void set_title(const std::string& title) override {
    if (window_) gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
  }
  std::string title() const override {
    const char* t = window_ ? gtk_window_get_title(GTK_WINDOW(window_)) : nullptr;
    return t ? t : "";
  }
  // GTK scale factors are whole numbers; a destroyed window reports 1.
  double scale_factor() const override {
    return window_ ? gtk_widget_get_scale_factor(window_) : 1;
  }
  // Content size in device pixels. GTK reports logical units, so an 800 by 600 window at scale 2
  // gives 1600 by 1200.
  Size inner_size() const override {
    if (!window_) return {};
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    int s = gtk_widget_get_scale_factor(window_);
    return {w * s, h * s};
  }
  // Size with the window manager's frame, in device pixels. Before the window is realized there is
  // no GdkWindow to ask, so the inner size stands in.
  Size outer_size() const override {
    GdkWindow* gdk = window_ ? gtk_widget_get_window(window_) : nullptr;
    if (!gdk) return inner_size();
    GdkRectangle r{};
    gdk_window_get_frame_extents(gdk, &r);
    int s = gtk_widget_get_scale_factor(window_);
    return {r.width * s, r.height * s};
  }
  // Screen position of the content area, without the frame, in device pixels; zero until the
  // window is realized.
  Position inner_position() const override {
    GdkWindow* gdk = window_ ? gtk_widget_get_window(window_) : nullptr;
    if (!gdk) return {};
    int x = 0, y = 0;
    gdk_window_get_origin(gdk, &x, &y);
    int s = gtk_widget_get_scale_factor(window_);
    return {x * s, y * s};
  }
  // Like inner_position, but taken at the corner of the frame, so the two differ by the width of
  // the decorations.
  Position outer_position() const override {
    GdkWindow* gdk = window_ ? gtk_widget_get_window(window_) : nullptr;
    if (!gdk) return {};
    GdkRectangle r{};
    gdk_window_get_frame_extents(gdk, &r);
    int s = gtk_widget_get_scale_factor(window_);
    return {r.x * s, r.y * s};
  }
  // Takes GTK's logical units, unlike the device pixels that inner_size returns. Sizes of zero or
  // less are ignored because gtk_window_resize requires positive ones.
  void set_size(int width, int height) override {
    if (!window_ || width <= 0 || height <= 0) return;
    gtk_window_resize(GTK_WINDOW(window_), width, height);
  }
  // Centres within the work area, which leaves out panels, and works in logical units throughout.
  // An 800 by 600 window in a 1920 by 1040 area starting at (0, 40) goes to x = 560 and y = 40 +
  // 220 = 260.
  void center() override {
    if (!window_) return;
    GdkMonitor* monitor = monitor_of_window();
    if (!monitor) return;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    gtk_window_move(GTK_WINDOW(window_), area.x + (area.width - w) / 2,
                    area.y + (area.height - h) / 2);
  }
  std::optional<Monitor> current_monitor() const override { return describe(monitor_of_window()); }
  std::optional<Monitor> primary_monitor() const override {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    // A display may name no primary monitor, as is usual under Wayland; the first one then serves.
    if (!monitor && display) monitor = gdk_display_get_monitor(display, 0);
    return describe(monitor);
  }
  bool is_visible() const override { return window_ && gtk_widget_get_visible(window_); }
  bool is_focused() const override { return window_ && gtk_window_is_active(GTK_WINDOW(window_)); }
  bool is_maximized() const override {
    return window_ && gtk_window_is_maximized(GTK_WINDOW(window_));
  }
  // The minimised state is a flag on the GdkWindow, so a window not yet realized counts as not
  // minimised.
  bool is_minimized() const override {
    GdkWindow* gdk = window_ ? gtk_widget_get_window(window_) : nullptr;
    return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
  }

  // Null once the window is destroyed. GtkDesktop uses this as its test for a live window.
  GtkWidget* widget() const { return window_; }
  WebKitWebView* view() const { return view_; }
  // Called by GtkDesktop::window_destroyed while GTK tears the widget down. It frees nothing, it
  // only stops later calls from reaching dead widgets.
  void forget() {
    window_ = nullptr;
    view_ = nullptr;
  }
  GtkDesktop* owner() const { return owner_; }
  DragState& drag() { return drag_; }

 private:
  DragState drag_;
  // Finds the monitor the window is on, then falls back to the primary one and then to the first.
  // The result is null only without a display or without monitors. GDK keeps ownership.
  GdkMonitor* monitor_of_window() const {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return nullptr;
    GdkWindow* gdk = window_ ? gtk_widget_get_window(window_) : nullptr;
    GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    return monitor;
  }
  // Converts GDK's logical rectangles to device pixels by the monitor's own scale: 1920 by 1080 at
  // scale 2 is reported as 3840 by 2160. A null monitor gives an empty optional, and a missing
  // model name an empty string.
  static std::optional<Monitor> describe(GdkMonitor* monitor) {
    if (!monitor) return std::nullopt;
    Monitor m;
    int s = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle g{}, w{};
    gdk_monitor_get_geometry(monitor, &g);
    gdk_monitor_get_workarea(monitor, &w);
    const char* model = gdk_monitor_get_model(monitor);
    m.name = model ? model : "";
    m.position = {g.x * s, g.y * s};
    m.size = {g.width * s, g.height * s};
    m.work_position = {w.x * s, w.y * s};
    m.work_size = {w.width * s, w.height * s};
    m.scale_factor = s;
    return m;
  }

  GtkDesktop* owner_;
  std::string label_;
  GtkWidget* window_;
  WebKitWebView* view_;
};

// Carries one answer from the ipc handler back to WebKit. It holds a reference to the request, and
// done_ decides who spends it: whichever of finish() and the destructor sets the flag first passes
// the reference to the posted closure, or drops it if posting is refused.
class GtkResponder final : public Responder {
 public:
  explicit GtkResponder(WebKitURISchemeRequest* request)
      : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}
  ~GtkResponder() override {
    // A request never answered would leave the page waiting for ever.
    if (!done_.exchange(true)) {
      WebKitURISchemeRequest* request = request_;
      // Captures the request itself and not this object, which may be gone by the time the closure
      // runs.
      auto finish = [request] {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "no reply");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        g_object_unref(request);
      };
      if (!post_to_event_loop(finish)) g_object_unref(request);
    }
  }

  // Only the first call counts; later ones return without effect. The reply is not sent here but
  // on the event loop, so a handler may call this from a worker thread.
  void finish(IpcReply reply) override {
    if (done_.exchange(true)) return;
    WebKitURISchemeRequest* request = request_;
    // Shared so that copying the closure never copies the body, and so that the reply can still be
    // moved out, although a lambda's own captures are const.
    auto shared = std::make_shared<IpcReply>(std::move(reply));
    bool posted = post_to_event_loop([request, shared] {
      send(request, std::move(*shared));
      g_object_unref(request);
    });
    if (!posted) g_object_unref(request);
  }

  // Builds the WebKit response and finishes the request. It must run on the event loop and does
  // not release the request, which stays the caller's job.
  static void send(WebKitURISchemeRequest* request, IpcReply reply) {
    // A failed reply ends as a load error, with no status or headers, so the page sees its fetch
    // rejected. The error and not_found kinds below are ordinary responses with a readable body.
    if (reply.kind == IpcReply::Kind::failed) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED,
                                          reply.text.empty() ? "failed" : reply.text.c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    int status = 200;
    const char* reason = "OK";
    // Sent as X-Reply-Kind so that the page knows how to read the body. Both error and not_found
    // say "error" and differ only in the status, 400 or 404.
    const char* kind = "json";
    const char* content_type = "application/json";
    GBytes* bytes = nullptr;
    switch (reply.kind) {
      case IpcReply::Kind::json:
        break;
      case IpcReply::Kind::raw:
        kind = "raw";
        // This may point into reply.content_type, which stays valid because reply is this
        // function's own parameter and only its bytes are moved away below.
        content_type =
            reply.content_type.empty() ? "application/octet-stream" : reply.content_type.c_str();
        break;
      case IpcReply::Kind::error:
        status = 400;
        reason = "Bad Request";
        kind = "error";
        break;
      case IpcReply::Kind::not_found:
        status = 404;
        reason = "Not Found";
        kind = "error";
        break;
      // Handled by the early return above; listed so that the switch names this kind too.
      case IpcReply::Kind::failed:
        break;
    }
    if (reply.kind == IpcReply::Kind::raw) {
      // The body moves to the heap and GBytes borrows its storage, so a large reply is not copied.
      // The free function deletes the vector when the last reader lets go.
      auto* owned = new std::vector<uint8_t>(std::move(reply.bytes));
      bytes = g_bytes_new_with_free_func(
          owned->data(), owned->size(),
          [](gpointer p) { delete static_cast<std::vector<uint8_t>*>(p); }, owned);
    } else {
      auto* owned = new std::string(std::move(reply.text));
      bytes = g_bytes_new_with_free_func(
          owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
          owned);
    }
    // Read before our reference to the bytes is dropped. The stream then keeps the bytes alive for
    // itself.
    gsize size = g_bytes_get_size(bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, status, reason);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", content_type);
    soup_message_headers_replace(headers, "Access-Control-Allow-Origin", "*");
    // The page is served from the app scheme, so an ipc reply is cross-origin for it and scripts
    // could not read X-Reply-Kind without this header.
    soup_message_headers_replace(headers, "Access-Control-Expose-Headers", "X-Reply-Kind");
    soup_message_headers_replace(headers, "X-Reply-Kind", kind);
    soup_message_headers_replace(headers, "Cache-Control", "no-store");
    // The response takes ownership of the headers, so they are not released here.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_response_set_content_type(response, content_type);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

 private:
  WebKitURISchemeRequest* request_;
  std::atomic<bool> done_{false};
};

// GTK knows only dark or not dark, so light and no_preference both switch the flag off. The
// property is written only on a real change, which spares a needless change notification and
// restyling. There are no settings without a default screen.
void set_gtk_dark_preference(ColorScheme scheme) {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return;
  gboolean dark = scheme == ColorScheme::dark ? TRUE : FALSE;
  gboolean current = FALSE;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &current, nullptr);
  if (current != dark) g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
}

// The settings portal's org.freedesktop.appearance color-scheme: 1 dark, 2 light, else none.
std::optional<ColorScheme> color_scheme_of(GVariant* value) {
  if (!value) return std::nullopt;
  GVariant* inner = value;
  // Peels off as many variant layers as there are: a plain number passes straight through, and a
  // number wrapped once more takes one turn.
  while (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
    GVariant* next = g_variant_get_variant(inner);
    // Each unwrapping returns a new reference, so the previous layer is released, except for the
    // caller's own value, which is only borrowed.
    if (inner != value) g_variant_unref(inner);
    inner = next;
  }
  // Stays empty for any type but uint32, and callers then leave the current preference alone.
  // Numbers other than 1 and 2 count as no preference.
  std::optional<ColorScheme> scheme;
  if (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) {
    guint32 number = g_variant_get_uint32(inner);
    scheme = number == 1   ? ColorScheme::dark
             : number == 2 ? ColorScheme::light
                           : ColorScheme::no_preference;
  }
  if (inner && inner != value) g_variant_unref(inner);
  return scheme;
}

constexpr const char* kAppearanceNamespace = "org.freedesktop.appearance";
constexpr const char* kColorSchemeKey = "color-scheme";

// Follows the desktop's colour scheme through the settings portal where one runs; without a
// session bus or a portal, GTK's own setting (XSETTINGS, settings.ini) stays in charge.
class ColorSchemeFollower {
 public:
  static void start() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // Either an explicit address or a socket named "bus" in the runtime directory counts as a
    // session bus.
    bool bus = (address && *address) ||
               (runtime && *runtime &&
                g_file_test((std::string(runtime) + "/bus").c_str(), G_FILE_TEST_EXISTS));
    // Without a known bus GIO would try to launch one on X11.
    if (!bus) return;
    // Only calls and signals are used, so loading the proxy's properties is skipped. The call
    // returns at once, and on_proxy runs when the main loop is turning.
    g_dbus_proxy_new_for_bus(G_BUS_TYPE_SESSION, G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES, nullptr,
                             "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                             "org.freedesktop.portal.Settings", nullptr,
                             &ColorSchemeFollower::on_proxy, nullptr);
  }

 private:
  static void on_proxy(GObject*, GAsyncResult* result, gpointer) {
    GDBusProxy* proxy = g_dbus_proxy_new_for_bus_finish(result, nullptr);
    if (!proxy) return;
    // Kept for the life of the process, like the preference it follows.
    g_signal_connect(proxy, "g-signal", G_CALLBACK(&ColorSchemeFollower::on_signal), nullptr);
    // Asked only after subscribing, so a change made while the answer is on its way is not missed.
    // The timeout is 2000 milliseconds.
    g_dbus_proxy_call(
        proxy, "ReadOne", g_variant_new("(ss)", kAppearanceNamespace, kColorSchemeKey),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &ColorSchemeFollower::on_read_one, nullptr);
  }

  // Takes ownership of the reply and releases it. The "(v)" format removes the outer variant and
  // gives a new reference to its content, which is released as well.
  static void take(GVariant* reply) {
    if (!reply) return;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    if (auto scheme = color_scheme_of(value)) set_gtk_dark_preference(*scheme);
    if (value) g_variant_unref(value);
    g_variant_unref(reply);
  }

  static void on_read_one(GObject* source, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_proxy_call_finish(G_DBUS_PROXY(source), result, &error);
    if (reply) {
      take(reply);
      return;
    }
    // Any error leads to the second attempt, a timeout as much as an unknown method.
    g_clear_error(&error);
    // Older portals only have Read, whose answer is wrapped once more.
    g_dbus_proxy_call(
        G_DBUS_PROXY(source), "Read", g_variant_new("(ss)", kAppearanceNamespace, kColorSchemeKey),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &ColorSchemeFollower::on_read, nullptr);
  }

  static void on_read(GObject* source, GAsyncResult* result, gpointer) {
    GVariant* reply = g_dbus_proxy_call_finish(G_DBUS_PROXY(source), result, nullptr);
    if (reply) take(reply);
  }

  // The portal uses one signal for all its settings, so namespace and key are both compared before
  // the value is used.
  static void on_signal(GDBusProxy*, gchar*, gchar* signal, GVariant* parameters, gpointer) {
    if (g_strcmp0(signal, "SettingChanged") != 0) return;
    const char* ns = nullptr;
    const char* key = nullptr;
    GVariant* value = nullptr;
    // "&s" lends pointers into parameters, which must not be freed, while "v" returns a new
    // reference that must be released on each path.
    g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
    if (g_strcmp0(ns, kAppearanceNamespace) == 0 && g_strcmp0(key, kColorSchemeKey) == 0) {
      if (auto scheme = color_scheme_of(value)) set_gtk_dark_preference(*scheme);
    }
    if (value) g_variant_unref(value);
  }
};

// Owns the windows, the web contexts and the options. WebKit and GTK callbacks receive this object
// as a raw pointer, so it must stay in place while they can fire. Window and context work belongs
// on the event-loop thread; nothing here locks the lists.
class GtkDesktop final : public Desktop {
 public:
  explicit GtkDesktop(Options options) : options_(std::move(options)) {
    ColorSchemeFollower::start();
  }

  void apply_color_scheme(ColorScheme scheme) override { set_gtk_dark_preference(scheme); }

  ~GtkDesktop() override {
    // Lowered first, so that worker threads still finishing are refused by post_to_event_loop
    // while the desktop is taken apart.
    g_loop_alive.store(false);
    for (auto& [dir, context] : contexts_) g_object_unref(context);
  }

  // Blocks until the last window closes, setup fails, or there is nothing to show. The error
  // returned is the one from setup.
  std::expected<void, std::string> run() override {
    // Raised before the loop starts so that setup, which runs as the first idle callback, can
    // already post work.
    g_loop_alive.store(true);
    g_idle_add(
        [](gpointer data) -> gboolean {
          auto* self = static_cast<GtkDesktop*>(data);
          if (self->options_.setup) {
            auto result = self->options_.setup();
            if (!result) {
              // An error cannot be returned through the C callback, so it is stored, and run()
              // reports it once gtk_main has returned.
              self->setup_error_ = result.error();
              gtk_main_quit();
              return G_SOURCE_REMOVE;
            }
          }
          // Without a window nothing would ever end the loop. Under automation it keeps running,
          // because the driver may ask for a window later.
          if (self->windows_.empty() && !self->options_.automation_allowed) gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        this);
    gtk_main();
    g_loop_alive.store(false);
    if (setup_error_) return std::unexpected(*setup_error_);
    return {};
  }

  // Builds the web view, wraps it in a window, wires the signals and loads the page, in that
  // order, so the handlers are in place before the first navigation. The returned pointer belongs
  // to windows_ and must not be deleted. The label of a destroyed window may be used again, since
  // find_window skips it.
  std::expected<Window*, std::string> build_window(const WindowBuilder& builder) override {
    if (find_window(builder.label)) {
      return std::unexpected("a window labelled `" + builder.label + "` already exists");
    }
    auto context = context_for(builder.webview_data_dir);
    if (!context) return std::unexpected(context.error());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Runs in the top frame before the page's own scripts. For the label "main", with both options
    // off, it reads window.__WENDELARK__ = Object.freeze({label: "main", e2e: false, debugLog:
    // false}). The label goes through js_string_literal so that quotes in it cannot end the
    // string.
    std::string boot =
        "window.__WENDELARK__ = Object.freeze({label: " + js_string_literal(builder.label) +
        ", e2e: " + (options_.automation_allowed ? "true" : "false") +
        ", debugLog: " + (options_.debug_log ? "true" : "false") + "});";
    WebKitUserScript* script =
        webkit_user_script_new(boot.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, options_.automation_allowed);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    if (options_.headless) keep_hidden_page_at_full_speed(settings);
    composite_only_damaged_regions(settings);

    // The context, the content manager and the automation flag can be set only while the view is
    // constructed, hence g_object_new with properties.
    GtkWidget* view_widget = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", *context, "user-content-manager", content,
                     "settings", settings, "is-controlled-by-automation",
                     static_cast<gboolean>(options_.automation_allowed), nullptr));
    // The view holds its own references by now, so ours are dropped, also when creation failed.
    g_object_unref(content);
    g_object_unref(settings);
    if (!view_widget) return std::unexpected(std::string("the web view could not be created"));
    WebKitWebView* view = WEBKIT_WEB_VIEW(view_widget);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), builder.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), builder.inner_width, builder.inner_height);
    if (builder.min_width > 0 || builder.min_height > 0) {
      GdkGeometry hints{};
      // In logical units, like the default size. A minimum given for one side only leaves the
      // other at zero or below.
      hints.min_width = builder.min_width;
      hints.min_height = builder.min_height;
      gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (builder.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), builder.skip_taskbar);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window), builder.skip_taskbar);
    gtk_window_set_focus_on_map(GTK_WINDOW(window), builder.focused);
    // The window takes over the view's floating reference, so destroying the window also destroys
    // the view.
    gtk_container_add(GTK_CONTAINER(window), view_widget);

    auto impl = std::make_unique<GtkWindowImpl>(this, builder.label, window, view);
    // Stays valid when windows_ grows, because the vector moves the unique_ptr and not the object.
    // The signal handlers below rely on that.
    GtkWindowImpl* raw = impl.get();
    windows_.push_back(std::move(impl));

    // Lets on_ipc_request find the calling window from nothing but the web view.
    g_object_set_data(G_OBJECT(view), "wendelark-window", raw);
    // Swapped, so the window object arrives as the first argument. This is the one place where a
    // closing window is noticed, whether the user, the driver or destroy() closed it.
    g_signal_connect_swapped(window, "destroy", G_CALLBACK(+[](gpointer data) {
                               auto* w = static_cast<GtkWindowImpl*>(data);
                               w->owner()->window_destroyed(w);
                             }),
                             raw);
    // The automation driver ends a session by asking the view to close.
    g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                       auto* w = static_cast<GtkWindowImpl*>(data);
                       if (w->widget()) gtk_widget_destroy(w->widget());
                     }),
                     raw);
    // A crashed web process must not take the window with it: load the page again.
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason, gpointer) {
                       webkit_web_view_reload(v);
                     }),
                     nullptr);

    // Files dragged in from other programs carry their paths only natively.
    g_signal_connect(view, "drag-motion", G_CALLBACK(&GtkDesktop::on_drag_motion), raw);
    g_signal_connect(view, "drag-leave", G_CALLBACK(&GtkDesktop::on_drag_leave), raw);
    g_signal_connect(view, "drag-drop", G_CALLBACK(&GtkDesktop::on_drag_drop), raw);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(&GtkDesktop::on_drag_data_received),
                     raw);

    // Only our own page may run in our web views: it is the one that can call the backend.
    // Under test automation a loopback page may load too, to show how a foreign page fares.
    g_signal_connect(view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer data) -> gboolean {
                       // FALSE leaves the decision to WebKit's default handling. Only navigations
                       // and new windows are judged here.
                       if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                       auto* action = webkit_navigation_policy_decision_get_navigation_action(
                           WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                       const char* target =
                           webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                       bool foreign_test_page =
                           static_cast<GtkDesktop*>(data)->options_.automation_allowed && target &&
                           g_str_has_prefix(target, "http://127.0.0.1:");
                       // New windows are refused whatever their target. The slash at the end of
                       // the prefix matters: without it a host name that merely begins with
                       // "localhost" would match as well.
                       if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !target ||
                           (!g_str_has_prefix(target, "app://localhost/") && !foreign_test_page)) {
                         webkit_policy_decision_ignore(decision);
                         // TRUE tells WebKit that the decision has been made; returning FALSE
                         // after ignoring it would let other handlers run.
                         return TRUE;
                       }
                       return FALSE;
                     }),
                     this);

    std::string uri = "app://localhost/" + builder.page;
    webkit_web_view_load_uri(view, uri.c_str());
    gtk_widget_show(view_widget);
    if (builder.visible) {
      gtk_widget_show_all(window);
    } else {
      // Creates the GdkWindow without showing it, so position, frame and monitor queries already
      // work for a hidden window.
      gtk_widget_realize(window);
    }
    if (!builder.focused) gtk_widget_set_can_focus(view_widget, TRUE);
    return raw;
  }

  // Skips windows whose widget is gone, so a label finds at most the one live window. The entries
  // are all GtkWindowImpl, which the static_casts on this method's result depend on.
  Window* find_window(std::string_view label) override {
    for (auto& w : windows_) {
      if (w->widget() && w->label() == label) return w.get();
    }
    return nullptr;
  }

  std::vector<Window*> windows() override {
    std::vector<Window*> out;
    for (auto& w : windows_) {
      if (w->widget()) out.push_back(w.get());
    }
    return out;
  }

  void emit_all(std::string_view event, std::string_view payload_json) override {
    for (auto& w : windows_) {
      if (w->widget()) emit_to(w->label(), event, payload_json);
    }
  }

  // Calls the page's event hook with a generated script. The event name is quoted, but
  // payload_json is pasted as it stands and must be a valid JSON value: "tick" with {"n":1}
  // becomes window.__wendelarkEvent("tick", {"n":1}). A page that has not installed the hook yet
  // misses the event. True means that the window exists, not that the page handled it.
  bool emit_to(std::string_view label, std::string_view event,
               std::string_view payload_json) override {
    if (!find_window(label)) return false;
    std::string script = "window.__wendelarkEvent && window.__wendelarkEvent(" +
                         js_string_literal(event) + ", " + std::string(payload_json) + ");";
    evaluate(label, std::move(script));
    return true;
  }

  // Fire and forget: no callback is passed, so neither the result nor a script error comes back.
  // An unknown label is ignored.
  void evaluate(std::string_view label, std::string script) override {
    auto* w = static_cast<GtkWindowImpl*>(find_window(label));
    if (!w || !w->view()) return;
    webkit_web_view_evaluate_javascript(w->view(), script.data(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  // Returns as soon as the dialog is shown; on_dialog_response calls done later from the event
  // loop. When save and directory are both set, save wins. An unknown label gives a dialog without
  // a parent window.
  void show_file_dialog(std::string_view label, FileDialogRequest request,
                        FileDialogDone done) override {
    auto* w = static_cast<GtkWindowImpl*>(find_window(label));
    GtkWindow* parent = w ? GTK_WINDOW(w->widget()) : nullptr;
    GtkFileChooserAction action = request.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                      : GTK_FILE_CHOOSER_ACTION_OPEN;
    const char* accept = request.save ? "_Save" : request.directory ? "_Select" : "_Open";
    std::string title = request.title;
    if (title.empty())
      title = request.save ? "Save" : request.directory ? "Choose a folder" : "Open";
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(title.c_str(), parent, action, accept, "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    // Several files make sense only when opening, so the option is dropped for a save dialog.
    gtk_file_chooser_set_select_multiple(chooser, request.multiple && !request.save);
    if (request.save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (request.default_path && !request.default_path->empty()) {
      const std::string& path = *request.default_path;
      if (request.save) {
        // A save path is split into folder and name, since the file need not exist yet.
        // "/data/out.png" opens /data with "out.png" filled in; a bare "out.png" has the folder
        // ".", fails the absolute test, and only the name is set.
        gchar* folder = g_path_get_dirname(path.c_str());
        gchar* base = g_path_get_basename(path.c_str());
        if (g_path_is_absolute(path.c_str()) && g_file_test(folder, G_FILE_TEST_IS_DIR)) {
          gtk_file_chooser_set_current_folder(chooser, folder);
        }
        gtk_file_chooser_set_current_name(chooser, base);
        g_free(folder);
        g_free(base);
      } else if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
        gtk_file_chooser_set_current_folder(chooser, path.c_str());
      } else if (g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) {
        // When opening, an existing file is preselected and an existing folder is entered; a path
        // that does not exist is ignored and the chooser starts where it likes.
        gtk_file_chooser_set_filename(chooser, path.c_str());
      }
    }
    for (const FileFilter& f : request.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const std::string& ext : f.extensions) {
        // GTK matches these patterns with regard to case, so each extension is spelled out for
        // both cases.
        gtk_file_filter_add_pattern(filter, any_case_pattern(ext).c_str());
      }
      gtk_file_chooser_add_filter(chooser, filter);  // the chooser takes the reference
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // GTK does not keep a native dialog alive by itself. The reference from its creation travels
    // in this struct and is released when the response comes.
    auto* pending = new PendingDialog{dialog, std::move(done)};
    g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }

  // Sends a made-up signal down the same path as a real drag, zoom conversion included, so x and y
  // are widget pixels. True means only that the window was found.
  bool inject_drop(std::string_view label, DropSignal signal) override {
    auto* w = static_cast<GtkWindowImpl*>(find_window(label));
    if (!w || !w->view()) return false;
    deliver_drop(w, signal.kind, signal.x, signal.y, std::move(signal.paths));
    return true;
  }

  bool set_zoom_level(std::string_view label, double level) override {
    auto* w = static_cast<GtkWindowImpl*>(find_window(label));
    // Written as a negated comparison so that NaN is refused along with zero and negative levels.
    if (!w || !w->view() || !(level > 0)) return false;
    webkit_web_view_set_zoom_level(w->view(), level);
    return true;
  }

  void window_destroyed(GtkWindowImpl* window) {
    // A leave still waiting in the idle queue would fire for a window that is gone, so it is
    // cancelled before the pointers are cleared.
    if (window->drag().leave_source) {
      g_source_remove(window->drag().leave_source);
      window->drag().leave_source = 0;
    }
    // Must come before the count below, or the closing window would still look alive and the loop
    // would never end.
    window->forget();
    bool any = false;
    for (auto& w : windows_) any = any || w->widget() != nullptr;
    // The last window closing ends the loop, and with it the process.
    if (!any) gtk_main_quit();
  }

  Options& options() { return options_; }

 private:
  friend class GtkWindowImpl;

  // Every WebKit feature whose identifier `matches` is turned on or off.
  template <typename Matches>
  static void set_features(WebKitSettings* settings, Matches matches, gboolean enabled) {
    // Features are looked up by identifier at run time, so a name the installed WebKit does not
    // know matches nothing and does no harm.
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
      WebKitFeature* feature = webkit_feature_list_get(features, i);
      const char* id = webkit_feature_get_identifier(feature);
      if (id && matches(std::string_view(id)))
        webkit_settings_set_feature_enabled(settings, feature, enabled);
    }
    webkit_feature_list_unref(features);
  }

  static void composite_only_damaged_regions(WebKitSettings* settings) {
    // Without a GPU the compositor runs on the software GL driver, and by default it redraws
    // the whole window whenever anything in it changes: a batch's results grid (a tile
    // arriving, the placeholders' dots) then costs the renders a core. Redrawing only what
    // changed halves that work and draws the same pixels.
    set_features(
        settings, [](std::string_view id) { return id == "UseDamagingInformationForCompositing"; },
        TRUE);
  }

  static void keep_hidden_page_at_full_speed(WebKitSettings* settings) {
    // WebKit throttles timers and rendering of pages nobody sees; off-screen test windows
    // must run at full speed, as the headless browser flags ask of other engines.
    set_features(
        settings,
        [](std::string_view id) {
          // Matched by substring, to catch the whole family of related features and not a fixed
          // list.
          return id.find("HiddenPage") != id.npos || id.find("Throttling") != id.npos;
        },
        FALSE);
  }

  // Returns the web context for a data directory, creating it on first use. Windows with the same
  // directory share one context, and with it cookies and storage; windows without a directory
  // share the default one. The map keeps the reference, so callers must not release the result.
  std::expected<WebKitWebContext*, std::string> context_for(const std::optional<std::string>& dir) {
    std::string key = dir.value_or("");
    if (auto it = contexts_.find(key); it != contexts_.end()) return it->second;
    WebKitWebContext* context = nullptr;
    if (dir) {
      std::string cache = *dir + "/cache";
      WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
          "base-data-directory", dir->c_str(), "base-cache-directory", cache.c_str(), nullptr);
      context = webkit_web_context_new_with_website_data_manager(manager);
      // The context holds its own reference to the data manager.
      g_object_unref(manager);
    } else {
      context = webkit_web_context_new();
    }
    if (!context) return std::unexpected(std::string("the web context could not be created"));
    // Schemes belong to a context, not to the process, so each new context needs all three
    // handlers before a page loads in it.
    webkit_web_context_register_uri_scheme(context, "app", &GtkDesktop::on_app_request, this,
                                           nullptr);
    webkit_web_context_register_uri_scheme(context, "ipc", &GtkDesktop::on_ipc_request, this,
                                           nullptr);
    webkit_web_context_register_uri_scheme(context, "asset", &GtkDesktop::on_asset_request, this,
                                           nullptr);
    // Marking the schemes secure keeps requests between them from being treated as mixed content.
    // The page lives on app, so ipc and asset are also CORS-enabled to let it fetch from them
    // across origins.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");
    webkit_security_manager_register_uri_scheme_as_secure(security, "ipc");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");
    webkit_security_manager_register_uri_scheme_as_secure(security, "asset");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "asset");
    // WebKit allows automation in one context at a time, so only the first one created gets it.
    if (options_.automation_allowed && !automation_context_) {
      automation_context_ = context;
      webkit_web_context_set_automation_allowed(context, TRUE);
      g_signal_connect(context, "automation-started",
                       G_CALLBACK(&GtkDesktop::on_automation_started), this);
    }
    contexts_[key] = context;
    return context;
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer data) {
    auto* self = static_cast<GtkDesktop*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    // Name and version are reported to the driver, which can match them against the browser it was
    // asked to start. The version field must point to at least three numbers.
    webkit_application_info_set_name(info, self->options_.application_name.c_str());
    const uint64_t* version = self->options_.application_version;
    webkit_application_info_set_version(info, version[0], version[1], version[2]);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // The driver gets an existing view where possible: the one labelled "main", else the first
    // live window. Failing that, the default window is opened and the list searched again; null
    // says there is none.
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                       auto* desk = static_cast<GtkDesktop*>(d);
                       for (auto& w : desk->windows_) {
                         if (w->widget() && w->label() == "main") return w->view();
                       }
                       for (auto& w : desk->windows_) {
                         if (w->widget()) return w->view();
                       }
                       if (desk->options_.open_default_window) desk->options_.open_default_window();
                       for (auto& w : desk->windows_) {
                         if (w->widget()) return w->view();
                       }
                       return nullptr;
                     }),
                     self);
  }

  // Serves the page's own files from the assets callback, using the request path as the key. An
  // unknown path ends as a load error, not as a 404 response.
  static void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkDesktop*>(data);
    std::string path = webkit_uri_scheme_request_get_path(request);
    std::optional<Asset> asset;
    if (self->options_.assets) asset = self->options_.assets(path);
    if (!asset) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no asset %s", path.c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // Moved to the heap so the stream can read the bytes after this function returns; the free
    // function deletes the vector with the last reference.
    auto* owned = new std::vector<uint8_t>(std::move(asset->bytes));
    gsize size = owned->size();
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), size, [](gpointer p) { delete static_cast<std::vector<uint8_t>*>(p); },
        owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    const std::string& type = asset->content_type;
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", type.c_str());
    soup_message_headers_replace(headers, "Access-Control-Allow-Origin", "*");
    if (!self->options_.content_security_policy.empty()) {
      soup_message_headers_replace(headers, "Content-Security-Policy",
                                   self->options_.content_security_policy.c_str());
    }
    // Makes the browser hold to the declared type, so the assets callback must name it correctly:
    // a script or stylesheet with the wrong type is refused.
    soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  // Turns a request on the ipc scheme into an IpcRequest and hands it to the program's handler
  // with a responder. The handler may answer at once or keep the responder and answer later.
  static void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkDesktop*>(data);
    IpcRequest call;
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    // Command names travel percent-encoded in the path.
    if (char* unescaped = g_uri_unescape_string(path.c_str(), nullptr)) {
      call.route = unescaped;
      g_free(unescaped);
    } else {
      call.route = path;
    }
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    if (view) {
      if (auto* w =
              static_cast<GtkWindowImpl*>(g_object_get_data(G_OBJECT(view), "wendelark-window"))) {
        // The label comes from the view that sent the request, not from anything the page wrote.
        // Without a known view it stays empty.
        call.window_label = w->label();
      }
    }
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
      if (const char* origin = soup_message_headers_get_one(headers, "Origin"))
        call.page_url = origin;
      const char* type = soup_message_headers_get_one(headers, "Content-Type");
      // Compared by prefix, so parameters after the media type do not matter. A missing header
      // means the body is not raw.
      call.raw_body = type && g_str_has_prefix(type, "application/octet-stream");
      if (const char* ticket = soup_message_headers_get_one(headers, "X-Engine-Ticket")) {
        call.ticket = ticket;
      }
    }
    // Without an Origin header the view's current address is used. It is a full address with a
    // path, where Origin carries only scheme and host, so handlers must cope with both forms.
    if (call.page_url.empty() && view) {
      const char* uri = webkit_web_view_get_uri(view);
      if (uri) call.page_url = uri;
    }
    if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
      // Reads the body to its end on the event-loop thread, so the handler receives it complete.
      read_all(body, call.body);
      g_object_unref(body);
    }
    // Shared ownership is the safety net: when the last copy is dropped without an answer, the
    // responder's destructor fails the request.
    auto responder = std::make_shared<GtkResponder>(request);
    if (!self->options_.ipc) {
      // The quotes are part of the text, because replies that are not raw go out as JSON.
      responder->finish({IpcReply::Kind::not_found, "\"no handler\"", {}, {}});
      return;
    }
    self->options_.ipc(std::move(call), responder);
  }

  // One route for real and injected drag signals: widget pixels become the page's CSS
  // pixels (the web view's zoom scales the page, so divide by it).
  static void deliver_drop(GtkWindowImpl* w, DropSignal::Kind kind, double x, double y,
                           std::vector<std::string> paths) {
    GtkDesktop* self = w->owner();
    if (!self->options_.on_drop || !w->view()) return;
    DropSignal signal;
    signal.kind = kind;
    // A leave has no position, so x and y keep their defaults. Otherwise, at zoom 1.5, a pointer
    // at widget x = 300 lands on CSS x = 200.
    if (kind != DropSignal::Kind::leave) {
      double zoom = webkit_web_view_get_zoom_level(w->view());
      if (!(zoom > 0)) zoom = 1;
      signal.x = x / zoom;
      signal.y = y / zoom;
    }
    signal.paths = std::move(paths);
    self->options_.on_drop(w->label(), signal);
  }

  // Returning FALSE passes the page's own drags on to WebKit; TRUE claims the drag. No paths are
  // sent while hovering, because the data is requested only at the drop.
  static gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time,
                                 gpointer data) {
    if (!is_outside_drag(context)) return FALSE;
    auto* w = static_cast<GtkWindowImpl*>(data);
    // The pointer is back over the view, so a leave still waiting is out of date and is cancelled.
    if (w->drag().leave_source) {
      g_source_remove(w->drag().leave_source);
      w->drag().leave_source = 0;
    }
    // Answers the drag source on each motion; without an accepted action the source would not let
    // the user drop here.
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    deliver_drop(w, DropSignal::Kind::over, x, y, {});
    return TRUE;
  }

  static void on_drag_leave(GtkWidget*, GdkDragContext* context, guint, gpointer data) {
    if (!is_outside_drag(context)) return;
    auto* w = static_cast<GtkWindowImpl*>(data);
    // GTK leaves just before it drops: wait for the loop to learn whether a drop follows.
    if (w->drag().leave_source) return;
    w->drag().leave_source = g_idle_add(
        [](gpointer d) -> gboolean {
          auto* win = static_cast<GtkWindowImpl*>(d);
          win->drag().leave_source = 0;
          // If on_drag_drop has set the flag by now, the leave was only GTK's prelude to the drop
          // and is not reported.
          if (!win->drag().dropping) deliver_drop(win, DropSignal::Kind::leave, 0, 0, {});
          return G_SOURCE_REMOVE;
        },
        w);
  }

  // Remembers the position and asks for the URI list. The data comes back through
  // on_drag_data_received, which sends the actual drop signal.
  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                               guint time, gpointer data) {
    if (!is_outside_drag(context)) return FALSE;
    auto* w = static_cast<GtkWindowImpl*>(data);
    w->drag().dropping = true;
    w->drag().drop_x = x;
    w->drag().drop_y = y;
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
    return TRUE;
  }

  static void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                                    GtkSelectionData* selection, guint, guint time, gpointer data) {
    auto* w = static_cast<GtkWindowImpl*>(data);
    // Takes only data that on_drag_drop asked for; everything else goes on to WebKit's own
    // handler.
    if (gtk_drag_get_source_widget(context) != nullptr || !w->drag().dropping) return;
    // Keeps WebKit's handler from processing the same data and finishing the drag a second time.
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    w->drag().dropping = false;
    // One physical drop gives one drop signal, however often GTK hands the data over.
    bool repeated = w->drag().delivered == context;
    w->drag().delivered = context;
    std::vector<std::string> paths;
    if (gchar** uris = gtk_selection_data_get_uris(selection)) {
      for (gchar** uri = uris; *uri; ++uri) {
        // Entries that are not local files give null and are skipped. Escapes are decoded, so a
        // name written as a%20b.png arrives as "a b.png".
        if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
          paths.emplace_back(path);
          g_free(path);
        }
      }
      g_strfreev(uris);
    }
    // Finished for repeats too, before the early return, since the source waits for it. Success is
    // reported only if a path was found, and FALSE tells the source not to delete its files.
    gtk_drag_finish(context, !paths.empty(), FALSE, time);
    if (repeated) return;
    if (paths.empty()) {
      // Nothing usable was dropped, but the page has already seen the drag hovering, so it gets a
      // leave to end it.
      deliver_drop(w, DropSignal::Kind::leave, 0, 0, {});
      return;
    }
    deliver_drop(w, DropSignal::Kind::drop, w->drag().drop_x, w->drag().drop_y, std::move(paths));
  }

  // Sends a short plain-text answer, used for asset requests that cannot be served. The text is
  // copied because WebKit may read the stream after the caller's string is gone.
  static void finish_text(WebKitURISchemeRequest* request, int status, const char* reason,
                          const std::string& text) {
    auto* owned = new std::string(text);
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
        owned);
    gsize size = g_bytes_get_size(bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, status, reason);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", "text/plain; charset=utf-8");
    soup_message_headers_replace(headers, "Access-Control-Allow-Origin", "*");
    soup_message_headers_replace(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_response_set_content_type(response, "text/plain; charset=utf-8");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  // What the local-file scheme found for one request: the decision and the opened file.
  struct OpenedAsset {
    LocalFileAnswer answer;
    // Owned by this struct until answer_asset hands it to the response or the background path
    // releases it. No destructor does so.
    GFileInputStream* stream = nullptr;
    // Stays -1 when the size cannot be read, which WebKit takes as an unknown length.
    goffset size = -1;
    std::string error;
  };

  // Decides and opens off the event loop: the decision reads the settings and the output
  // roots, and a page of thumbnails asks for hundreds of files.
  static OpenedAsset open_asset(const LocalFileResolver& resolve, const std::string& path) {
    OpenedAsset out;
    // An empty path, which is also what a malformed address becomes, and a missing resolver both
    // count as not found, without asking anyone.
    out.answer =
        path.empty() || !resolve ? LocalFileAnswer{404, "", "", "Not found"} : resolve(path);
    // Refusals return before any file is opened, so the stream is set only for an answer with
    // status 200.
    if (out.answer.status != 200) return out;
    GFile* file = g_file_new_for_path(out.answer.file.c_str());
    GError* error = nullptr;
    out.stream = g_file_read(file, nullptr, &error);
    if (out.stream) {
      if (GFileInfo* info = g_file_input_stream_query_info(
              out.stream, G_FILE_ATTRIBUTE_STANDARD_SIZE, nullptr, nullptr)) {
        out.size = g_file_info_get_size(info);
        g_object_unref(info);
      }
    } else {
      out.error = error ? error->message : "Cannot read the file";
    }
    if (error) g_error_free(error);
    g_object_unref(file);
    return out;
  }

  // Finishes the request from what open_asset found. It runs on the event loop, takes over the
  // stream, and leaves the request's reference to the caller.
  static void answer_asset(WebKitURISchemeRequest* request, OpenedAsset& opened) {
    const LocalFileAnswer& answer = opened.answer;
    if (answer.status != 200) {
      finish_text(request, answer.status, answer.status == 403 ? "Forbidden" : "Not Found",
                  answer.message);
      return;
    }
    if (!opened.stream) {
      // The resolver agreed but the file could not be opened, for example because it was deleted
      // in the meantime; the system's message becomes the body.
      finish_text(request, 404, "Not Found", opened.error);
      return;
    }
    // The file is streamed from disk, not loaded into memory first. The response holds its own
    // reference, so ours is dropped straight after.
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(G_INPUT_STREAM(opened.stream), opened.size);
    g_object_unref(opened.stream);
    opened.stream = nullptr;
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", answer.content_type.c_str());
    soup_message_headers_replace(headers, "Access-Control-Allow-Origin", "*");
    // The page may keep a copy but must check before using it again, as a local file can change
    // under the same address.
    soup_message_headers_replace(headers, "Cache-Control", "no-cache");
    soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  // asset://localhost/<percent-encoded absolute path>: local files the page may show.
  static void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkDesktop*>(data);
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    constexpr std::string_view prefix = "asset://localhost/";
    std::string encoded = uri.starts_with(prefix) ? uri.substr(prefix.size()) : std::string();
    // Query and fragment are cut off before decoding, so an escaped question mark in a file name
    // survives: "%2Ftmp%2Fa%3Fb.png?v=2" becomes "/tmp/a?b.png".
    if (size_t cut = encoded.find_first_of("?#"); cut != std::string::npos) encoded.resize(cut);
    std::string path;
    if (gchar* decoded = g_uri_unescape_string(encoded.c_str(), nullptr)) {
      path = decoded;
      g_free(decoded);
    }
    // Without a background runner the file is resolved and opened right here, and the event loop
    // waits for it.
    if (!self->options_.background) {
      OpenedAsset opened = open_asset(self->options_.local_files, path);
      answer_asset(request, opened);
      return;
    }
    // Keeps the request alive on its way through the worker and back. The reference is dropped
    // exactly once, after answering or when posting is refused.
    auto* held = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
    // The resolver and the path are copied in, so the worker never touches the desktop object. The
    // resolver itself must be able to run away from the event loop.
    self->options_.background([held, resolve = self->options_.local_files, path] {
      auto opened = std::make_shared<OpenedAsset>(open_asset(resolve, path));
      bool posted = post_to_event_loop([held, opened] {
        answer_asset(held, *opened);
        g_object_unref(held);
      });
      if (!posted) {
        // The loop has ended and nobody will answer, so the opened stream is released here.
        if (opened->stream) g_object_unref(opened->stream);
        g_object_unref(held);
      }
    });
  }

  static void read_all(GInputStream* stream, std::vector<uint8_t>& out) {
    // Fresh memory costs a page fault per page: read into a doubling buffer, a 20 MB body took
    // the event loop hundreds of milliseconds on a busy machine. So the body goes into a buffer
    // kept from call to call (this runs on the event-loop thread only), then once into an
    // allocation of its exact size.
    static std::vector<uint8_t> scratch;
    constexpr size_t kKeptScratch = size_t(64) << 20;
    size_t used = 0;
    if (scratch.size() < (1 << 16)) scratch.resize(1 << 16);
    for (;;) {
      // Grows by doubling when less than 32 KiB is free. Starting at 64 KiB, a read of 40000 bytes
      // leaves 25536 free, so the next turn resizes to 128 KiB; bytes already read are kept.
      if (scratch.size() - used < (1 << 15)) scratch.resize(scratch.size() * 2);
      gssize n = g_input_stream_read(stream, scratch.data() + used, scratch.size() - used, nullptr,
                                     nullptr);
      // Zero is the end of the body and a negative count an error. Both stop the loop, and what
      // was read so far is passed on.
      if (n <= 0) break;
      used += static_cast<size_t>(n);
    }
    out.assign(scratch.begin(), scratch.begin() + static_cast<ptrdiff_t>(used));
    // A rare huge body does not keep its memory for the rest of the run.
    if (scratch.size() > kKeptScratch) std::vector<uint8_t>().swap(scratch);
  }

  Options options_;
  // Web contexts by data directory, one reference each, released in the destructor. The empty key
  // stands for windows without a directory.
  std::map<std::string, WebKitWebContext*> contexts_;
  // Borrowed from contexts_; its only use is to remember that automation has already been given
  // out.
  WebKitWebContext* automation_context_ = nullptr;
  // Entries are never removed, only forgotten, so Window pointers stay valid until the desktop is
  // destroyed. Code that walks the list must check widget() first.
  std::vector<std::unique_ptr<GtkWindowImpl>> windows_;
  std::optional<std::string> setup_error_;
};

// Returns before the window is gone, so the methods keep working until the idle callback runs and
// the destroy signal leads to forget().
void GtkWindowImpl::destroy() {
  if (!window_) return;
  GtkWidget* widget = window_;
  // Queued like a window message so a caller inside the page's call stack finishes first.
  g_idle_add(
      [](gpointer data) -> gboolean {
        gtk_widget_destroy(GTK_WIDGET(data));
        g_object_unref(data);
        return G_SOURCE_REMOVE;
      },
      g_object_ref(widget));
}

}  // namespace

// Runs work on the event-loop thread. False means it was refused and will never run, so the caller
// must release whatever the closure was meant to release, as the responder and the asset handler
// do.
bool post_to_event_loop(std::function<void()> work) {
  if (!g_loop_alive.load()) return false;
  // From another thread the work is queued. On the loop's own thread GLib calls it at once, before
  // this function returns, so callers must not hold a lock that the work needs.
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted,
                             new PostedWork{std::move(work)}, nullptr);
  return true;
}

// The way to obtain the desktop. GTK must be initialised before anything else here, and the same
// thread should then call run().
std::expected<std::unique_ptr<Desktop>, std::string> Desktop::create(Options options) {
  int argc = 0;
  char** argv = nullptr;
  // The checking form returns false when there is no display, where gtk_init would end the
  // process.
  if (!gtk_init_check(&argc, &argv)) {
    return std::unexpected(std::string("cannot open a display (is DISPLAY set?)"));
  }
  GList* icons = nullptr;
  for (const IconImage& icon : options.default_icons) {
    // Icons whose buffer does not match four bytes per pixel are skipped, because the pixbuf would
    // read past the end: 32 by 32 needs exactly 4096 bytes.
    if (icon.width <= 0 || icon.rgba.size() != static_cast<size_t>(icon.width) * icon.height * 4)
      continue;
    // Copies the pixels, so the icons do not depend on options, which is moved away below.
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                  icon.height, icon.width * 4);
    g_bytes_unref(bytes);
    icons = g_list_append(icons, pixbuf);
  }
  if (icons) {
    // GTK keeps its own references to the icons, so the list and ours are released right after.
    // Windows built later pick them up by default.
    gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);
  }
  return std::unique_ptr<Desktop>(new GtkDesktop(std::move(options)));
}

}  // namespace wendelark::platform
