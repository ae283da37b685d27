// The program with the test page and a stand-in shell, for the window tests.
// SC_TEST_MODE picks what it does once the page has reported:
//   page        screenshot to SC_TEST_SCREENSHOT, then the tray's "exit"
//   tray-exit   the tray's "exit"
//   close-hide  close the window with close-to-tray on, "open", then "exit"
//   close-exit  close the window with close-to-tray off
//   notify      hide the window, post the mass-deletion notification from
//               another thread; a "restore" click ends the host with 0
//   second-start close the window with close-to-tray on (playing the window
//               manager's part in iconifying), then wait until a second start
//               shows the window again, and end with 0
//   second      a second start: any report means it did not hand over
//   icon        the window's icon as the window manager reads it, then wait
//   no-browser  a right click on the page and two downloads (an image as
//               "Save image as" would start it, a link with "download")
//   dialogs     the page's confirm, prompt and alert, answered in the dialog
// It prints one line per observation on standard output.
#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <webkit2/webkit2.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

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

// All requests made to the X server answered, and every event handled.
void settle() {
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  for (int round = 0; round < 3; ++round) {
    XSync(display, False);
    while (gtk_events_pending()) gtk_main_iteration();
  }
}

std::string flag(bool value) { return value ? "1" : "0"; }

bool iconified(Program& program) {
  GdkWindow* window = gtk_widget_get_window(program.page().window());
  return window != nullptr && (gdk_window_get_state(window) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

// ---- second-start: the window manager's part ------------------------------
// A request to iconify goes to the window manager, which the virtual display
// does not run: the host counts the requests and unmaps the window as a
// window manager does, so GTK sees the window iconified.
int iconify_requests = 0;

GdkFilterReturn answer_iconify(GdkXEvent* native, GdkEvent*, gpointer) {
  auto* event = static_cast<XEvent*>(native);
  if (event->type != ClientMessage) return GDK_FILTER_CONTINUE;
  Display* display = event->xclient.display;
  if (event->xclient.message_type != XInternAtom(display, "WM_CHANGE_STATE", False) ||
      event->xclient.data.l[0] != IconicState) {
    return GDK_FILTER_CONTINUE;
  }
  ++iconify_requests;
  XUnmapWindow(display, event->xclient.window);
  return GDK_FILTER_CONTINUE;
}

void play_window_manager() {
  GdkWindow* root = gdk_get_default_root_window();
  gdk_window_set_events(root, GdkEventMask(gdk_window_get_events(root) | GDK_SUBSTRUCTURE_MASK));
  gdk_window_add_filter(nullptr, answer_iconify, nullptr);
}

gboolean shown_again(GtkWidget*, GdkEvent*, gpointer data) {
  auto& program = *static_cast<Program*>(data);
  say("SHOWN AGAIN visible=" + flag(program.page().visible()) + " iconified=" + flag(iconified(program)));
  exit_program_now(0);
}

// ---- icon ------------------------------------------------------------------
// Each image of _NET_WM_ICON (width, height, then ARGB pixels by rows) with
// the colour of the pixel 15% in from the left edge, halfway down.
void say_window_icon(Program& program) {
  GdkWindow* window = gtk_widget_get_window(program.page().window());
  Display* display = GDK_WINDOW_XDISPLAY(window);
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long left = 0;
  unsigned char* data = nullptr;
  XGetWindowProperty(display, GDK_WINDOW_XID(window), XInternAtom(display, "_NET_WM_ICON", False), 0, 1L << 24,
                     False, XA_CARDINAL, &type, &format, &count, &left, &data);
  if (data == nullptr || format != 32 || count < 2) {
    say("WINDOW ICON none");
    if (data != nullptr) XFree(data);
    return;
  }
  const auto* values = reinterpret_cast<const unsigned long*>(data);  // 32-bit items come as longs
  for (unsigned long at = 0; at + 2 <= count;) {
    const unsigned long width = values[at];
    const unsigned long height = values[at + 1];
    if (width == 0 || height == 0 || at + 2 + width * height > count) break;
    const unsigned long pixel = values[at + 2 + (height / 2) * width + width * 15 / 100];
    char colour[16];
    std::snprintf(colour, sizeof colour, "#%06lx", pixel & 0xffffff);
    say("WINDOW ICON " + std::to_string(width) + "x" + std::to_string(height) + " " + colour + " alpha=" +
        std::to_string((pixel >> 24) & 0xff));
    at += 2 + width * height;
  }
  XFree(data);
}

// ---- no-browser --------------------------------------------------------------
int menus_asked = 0;

// Any menu GTK shows lives in a popup window of its own.
int shown_menus() {
  int shown = 0;
  GList* windows = gtk_window_list_toplevels();
  for (GList* it = windows; it != nullptr; it = it->next) {
    auto* window = GTK_WINDOW(it->data);
    if (gtk_window_get_window_type(window) != GTK_WINDOW_POPUP || !gtk_widget_get_visible(GTK_WIDGET(window))) continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
    if (child != nullptr && GTK_IS_MENU(child)) {
      ++shown;
      gtk_menu_popdown(GTK_MENU(child));
    }
  }
  g_list_free(windows);
  return shown;
}

void start_downloads(Program& program);

// After the view has been asked for its context menu: was one shown?
gboolean after_menu_request(gpointer data) {
  auto& program = *static_cast<Program*>(data);
  settle();
  say("CONTEXT MENU asked=" + std::to_string(menus_asked) + " shown=" + std::to_string(shown_menus()));
  start_downloads(program);
  return G_SOURCE_REMOVE;
}

// Runs as the view emits "context-menu", before any handler: whatever the
// handlers decide is seen once the emission is over.
gboolean menu_requested(GSignalInvocationHint*, guint, const GValue*, gpointer data) {
  ++menus_asked;
  g_idle_add(after_menu_request, data);
  return FALSE;  // once
}

void right_click(GtkWidget* view, GdkEventType type) {
  GdkWindow* window = gtk_widget_get_window(view);
  GdkEvent* event = gdk_event_new(type);
  event->button.window = GDK_WINDOW(g_object_ref(window));
  event->button.send_event = TRUE;
  event->button.time = GDK_CURRENT_TIME;
  event->button.x = 200;
  event->button.y = 200;
  int origin_x = 0;
  int origin_y = 0;
  gdk_window_get_origin(window, &origin_x, &origin_y);
  event->button.x_root = origin_x + 200;
  event->button.y_root = origin_y + 200;
  event->button.button = 3;
  gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
  gtk_main_do_event(event);
  gdk_event_free(event);
}

struct DownloadWatch {
  int started = 0;
  int finished = 0;
  int saved = 0;
  int failed = 0;
  Program* program = nullptr;
};
DownloadWatch downloads;
constexpr int kDownloads = 2;

void download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  ++downloads.started;
  g_signal_connect(download, "created-destination", G_CALLBACK(+[](WebKitDownload*, gchar* destination, gpointer) {
    ++downloads.saved;
    say(std::string("SAVED ") + destination);
  }), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError*, gpointer) { ++downloads.failed; }),
                   nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* download, gpointer) {
    ++downloads.finished;
    const char* destination = webkit_download_get_destination(download);
    say(std::string("DOWNLOAD ") + webkit_uri_request_get_uri(webkit_download_get_request(download)) +
        " destination=" + (destination != nullptr ? destination : "none"));
    if (downloads.finished < kDownloads) return;
    say("DOWNLOADS started=" + std::to_string(downloads.started) + " saved=" + std::to_string(downloads.saved) +
        " failed=" + std::to_string(downloads.failed));
    exit_program_now(0);
  }), nullptr);
}

void start_downloads(Program& program) {
  auto* view = WEBKIT_WEB_VIEW(program.page().web_view());
  g_signal_connect(webkit_web_view_get_context(view), "download-started", G_CALLBACK(download_started), nullptr);
  // The recovery sheet's QR code is such a data: image.
  g_object_unref(webkit_web_view_download_uri(
      view, "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=="));
  program.page().run_script(
      "const a = document.createElement('a'); a.href = '/app.css'; a.download = 'app.css';"
      "document.body.appendChild(a); a.click(); 'clicked'",
      [](std::string) {});
}

// ---- dialogs -----------------------------------------------------------------
// Each step: the script, the button to press ("" closes the dialog instead),
// and the prompt's text to type.
struct DialogStep {
  const char* script;
  const char* press;
  const char* type;
};
const DialogStep kDialogSteps[] = {
    {"confirm('Удалить файл?')", "Отмена", nullptr},
    {"confirm('Удалить файл?')", "ОК", nullptr},
    {"prompt('Имя папки', 'Документы')", "ОК", "Архив"},
    {"prompt('Имя папки', 'Документы')", "", nullptr},
    {"alert('Готово'); 'alerted'", "ОК", nullptr},
};
std::size_t dialog_step = 0;
Program* dialog_program = nullptr;

void run_dialog_step();

// The widgets of a type inside `widget`, in the order the dialog lays them out.
void collect(GtkWidget* widget, GType type, std::vector<GtkWidget*>& found) {
  if (G_TYPE_CHECK_INSTANCE_TYPE(widget, type)) {
    found.push_back(widget);
    return;
  }
  if (!GTK_IS_CONTAINER(widget)) return;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* it = children; it != nullptr; it = it->next) collect(GTK_WIDGET(it->data), type, found);
  g_list_free(children);
}

std::vector<GtkWidget*> dialog_buttons(GtkWidget* dialog) {
  std::vector<GtkWidget*> buttons;
  collect(dialog, GTK_TYPE_BUTTON, buttons);
  return buttons;
}

GtkWidget* find_entry(GtkWidget* widget) {
  std::vector<GtkWidget*> entries;
  collect(widget, GTK_TYPE_ENTRY, entries);
  return entries.empty() ? nullptr : entries.front();
}

gboolean answer_dialog(gpointer data) {
  auto* dialog = static_cast<GtkWidget*>(data);
  const DialogStep& step = kDialogSteps[dialog_step];
  std::string labels;
  GtkWidget* chosen = nullptr;
  for (GtkWidget* button : dialog_buttons(dialog)) {
    const char* label = gtk_button_get_label(GTK_BUTTON(button));
    labels += std::string(labels.empty() ? "" : "|") + (label != nullptr ? label : "?");
    if (label != nullptr && g_strcmp0(label, step.press) == 0) chosen = button;
  }
  gchar* message = nullptr;
  g_object_get(dialog, "text", &message, nullptr);
  GtkWidget* entry = find_entry(dialog);
  say(std::string("DIALOG title=") + gtk_window_get_title(GTK_WINDOW(dialog)) + " buttons=" + labels +
      " message=" + (message != nullptr ? message : "") +
      (entry != nullptr ? std::string(" entry=") + gtk_entry_get_text(GTK_ENTRY(entry)) : std::string()) +
      " modal=" + flag(gtk_window_get_modal(GTK_WINDOW(dialog))));
  g_free(message);
  if (entry != nullptr && step.type != nullptr) gtk_entry_set_text(GTK_ENTRY(entry), step.type);
  if (*step.press == '\0') {
    // Closed as the window manager's close button would.
    GdkEvent* event = gdk_event_new(GDK_DELETE);
    event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(dialog)));
    event->any.send_event = TRUE;
    gtk_main_do_event(event);
    gdk_event_free(event);
  } else if (chosen != nullptr) {
    gtk_button_clicked(GTK_BUTTON(chosen));
  } else {
    say("NO BUTTON " + std::string(step.press));
    std::exit(3);
  }
  g_object_unref(dialog);
  return G_SOURCE_REMOVE;
}

gboolean widget_mapped(GSignalInvocationHint*, guint, const GValue* values, gpointer) {
  auto* widget = static_cast<GtkWidget*>(g_value_get_object(&values[0]));
  if (GTK_IS_DIALOG(widget)) {
    g_idle_add(answer_dialog, g_object_ref(widget));
  } else if (g_strcmp0(G_OBJECT_TYPE_NAME(widget), "WebKitScriptDialogImpl") == 0) {
    say("ENGINE DIALOG");
    std::exit(3);
  }
  return TRUE;
}

void run_dialog_step() {
  if (dialog_step == std::size(kDialogSteps)) exit_program_now(0);
  dialog_program->page().run_script(kDialogSteps[dialog_step].script, [](std::string result) {
    say("ANSWER " + result);
    ++dialog_step;
    run_dialog_step();
  });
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
  } else if (m == "second-start") {
    play_window_manager();
    close_window(program);
    settle();
    say("AFTER CLOSE visible=" + flag(program.page().visible()) + " iconify=" + std::to_string(iconify_requests) +
        " iconified=" + flag(iconified(program)));
    g_signal_connect(program.page().window(), "map-event", G_CALLBACK(shown_again), &program);
    say("WAITING");
  } else if (m == "second") {
    say("STILL RUNNING");
    std::exit(3);
  } else if (m == "icon") {
    say_window_icon(program);
    say("WAITING");
  } else if (m == "no-browser") {
    // The view asks for its menu once the page has seen the click.
    g_signal_add_emission_hook(g_signal_lookup("context-menu", WEBKIT_TYPE_WEB_VIEW), 0, menu_requested, &program,
                               nullptr);
    right_click(program.page().web_view(), GDK_BUTTON_PRESS);
    right_click(program.page().web_view(), GDK_BUTTON_RELEASE);
    say("RIGHT CLICKED");
  } else if (m == "dialogs") {
    g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, widget_mapped, nullptr, nullptr);
    dialog_program = &program;
    run_dialog_step();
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
