// Invitation, device and recovery-sheet actions.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/secret.h"
#include "desktop-core/recovery_sheet/recovery_pdf.h"
#include "desktop-core/recovery_sheet/recovery_png.h"
#include "desktop-core/session/account_devices.h"
#include "desktop-core/session/invites.h"
#include "desktop-core/session/recovery/account_recovery.h"
#include "desktop-core/paths/unique_fd.h"
#include "desktop/src/shell_core/action_handler.h"

namespace sc::shell {
namespace {

ActionResult fail(ErrorCode code) { return std::unexpected(ActionError::of_code(code)); }

// The caller must have checked the session, which is dereferenced here unchecked. The request runs
// before the view is locked, and a failure leaves the old list in place.
ActionResult reload_invites(WorkerContext& context) {
  auto invites = list_invites(context.client, context.session->login.token);
  if (!invites) return fail(invites.error());
  context.view->lock()->invites = std::move(*invites);
  return {};
}

// write may take fewer bytes than asked: with 10 to go and 4 written, the next round starts 4
// bytes on with 6 left. An interrupted call is repeated, while a result of 0 counts as failure so
// the loop cannot spin. The fsync makes a late disk error part of the result.
bool write_and_flush(int fd, ByteView bytes) {
  const std::uint8_t* data = bytes.data();
  std::size_t size = bytes.size();
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return ::fsync(fd) == 0;
}

}  // namespace

// Rendering comes before the lock, so a failed render leaves the view as it was. The image shows
// the code too, so its buffer is wiped once the view is set.
Status show_sheet_in_view(SharedView& view, std::string_view code_text) {
  auto png = render_recovery_png(code_text);
  if (!png) return std::unexpected(ErrorCode::Io);
  set_sheet(*view.lock(), code_text, png->view());
  png->wipe();
  return {};
}

ActionResult run_list_invites(WorkerContext& context) {
  if (!context.session) return fail(ErrorCode::Authentication);
  return reload_invites(context);
}

// A missing invite site is not a failure here: it sets a flag for the page and the list is still
// reloaded. Other errors end the action before the reload.
ActionResult run_create_invite(WorkerContext& context) {
  if (!context.session) return fail(ErrorCode::Authentication);
  auto link = create_invite(context.client, context.session->login.token);
  if (link) {
    // This lock must end with the branch, because reload_invites locks the view again.
    auto view = context.view->lock();
    view->invite_site_missing = false;
    view->invite_link = SecretText::copy_of(*link);
  } else if (link.error() == ErrorCode::InviteSite) {
    context.view->lock()->invite_site_missing = true;
  } else {
    return fail(link.error());
  }
  if (link) wipe_string(*link);
  return reload_invites(context);
}

ActionResult run_revoke_invite(WorkerContext& context, const actions::RevokeInvite& action) {
  if (!context.session) return fail(ErrorCode::Authentication);
  auto revoked = revoke_invite(context.client, context.session->login.token, action.id);
  if (!revoked) return fail(revoked.error());
  // The shown link goes whichever invite was revoked; no check is made whether it belonged to this
  // one.
  context.view->lock()->invite_link.wipe();
  return reload_invites(context);
}

ActionResult run_hide_invite(WorkerContext& context) {
  context.view->lock()->invite_link.wipe();
  return {};
}

ActionResult run_revoke_device(WorkerContext& context, const actions::RevokeDevice& action) {
  if (!context.session) return fail(ErrorCode::Authentication);
  auto revoked = revoke_device(*context.session, context.client, action.id, context.random());
  if (!revoked) return fail(revoked.error());
  return {};
}

ActionResult run_show_sheet(WorkerContext& context, actions::ShowSheet& action) {
  // Cleared first, so a failed attempt leaves no earlier sheet on display.
  clear_sheet(*context.view->lock());
  // A second copy of the password, so each path below has to wipe it, the one without a session
  // included.
  std::string password(action.password.view());
  action.password.wipe();
  if (!context.session) {
    wipe_string(password);
    return fail(ErrorCode::Authentication);
  }
  auto text = recovery_code_text_checked(*context.session, context.client, password);
  wipe_string(password);
  if (!text) return fail(text.error());
  auto shown = show_sheet_in_view(*context.view, text->text());
  text->wipe();
  if (!shown) return fail(shown.error());
  return {};
}

ActionResult run_save_sheet(WorkerContext& context, const actions::SaveSheet& action) {
  // Cloned under a lock that ends with this statement, so drawing and disk writes do not hold up
  // other users of the view.
  SecretText code = context.view->lock()->sheet.clone();
  auto pdf = write_recovery_pdf(code.view());
  code.wipe();
  if (!pdf) return std::unexpected(ActionError::of_sheet(pdf.error()));
  // O_EXCL refuses a path that already exists, so no file is overwritten, and 0600 keeps the sheet
  // to its owner.
  UniqueFd file(::open(action.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) {
    pdf->wipe();
    return fail(ErrorCode::Io);
  }
  const bool written = write_and_flush(file.get(), pdf->view());
  pdf->wipe();
  // release gives up ownership first, so the descriptor is not closed twice. The result counts
  // because close can still report a write error.
  const bool closed = ::close(file.release()) == 0;
  if (!written || !closed) {
    // A sheet cut short still holds part of the recovery code; it goes.
    (void)::unlink(action.path.c_str());
    return fail(ErrorCode::Io);
  }
  return {};
}

ActionResult run_hide_sheet(WorkerContext& context) {
  auto view = context.view->lock();
  // While the recovery sheet is the current step, hiding succeeds without clearing anything.
  if (view->step != kStepRecoverySheet) clear_sheet(*view);
  return {};
}

}  // namespace sc::shell
