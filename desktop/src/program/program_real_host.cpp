// The real program (real shell, real page) with a test driver: once the page
// has loaded, the script in the file SC_TEST_SCRIPT runs in the page. It
// reaches the shell only through the page's bridge and ends by setting
// window.scTestResult to a text. The host prints "RESULT <text>", saves a
// screenshot to SC_TEST_SCREENSHOT when set, and ends with 0.
#include <gtk/gtk.h>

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

void finish(Program& program, const std::string& result) {
  std::printf("RESULT %s\n", result.c_str());
  std::fflush(stdout);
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
