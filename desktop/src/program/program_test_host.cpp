// The program with the test page and a stand-in shell, for the window tests.
// SC_TEST_MODE picks what it does once the page has reported:
//   page        screenshot to SC_TEST_SCREENSHOT, then the tray's "exit"
//   tray-exit   the tray's "exit"
//   close-hide  close the window with close-to-tray on, "open", then "exit"
//   close-exit  close the window with close-to-tray off
//   notify      hide the window, post the mass-deletion notification from
//               another thread; a "restore" click ends the host with 0
// It prints one line per observation on standard output.
#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <webkit2/webkit2.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "desktop/src/platform/tray.h"
#include "desktop/src/program/page_host.h"
#include "desktop/src/program/program_app.h"

namespace sc::program {
namespace {

std::string mode() {
  const char* m = std::getenv("SC_TEST_MODE");
  return m != nullptr ? m : "page";
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void activate_tray_item(Program& program, const char* label) {
  GList* items = gtk_container_get_children(GTK_CONTAINER(program.tray().menu()));
  for (GList* it = items; it != nullptr; it = it->next) {
    auto* item = GTK_MENU_ITEM(it->data);
    if (g_strcmp0(gtk_menu_item_get_label(item), label) == 0) gtk_menu_item_activate(item);
  }
  g_list_free(items);
}

// Closing goes through the event queue, as the window manager's request would.
void close_window(Program& program) {
  gtk_window_close(GTK_WINDOW(program.page().window()));
  while (gtk_events_pending()) gtk_main_iteration();
}

void after_report(Program& program) {
  const std::string m = mode();
  if (m == "page") {
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(program.page().window()), &width, &height);
    say("SIZE " + std::to_string(width) + "x" + std::to_string(height));
    // The smallest size, as the window tells the window manager.
    GdkWindow* window = gtk_widget_get_window(program.page().window());
    XSizeHints hints{};
    long supplied = 0;
    if (window != nullptr && GDK_IS_X11_WINDOW(window) &&
        XGetWMNormalHints(GDK_WINDOW_XDISPLAY(window), GDK_WINDOW_XID(window), &hints, &supplied) != 0 &&
        (hints.flags & PMinSize) != 0) {
      say("MINIMUM " + std::to_string(hints.min_width) + "x" + std::to_string(hints.min_height));
    }
    // A navigation away from the site is refused; the page stays. Then the
    // screenshot, then the tray's "exit".
    program.page().run_script("location.href = 'https://example.org/'; 'asked'", [&program](std::string) {
      g_timeout_add(500, [](gpointer p) -> gboolean {
        auto& program = *static_cast<Program*>(p);
        say(std::string("URI ") + webkit_web_view_get_uri(WEBKIT_WEB_VIEW(program.page().web_view())));
        const char* path = std::getenv("SC_TEST_SCREENSHOT");
        program.page().snapshot_png(path != nullptr ? path : "page.png", [&program](bool ok) {
          say(std::string("SCREENSHOT ") + (ok ? "ok" : "failed"));
          activate_tray_item(program, "Выход");
        });
        return G_SOURCE_REMOVE;
      }, &program);
    });
  } else if (m == "tray-exit") {
    activate_tray_item(program, "Выход");
    say("STILL RUNNING");
    std::exit(3);
  } else if (m == "close-hide") {
    close_window(program);
    say(std::string("AFTER CLOSE visible=") + (program.page().visible() ? "1" : "0"));
    activate_tray_item(program, "Открыть");
    say(std::string("AFTER OPEN visible=") + (program.page().visible() ? "1" : "0"));
    activate_tray_item(program, "Выход");
    say("STILL RUNNING");
    std::exit(3);
  } else if (m == "notify") {
    program.page().hide();
    std::thread([&program] {
      dynamic_cast<ProgramHooks&>(program).post_trash_notification(120, 30);
    }).join();
    say("NOTIFICATION POSTED");
  } else if (m == "close-exit") {
    close_window(program);
    say("STILL RUNNING");
    std::exit(3);
  }
}

class TestCommands final : public PageCommands {
 public:
  Program* program = nullptr;
  std::optional<CommandReply> invoke(std::string_view name, std::string_view args, CommandResponder later) override {
    say("CALL " + std::string(name) + " " + std::string(args));
    if (name == "model") return CommandReply::value(R"({"step":0,"version":"0.2.0"})");
    if (name == "choose") {
      // Answers later from another thread, like a dialog's task.
      std::thread([later] { later(CommandReply::value("null")); }).detach();
      return std::nullopt;
    }
    if (name == "act" && args.find("\"report\"") != std::string_view::npos) {
      say("REPORT " + std::string(args));
      g_idle_add([](gpointer p) -> gboolean {
        after_report(*static_cast<TestCommands*>(p)->program);
        return G_SOURCE_REMOVE;
      }, this);
      return CommandReply::value("null");
    }
    return CommandReply::reject("Это имя или содержимое не поддерживается");
  }
};

class TestShell final : public ShellWiring {
 public:
  TestCommands commands_;
  void create_state(const ServerSettings&, ProgramHooks&) override { say("SETUP state"); }
  void start_update_task() override { say("SETUP update"); }
  void start_worker() override { say("SETUP worker"); }
  PageCommands& commands() override { return commands_; }
  bool close_to_tray() override { return mode() != "close-exit"; }
  bool update_ready() override { return false; }
  void request_update() override {}
  Program* program = nullptr;
  void restore_all_trash() override {
    say(std::string("RESTORE ALL visible=") + (program->page().visible() ? "1" : "0"));
    exit_program_now(0);
  }
};

}  // namespace
}  // namespace sc::program

int main() {
  using namespace sc::program;
  auto shell = std::make_unique<TestShell>();
  TestShell* raw = shell.get();
  ProgramOptions options;
  options.site = &embedded_site();
  options.shell = std::move(shell);
  options.on_page_loaded = [raw](Program& program) {
    raw->commands_.program = &program;
    raw->program = &program;
    say("LOADED");
  };
  run_program(std::move(options));
}
