/*
 * Brackets one action with its visible state: error and busy are set before it, its outcome is
 * shown and logged after it. The view's lock is held only for these short updates, not while the
 * action runs.
 */
#include "desktop/src/shell_core/action_frame.h"

#include "desktop/src/shell_core/error_log.h"

namespace sc::shell {

ActionResult run_action_frame(SharedView& view, const std::filesystem::path& log_path, Action action,
                              const ActionHandler& handle, const UpdateInstaller& install, const Clock& clock) {
  {
    auto locked = view.lock();
    clear_error(*locked);
    locked->busy = true;
  }

  ActionResult result;
  if (auto* update = std::get_if<actions::InstallUpdate>(&action)) {
    {
      auto locked = view.lock();
      locked->update_ready.clear();
    }
    // An empty installer counts as an Io failure instead of being called, which would throw.
    Status installed = install ? install(std::move(*update)) : Status(std::unexpected(ErrorCode::Io));
    if (!installed) result = std::unexpected(ActionError::of_code(installed.error()));
  } else {
    result = handle ? handle(std::move(action)) : ActionResult(std::unexpected(ActionError::of_code(ErrorCode::Io)));
  }
  {
    // Whatever the handler left of the action goes now, secrets wiped.
    Action spent = std::move(action);
  }

  {
    // One lock covers both changes, so no reader sees the action ended without its error.
    auto locked = view.lock();
    locked->busy = false;
    if (!result) show_error(*locked, result.error().message());
  }
  if (!result && !log_path.empty()) {
    append_error_log(log_path, kLogContextAction, result.error().log_code(), clock);
  }
  return result;
}

}  // namespace sc::shell
