#pragma once
// The tray icon with its menu: a StatusNotifier item (ayatana-appindicator),
// which shows itself as a classic status icon where the desktop has no
// StatusNotifier host. Main thread only.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace sc::platform {

struct TrayItem {
  std::string id;     // handed to the activation callback
  std::string label;
  bool enabled = true;
};

struct TrayOptions {
  std::string id;          // the application identifier
  std::string tooltip;     // shown as the icon's title
  std::string icon_name;   // a themed icon name or an absolute image path
  std::vector<TrayItem> items;  // in menu order, top to bottom
  std::function<void(std::string_view id)> on_activate;  // main thread
  // A folder holding "<icon_name>.svg" (or .png), searched before the theme;
  // empty: the theme only.
  std::string icon_theme_path;
};

// The StatusNotifier watcher's well-known name: the desktop's tray host
// (the panel that shows StatusNotifier items) runs behind it.
inline constexpr std::string_view kStatusNotifierWatcher = "org.kde.StatusNotifierWatcher";

// Whether the session bus has a StatusNotifier watcher now, that is whether
// a tray icon can be seen at all. False without a session bus or when the
// bus does not answer within a second.
[[nodiscard]] bool tray_host_present();

class Tray {
 public:
  explicit Tray(TrayOptions options);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  void set_enabled(std::string_view id, bool enabled);
  [[nodiscard]] bool enabled(std::string_view id) const;
  // The menu as built (tests read and activate its items).
  [[nodiscard]] GtkWidget* menu() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace sc::platform
