/*
 * Maps each kind of action to the routine that carries it out. The choice is made by the type the
 * variant holds: std::visit calls the lambda for that type, and the compile-time chain inside
 * keeps just one branch for it. The routines get the shared worker context, some also the action
 * or its path, and their result goes back to the caller unchanged.
 */
#include "desktop/src/shell_core/action_handler.h"

#include <type_traits>

namespace sc::shell {

ActionResult handle_action(WorkerContext& context, Action&& action) {
  // The action is visited as an lvalue, so kind refers to the payload in place. Routines such as
  // run_sign_in can change it through that reference, and whatever they leave stays in the
  // caller's action.
  return std::visit(
      [&context](auto& kind) -> ActionResult {
        using Kind = std::decay_t<decltype(kind)>;
        // The visitor must compile for every alternative, so InstallUpdate has a branch too,
        // although run_action_frame sends that kind to its installer instead.
        if constexpr (std::is_same_v<Kind, actions::InstallUpdate>) {
          return std::unexpected(ActionError::of_code(ErrorCode::Io));
        } else if constexpr (std::is_same_v<Kind, actions::TrashChange>) {
          return run_trash_change(context, kind);
        } else if constexpr (std::is_same_v<Kind, actions::ListInvites>) {
          return run_list_invites(context);
        } else if constexpr (std::is_same_v<Kind, actions::CreateInvite>) {
          return run_create_invite(context);
        } else if constexpr (std::is_same_v<Kind, actions::RevokeInvite>) {
          return run_revoke_invite(context, kind);
        } else if constexpr (std::is_same_v<Kind, actions::HideInvite>) {
          return run_hide_invite(context);
        } else if constexpr (std::is_same_v<Kind, actions::Recover>) {
          return run_recover(context, kind);
        } else if constexpr (std::is_same_v<Kind, actions::ShowSheet>) {
          return run_show_sheet(context, kind);
        } else if constexpr (std::is_same_v<Kind, actions::SaveSheet>) {
          return run_save_sheet(context, kind);
        } else if constexpr (std::is_same_v<Kind, actions::HideSheet>) {
          return run_hide_sheet(context);
        } else if constexpr (std::is_same_v<Kind, actions::Transfer>) {
          return run_transfer(context, kind);
        } else if constexpr (std::is_same_v<Kind, actions::PairYes>) {
          return run_pair_yes(context);
        } else if constexpr (std::is_same_v<Kind, actions::PairNo>) {
          return run_pair_no(context);
        } else if constexpr (std::is_same_v<Kind, actions::RevokeDevice>) {
          return run_revoke_device(context, kind);
        } else if constexpr (std::is_same_v<Kind, actions::SignIn>) {
          return run_sign_in(context, kind);
        } else if constexpr (std::is_same_v<Kind, actions::Disk>) {
          return run_disk(context, kind);
        } else if constexpr (std::is_same_v<Kind, actions::DefaultFolder>) {
          return run_default_folder(context, kind);
        } else if constexpr (std::is_same_v<Kind, actions::Folder>) {
          // kind.path may be named here because if constexpr discards this branch for the other
          // kinds.
          return run_folder(context, kind.path);
        } else if constexpr (std::is_same_v<Kind, actions::ChangeCopy>) {
          return run_change_copy(context, kind);
        } else if constexpr (std::is_same_v<Kind, actions::Finish>) {
          return run_finish(context, kind);
        } else if constexpr (std::is_same_v<Kind, actions::AddFiles>) {
          return run_add_files(context, kind);
        } else if constexpr (std::is_same_v<Kind, actions::DeleteFiles>) {
          return run_delete_files(context, kind);
        } else if constexpr (std::is_same_v<Kind, actions::OpenItem>) {
          return run_open_item(context, kind);
        } else if constexpr (std::is_same_v<Kind, actions::Retry>) {
          // Retry has no work of its own; success is enough, since the frame has already emptied
          // the error.
          return {};
        } else if constexpr (std::is_same_v<Kind, actions::OpenFolder>) {
          return run_open_folder(context);
        } else {
          // A kind added to Action without a branch above stops the build here rather than logging
          // the user out.
          static_assert(std::is_same_v<Kind, actions::Logout>);
          return run_logout(context);
        }
      },
      action);
}

}  // namespace sc::shell
