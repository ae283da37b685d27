// The desktop program's entry: takes no arguments, builds the shell and runs
// it on GTK's main loop until the user ends it.
#include "desktop/src/program/program_app.h"
#include "desktop/src/program/shell_wiring_real.h"

int main() {
  sc::program::ProgramOptions options;
  options.site = &sc::program::embedded_site();
  options.shell = sc::program::make_shell_wiring();
  sc::program::run_program(std::move(options));
}
