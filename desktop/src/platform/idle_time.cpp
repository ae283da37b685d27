/*
 * Asks two sources in turn for the user's idle time in milliseconds: the session bus's idle
 * monitor, then the X screen saver extension. A source that cannot answer gives nullopt instead of
 * an error, which is what lets SystemIdleTime move on to the next.
 */
#include "desktop/src/platform/idle_time.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <gio/gio.h>

namespace sc::platform {

std::optional<std::uint64_t> XScreenSaverIdleTime::idle_milliseconds() {
  // A display opened per query: asked at most once a second, and only at
  // night, so no connection is kept across the program's life.
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return std::nullopt;
  std::optional<std::uint64_t> idle;
  int event_base = 0;
  int error_base = 0;
  if (XScreenSaverQueryExtension(display, &event_base, &error_base)) {
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    if (info != nullptr) {
      // A zero status means the query failed, and idle then stays empty.
      if (XScreenSaverQueryInfo(display, DefaultRootWindow(display), info) != 0) idle = info->idle;
      XFree(info);
    }
  }
  XCloseDisplay(display);
  return idle;
}

std::optional<std::uint64_t> DesktopIdleMonitor::idle_milliseconds() {
  // Without an address GLib may try to find or start a bus by itself, so the query ends here.
  if (g_getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) return std::nullopt;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return std::nullopt;
  }
  // Blocks for at most 1000 ms and does not start the service if it is not running.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core", "org.gnome.Mutter.IdleMonitor",
      "GetIdletime", nullptr, G_VARIANT_TYPE("(t)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    g_clear_error(&error);
    return std::nullopt;
  }
  guint64 idle = 0;
  g_variant_get(reply, "(t)", &idle);
  g_variant_unref(reply);
  return static_cast<std::uint64_t>(idle);
}

std::optional<std::uint64_t> SystemIdleTime::idle_milliseconds() {
  // Tests for an answer, not its value: 0 ms is returned as it is.
  if (auto idle = monitor_.idle_milliseconds()) return idle;
  return screen_saver_.idle_milliseconds();
}

}  // namespace sc::platform
