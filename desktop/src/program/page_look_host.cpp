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
//   look_wait {what}                   notes what the driver waits for next
//   look_done {result}                 prints "RESULT <result>", ends with 0
// Every other command answers what was set for it, or null.
//
// No wait of the run is without bound: the page's load, a size or a
// snapshot asked for, and the driver's silence each have one, generous for a
// loaded two-core machine. A run that reaches one ends with 1 and a line
// "FAILED: ..." on standard error naming what it waited for and what it saw
// (the window, the web view, the page's web process, the driver's last
// call); so does a web process that ends under the page. Progress lines on
// standard error say how far the run came.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "core/json.h"
#include "desktop/src/program/page_host.h"
#include "desktop/src/program/program_app.h"

namespace sc::program {
namespace {

constexpr guint kSizePollMs = 50;
constexpr guint kWatchMs = 250;
// The bounds of the run's waits, in seconds. With twenty busy processes to
// each core the page takes up to 90 s to load and a screen up to 45 s to be
// drawn and checked; the bounds leave room above that.
constexpr double kPageLoadBound = 240;     // the page's first finished load
constexpr double kStepBound = 120;         // a size or a snapshot the driver asked for
constexpr double kDriverQuietBound = 240;  // no call of the driver (its own waits end within 120 s)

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

std::string size_text(int width, int height) { return std::to_string(width) + "x" + std::to_string(height); }

// What the run has come to, for its progress lines and for the failure a
// bound ends it with (main thread only).
struct Run {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  GtkWidget* window = nullptr;  // found once it exists
  GtkWidget* view = nullptr;
  std::string load_events;      // the page's load events so far
  bool loaded = false;
  bool driving = false;         // the driver script was handed to the page
  double last_call_at = 0;      // the driver's last call, or the hand-over
  std::string last_call = "none yet";
  std::string driver_waits = "nothing named";
  std::uint64_t models = 0;
  // The host's own step the driver waits for (a size, a snapshot), if any.
  std::string step;
  double step_since = 0;
};

Run& run() {
  static Run state;
  return state;
}

double seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - run().start).count();
}

void note(const std::string& line) { std::fprintf(stderr, "[%.1f s] look host: %s\n", seconds(), line.c_str()); }

std::string yes_no(bool value) { return value ? "yes" : "no"; }

// What the host sees of the window, the page and the driver.
std::string seen() {
  const Run& r = run();
  std::string text;
  if (r.window == nullptr) {
    text = "no window yet";
  } else {
    text = "window shown " + yes_no(gtk_widget_get_visible(r.window) != FALSE) + ", mapped " +
           yes_no(gtk_widget_get_mapped(r.window) != FALSE) + ", size " +
           size_text(gtk_widget_get_allocated_width(r.window), gtk_widget_get_allocated_height(r.window));
    if (GdkWindow* gdk = gtk_widget_get_window(r.window); gdk != nullptr) {
      const GdkWindowState state = gdk_window_get_state(gdk);
      if ((state & GDK_WINDOW_STATE_WITHDRAWN) != 0) text += ", withdrawn";
      if ((state & GDK_WINDOW_STATE_ICONIFIED) != 0) text += ", iconified";
    }
  }
  if (r.view != nullptr) {
    auto* web = WEBKIT_WEB_VIEW(r.view);
    text += "; web view " + size_text(gtk_widget_get_allocated_width(r.view), gtk_widget_get_allocated_height(r.view)) +
            ", mapped " + yes_no(gtk_widget_get_mapped(r.view) != FALSE) + ", loading " +
            yes_no(webkit_web_view_is_loading(web) != FALSE) + " (" +
            std::to_string(static_cast<int>(webkit_web_view_get_estimated_load_progress(web) * 100)) +
            " %), web process answering " + yes_no(webkit_web_view_get_is_web_process_responsive(web) != FALSE);
  }
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  text += "; dark preference " + yes_no(dark != FALSE) + "; load events: " +
          (r.load_events.empty() ? std::string("none") : r.load_events) + "; model calls " +
          std::to_string(r.models) + "; the driver's last call " + r.last_call + ", it waits for " + r.driver_waits;
  return text;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "FAILED: %s; seen after %.1f s: %s\n", what.c_str(), seconds(), seen().c_str());
  exit_program_now(1);
}

const char* load_event_name(WebKitLoadEvent event) {
  switch (event) {
    case WEBKIT_LOAD_STARTED: return "started";
    case WEBKIT_LOAD_REDIRECTED: return "redirected";
    case WEBKIT_LOAD_COMMITTED: return "committed";
    case WEBKIT_LOAD_FINISHED: return "finished";
  }
  return "other";
}

void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  Run& r = run();
  if (!r.load_events.empty()) r.load_events += ", ";
  r.load_events += load_event_name(event);
  if (event == WEBKIT_LOAD_FINISHED) note("the page has loaded");
}

void load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  note(std::string("loading ") + (uri != nullptr ? uri : "the page") + " failed: " +
       (error != nullptr && error->message != nullptr ? error->message : "no reason given"));
}

// The page cannot go on without its web process: nothing of the run would
// ever answer again.
void web_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED             ? "it crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it exceeded its memory limit"
                                                                          : "it was ended";
  fail(std::string("the page's web process ended (") + why + ")");
}

// Finds the window and its web view as soon as they exist, to follow the
// page's load and its web process from the start.
void find_view() {
  Run& r = run();
  if (r.view != nullptr) return;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr && r.view == nullptr; item = item->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(item->data));
    if (child == nullptr || !WEBKIT_IS_WEB_VIEW(child)) continue;
    r.window = GTK_WIDGET(item->data);
    r.view = child;
    g_signal_connect(child, "load-changed", G_CALLBACK(load_changed), nullptr);
    g_signal_connect(child, "load-failed", G_CALLBACK(load_failed), nullptr);
    g_signal_connect(child, "web-process-terminated", G_CALLBACK(web_process_ended), nullptr);
  }
  g_list_free(windows);
}

// Every bound of the run, checked a few times a second.
gboolean watch(gpointer) {
  find_view();
  const Run& r = run();
  const double now = seconds();
  if (!r.loaded && now > kPageLoadBound) {
    fail("waited " + std::to_string(static_cast<int>(kPageLoadBound)) + " s for the page to load");
  }
  if (!r.step.empty() && now - r.step_since > kStepBound) {
    fail("waited " + std::to_string(static_cast<int>(kStepBound)) + " s for " + r.step);
  }
  if (r.driving && r.step.empty() && now - r.last_call_at > kDriverQuietBound) {
    fail("the driver sent nothing for " + std::to_string(static_cast<int>(kDriverQuietBound)) + " s");
  }
  return G_SOURCE_CONTINUE;
}

void begin_step(std::string what) {
  Run& r = run();
  r.step = std::move(what);
  r.step_since = seconds();
  note(r.step + ": asked for");
}

void end_step() {
  Run& r = run();
  note(r.step + ": done");
  r.step.clear();
  r.last_call_at = seconds();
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
  end_step();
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
    if (name == "model") ++run().models;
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
    Run& r = run();
    r.last_call_at = seconds();
    r.last_call = action + " at " + std::to_string(static_cast<int>(r.last_call_at)) + " s";
    if (action == "look_reply") {
      replies_[text_member(root, "command")] = text_member(root, "reply");
      return CommandReply::value(std::to_string(r.models));
    }
    if (action == "look_models") return CommandReply::value(std::to_string(r.models));
    if (action == "look_wait") {
      r.driver_waits = text_member(root, "what");
      note("the driver waits for " + r.driver_waits);
      return CommandReply::value("null");
    }
    if (action == "look_window") {
      const bool dark = bool_member(root, "dark");
      g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
      const int width = int_member(root, "width");
      const int height = int_member(root, "height");
      begin_step("the web view at " + size_text(width, height) + (dark ? " (dark)" : " (light)"));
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
      const std::string name = text_member(root, "name");
      const std::string path = (folder / (name + ".png")).string();
      begin_step("the snapshot " + name);
      program->page().snapshot_png(path, [later](bool ok) {
        end_step();
        later(CommandReply::value(ok ? "true" : "false"));
      });
      return std::nullopt;
    }
    if (action == "look_done") {
      note("the driver is done; seen: " + seen());
      std::printf("RESULT %s\n", text_member(root, "result").c_str());
      exit_program_now(0);
    }
    return CommandReply::value("null");
  }

  std::map<std::string, std::string, std::less<>> replies_;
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
  (void)run();  // the run's clock starts here
  auto shell = std::make_unique<LookShell>();
  LookShell* raw = shell.get();
  ProgramOptions options;
  options.site = &embedded_site();
  options.shell = std::move(shell);
  options.on_page_loaded = [raw](Program& program) {
    Run& r = run();
    if (r.loaded) return;
    r.loaded = true;
    find_view();
    raw->commands_.program = &program;
    r.driving = true;
    r.last_call_at = seconds();
    program.page().run_script(read_file(std::getenv("SC_LOOK_SCRIPT")) + "\n;'started'", [](std::string result) {
      if (result != "\"started\"") fail("the driver script did not start: it gave \"" + result + "\"");
      note("the driver has started");
    });
  };
  g_timeout_add(kWatchMs, watch, nullptr);
  run_program(std::move(options));
}
