#pragma once
// The approving side of pairing: a signed-in member lists the requests of
// new computers, answers one with a challenge naming the head of its chain,
// checks the reveal against the commitment the request carried, shows the
// same comparison code as the new computer, and on its user's word adds the
// new computer to the account with a new state and a fresh proof over it.
// A reveal that does not check is rejected at once.
//
// Every step is accepted only within 600 s of the challenge (monotonic
// clock). A challenge that has had no reveal when the window closes is
// ended and rejected, so the computer is free to answer other requests.
#include <cstdint>
#include <optional>
#include <vector>

#include "account/pair.h"
#include "core/clock.h"
#include "core/error_code.h"
#include "core/json.h"
#include "core/random_source.h"
#include "desktop-core/session/account_session.h"
#include "desktop-core/session/pairing/pairing_update.h"
#include "desktop-core/wire/api_client.h"
#include "desktop-core/wire/notice.h"

namespace sc {

enum class PairingChallengeState : std::uint8_t {
  Challenged,  // challenge sent, waiting for the reveal
  Revealed,    // the reveal checked; the code is shown
  Ended,       // nothing left
};

// The approving computer's answer under way, owned by its caller.
struct PairingChallenge {
  // The request it answers: its id addresses every later message; name,
  // kind and creation time are for display.
  Notice notice;
  PairingChallengeState state = PairingChallengeState::Ended;
  // Challenged: the new computer's opening, the offer made and its instant.
  std::optional<ApproverPairingSession> challenged;
  // Revealed: the checked reveal (it carries the challenged data too).
  std::optional<VerifiedReveal> revealed;

  void end();
};

// GET /v1/pairings: the open requests of new computers.
[[nodiscard]] Result<std::vector<Notice>> list_pairings(AccountSession& session, ApiClient& client);

// Answers `notice` with a challenge naming this computer's current head.
// A notice whose payload lacks a canonical "commit" or "device" is Trust and
// nothing is sent; so is a computer that is not an active member of its head.
[[nodiscard]] Result<PairingChallenge> challenge_pairing(AccountSession& session, ApiClient& client,
                                                         const Notice& notice, RandomSource& random,
                                                         const Clock& clock);

// One poll of the challenged request. A reveal is checked once; when it does
// not check, one reject is sent, the challenge ends and the failure is
// reported. Cancelled or rejected ends it (Ended). A challenge still without
// a reveal after the window ends with Trust and is rejected. A failed GET
// changes nothing.
[[nodiscard]] Result<PairingUpdate> poll_reveal(PairingChallenge& challenge, AccountSession& session, ApiClient& client,
                                                const Clock& clock);

// The user confirmed the code: adds the new computer with the next account
// state and sends it with the fresh proof. Only a Revealed challenge within
// its window whose offered head is still the chain's head may approve (else
// Trust, nothing sent). The challenge is consumed.
[[nodiscard]] Status approve_pairing(PairingChallenge challenge, ApiClient& client, AccountSession& session,
                                     RandomSource& random, const Clock& clock);

// Sends the reject; the challenge is consumed whatever the outcome.
[[nodiscard]] Status decline_pairing(PairingChallenge challenge, ApiClient& client, AccountSession& session);

// The challenge data for an opening: this computer's public form, the head's
// reference and 32 random bytes, stamped now. Randomness when the bytes
// cannot be read; NotMember when this computer is not active in the head.
[[nodiscard]] AccountResult<ApproverPairingSession> make_pairing_challenge(const PairingOpening& opening,
                                                                           const DeviceKeys& keys,
                                                                           const OpenedAccount& opened,
                                                                           RandomSource& random, const Clock& clock);

// Checks a reveal payload {"nonce", "request"} against the challenge: the
// bundle decodes and is signed, the nonce opens the commitment, the bundle
// names the offered account and head and the committed keys, and the window
// is open. Anything else is Trust.
[[nodiscard]] Result<VerifiedReveal> check_reveal(const json::Value& payload, const ApproverPairingSession& challenged,
                                                  const Clock& clock);

}  // namespace sc
