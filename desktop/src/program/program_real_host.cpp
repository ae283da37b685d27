// The real program (real shell, real page) with a test driver: once the page
// has loaded, the script in the file SC_TEST_SCRIPT runs in the page. It
// reaches the shell only through the page's bridge and ends by setting
// window.scTestResult to a text. The host prints "RESULT <text>", saves a
// screenshot to SC_TEST_SCREENSHOT when set, and ends with 0.
//
// With SC_TEST_STAY set the host prints the result and goes on running as
// the program alone would, with no driver left in the page, for tools that
// measure the program at rest. With SC_TEST_CONTROL naming a FIFO as well,
// each line "hide" written to it hides the window as closing it does where a
// tray runs (a virtual display has none), and "show" opens it again as the
// tray's "open" does; each prints "WINDOW hidden" or "WINDOW shown".
// (Signals would not do: the web engine keeps SIGUSR1 for stopping its own
// threads.)
#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "desktop/src/program/page_host.h"
#include "desktop/src/program/program_app.h"
#include "desktop/src/program/shell_wiring_real.h"

namespace sc::program {
namespace {

constexpr guint kPollMs = 250;

std::string read_script() {
  const char* path = std::getenv("SC_TEST_SCRIPT");
  if (path == nullptr) return "window.scTestResult = 'no script';";
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Control {
  Program* program = nullptr;
  std::string pending;
};

gboolean on_control(gint fd, GIOCondition, gpointer p) {
  auto& control = *static_cast<Control*>(p);
  char buffer[256];
  const ssize_t got = ::read(fd, buffer, sizeof buffer);
  if (got <= 0) return G_SOURCE_CONTINUE;
  control.pending.append(buffer, static_cast<std::size_t>(got));
  for (std::size_t end = control.pending.find('\n'); end != std::string::npos; end = control.pending.find('\n')) {
    const std::string line = control.pending.substr(0, end);
    control.pending.erase(0, end + 1);
    GtkWidget* window = control.program->page().window();
    if (line == "hide") control.program->page().hide();
    if (line == "show") control.program->handle_tray_menu(kTrayOpen);
    std::printf("WINDOW %s\n", gtk_widget_get_visible(window) ? "shown" : "hidden");
    std::fflush(stdout);
  }
  return G_SOURCE_CONTINUE;
}

void listen_for_control(Program& program) {
  const char* path = std::getenv("SC_TEST_CONTROL");
  if (path == nullptr) return;
  // Opened for writing too, so the FIFO never reads as ended.
  const int fd = ::open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  static Control control;
  control.program = &program;
  g_unix_fd_add(fd, G_IO_IN, on_control, &control);
}

void finish(Program& program, const std::string& result) {
  std::printf("RESULT %s\n", result.c_str());
  std::fflush(stdout);
  if (std::getenv("SC_TEST_STAY") != nullptr) {
    listen_for_control(program);
    return;
  }
  const char* screenshot = std::getenv("SC_TEST_SCREENSHOT");
  if (screenshot == nullptr) exit_program_now(0);
  program.page().snapshot_png(screenshot, [](bool ok) {
    std::printf("SCREENSHOT %s\n", ok ? "ok" : "failed");
    exit_program_now(0);
  });
}

void poll(Program& program) {
  program.page().run_script("typeof window.scTestResult === 'string' ? window.scTestResult : null",
                            [&program](std::string result) {
                              if (!result.empty() && result != "null") {
                                finish(program, result);
                                return;
                              }
                              g_timeout_add(kPollMs, [](gpointer p) -> gboolean {
                                poll(*static_cast<Program*>(p));
                                return G_SOURCE_REMOVE;
                              }, &program);
                            });
}

}  // namespace
}  // namespace sc::program

int main() {
  sc::program::ProgramOptions options;
  options.site = &sc::program::embedded_site();
  options.shell = sc::program::make_shell_wiring();
  bool started = false;
  options.on_page_loaded = [started](sc::program::Program& program) mutable {
    if (started) return;
    started = true;
    program.page().run_script(sc::program::read_script() + "\n;'started'",
                              [&program](std::string) { sc::program::poll(program); });
  };
  sc::program::run_program(std::move(options));
}
