#pragma once
// The frame the worker loop puts around every action it receives.
#include <filesystem>
#include <functional>

#include "core/clock.h"
#include "desktop/src/shell_core/action.h"
#include "desktop/src/shell_core/view.h"

namespace sc::shell {

// Runs one action (every kind but InstallUpdate) with the worker's state.
using ActionHandler = std::function<ActionResult(Action&&)>;
// Installs a pending update (the payload of InstallUpdate).
using UpdateInstaller = std::function<Status(actions::InstallUpdate&&)>;

// 1. error emptied, busy set (one lock);
// 2. InstallUpdate: update_ready emptied (one lock), then `install`, whose
//    failure code becomes an ActionError of kind Code; every other kind goes
//    to `handle`;
// 3. busy cleared and, on failure, error set to the failure's message (one lock);
// 4. on failure one "action" line in the error log at `log_path` with the
//    failure's log code (an empty path writes nothing).
// The action is destroyed before it returns (its secrets wiped). The caller
// then makes the next sync cycle due at once. The outcome is returned for
// the caller's own bookkeeping only; it has already been shown and logged.
ActionResult run_action_frame(SharedView& view, const std::filesystem::path& log_path, Action action,
                              const ActionHandler& handle, const UpdateInstaller& install,
                              const Clock& clock = system_clock());

}  // namespace sc::shell
