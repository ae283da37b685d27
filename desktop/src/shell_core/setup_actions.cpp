// Setup actions: the reserve disk, the sync folder, a folder that already
// holds a copy of the files, and the end of the setup.
#include <system_error>
#include <utility>

#include "core/secret.h"
#include "desktop-core/paths/checked_paths.h"
#include "desktop-core/session/account_devices.h"
#include "desktop-core/session/recovery/account_recovery.h"
#include "desktop-core/sync/local_operations.h"
#include "desktop-core/sync/sync_root.h"
#include "desktop/src/shell_core/action_handler.h"
#include "desktop/src/shell_core/atomic_file.h"
#include "desktop/src/shell_core/reserve_check.h"

namespace sc::shell {
namespace {

ActionResult fail(ErrorCode code) { return std::unexpected(ActionError::of_code(code)); }

// False without a session too, so a caller that must tell the two apart tests the session first,
// as run_finish does.
bool is_paired(const WorkerContext& context) { return context.session && context.session->local.paired; }

}  // namespace

// Compares component by component, so "/a/bc" is not inside "/a/b", although the text begins the
// same. Equal paths count as inside. The disk is not consulted: links, "." and ".." are taken as
// written, so paths need a common canonical form for the answer to mean anything.
bool path_inside(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    // "/a/b/" iterates as "/", "a", "b" and an empty last component. This test must come before
    // the comparison below, which would refuse the inner path "/a/b" for having no component left.
    if (o->empty() && std::next(o) == outer.end()) return true;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// Keeps the choice in the context only; run_folder requires it and puts it into the settings. A
// disk that fails the check leaves an earlier choice in place.
ActionResult run_disk(WorkerContext& context, const actions::Disk& action) {
  auto size = check_reserve(context.session.get(), context.catalog_bytes, action.path);
  if (!size) return fail(size.error());
  context.reserve_disk = action.path;
  auto view = context.view->lock();
  view->step = kStepSyncFolder;
  view->disk = display_path(action.path);
  view->bytes = *size;
  return {};
}

// An existing folder is no error for create_directories. The folder is made before run_folder
// applies its checks, so it stays on disk even if they refuse it.
ActionResult run_default_folder(WorkerContext& context, const actions::DefaultFolder& action) {
  std::error_code error;
  std::filesystem::create_directories(action.path, error);
  if (error) return std::unexpected(ActionError::of_platform(error));
  return run_folder(context, action.path);
}

// Builds the settings in memory and moves the view to the recovery sheet; run_finish later writes
// them to disk. The reserve disk must have been chosen by run_disk before.
ActionResult run_folder(WorkerContext& context, const std::filesystem::path& path) {
  if (!context.reserve_disk) return fail(ErrorCode::Invalid);
  auto folder = canonical_dir(path);
  if (!folder) return fail(folder.error());
  auto reserve = reserve_dir(context.session.get(), *context.reserve_disk);
  if (!reserve) return fail(reserve.error());
  // The reserve may not be the sync folder or lie below it, or it would be part of the very files
  // it is kept apart from.
  if (path_inside(*reserve, *folder)) return fail(ErrorCode::Invalid);
  auto state = account_dir(context.data_dir, context.session.get());
  if (!state) return fail(state.error());
  std::error_code error;
  std::filesystem::create_directories(*state, error);
  if (error) return std::unexpected(ActionError::of_platform(error));
  auto root = create_sync_root(*folder, *state);
  if (!root) return fail(root.error());

  Settings settings{.folder = *folder, .disk = *context.reserve_disk};
  // Measured again, not carried over from run_disk: a disk that no longer passes is refused before
  // any recovery code is shown, and the view gets the current size.
  auto size = check_reserve(context.session.get(), context.catalog_bytes, settings.disk);
  if (!size) return fail(size.error());
  const bool paired = is_paired(context);
  if (!paired) {
    auto text = recovery_code_text(*context.session);
    if (!text) return fail(text.error());
    auto shown = show_sheet_in_view(*context.view, text->text());
    // Wiped before the result is looked at, so the code text is cleared on the failure path as
    // well.
    text->wipe();
    if (!shown) return fail(shown.error());
  }
  {
    auto view = context.view->lock();
    view->recovery_required = !paired;
    set_folders(*view, kStepRecoverySheet, display_path(settings.folder), display_path(settings.disk), *size);
  }
  // Moved last, because the view update above still reads both paths from settings.
  context.settings = std::move(settings);
  return {};
}

// Needs the settings left by run_folder, and on an unpaired device the confirmation that the
// recovery code was saved. A paired device was shown no code, so it passes without one.
ActionResult run_finish(WorkerContext& context, const actions::Finish& action) {
  if (!context.session) return fail(ErrorCode::Authentication);
  if (!is_paired(context) && !action.saved) return fail(ErrorCode::Invalid);
  if (!context.settings) return fail(ErrorCode::Invalid);
  auto path = settings_path(context.data_dir, context.session.get());
  if (!path) return fail(path.error());
  auto bytes = encode_settings(*context.settings);
  if (!bytes) return fail(ErrorCode::Io);
  // Through the atomic write: a write cut short must not leave a file that
  // makes every later start of a session fail.
  auto written = write_file_atomic(*path, as_bytes(*bytes));
  if (!written) return std::unexpected(ActionError::of_platform(written.error()));
  auto view = context.view->lock();
  // Reached only after the file is written: when the write fails, the sheet stays up and the
  // action can be repeated.
  clear_sheet(*view);
  view->step = kStepWorking;
  return {};
}

// Moves the sync to a folder that already holds the files. The settings change only in the final
// save_settings call, so a refusal before it leaves the current folder in use.
ActionResult run_change_copy(WorkerContext& context, const actions::ChangeCopy& action) {
  if (!context.settings) return fail(ErrorCode::Invalid);
  const Settings current = *context.settings;
  auto target = canonical_dir(action.path);
  if (!target) return fail(target.error());
  std::filesystem::path old = current.folder;
  // A current folder that has gone missing must not block the change, so its stored path then
  // serves for the comparisons. Other errors end the action.
  if (auto canonical = require_sync_dir(current.folder)) {
    old = *canonical;
  } else if (canonical.error() != ErrorCode::MissingFolder) {
    return fail(canonical.error());
  }
  if (*target == old) return {};
  auto state = account_dir(context.data_dir, context.session.get());
  if (!state) return fail(state.error());
  auto reserve = reserve_dir(context.session.get(), current.disk);
  if (!reserve) return fail(reserve.error());
  // The target is refused anywhere under the reserve's parent, not just under the reserve: with
  // the reserve at "/r/x", both "/r/x/y" and "/r/z" are refused.
  const std::filesystem::path reserve_folder = reserve->parent_path();
  if (path_inside(*target, old) || path_inside(old, *target) || path_inside(*state, *target) ||
      path_inside(*target, *state) || path_inside(*reserve, *target) || path_inside(*target, reserve_folder)) {
    return fail(ErrorCode::Invalid);
  }
  auto root = open_sync_root(*target, *state);
  if (!root) return fail(root.error());
  auto members = account_members(*context.session, context.client);
  if (!members) return fail(members.error());
  AccountSession& session = *context.session;
  TransferContext transfer{.client = context.client,
                           .token = session.login.token,
                           .master_key = session.local.master,
                           .context_id = session.account_id,
                           .signing_key = session.device_keys.sign_seed(),
                           .state_dir = *state,
                           .random = context.random()};
  // The folder must pass against the catalogue before it is saved as the sync folder.
  auto matches = check_folder_catalog(*root, transfer, *members);
  if (!matches) return fail(matches.error());
  return save_settings(context, Settings{.folder = *target, .disk = current.disk});
}

// Goes from the file to the view to the context, so a failed check or write leaves the shown and
// the used folders as they were.
ActionResult save_settings(WorkerContext& context, const Settings& settings) {
  auto size = check_reserve(context.session.get(), context.catalog_bytes, settings.disk);
  if (!size) return fail(size.error());
  auto path = settings_path(context.data_dir, context.session.get());
  if (!path) return fail(path.error());
  auto bytes = encode_settings(settings);
  if (!bytes) return std::unexpected(ActionError::encoding());
  auto written = write_file_atomic(*path, as_bytes(*bytes));
  if (!written) return std::unexpected(ActionError::of_platform(written.error()));
  // The temporary lock lasts until the end of this statement, so the view is already unlocked when
  // the context changes.
  set_folders(*context.view->lock(), kStepWorking, display_path(settings.folder), display_path(settings.disk),
              *size);
  context.settings = settings;
  return {};
}

}  // namespace sc::shell
