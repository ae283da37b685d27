/*
 * Runs the approving side of a pairing by answering a new computer's request, checking what it
 * later reveals, and either adding it to the account or turning it down. challenge_pairing turns a
 * listed notice into a PairingChallenge, poll_reveal moves that from Challenged to Revealed, and
 * approve_pairing or decline_pairing then consumes it. The offer made at the start travels inside
 * the challenge, then inside the verified reveal, so approval can compare the account as it is now
 * with what was offered. Failed checks are reported as Trust, while errors from the service calls
 * pass through unchanged.
 */
#include "desktop-core/session/pairing/pairing_challenge.h"

#include <algorithm>

#include "account/ed25519.h"
#include "account/state_builders.h"
#include "core/base64.h"
#include "core/hex.h"
#include "desktop-core/session/account_devices.h"
#include "desktop-core/session/pairing/pairing_fields.h"
#include "desktop-core/wire/service_routes.h"

namespace sc {
namespace {

// The new computer's opening from the payload of its request.
Result<PairingOpening> read_opening(const json::Value& payload) {
  if (!payload.is_object()) return std::unexpected(ErrorCode::Trust);
  auto device = parse_device_keys(payload.find("device"));
  if (!device) return std::unexpected(device.error());
  auto commitment = read_hex32_field(payload, "commit");
  if (!commitment) return std::unexpected(commitment.error());
  return PairingOpening{.public_form = *device, .commitment = *commitment};
}

// The member names must match what read_offer looks for on the new computer, where a missing or
// mistyped one makes the whole challenge unreadable. The offer's challenge bytes travel under the
// name "nonce".
json::Value challenge_payload(const ApproverPairingSession& challenged) {
  const PairingOffer& offer = challenged.offer;
  json::Value payload = json::Value::object();
  payload.set("account", json::Value::string(hex_string(offer.account_id)));
  payload.set("device", device_keys_json(offer.approver_public));
  payload.set("head", json::Value::string(hex_string(offer.head_hash)));
  payload.set("nonce", json::Value::string(hex_string(offer.challenge)));
  payload.set("sequence", json::Value::number(offer.head_sequence));
  return payload;
}

// Ends the challenge and tells the new computer, so it stops too; the
// outcome of the reject does not change the result.
void reject(PairingChallenge& challenge, ApiClient& client, const AccountSession& session) {
  // Ending first drops the held data even if the post fails. The notice survives end(), so its id
  // can still address the reject.
  challenge.end();
  (void)post_pairing_action(client, session.login.token, challenge.notice.id, pairing_action("reject"));
}

}  // namespace

// Clears both optionals whichever state it is called in, so calling it twice is harmless. The
// notice is kept because reject and the later polls still need its id.
void PairingChallenge::end() {
  state = PairingChallengeState::Ended;
  challenged.reset();
  revealed.reset();
}

Result<std::vector<Notice>> list_pairings(AccountSession& session, ApiClient& client) {
  return get_pairings(client, session.login.token);
}

AccountResult<ApproverPairingSession> make_pairing_challenge(const PairingOpening& opening, const DeviceKeys& keys,
                                                             const OpenedAccount& opened, RandomSource& random,
                                                             const Clock& clock) {
  const DevicePublicForm own = device_public_keys(keys);
  // Hash, account id and sequence come from this one reference, so the offer describes a single
  // state. If the offer names sequence 7 and the chain reaches 8 before the approval,
  // approve_pairing finds the references unequal and refuses.
  const StateRef head = account_state_ref(opened.head);
  PairingNonce challenge{};
  if (!random.fill(challenge)) return std::unexpected(AccountError::Randomness);
  const auto active = active_member_keys(opened.head);
  // Compares the whole public form, signing and wrapping key together, so a member sharing just
  // one of the two keys does not count.
  if (std::find(active.begin(), active.end(), own) == active.end()) {
    return std::unexpected(AccountError::NotMember);
  }
  return ApproverPairingSession{.opening = opening,
                                .offer = PairingOffer{.approver_public = own,
                                                      .challenge = challenge,
                                                      .head_hash = head.hash,
                                                      .account_id = head.account_id,
                                                      .head_sequence = head.sequence},
                                .started = clock.monotonic()};
}

Result<PairingChallenge> challenge_pairing(AccountSession& session, ApiClient& client, const Notice& notice,
                                           RandomSource& random, const Clock& clock) {
  auto opening = read_opening(notice.payload);
  if (!opening) return std::unexpected(opening.error());
  // Opens the account anew for this answer, so the offer names the head as it stands now and not
  // one remembered from an earlier request.
  auto opened = open_account_keys(session, client);
  if (!opened) return std::unexpected(opened.error());
  auto challenged = make_pairing_challenge(*opening, session.device_keys, *opened, random, clock);
  // Randomness and NotMember both become Trust here; a caller that must tell them apart has to
  // call make_pairing_challenge itself.
  if (!challenged) return std::unexpected(ErrorCode::Trust);

  // The window's start was stamped before this post, so time spent sending counts against it. On
  // failure no challenge object is returned, and another call for the same notice draws new random
  // bytes.
  auto sent = post_pairing_action(client, session.login.token, notice.id,
                                  pairing_action("challenge", challenge_payload(*challenged)));
  if (!sent) return std::unexpected(sent.error());

  PairingChallenge challenge;
  challenge.notice = notice;
  challenge.challenged.emplace(*challenged);
  challenge.state = PairingChallengeState::Challenged;
  return challenge;
}

Result<VerifiedReveal> check_reveal(const json::Value& payload, const ApproverPairingSession& challenged,
                                    const Clock& clock) {
  const json::Value* request = payload.find("request");
  if (request == nullptr || !request->is_string()) return std::unexpected(ErrorCode::Trust);
  auto bundle_bytes = base64_decode(request->string_value());
  if (!bundle_bytes) return std::unexpected(ErrorCode::Trust);
  auto nonce = read_hex32_field(payload, "nonce");
  if (!nonce) return std::unexpected(ErrorCode::Trust);
  auto bundle = parse_pairing_bundle(*bundle_bytes);
  if (!bundle) return std::unexpected(ErrorCode::Trust);
  // Decoding and parsing above establish just the form of the reveal. This call ties it to the
  // stored opening and offer, and takes the clock because a late reveal must fail as well.
  auto verified = verify_pairing_reveal(challenged, *nonce, *bundle, clock);
  if (!verified) return std::unexpected(ErrorCode::Trust);
  return std::move(*verified);
}

Result<PairingUpdate> poll_reveal(PairingChallenge& challenge, AccountSession& session, ApiClient& client,
                                  const Clock& clock) {
  auto resource = get_pairing(client, session.login.token, challenge.notice.id);
  if (!resource) return std::unexpected(resource.error());
  auto phase = pairing_phase(resource->root());
  if (!phase) return std::unexpected(phase.error());

  // Tested before the state, so a request that was withdrawn or turned down ends the challenge
  // even when the code is already on show.
  if (*phase == "cancelled" || *phase == "rejected") {
    challenge.end();
    return PairingUpdate::ended();
  }
  if (challenge.state == PairingChallengeState::Challenged) {
    if (*phase == "reveal") {
      // Copied because end() on the next line resets the optional it lives in. Ending before the
      // check means a reveal that fails cannot be tried a second time against the same challenge.
      const ApproverPairingSession challenged = *challenge.challenged;
      challenge.end();
      const json::Value* payload = resource->root().find("payload");
      auto verified = payload == nullptr ? Result<VerifiedReveal>(std::unexpected(ErrorCode::Trust))
                                         : check_reveal(*payload, challenged, clock);
      if (!verified) {
        reject(challenge, client, session);
        return std::unexpected(verified.error());
      }
      challenge.revealed.emplace(std::move(*verified));
      challenge.state = PairingChallengeState::Revealed;
      return PairingUpdate::code_of(pairing_code_approver(*challenge.revealed));
    }
    // Without a reveal in time the request can never be approved; holding
    // it would keep this computer from answering any other request.
    if (!pairing_window_open(challenge.challenged->started, clock)) {
      reject(challenge, client, session);
      return std::unexpected(ErrorCode::Trust);
    }
    // Any phase other than a reveal or an ending one counts as waiting while the window is open.
    // With a challenge stamped at 1000 s, a poll at 1300 s returns here, while one at 1601 s has
    // already been rejected above.
    return PairingUpdate::waiting();
  }
  // The code is computed again from the stored reveal at each poll, so later changes to the
  // relayed payload cannot alter what the user compares.
  if (challenge.state == PairingChallengeState::Revealed) {
    return PairingUpdate::code_of(pairing_code_approver(*challenge.revealed));
  }
  return PairingUpdate::waiting();
}

Status approve_pairing(PairingChallenge challenge, ApiClient& client, AccountSession& session, RandomSource& random,
                       const Clock& clock) {
  if (challenge.state != PairingChallengeState::Revealed) return std::unexpected(ErrorCode::Trust);
  const VerifiedReveal& reveal = *challenge.revealed;
  auto opened = open_account_keys(session, client);
  if (!opened) return std::unexpected(opened.error());
  // Checked after the account has been opened, so the time taken by that call counts too. A user
  // who confirms late gets Trust before any new state is built.
  if (!pairing_window_open(reveal.session.started, clock)) return std::unexpected(ErrorCode::Trust);
  // The offer named this computer's keys, and the comparison code belongs to that offer. A session
  // that now holds other keys must not sign the approval in their place.
  if (device_public_keys(session.device_keys) != reveal.session.offer.approver_public) {
    return std::unexpected(ErrorCode::Trust);
  }
  // A chain that moved on since the offer cannot take this request: the new
  // computer checks the approval against the head it was offered.
  if (account_state_ref(opened->head) != reveal.session.offer.head_ref()) return std::unexpected(ErrorCode::Trust);

  const AddMemberChange change{.bundle = reveal.bundle, .bundle_hash = pairing_bundle_hash(reveal.bundle)};
  auto next = build_next_state(*opened, session.device_keys, change, random);
  if (!next) return std::unexpected(ErrorCode::Trust);
  const StateRef next_ref = account_state_ref(*next);
  // The signature covers the revealed nonce together with the reference of the new state, so a
  // proof made for another pairing or another state does not fit. It needs next_ref, hence the
  // state is built first.
  const Signature64 proof =
      ed25519_sign(session.device_keys.sign_seed(), pairing_fresh_message(reveal.nonce, next_ref));

  json::Value payload = json::Value::object();
  payload.set("proof", json::Value::string(hex_string(proof)));
  payload.set("state", json::Value::string(base64_encode(encode_signed_account_state(*next))));
  return post_pairing_action(client, session.login.token, challenge.notice.id,
                             pairing_action("approve", std::move(payload)));
}

Status decline_pairing(PairingChallenge challenge, ApiClient& client, AccountSession& session) {
  // Posts before ending and returns the post's own result, so the caller learns of a failed reject
  // although its challenge is already used up.
  auto sent = post_pairing_action(client, session.login.token, challenge.notice.id, pairing_action("reject"));
  challenge.end();
  return sent;
}

}  // namespace sc
