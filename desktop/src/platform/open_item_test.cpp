/*
 * Checks the opener against fake desktop sessions that live in this process's environment. One
 * fake starts a private bus and answers ShowItems on its own thread, passing the recorded URIs to
 * the test under a mutex. The other installs a default program whose script appends each item to a
 * file that the test polls. Both change environment variables that GIO reads, so they have to be
 * set up before the opener is used. The first test covers a file manager that answers, the second
 * plain opening and the fallback to the parent folder.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/src/platform/open_item.h"

namespace sc::platform {
namespace {

// GDBus checks incoming calls against this description, so its argument types must match what
// reveal() sends: an array of strings and a string.
constexpr const char* kFileManagerXml =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' name='uris' direction='in'/>"
    "<arg type='s' name='startup_id' direction='in'/></method>"
    "</interface></node>";

// A private session bus (dbus-daemon started by the test) with a file
// manager on it that records what it was asked to show.
class FakeFileManager {
 public:
  // Gives true only once the fake owns its name on the bus, so a reveal() after it cannot come too
  // early.
  bool start() {
    // With --fork the command returns while the bus runs on in the background. It prints the
    // address on the first line and the process id on the second; the id is kept to end the bus
    // later.
    FILE* out = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    if (out == nullptr) return false;
    char address[512] = {};
    char pid[64] = {};
    const bool read = std::fgets(address, sizeof address, out) != nullptr && std::fgets(pid, sizeof pid, out) != nullptr;
    ::pclose(out);
    if (!read) return false;
    // fgets() keeps the line break, which would otherwise become part of the address.
    address_ = address;
    while (!address_.empty() && address_.back() == '\n') address_.pop_back();
    daemon_pid_ = std::atoi(pid);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    // The thread reads `address_`, so it starts only after the address is complete.
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    // A failure ends the wait early as well, and the last condition then makes the result false.
    return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return ready_ || failed_; }) && ready_;
  }

  ~FakeFileManager() {
    // The running loop has to be told to quit before the join, or the join would not return. The
    // bus is ended last, when the serving thread no longer uses it.
    if (loop_ != nullptr) g_main_loop_quit(loop_);
    if (thread_.joinable()) thread_.join();
    if (daemon_pid_ > 0) ::kill(daemon_pid_, SIGTERM);
  }

  std::vector<std::string> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  // Runs on the serving thread, while shown() is called from the test's thread; hence the lock
  // around the list.
  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    auto* manager = static_cast<FakeFileManager*>(self);
    if (g_strcmp0(method, "ShowItems") == 0) {
      GVariantIter* uris = nullptr;
      const char* startup = nullptr;
      // "as" gives an iterator that must be freed, while "&s" only borrows the string from the
      // parameters.
      g_variant_get(parameters, "(as&s)", &uris, &startup);
      const char* uri = nullptr;
      std::lock_guard lock(manager->mutex_);
      while (g_variant_iter_next(uris, "&s", &uri)) manager->shown_.emplace_back(uri);
      g_variant_iter_free(uris);
    }
    // The answer goes out after the URIs are stored, so a caller that waits for it finds them in
    // shown(). A null value stands for an empty reply, which fits a method without output
    // arguments.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  void serve() {
    GMainContext* context = g_main_context_new();
    // GDBus delivers calls to the context that is the thread's default when the object is
    // registered. Without this push they would go to the global context, which nobody runs here.
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    GError* error = nullptr;
    // A connection of its own, apart from the shared one that g_bus_get_sync() gives the opener.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    GDBusNodeInfo* node = bus != nullptr ? g_dbus_node_info_new_for_xml(kFileManagerXml, nullptr) : nullptr;
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    const bool registered = node != nullptr && g_dbus_connection_register_object(
                                                   bus, "/org/freedesktop/FileManager1", node->interfaces[0],
                                                   &vtable, this, nullptr, nullptr) != 0;
    // The name is requested only after the object is registered, so whoever finds the name also
    // finds the object behind it.
    GVariant* owned = registered ? g_dbus_connection_call_sync(
                                       bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
                                       nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr)
                                 : nullptr;
    {
      // Set under the mutex so that start() cannot miss the change between checking its condition
      // and going to sleep.
      std::lock_guard lock(mutex_);
      ready_ = owned != nullptr;
      failed_ = !ready_;
    }
    changed_.notify_all();
    if (owned != nullptr) {
      g_variant_unref(owned);
      // start() may already have returned by now; a call that comes in before the loop runs waits
      // in the context.
      g_main_loop_run(loop_);
    }
    if (error != nullptr) g_error_free(error);
    if (node != nullptr) g_dbus_node_info_unref(node);
    if (bus != nullptr) g_object_unref(bus);
    g_main_context_pop_thread_default(context);
    g_main_loop_unref(loop_);
    g_main_context_unref(context);
  }

  std::string address_;
  int daemon_pid_ = 0;
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  bool failed_ = false;
  std::vector<std::string> shown_;
};

// reveal() blocks until the fake has answered, so the list can be compared at once without
// polling.
TEST(OpenItem, RevealAsksTheFileManagerToShowTheItemsUri) {
  FakeFileManager manager;
  ASSERT_TRUE(manager.start());
  GioItemOpener opener;
  ASSERT_TRUE(opener.reveal("/home/u/Сорелинд облако/a b.txt").has_value());
  EXPECT_EQ(manager.shown(), std::vector<std::string>{file_uri("/home/u/Сорелинд облако/a b.txt")});
}

}  // namespace
}  // namespace sc::platform

namespace sc::platform {
namespace {

// A desktop whose default program for folders and text files is a script
// that notes every item it is started with. The environment is this test
// process's own.
class FakeDesktop {
 public:
  // The folder name carries the process id, so test processes running side by side do not share
  // files. The bus address names a socket that is not created here, which makes ShowItems fail and
  // forces the fallback. GLib remembers the XDG folders after first use, so this must come before
  // any GIO lookup.
  FakeDesktop() {
    root_ = std::filesystem::temp_directory_path() / ("sc-open-item-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_ / "data" / "applications");
    std::filesystem::create_directories(root_ / "config");
    std::filesystem::create_directories(root_ / "items" / "folder");
    std::ofstream(root_ / "items" / "folder" / "note.txt") << "text\n";
    // In the Exec line "sh" fills the script's $0 and %u its $1, the item. The script appends, so
    // the file keeps the items in the order of the launches.
    std::ofstream(root_ / "data" / "applications" / "sc-fake-opener.desktop")
        << "[Desktop Entry]\nType=Application\nName=Fake opener\n"
        << "Exec=/bin/sh -c 'echo \"$1\" >> " << (root_ / "opened").string() << "' sh %u\n"
        << "MimeType=inode/directory;text/plain;\n";
    std::ofstream(root_ / "config" / "mimeapps.list")
        << "[Default Applications]\ninode/directory=sc-fake-opener.desktop\ntext/plain=sc-fake-opener.desktop\n";
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", "/usr/local/share:/usr/share", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root_ / "no-bus").string()).c_str(), 1);
  }
  ~FakeDesktop() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  std::filesystem::path item(const std::string& name) const { return root_ / "items" / name; }

  // The items the fake program was started with, once `count` have come.
  std::vector<std::string> opened(std::size_t count) const {
    // The launch does not wait for the program to finish, so the file is polled for up to 30
    // seconds. On a timeout the lines read last are returned, and the caller's comparison shows
    // what is missing.
    std::vector<std::string> lines;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      // Each turn reads the file from its start, so lines from the turn before must go or they
      // would count twice.
      lines.clear();
      std::ifstream in(root_ / "opened");
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      if (lines.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return lines;
  }

 private:
  std::filesystem::path root_;
};

TEST(OpenItem, OpensWithTheDefaultProgramAndRevealsThroughTheParentWithoutAFileManager) {
  FakeDesktop desktop;
  GioItemOpener opener;
  ASSERT_TRUE(opener.open(desktop.item("folder/note.txt")).has_value());
  // GIO hands a local file:// URI to the program as its path.
  EXPECT_EQ(desktop.opened(1), std::vector<std::string>{desktop.item("folder/note.txt").string()});
  // No file manager on the bus: the parent folder opens instead.
  ASSERT_TRUE(opener.reveal(desktop.item("folder/note.txt")).has_value());
  // The list still begins with the item from open(), because the file is never emptied; only the
  // second entry comes from reveal().
  EXPECT_EQ(desktop.opened(2), (std::vector<std::string>{desktop.item("folder/note.txt").string(),
                                                         desktop.item("folder").string()}));
}

}  // namespace
}  // namespace sc::platform
