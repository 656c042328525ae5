// The system opener over GIO: the default handler of a URI, the file manager's
// org.freedesktop.FileManager1.ShowItems for reveal, falling back to opening the folder.
#include <gio/gio.h>

#include <filesystem>
#include <optional>
#include <system_error>

#include "platform/opener.h"

namespace wendelark::platform {

namespace {

// Takes ownership of the error: the message is copied before g_error_free releases it, so callers
// must not touch the pointer again. A null error gives "unknown error".
std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

std::expected<void, std::string> launch_uri(const char* uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &error))
    return std::unexpected(take_error(error));
  return {};
}

std::string file_uri(std::string_view path) {
  GFile* file = g_file_new_for_path(std::string(path).c_str());
  char* uri = g_file_get_uri(file);
  std::string out = uri ? uri : "";
  g_free(uri);
  g_object_unref(file);
  return out;
}

// GIO's own text for a missing path is a technical one about querying file information.
std::optional<std::string> missing_path(std::string_view path) {
  // With an error_code, exists() reports a failed lookup as false instead of throwing.
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::path(path), ec)) return std::nullopt;
  return "Nothing exists at " + std::string(path) + " (it was moved or deleted).";
}

// False means that the session bus was missing or the call failed; the error text is dropped,
// since reveal_path then opens the parent folder instead.
bool show_in_file_manager(const std::string& uri) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    take_error(error);
    return false;
  }
  const char* uris[] = {uri.c_str(), nullptr};
  // The ^as part of the format reads the null-terminated uris array, and the call blocks for at
  // most 3000 milliseconds.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    take_error(error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

class GioOpener final : public Opener {
 public:
  std::expected<void, std::string> open_url(std::string_view url) override {
    return launch_uri(std::string(url).c_str());
  }
  std::expected<void, std::string> open_path(std::string_view path) override {
    if (auto missing = missing_path(path)) return std::unexpected(*missing);
    return launch_uri(file_uri(path).c_str());
  }
  std::expected<void, std::string> reveal_path(std::string_view path) override {
    if (auto missing = missing_path(path)) return std::unexpected(*missing);
    if (show_in_file_manager(file_uri(path))) return {};
    GFile* file = g_file_new_for_path(std::string(path).c_str());
    GFile* parent = g_file_get_parent(file);
    // The root folder has no parent, so "/" is opened itself; "/home/a.txt" opens "/home".
    char* uri = g_file_get_uri(parent ? parent : file);
    auto result = launch_uri(uri);
    g_free(uri);
    if (parent) g_object_unref(parent);
    g_object_unref(file);
    return result;
  }
};

}  // namespace

// Called by the desktop start-up.
void install_gio_opener() {
  // set_system_opener gets a bare pointer, so the object is static and outlives this call.
  static GioOpener opener;
  set_system_opener(&opener);
}

}  // namespace wendelark::platform
