#pragma once
// The worker's action handler: one routine per kind of action, chosen by the
// kind. Each runs on the worker thread with the worker's state, inside the
// action frame (which clears `error`, sets `busy`, and shows and logs a
// failure); the action's secrets are wiped when it is destroyed.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "desktop/src/shell_core/action.h"
#include "desktop/src/shell_core/worker.h"

namespace sc::shell {

// Every kind but InstallUpdate, which the loop runs itself (Io here).
[[nodiscard]] ActionResult handle_action(WorkerContext& context, Action&& action);

// Sign-in, pairing, recovery and logout.
[[nodiscard]] ActionResult run_sign_in(WorkerContext& context, actions::SignIn& action);
[[nodiscard]] ActionResult run_transfer(WorkerContext& context, actions::Transfer& action);
[[nodiscard]] ActionResult run_pair_yes(WorkerContext& context);
[[nodiscard]] ActionResult run_pair_no(WorkerContext& context);
[[nodiscard]] ActionResult run_recover(WorkerContext& context, actions::Recover& action);
[[nodiscard]] ActionResult run_logout(WorkerContext& context);
// The e-mail with Unicode white space removed at both ends.
[[nodiscard]] std::string trim_email(std::string_view email);

// Setup.
[[nodiscard]] ActionResult run_disk(WorkerContext& context, const actions::Disk& action);
[[nodiscard]] ActionResult run_default_folder(WorkerContext& context, const actions::DefaultFolder& action);
[[nodiscard]] ActionResult run_folder(WorkerContext& context, const std::filesystem::path& path);
[[nodiscard]] ActionResult run_change_copy(WorkerContext& context, const actions::ChangeCopy& action);
[[nodiscard]] ActionResult run_finish(WorkerContext& context, const actions::Finish& action);
// Makes sure of the reserve for the new settings, writes "desktop.json"
// atomically, shows the folders at the working step and adopts the settings.
[[nodiscard]] ActionResult save_settings(WorkerContext& context, const Settings& settings);
// Whether `inner` lies inside `outer`, component by component (a path lies
// inside itself).
[[nodiscard]] bool path_inside(const std::filesystem::path& inner, const std::filesystem::path& outer);

// Files and trash.
[[nodiscard]] ActionResult run_add_files(WorkerContext& context, const actions::AddFiles& action);
[[nodiscard]] ActionResult run_delete_files(WorkerContext& context, const actions::DeleteFiles& action);
[[nodiscard]] ActionResult run_open_item(WorkerContext& context, const actions::OpenItem& action);
[[nodiscard]] ActionResult run_open_folder(WorkerContext& context);
[[nodiscard]] ActionResult run_trash_change(WorkerContext& context, const actions::TrashChange& action);

// Invitations, devices and the recovery sheet.
[[nodiscard]] ActionResult run_list_invites(WorkerContext& context);
[[nodiscard]] ActionResult run_create_invite(WorkerContext& context);
[[nodiscard]] ActionResult run_revoke_invite(WorkerContext& context, const actions::RevokeInvite& action);
[[nodiscard]] ActionResult run_hide_invite(WorkerContext& context);
[[nodiscard]] ActionResult run_revoke_device(WorkerContext& context, const actions::RevokeDevice& action);
[[nodiscard]] ActionResult run_show_sheet(WorkerContext& context, actions::ShowSheet& action);
[[nodiscard]] ActionResult run_save_sheet(WorkerContext& context, const actions::SaveSheet& action);
[[nodiscard]] ActionResult run_hide_sheet(WorkerContext& context);
// Renders the sheet's QR image and shows the sheet; Io when rendering fails
// (nothing changes then).
[[nodiscard]] Status show_sheet_in_view(SharedView& view, std::string_view code_text);

}  // namespace sc::shell
