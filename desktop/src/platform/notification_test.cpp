// The notification against a notification daemon mock (python3-dbusmock) on
// the private session bus that the test wrapper started.
#include "desktop/src/platform/notification.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace sc::platform {
namespace {

constexpr const char* kBus = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

// The connection is made on the first call and kept for the whole process, so the helpers here
// share one. It is never released, and a failed connect leaves it null.
GDBusConnection* session_bus() {
  static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return bus;
}

// Asks the bus itself, not the notification service, so there is an answer whether or not a daemon
// runs. A failed call counts as no owner.
bool name_has_owner() {
  GVariant* reply = g_dbus_connection_call_sync(session_bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kBus),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

// Runs the default main context without blocking and sleeps 5 ms a turn, so 2000 turns give up
// after about ten seconds. Giving up is not reported: callers have to check the outcome
// themselves. `done` is asked before each turn, so a condition that already holds costs no wait.
void spin_until(const std::function<bool()>& done) {
  // Bounded by the test's own time limit, not by a clock: each turn waits for
  // a bus message or a short idle.
  for (int turn = 0; turn < 2000 && !done(); ++turn) {
    g_main_context_iteration(nullptr, FALSE);
    ::usleep(5000);
  }
}

class Daemon {
 public:
  // The child turns into the mock; the capabilities go into its JSON parameters unescaped, so they
  // must hold no quotes or backslashes. The parent returns once the service name has an owner. If
  // python3 cannot be started, the child exits with 127 and the wait runs out.
  explicit Daemon(const std::string& capabilities) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string parameters = "{\"capabilities\": \"" + capabilities + "\"}";
      ::execl("/usr/bin/python3", "python3", "-m", "dbusmock", "--template", "notification_daemon", "-p",
              parameters.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    spin_until([] { return name_has_owner(); });
  }
  // After reaping the child it waits for the name to be free again, so the next test does not find
  // this daemon still on the bus.
  ~Daemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    spin_until([] { return !name_has_owner(); });
  }

  // The arguments of every Notify call the mock received.
  std::vector<GVariant*> notify_calls() {
    std::vector<GVariant*> calls;
    GVariant* reply = g_dbus_connection_call_sync(session_bus(), kBus, kPath, "org.freedesktop.DBus.Mock",
                                                  "GetMethodCalls", g_variant_new("(s)", "Notify"), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply == nullptr) return calls;
    GVariant* list = g_variant_get_child_value(reply, 0);
    for (gsize i = 0; i < g_variant_n_children(list); ++i) {
      GVariant* call = g_variant_get_child_value(list, i);  // (t av)
      // Each argument list carries its own reference and so outlives the call it came from; the
      // caller must unref every entry.
      calls.push_back(g_variant_get_child_value(call, 1));
      g_variant_unref(call);
    }
    g_variant_unref(list);
    g_variant_unref(reply);
    return calls;
  }

  void emit_action(guint32 id, const char* action) {
    // g_variant_new() below consumes the builder through its "av" part, so it needs no clearing.
    // "us" is the signal's signature: the id as an unsigned integer, then the action as a string.
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
    g_variant_builder_add(&args, "v", g_variant_new_uint32(id));
    g_variant_builder_add(&args, "v", g_variant_new_string(action));
    GVariant* reply = g_dbus_connection_call_sync(
        session_bus(), kBus, kPath, "org.freedesktop.DBus.Mock", "EmitSignal",
        g_variant_new("(sssav)", "org.freedesktop.Notifications", "ActionInvoked", "us", &args), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
  }

 private:
  pid_t pid_ = -1;
};

// The mock lists arguments as an array of variants, so each has to be unboxed before its string
// can be read. In Notify's argument order index 3 is the summary and 4 the body.
std::string text_at(GVariant* args, gsize index) {
  GVariant* boxed = g_variant_get_child_value(args, index);
  GVariant* value = g_variant_get_variant(boxed);
  std::string text = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  g_variant_unref(boxed);
  return text;
}

// Argument 5 of Notify is a flat list with action keys and labels in turn, so one button beside
// the default action gives four strings.
std::vector<std::string> actions_of(GVariant* args) {
  GVariant* boxed = g_variant_get_child_value(args, 5);
  GVariant* value = g_variant_get_variant(boxed);
  std::vector<std::string> actions;
  for (gsize i = 0; i < g_variant_n_children(value); ++i) {
    GVariant* item = g_variant_get_child_value(value, i);
    actions.emplace_back(g_variant_get_string(item, nullptr));
    g_variant_unref(item);
  }
  g_variant_unref(value);
  g_variant_unref(boxed);
  return actions;
}

const NotificationContent kContent{"Сорелинд облако", "Вы удалили 120 файлов — они 30 дней в корзине",
                                   NotificationButton{"restore", "Восстановить всё"}};

TEST(Notification, ReachesTheDaemonWithItsTextsAndTheButtonAnswersRestore) {
  ASSERT_TRUE(init_notifications("com.example.Test"));
  Daemon daemon("body actions");
  ASSERT_TRUE(name_has_owner());
  std::vector<std::string> activations;
  // The callback refers to `activations`, which is declared first so that it outlives the
  // notification.
  auto shown = show_notification(kContent, [&](std::string_view action) { activations.emplace_back(action); });
  ASSERT_NE(shown, nullptr);
  auto calls = daemon.notify_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(text_at(calls[0], 3), "Сорелинд облако");
  EXPECT_EQ(text_at(calls[0], 4), "Вы удалили 120 файлов — они 30 дней в корзине");
  const std::vector<std::string> expected_actions{"default", "Открыть", "restore", "Восстановить всё"};
  EXPECT_EQ(actions_of(calls[0]), expected_actions);
  for (auto* call : calls) g_variant_unref(call);

  // The mock numbers notifications from 1.
  daemon.emit_action(1, "default");
  // The signal comes in through the main context, so the callback runs only while this spins.
  // Waiting for the first activation before sending the second keeps their order fixed.
  spin_until([&] { return activations.size() == 1; });
  daemon.emit_action(1, "restore");
  spin_until([&] { return activations.size() == 2; });
  // The daemon's "default" key reaches the callback as an empty action, the button's key
  // unchanged.
  EXPECT_EQ(activations, (std::vector<std::string>{"", "restore"}));
}

// With "actions" missing from the capabilities, the same content must arrive with an empty action
// list and its body intact.
TEST(Notification, WithoutActionsItIsShownWithoutTheButton) {
  ASSERT_TRUE(init_notifications("com.example.Test"));
  Daemon daemon("body");
  auto shown = show_notification(kContent, [](std::string_view) {});
  ASSERT_NE(shown, nullptr);
  auto calls = daemon.notify_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(actions_of(calls[0]).empty());
  EXPECT_EQ(text_at(calls[0], 4), kContent.body);
  for (auto* call : calls) g_variant_unref(call);
}

// Needs the service name to be free, which is why ~Daemon() waits for its release in the tests
// before.
TEST(Notification, WithoutADaemonNothingIsShownAndNothingFails) {
  ASSERT_TRUE(init_notifications("com.example.Test"));
  ASSERT_FALSE(name_has_owner());
  EXPECT_EQ(show_notification(kContent, [](std::string_view) {}), nullptr);
}

}  // namespace
}  // namespace sc::platform
