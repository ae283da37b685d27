/*
 * Each call of run_pairing_poll takes one role a step further and leaves the rest to later calls;
 * the context's joining and approving optionals hold the state in between. A joining request goes
 * first and shuts out the approving side. Without one a session is needed, and a challenge already
 * held is followed before new requests are looked for. A role ends when its optional is reset,
 * which frees the next poll for other work.
 */
#include "desktop/src/shell_core/pairing_poll.h"

#include <utility>

#include "desktop-core/session/device_name.h"
#include "desktop/src/shell_core/error_log.h"
#include "desktop/src/shell_core/session_start.h"

namespace sc::shell {
namespace {

// The lock is a temporary that ends with this statement, so the polls below do not hold the view
// while they wait for the client.
void show_pairing(WorkerContext& context, std::uint8_t side, std::string_view text, std::string_view code) {
  set_pair_status(*context.view->lock(), side, text, code);
}

void poll_joining(WorkerContext& context) {
  // A reference into the optional: it dangles after joining.reset(), so each branch that resets
  // returns or stops using it.
  PairingRequest& request = *context.joining;
  auto update = advance_pairing(request, context.client, context.random(), context.clock());
  if (!update) {
    context.joining.reset();
    show_pairing(context, kPairNone, kPairFailedText, "");
    return;
  }
  switch (update->kind) {
    case PairingUpdateKind::Waiting:
      return;
    case PairingUpdateKind::Code:
      show_pairing(context, kPairJoining, kPairCompareText, update->code);
      return;
    case PairingUpdateKind::Ended:
      context.joining.reset();
      show_pairing(context, kPairNone, kPairRefusedText, "");
      return;
    case PairingUpdateKind::Approved:
      break;
  }
  auto session = finish_pairing(request, context.client, context.secrets(), context.clock());
  if (!session) {
    // The request stays: the next poll is answered approved again and retries.
    show_error(*context.view->lock(), error_message(session.error()));
    return;
  }
  // Reset before start_session, so a session that fails to start does not send the next poll
  // through the finished approval again.
  context.joining.reset();
  show_pairing(context, kPairNone, kPairConfirmedText, "");
  auto started = start_session(context, std::move(*session));
  if (!started) {
    // The page says the computer is confirmed; without this the user would
    // not learn that the session did not start.
    append_error_log(context.log_path, kLogContextAction, started.error(), context.clock());
    show_error(*context.view->lock(), error_message(started.error()));
  }
}

void poll_approving(WorkerContext& context) {
  PairingChallenge& challenge = *context.approving;
  // Dereferencing the session relies on run_pairing_poll having checked it first.
  auto update = poll_reveal(challenge, *context.session, context.client, context.clock());
  if (!update || update->kind == PairingUpdateKind::Ended) {
    context.approving.reset();
    show_pairing(context, kPairNone, kPairEndedText, "");
    return;
  }
  // Any other kind leaves the challenge and the page as they are until the next poll.
  if (update->kind != PairingUpdateKind::Code) return;
  const Notice& notice = challenge.notice;
  show_pairing(context, kPairApproving, approving_prompt(notice.name, notice.kind, notice.created), update->code);
}

void look_for_requests(WorkerContext& context) {
  auto notices = list_pairings(*context.session, context.client);
  // A failed listing counts as an empty one: nothing is shown and the next poll asks again.
  if (!notices || notices->empty()) return;
  auto challenge =
      challenge_pairing(*context.session, context.client, notices->front(), context.random(), context.clock());
  if (!challenge) return;
  // The page is not touched yet; the prompt appears once poll_approving gets a code. Further
  // requests wait until this challenge is reset.
  context.approving.emplace(std::move(*challenge));
}

}  // namespace

std::string approving_prompt(std::string_view name, std::string_view kind, std::uint64_t created) {
  const std::string cleaned = device_name_from_text(name).value_or(std::string(kFallbackDeviceName));
  std::string text = "Новый компьютер просит доступ: ";
  text += cleaned;
  text += " · ";
  text += kind == "computer" ? "Компьютер" : "Телефон";
  text += " · ";
  text += std::to_string(created);
  return text;
}

void run_pairing_poll(WorkerContext& context) {
  if (context.joining) {
    poll_joining(context);
    return;
  }
  if (!context.session) return;
  if (context.approving) {
    poll_approving(context);
    return;
  }
  look_for_requests(context);
}

}  // namespace sc::shell
