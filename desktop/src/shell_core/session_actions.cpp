// Sign-in, pairing, recovery and logout actions.
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "core/secret.h"
#include "core/utf8.h"
#include "desktop-core/paths/checked_paths.h"
#include "desktop-core/session/device_name.h"
#include "desktop-core/session/recovery/account_recovery.h"
#include "desktop-core/session/sign_in.h"
#include "desktop-core/sync/sync_pass.h"
#include "desktop/src/shell_core/action_handler.h"
#include "desktop/src/shell_core/pairing_poll.h"
#include "desktop/src/shell_core/session_start.h"

namespace sc::shell {
namespace {

constexpr std::string_view kPairWaitingText = "Ожидание подтверждения";
constexpr std::string_view kPairCancelledText = "Подключение отменено";
// A sheet file is read up to 16 MiB and one byte: the reader refuses
// anything longer, so the extra byte is enough to tell.
constexpr std::size_t kSheetFileReadLimit = (16u << 20) + 1;

ActionResult fail(ErrorCode code) { return std::unexpected(ActionError::of_code(code)); }

// The temporary from lock() lives to the end of the statement, so the view is held for this one
// change and not during the network calls around it.
void show_pairing(WorkerContext& context, std::uint8_t side, std::string_view text) {
  set_pair_status(*context.view->lock(), side, text, "");
}

// The set matches Unicode's White_Space property. U+200B (zero width space) lies just past the
// 0x2000 to 0x200A range, so it counts as text and stays in an address.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Reads at most `limit` bytes of an open file.
Result<SecretBytes> read_limited(int fd, std::size_t limit) {
  SecretBytes bytes;
  // Asks for the whole limit before the file's length is known; the loop never appends past it.
  bytes.reserve(limit);
  std::uint8_t chunk[65536];
  while (bytes.size() < limit) {
    // read() may return less than asked, so the remainder is worked out anew on each turn. With
    // the sheet limit of 16777217 bytes, 256 full chunks leave a last request of 1 byte.
    const std::size_t want = std::min(sizeof chunk, limit - bytes.size());
    const ssize_t got = ::read(fd, chunk, want);
    // A signal that arrives before any byte was read is no failure; the same read is tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // The stack chunk may still hold a piece from an earlier turn, so it is wiped on this way
      // out as well as after the loop.
      wipe_memory(chunk, sizeof chunk);
      return std::unexpected(ErrorCode::Io);
    }
    if (got == 0) break;
    bytes.append(std::span<const std::uint8_t>(chunk, static_cast<std::size_t>(got)));
  }
  wipe_memory(chunk, sizeof chunk);
  return bytes;
}

}  // namespace

// Walks the text once: `begin` is set at the first character that is not a space, and `end` moves
// past each such character, so inner spaces survive. For " a b " begin is 1 and end is 4, giving
// "a b". A text of spaces alone gives an empty string.
std::string trim_email(std::string_view email) {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool seen = false;
  for (std::size_t i = 0; i < email.size();) {
    char32_t c = 0;
    std::size_t length = decode_utf8_at(email, i, c);
    const bool space = length != 0 && is_unicode_space(c);
    // A byte that does not decode counts as one character of text: it is kept, and the loop still
    // moves forward.
    if (length == 0) length = 1;
    if (!space) {
      if (!seen) begin = i;
      seen = true;
      end = i + length;
    }
    i += length;
  }
  return seen ? std::string(email.substr(begin, end - begin)) : std::string();
}

// The old heartbeat is stopped before the new sign-in is tried; start_session starts the next one
// on success.
ActionResult run_sign_in(WorkerContext& context, actions::SignIn& action) {
  stop_heartbeat(context);
  context.view->lock()->confirm_again = false;
  // After the action's own text is wiped, this function has one local copy left to clear.
  std::string password(action.password.view());
  action.password.wipe();
  SignInRefusal refusal = SignInRefusal::None;
  auto session =
      sign_in(context.client, context.secrets(), trim_email(action.email), password, context.random(), &refusal);
  // Wiped before the result is looked at, so that no return below can skip it.
  wipe_string(password);
  if (!session) {
    // A request to confirm again is not reported as an error: the view's flag carries it and the
    // action succeeds without a session. The flag was cleared at the start, so it speaks for the
    // latest attempt.
    if (session.error() == ErrorCode::ConfirmAgain) {
      context.view->lock()->confirm_again = true;
      return {};
    }
    if (refusal == SignInRefusal::NotAMember) return std::unexpected(ActionError::not_a_member());
    return fail(session.error());
  }
  auto started = start_session(context, std::move(*session));
  if (!started) return fail(started.error());
  return {};
}

// Starts the joining side of a pairing. The request is kept in context.joining, where run_pair_yes
// confirms it and run_pair_no cancels it; a second request, or one made during a session, is
// refused as Busy.
ActionResult run_transfer(WorkerContext& context, actions::Transfer& action) {
  std::string password(action.password.view());
  action.password.wipe();
  if (context.joining || context.session) {
    wipe_string(password);
    return fail(ErrorCode::Busy);
  }
  const std::string name = device_name();
  auto request =
      start_pairing(context.client, trim_email(action.email), password, name, context.random(), context.clock());
  wipe_string(password);
  if (!request) return fail(request.error());
  context.joining.emplace(std::move(*request));
  show_pairing(context, kPairJoining, kPairWaitingText);
  return {};
}

// Answers "yes" for whichever side is pending. The joining side is looked at first, so a challenge
// in context.approving waits while a join request exists. With neither pending it succeeds and
// changes nothing.
ActionResult run_pair_yes(WorkerContext& context) {
  if (context.joining) {
    // The request is confirmed in place and stays in context.joining, whether or not this
    // succeeds.
    auto confirmed = confirm_pairing_code(*context.joining, context.clock());
    if (!confirmed) return fail(confirmed.error());
    show_pairing(context, kPairJoining, kPairWaitingText);
    return {};
  }
  if (!context.approving) return {};
  PairingChallenge challenge = std::move(*context.approving);
  // Moving out of an optional leaves it engaged, so the reset is what empties the slot. The
  // challenge is used up here, and a failed approval cannot be repeated with it.
  context.approving.reset();
  show_pairing(context, kPairNone, "");
  if (!context.session) return fail(ErrorCode::Authentication);
  auto approved =
      approve_pairing(std::move(challenge), context.client, *context.session, context.random(), context.clock());
  if (!approved) return fail(approved.error());
  show_pairing(context, kPairNone, kPairConfirmedText);
  return {};
}

// Takes both pending sides out of the context and updates the view before the server is told, so a
// failed call returns its error with nothing left pending here.
ActionResult run_pair_no(WorkerContext& context) {
  std::optional<PairingChallenge> approving = std::move(context.approving);
  std::optional<PairingRequest> joining = std::move(context.joining);
  context.approving.reset();
  context.joining.reset();
  // `approving` is still engaged after the move into it, so it tells a refused device from a
  // cancelled request of our own.
  show_pairing(context, kPairNone, approving ? kPairRefusedText : kPairCancelledText);
  if (joining) {
    auto cancelled = cancel_pairing(std::move(*joining), context.client);
    if (!cancelled) return fail(cancelled.error());
  }
  if (approving) {
    if (!context.session) return fail(ErrorCode::Authentication);
    auto declined = decline_pairing(std::move(*approving), context.client, *context.session);
    if (!declined) return fail(declined.error());
  }
  return {};
}

// Recovers with a sheet file or a typed code; when a file is given, the typed code is not used.
ActionResult run_recover(WorkerContext& context, actions::Recover& action) {
  std::string password(action.password.view());
  action.password.wipe();
  if (context.session) {
    wipe_string(password);
    return fail(ErrorCode::Busy);
  }
  SecretBytes file_bytes;
  if (action.file) {
    auto file = open_regular_file(*action.file);
    if (!file) {
      wipe_string(password);
      return fail(file.error());
    }
    auto read = read_limited(file->get(), kSheetFileReadLimit);
    if (!read) {
      wipe_string(password);
      return fail(read.error());
    }
    file_bytes = std::move(*read);
  }
  // The source holds only a view into file_bytes or action.code, so both must stay unwiped until
  // recover_account has returned.
  const RecoveryCodeSource source = action.file ? RecoveryCodeSource(RecoveryCodeFile{file_bytes.view()})
                                                : RecoveryCodeSource(TypedRecoveryCode{action.code.view()});
  auto session = recover_account(context.client, context.secrets(), context.service_key, trim_email(action.email),
                                 password, source, context.random(), context.clock());
  wipe_string(password);
  file_bytes.wipe();
  action.code.wipe();
  if (!session) return std::unexpected(ActionError::of_recovery(session.error()));
  // A pending join request is dropped only once recovery has succeeded; a failed recovery leaves
  // it waiting.
  context.joining.reset();
  show_pairing(context, kPairNone, "");
  auto started = start_session(context, std::move(*session));
  if (!started) return fail(started.error());
  return {};
}

// Clears the local state first and tells the server last, so this computer is signed out even when
// the server call fails and its error is returned.
ActionResult run_logout(WorkerContext& context) {
  stop_heartbeat(context);
  context.approving.reset();
  context.joining.reset();
  context.settings.reset();
  context.reserve_disk.reset();
  context.catalog_bytes = 0;
  context.counted_catalog.reset();
  // The kept catalogue (the account's file list) and the key copy it is
  // checked against go with the session.
  context.pass_memory = std::make_unique<PassMemory>();
  // Another copy of the program may take the account over from here.
  context.state_lock.release();
  {
    // Both secrets go under one lock. The block ends that lock before the next statement takes it
    // again.
    auto view = context.view->lock();
    clear_sheet(*view);
    view->invite_link.wipe();
  }
  reset_view_after_sign_out(*context.view->lock());
  // The local pointer keeps the session alive for sign_out after the context has let go of it.
  std::shared_ptr<AccountSession> session = std::move(context.session);
  context.session.reset();
  if (!session) return {};
  auto ended = sign_out(*session, context.client);
  if (!ended) return fail(ended.error());
  return {};
}

}  // namespace sc::shell
