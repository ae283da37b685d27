/*
 * Shows desktop notifications through libnotify and reports clicks on them to a callback.
 * init_notifications must succeed before show_notification gives anything but null. The returned
 * object owns the libnotify handle and is the target of its callbacks, so the caller keeps it for
 * as long as clicks matter.
 */
#include "desktop/src/platform/notification.h"

#include <libnotify/notify.h>

#include <string>

namespace sc::platform {

namespace {

bool server_offers_actions() {
  GList* caps = notify_get_server_caps();
  bool found = false;
  for (GList* it = caps; it != nullptr; it = it->next) {
    if (g_strcmp0(static_cast<const char*>(it->data), "actions") == 0) found = true;
  }
  g_list_free_full(caps, g_free);
  return found;
}

// Its address is registered with libnotify as callback data, so it must stay in place, and the
// destructor must cut those ties before the memory goes.
class ShownNotification final : public Notification {
 public:
  explicit ShownNotification(std::function<void(std::string_view)> on_activated)
      : on_activated_(std::move(on_activated)) {}
  ~ShownNotification() override {
    if (handle_ != nullptr) {
      g_signal_handlers_disconnect_by_data(handle_, this);
      // Clearing the actions drops the callbacks' hold on this object.
      notify_notification_clear_actions(handle_);
      g_object_unref(handle_);
    }
  }

  // To be called once per object, as a second call would overwrite handle_ without releasing it.
  // After a failure the destructor still releases the handle.
  bool show(const NotificationContent& content) {
    handle_ = notify_notification_new(content.title.c_str(), content.body.c_str(), nullptr);
    if (handle_ == nullptr) return false;
    if (server_offers_actions()) {
      // "default" is the click on the body; servers show no button for it,
      // but the label may not be empty.
      notify_notification_add_action(handle_, "default", "Открыть", &ShownNotification::activated, this, nullptr);
      if (content.button) {
        button_ = content.button->action;
        notify_notification_add_action(handle_, button_.c_str(), content.button->label.c_str(),
                                       &ShownNotification::activated, this, nullptr);
      }
    }
    return notify_notification_show(handle_, nullptr) != FALSE;
  }

 private:
  static void activated(NotifyNotification*, char* action, gpointer data) {
    auto* self = static_cast<ShownNotification*>(data);
    if (!self->on_activated_) return;
    // With a button action "open", its click passes "open"; a click on the body arrives as
    // "default" and passes an empty string. The view points into button_, so a callback that keeps
    // it must copy it.
    if (action != nullptr && !self->button_.empty() && self->button_ == action) {
      self->on_activated_(self->button_);
    } else {
      self->on_activated_("");
    }
  }

  std::function<void(std::string_view)> on_activated_;
  NotifyNotification* handle_ = nullptr;
  std::string button_;
};

}  // namespace

bool init_notifications(std::string_view application_name) {
  if (notify_is_initted()) return true;
  // The copy supplies the closing null that a string_view need not have.
  return notify_init(std::string(application_name).c_str()) != FALSE;
}

std::unique_ptr<Notification> show_notification(const NotificationContent& content,
                                                std::function<void(std::string_view)> on_activated) {
  if (!notify_is_initted()) return nullptr;
  auto shown = std::make_unique<ShownNotification>(std::move(on_activated));
  if (!shown->show(content)) return nullptr;
  return shown;
}

}  // namespace sc::platform
