#pragma once
// WIRING POINT: the stand-in for the shell core until its adapter is linked.
// It keeps the program's own behaviour testable (window, tray, close
// handling) and answers every page command with the Io message; replace
// make_shell_wiring() with the adapter over View, Ui, invoke_dispatch, the
// update task and the worker. The adapter hands on:
//  - ServerSettings: server_url and service_key to the worker (checked there
//    like built-in values), update_public_key to the update task;
//  - `startup`: platform::set_autostart(autostart_entry_path(kApplicationId),
//    enabled, running_program_path(), kProductName), any failure answered
//    with the page's fixed text;
//  - `choose`: its dialog through platform::run_file_dialog_blocking on a
//    thread of its own, the reply through the responder (nullopt from invoke);
//  - ProgramHooks::post_trash_notification for the worker's mass deletion,
//    show_main_window and exit_program for the update install.
#include <memory>

#include "desktop/src/program/shell_wiring.h"

namespace sc::program {

[[nodiscard]] std::unique_ptr<ShellWiring> make_shell_wiring();

}  // namespace sc::program
