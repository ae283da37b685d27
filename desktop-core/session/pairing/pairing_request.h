#pragma once
// The new computer's side of pairing. It signs in with the account's e-mail
// and password, makes fresh device keys and commits to them with a secret
// nonce, reveals both once an approving computer has offered the head of
// its chain, shows the comparison code, and after the approval checks the
// approver's fresh proof against the signed chain, opens its copy of the
// account keys, binds itself and stores its device record. The service only
// relays: everything accepted here is checked against this computer's own
// commitment and the chain.
//
// Every step that uses the pairing secrets is accepted only within 600 s of
// the start instant (monotonic clock): making the reveal, confirming the
// code, checking the approval.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "account/pair.h"
#include "core/clock.h"
#include "core/error_code.h"
#include "core/random_source.h"
#include "desktop-core/session/account_session.h"
#include "desktop-core/session/pairing/pairing_update.h"
#include "desktop-core/session/secret_store.h"
#include "desktop-core/wire/api_client.h"
#include "desktop-core/wire/login.h"

namespace sc {

enum class PairingRequestState : std::uint8_t {
  Requested,  // request sent, waiting for an approver's challenge
  Revealed,   // keys and nonce revealed, the code is shown
  Confirmed,  // the user confirmed the code here; waiting for the approval
  Ended,      // nothing left; the secrets are gone
};

// A pairing under way, owned by its caller (the shell's worker). Move only;
// the device secrets and the nonce wipe themselves whenever they are dropped
// (a change to Ended, a failed step, the request going away), and so does
// the login token.
struct PairingRequest {
  PairingRequest() = default;
  PairingRequest(PairingRequest&&) noexcept = default;
  PairingRequest& operator=(PairingRequest&&) noexcept = default;
  PairingRequest(const PairingRequest&) = delete;
  PairingRequest& operator=(const PairingRequest&) = delete;
  ~PairingRequest();

  PairingRequestState state = PairingRequestState::Ended;
  // Held in every state but Ended: the fresh keys, the secret nonce, the
  // start instant, and from Revealed on the approver's offer.
  std::optional<NewDevicePairingSession> secrets;
  // What was committed to: the public form and the commitment.
  PairingOpening opening;
  // The bundle sent with the reveal (Revealed, Confirmed).
  std::optional<PairingBundle> bundle;
  // As the user typed it.
  std::string email;
  // The sign-in reply: its token authenticates every request until the
  // session exists.
  Login login;
  // The pairing id, 64 lower-case hex characters.
  std::string id;

  // Drops the secrets and ends the request.
  void end();
};

// Signs in (POST /v1/sessions; `password` is wiped on every road), makes
// fresh device keys and a secret nonce, and sends the request with the
// commitment and the public keys. A failed request gives its code; a user id
// or pairing id that is not canonical hex, or a failing random source, is
// Trust.
[[nodiscard]] Result<PairingRequest> start_pairing(ApiClient& client, std::string_view email, std::string& password,
                                                   std::string_view device_name, RandomSource& random,
                                                   const Clock& clock);

// One poll of the pairing. Cancelled or rejected ends the request in every
// state. A first challenge is answered with the reveal (after which the
// code is reported at every poll until the user confirms); an unreadable
// challenge is Trust and leaves the request waiting; a window that closed or
// a reveal that cannot be sent ends it. A failed GET changes nothing.
[[nodiscard]] Result<PairingUpdate> advance_pairing(PairingRequest& request, ApiClient& client, RandomSource& random,
                                                    const Clock& clock);

// The user confirmed the code on this computer. Only in Revealed (else Trust,
// nothing changes); after the 600 s window the request ends with Trust.
[[nodiscard]] Status confirm_pairing_code(PairingRequest& request, const Clock& clock);

// Once the approval is there: checks the fresh proof against the chain,
// opens the account keys, binds this computer and stores its device record,
// and gives the new session; the request ends. On failure the request stays
// Confirmed and nothing is stored, so the caller may try again. A record of
// this account already on this computer is Conflict while its device is
// still a member, or unless a recovery removed it (it is then replaced); a
// record of another first state is Trust.
[[nodiscard]] Result<std::shared_ptr<AccountSession>> finish_pairing(PairingRequest& request, ApiClient& client,
                                                                     SecretStore& store, const Clock& clock);

// Sends the cancellation and drops the request whatever the outcome.
[[nodiscard]] Status cancel_pairing(PairingRequest request, ApiClient& client);

// True when a recovery state of `chain` dropped `device` from the active
// members that the state just before it listed.
[[nodiscard]] bool member_dropped_by_recovery(const AccountChain& chain, const DevicePublicForm& device);

}  // namespace sc
