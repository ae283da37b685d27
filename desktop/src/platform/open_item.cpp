#include "desktop/src/platform/open_item.h"

#include <gio/gio.h>

#include <memory>

namespace sc::platform {
namespace {

constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";
// Bounds how long a silent file manager can hold up reveal() before the parent folder is opened
// instead.
constexpr int kShowItemsTimeoutMs = 5000;

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct GFreeText {
  void operator()(char* text) const { g_free(text); }
};

// Takes ownership of the error: the message is copied out before the error is freed, so the caller
// must not use it again. A null error gives the fallback.
std::string take_error(GError* error, std::string_view fallback) {
  std::string message = error != nullptr && error->message != nullptr ? error->message : std::string(fallback);
  if (error != nullptr) g_error_free(error);
  return message;
}

std::expected<void, std::string> launch_default(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    return std::unexpected(take_error(error, "no program opens this item"));
  }
  return {};
}

// ShowItems on the session bus; false when no file manager took the call.
bool show_items(const std::string& uri) {
  GError* error = nullptr;
  std::unique_ptr<GDBusConnection, GObjectUnref> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!bus) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  // "^as" in the call below reads a C array of strings, which has to end with a null pointer.
  const char* uris[] = {uri.c_str(), nullptr};
  GVariant* reply = g_dbus_connection_call_sync(bus.get(), kFileManagerName, kFileManagerPath, kFileManagerName,
                                                "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs, nullptr, &error);
  if (reply == nullptr) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

}  // namespace

// GLib gives null for a path that is not absolute; that becomes an empty string, which open() and
// reveal() take as failure.
std::string file_uri(const std::filesystem::path& path) {
  std::unique_ptr<char, GFreeText> uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
  return uri ? std::string(uri.get()) : std::string();
}

std::expected<void, std::string> GioItemOpener::open(const std::filesystem::path& item) {
  const std::string uri = file_uri(item);
  if (uri.empty()) return std::unexpected(std::string("not an absolute path"));
  return launch_default(uri);
}

std::expected<void, std::string> GioItemOpener::reveal(const std::filesystem::path& item) {
  const std::string uri = file_uri(item);
  if (uri.empty()) return std::unexpected(std::string("not an absolute path"));
  if (show_items(uri)) return {};
  const std::string parent = file_uri(item.parent_path());
  if (parent.empty()) return std::unexpected(std::string("not an absolute path"));
  return launch_default(parent);
}

}  // namespace sc::platform
