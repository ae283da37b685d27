#pragma once
// A desktop notification over the freedesktop notification service
// (libnotify). Failures are not reported: a notification that cannot be shown
// is simply not there. Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sc::platform {

struct NotificationButton {
  std::string action;  // handed to the activation callback ("restore")
  std::string label;
};

struct NotificationContent {
  std::string title;
  std::string body;
  std::optional<NotificationButton> button;  // left off where the service offers no actions
};

// A shown notification; it answers clicks while it lives.
class Notification {
 public:
  virtual ~Notification() = default;
};

// Connects to the notification service under the application's name once;
// false when that failed (then nothing can be shown).
bool init_notifications(std::string_view application_name);

// Shows the notification. `on_activated` runs on the main thread with the
// button's action when the button is clicked and with "" when the body is.
// Null when it could not be shown.
[[nodiscard]] std::unique_ptr<Notification> show_notification(
    const NotificationContent& content, std::function<void(std::string_view action)> on_activated);

}  // namespace sc::platform
