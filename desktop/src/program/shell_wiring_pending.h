#pragma once
// WIRING POINT: the stand-in for the shell core until its adapter is linked.
// It keeps the program's own behaviour testable (window, tray, close
// handling) and answers every page command with the Io message; replace
// make_shell_wiring() with the adapter over View, Ui, invoke_dispatch, the
// update task and the worker.
#include <memory>

#include "desktop/src/program/shell_wiring.h"

namespace sc::program {

[[nodiscard]] std::unique_ptr<ShellWiring> make_shell_wiring();

}  // namespace sc::program
