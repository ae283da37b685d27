#pragma once
// The shell core behind the program's seam: View and Ui, the page commands
// through invoke_dispatch, the worker with its platform services, the update
// task, and the notification's restore.
#include <memory>

#include "core/error_code.h"
#include "desktop/src/program/page_commands.h"
#include "desktop/src/program/shell_wiring.h"
#include "desktop/src/shell_core/page_commands.h"
#include "desktop/src/shell_core/action.h"
#include "desktop/src/shell_core/update/installer.h"
#include "desktop/src/shell_core/view.h"

namespace sc::program {

[[nodiscard]] std::unique_ptr<ShellWiring> make_shell_wiring();

// The page commands behind the bridge, over `context` (which must outlive
// them): invoke_dispatch_text on the main thread, and `choose` on a thread of
// its own, answered through the responder; when no thread can be started,
// `choose` is rejected at once with the Io message.
[[nodiscard]] std::unique_ptr<PageCommands> make_page_commands(const shell::CommandContext* context);

// The notification's "restore": TrashChange (restore) with the ids of every
// trash row the view holds, in their order; nothing while the status is
// "paused" or without rows. The view stays locked while sending.
void send_restore_all_trash(const shell::Ui& ui);

// The update task's install action as the worker's channel carries it (the
// release in compact JSON), and back again on the worker for the install
// step; Io when the release no longer reads.
[[nodiscard]] shell::actions::InstallUpdate to_worker_action(shell::update::InstallUpdate action);
[[nodiscard]] Result<shell::update::InstallUpdate> from_worker_action(shell::actions::InstallUpdate&& action);

}  // namespace sc::program
