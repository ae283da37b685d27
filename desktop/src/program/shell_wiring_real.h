#pragma once
// The shell core behind the program's seam: View and Ui, the page commands
// through invoke_dispatch, the worker with its platform services, the update
// task, and the notification's restore.
#include <memory>

#include "desktop/src/program/shell_wiring.h"

namespace sc::program {

[[nodiscard]] std::unique_ptr<ShellWiring> make_shell_wiring();

}  // namespace sc::program
