/*
 * Shows a status icon with a menu through AppIndicator and reports clicks by item id. The
 * constructor builds the menu first, then the indicator that displays it, and makes the icon
 * visible last. A click goes from GTK to item_activated(), which finds the callback through the
 * shared State. The destructor takes these parts down while State still exists, since the menu's
 * handlers point into it.
 */
#include "desktop/src/platform/tray.h"

#include <gtk/gtk.h>
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <libayatana-appindicator/app-indicator.h>
#pragma GCC diagnostic pop

namespace sc::platform {

// Lives on the heap behind `state_`, so its address stays fixed for the handlers. The widgets in
// `items` are borrowed from the menu, which owns them.
struct Tray::State {
  TrayOptions options;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::vector<std::pair<std::string, GtkWidget*>> items;
};

namespace {

// One per menu item, owned by its signal connection and deleted along with it. `state` is a plain
// pointer, so State must outlive the menu.
struct ItemData {
  Tray::State* state;
  std::string id;
};

void item_activated(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<ItemData*>(data);
  if (item->state->options.on_activate) item->state->options.on_activate(item->id);
}

// A bus that does not answer within a second counts as having no tray host.
constexpr int kBusAnswerMs = 1000;

}  // namespace

// Asks the bus whether the watcher's name has an owner. No bus, no reply and no owner all give
// false.
bool tray_host_present() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  const std::string name(kStatusNotifierWatcher);
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kBusAnswerMs, nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

Tray::Tray(TrayOptions options) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.options = std::move(options);
  s.menu = gtk_menu_new();
  // A new menu starts with a floating reference; sinking it makes State an owner, matched by the
  // unref in the destructor.
  g_object_ref_sink(s.menu);
  for (const auto& item : s.options.items) {
    GtkWidget* widget = gtk_menu_item_new_with_label(item.label.c_str());
    gtk_widget_set_sensitive(widget, item.enabled ? TRUE : FALSE);
    // The lambda frees the ItemData when GTK drops the connection, so no other code may delete it.
    g_signal_connect_data(widget, "activate", G_CALLBACK(item_activated), new ItemData{&s, item.id},
                          [](gpointer data, GClosure*) { delete static_cast<ItemData*>(data); },
                          GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(s.menu), widget);
    s.items.emplace_back(item.id, widget);
  }
  gtk_widget_show_all(s.menu);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (!s.options.icon_theme_path.empty()) {
    // The classic status icon that stands in where no StatusNotifier host
    // runs looks for the folder in the default icon theme's search path,
    // and reads past that list's end unless the folder is already in it.
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), s.options.icon_theme_path.c_str());
  }
  s.indicator = app_indicator_new(s.options.id.c_str(), s.options.icon_name.c_str(),
                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!s.options.icon_theme_path.empty()) {
    app_indicator_set_icon_theme_path(s.indicator, s.options.icon_theme_path.c_str());
  }
  app_indicator_set_title(s.indicator, s.options.tooltip.c_str());
  app_indicator_set_menu(s.indicator, GTK_MENU(s.menu));
  // An indicator starts out passive, so it becomes visible only here, once icon, title and menu
  // are set.
  app_indicator_set_status(s.indicator, APP_INDICATOR_STATUS_ACTIVE);
#pragma GCC diagnostic pop
}

Tray::~Tray() {
  State& s = *state_;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  // Hides the icon before its menu goes away.
  app_indicator_set_status(s.indicator, APP_INDICATOR_STATUS_PASSIVE);
#pragma GCC diagnostic pop
  g_object_unref(s.indicator);
  // Destroying the menu takes its items and their handlers with it; the unref then gives up the
  // reference taken in the constructor.
  gtk_widget_destroy(s.menu);
  g_object_unref(s.menu);
}

// Changes every item with this id; an unknown id does nothing.
void Tray::set_enabled(std::string_view id, bool enabled) {
  for (auto& [item_id, widget] : state_->items) {
    if (item_id == id) gtk_widget_set_sensitive(widget, enabled ? TRUE : FALSE);
  }
}

// Answers for the first item with this id, and false for an unknown one, which therefore looks the
// same as a disabled item.
bool Tray::enabled(std::string_view id) const {
  for (const auto& [item_id, widget] : state_->items) {
    if (item_id == id) return gtk_widget_get_sensitive(widget) != FALSE;
  }
  return false;
}

GtkWidget* Tray::menu() const { return state_->menu; }

}  // namespace sc::platform
