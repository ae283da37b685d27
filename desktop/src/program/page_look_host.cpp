// The program's window with the real page and a stand-in shell, for the look
// tests: a driver script (SC_LOOK_SCRIPT) runs in the page once it has
// loaded and steers the stand-in through the page's own bridge with `act`
// actions, so the page is drawn by the program's engine exactly as it ships,
// in any screen, window size and colour scheme:
//   look_reply {command, reply}        `command` answers `reply` (JSON text)
//   look_models                        the number of `model` calls so far
//   look_window {width, height, dark}  resizes the window and switches GTK's
//                                      dark preference; answers once the
//                                      web view has the new size
//   look_click {x, y, shift}           a press and release of the first
//                                      button at (x, y) of the web view, as
//                                      the display server would deliver it,
//                                      with Shift held when `shift`
//   look_shot {name}                   saves the web view as
//                                      $SC_LOOK_ARTEFACTS/<name>.png
//   look_done {result}                 prints "RESULT <result>", ends with 0
// Every other command answers what was set for it, or null.
#include <gtk/gtk.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "core/json.h"
#include "desktop/src/program/page_host.h"
#include "desktop/src/program/program_app.h"

namespace sc::program {
namespace {

constexpr guint kSizePollMs = 50;

std::string read_file(const char* path) {
  if (path == nullptr) return "";
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string text_member(const json::Value& root, std::string_view key) {
  const json::Value* value = root.find(key);
  if (value == nullptr || !value->is_string()) return "";
  return std::string(value->string_value());
}

int int_member(const json::Value& root, std::string_view key) {
  const json::Value* value = root.find(key);
  if (value == nullptr) return 0;
  auto number = json::read_u32(*value);
  return number ? static_cast<int>(*number) : 0;
}

bool bool_member(const json::Value& root, std::string_view key) {
  const json::Value* value = root.find(key);
  return value != nullptr && value->is_bool() && value->bool_value();
}

// Answers `later` once the web view has been given width by height.
struct SizeWait {
  Program* program;
  int width;
  int height;
  CommandResponder later;
};

gboolean poll_size(gpointer data) {
  auto* wait = static_cast<SizeWait*>(data);
  GtkWidget* view = wait->program->page().web_view();
  if (gtk_widget_get_allocated_width(view) != wait->width || gtk_widget_get_allocated_height(view) != wait->height) {
    return G_SOURCE_CONTINUE;
  }
  wait->later(CommandReply::value("null"));
  delete wait;
  return G_SOURCE_REMOVE;
}

// One press or release of the first button, put on GTK's event queue for
// the web view's window.
void put_button_event(GtkWidget* view, GdkEventType type, double x, double y, bool shift) {
  GdkWindow* window = gtk_widget_get_window(view);
  GdkEvent* event = gdk_event_new(type);
  event->button.window = GDK_WINDOW(g_object_ref(window));
  event->button.send_event = TRUE;
  event->button.time = GDK_CURRENT_TIME;
  event->button.x = x;
  event->button.y = y;
  int origin_x = 0;
  int origin_y = 0;
  gdk_window_get_origin(window, &origin_x, &origin_y);
  event->button.x_root = origin_x + x;
  event->button.y_root = origin_y + y;
  event->button.state = shift ? GDK_SHIFT_MASK : 0;
  if (type == GDK_BUTTON_RELEASE) event->button.state |= GDK_BUTTON1_MASK;
  event->button.button = 1;
  gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(window))));
  gtk_main_do_event(event);
  gdk_event_free(event);
}

class LookCommands final : public PageCommands {
 public:
  Program* program = nullptr;

  std::optional<CommandReply> invoke(std::string_view name, std::string_view args, CommandResponder later) override {
    if (name == "model") ++models_;
    if (name == "act") return act(args, std::move(later));
    if (name == "trash_rows" && args.find("\"first\":0") == std::string_view::npos) {
      return CommandReply::value("[]");  // every screen's trash fits one page
    }
    if (name == "startup") return CommandReply::value("false");
    const auto reply = replies_.find(name);
    return CommandReply::value(reply != replies_.end() ? reply->second : "null");
  }

 private:
  std::optional<CommandReply> act(std::string_view args, CommandResponder later) {
    auto document = json::parse(args);
    if (!document || !document->root().is_object()) return CommandReply::reject("malformed act");
    const json::Value& root = document->root();
    const std::string action = text_member(root, "action");
    if (action == "look_reply") {
      replies_[text_member(root, "command")] = text_member(root, "reply");
      return CommandReply::value(std::to_string(models_));
    }
    if (action == "look_models") return CommandReply::value(std::to_string(models_));
    if (action == "look_window") {
      g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                   bool_member(root, "dark") ? TRUE : FALSE, nullptr);
      const int width = int_member(root, "width");
      const int height = int_member(root, "height");
      gtk_window_resize(GTK_WINDOW(program->page().window()), width, height);
      g_timeout_add(kSizePollMs, poll_size, new SizeWait{program, width, height, std::move(later)});
      return std::nullopt;
    }
    if (action == "look_click") {
      GtkWidget* view = program->page().web_view();
      const double x = int_member(root, "x");
      const double y = int_member(root, "y");
      const bool shift = bool_member(root, "shift");
      put_button_event(view, GDK_BUTTON_PRESS, x, y, shift);
      put_button_event(view, GDK_BUTTON_RELEASE, x, y, shift);
      return CommandReply::value("null");
    }
    if (action == "look_shot") {
      const char* dir = std::getenv("SC_LOOK_ARTEFACTS");
      const std::filesystem::path folder = dir != nullptr ? dir : ".";
      std::filesystem::create_directories(folder);
      const std::string path = (folder / (text_member(root, "name") + ".png")).string();
      program->page().snapshot_png(path, [later](bool ok) { later(CommandReply::value(ok ? "true" : "false")); });
      return std::nullopt;
    }
    if (action == "look_done") {
      std::printf("RESULT %s\n", text_member(root, "result").c_str());
      exit_program_now(0);
    }
    return CommandReply::value("null");
  }

  std::map<std::string, std::string, std::less<>> replies_;
  std::uint64_t models_ = 0;
};

class LookShell final : public ShellWiring {
 public:
  LookCommands commands_;
  void create_state(const ServerSettings&, ProgramHooks&) override {}
  void start_update_task() override {}
  void start_worker() override {}
  PageCommands& commands() override { return commands_; }
  bool close_to_tray() override { return false; }
  bool update_ready() override { return false; }
  void request_update() override {}
  void restore_all_trash() override {}
};

}  // namespace
}  // namespace sc::program

int main() {
  using namespace sc::program;
  auto shell = std::make_unique<LookShell>();
  LookShell* raw = shell.get();
  ProgramOptions options;
  options.site = &embedded_site();
  options.shell = std::move(shell);
  bool started = false;
  options.on_page_loaded = [raw, started](Program& program) mutable {
    if (started) return;
    started = true;
    raw->commands_.program = &program;
    program.page().run_script(read_file(std::getenv("SC_LOOK_SCRIPT")) + "\n;'started'", [](std::string) {});
  };
  run_program(std::move(options));
}
