// The real program (real shell, real page) with a test driver: once the page
// has loaded, the script in the file SC_TEST_SCRIPT runs in the page. It
// reaches the shell only through the page's bridge and ends by setting
// window.scTestResult to a text. The host prints "RESULT <text>", saves a
// screenshot to SC_TEST_SCREENSHOT when set, and ends with 0.
//
// With SC_TEST_STAY set the host prints the result and goes on running as
// the program alone would, with no driver left in the page, for tools that
// measure the program at rest; SIGUSR1 then closes the window as the user
// would (it hides in the tray with close-to-tray on), SIGUSR2 opens it again
// from the tray, and each prints "WINDOW hidden" or "WINDOW shown".
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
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

gboolean on_hide_signal(gpointer p) {
  auto& program = *static_cast<Program*>(p);
  gtk_window_close(GTK_WINDOW(program.page().window()));
  std::printf("WINDOW %s\n", gtk_widget_get_visible(program.page().window()) ? "shown" : "hidden");
  std::fflush(stdout);
  return G_SOURCE_CONTINUE;
}

gboolean on_show_signal(gpointer p) {
  auto& program = *static_cast<Program*>(p);
  program.handle_tray_menu(kTrayOpen);
  std::printf("WINDOW %s\n", gtk_widget_get_visible(program.page().window()) ? "shown" : "hidden");
  std::fflush(stdout);
  return G_SOURCE_CONTINUE;
}

void finish(Program& program, const std::string& result) {
  std::printf("RESULT %s\n", result.c_str());
  std::fflush(stdout);
  if (std::getenv("SC_TEST_STAY") != nullptr) {
    g_unix_signal_add(SIGUSR1, on_hide_signal, &program);
    g_unix_signal_add(SIGUSR2, on_show_signal, &program);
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
