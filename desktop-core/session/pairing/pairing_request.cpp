/*
 * Carries a new computer from sign-in to a stored device record and a working session.
 * start_pairing commits to fresh keys, advance_pairing answers the first readable challenge with
 * the reveal, confirm_pairing_code records the user's word, and finish_pairing checks the approval
 * and builds the session. The PairingRequest holds the state and secrets between these calls, and
 * each step refuses or waits when the state is not the one it needs. Steps that must not be
 * repeated take the secrets out of the request first, so a failure leaves it Ended.
 */
#include "desktop-core/session/pairing/pairing_request.h"

#include <algorithm>

#include "account/account_box.h"
#include "core/base64.h"
#include "core/hex.h"
#include "core/secret.h"
#include "desktop-core/session/account_chain_fetch.h"
#include "desktop-core/session/device_bind.h"
#include "desktop-core/session/device_name.h"
#include "desktop-core/session/local_record.h"
#include "desktop-core/session/pairing/pairing_fields.h"
#include "desktop-core/wire/service_routes.h"

namespace sc {
namespace {

inline constexpr std::size_t kPairingIdChars = 64;

bool is_member(const AccountState& state, const DevicePublicForm& device) {
  const auto active = active_member_keys(state);
  return std::find(active.begin(), active.end(), device) != active.end();
}

// The approver's offer from a challenge payload; Trust when any member is
// missing, of the wrong type or not canonical.
Result<PairingOffer> read_offer(const json::Value* payload) {
  // Covers a resource without a payload as well, since the caller passes the result of find on
  // unchecked.
  if (payload == nullptr || !payload->is_object()) return std::unexpected(ErrorCode::Trust);
  auto device = parse_device_keys(payload->find("device"));
  if (!device) return std::unexpected(device.error());
  auto account = read_account_field(*payload);
  if (!account) return std::unexpected(account.error());
  const json::Value* sequence_value = payload->find("sequence");
  if (sequence_value == nullptr || !sequence_value->is_number()) return std::unexpected(ErrorCode::Trust);
  auto sequence = json::read_u64(*sequence_value);
  if (!sequence) return std::unexpected(ErrorCode::Trust);
  auto head = read_hex32_field(*payload, "head");
  if (!head) return std::unexpected(head.error());
  auto challenge = read_hex32_field(*payload, "nonce");
  if (!challenge) return std::unexpected(challenge.error());
  return PairingOffer{.approver_public = *device,
                      .challenge = *challenge,
                      .head_hash = *head,
                      .account_id = *account,
                      .head_sequence = *sequence};
}

// Answers a readable challenge with the reveal. The request is Ended while
// this runs and becomes Revealed only once the reveal was sent.
Result<PairingUpdate> reveal(PairingRequest& request, ApiClient& client, PairingOffer offer, RandomSource& random,
                             const Clock& clock) {
  // Taking the secrets out and ending the request at once means each early return below leaves it
  // Ended and drops the local copy. The nonce is thus revealed for one offer at most; a second
  // challenge finds no secrets to answer with.
  NewDevicePairingSession secrets = std::move(*request.secrets);
  request.end();
  if (!pairing_window_open(secrets.started, clock)) return std::unexpected(ErrorCode::Trust);
  // The bundle is made for the offered head and account, so it has to wait for the challenge and
  // could not be sent with the first request.
  auto bundle = create_pairing_bundle(secrets.keys, offer.head_hash, offer.account_id, random);
  if (!bundle) return std::unexpected(ErrorCode::Trust);
  // Must be set before the comparison code is computed below, because the session starts with an
  // empty offer and the code has to reflect the approver's one.
  secrets.offer = offer;

  json::Value payload = json::Value::object();
  payload.set("nonce", json::Value::string(hex_string(secrets.nonce.view())));
  payload.set("request", json::Value::string(base64_encode(encode_pairing_bundle(*bundle))));
  json::Value message = pairing_action("reveal", std::move(payload));
  auto sent = post_pairing_action(client, request.login.token, request.id, message);
  // The message holds the nonce in hex, so it is wiped before the result is looked at, on success
  // and on failure alike.
  message.wipe();
  if (!sent) return std::unexpected(sent.error());

  std::string code = pairing_code_new_device(secrets);
  // State, secrets and bundle are put back together after the send succeeded. Later polls read the
  // secrets without a check, so Revealed must not be set without them.
  request.secrets.emplace(std::move(secrets));
  request.bundle = *bundle;
  request.state = PairingRequestState::Revealed;
  return PairingUpdate::code_of(std::move(code));
}

// An existing device record of the same account on this computer: may it be
// replaced by the new one?
Status check_existing_record(const SecretBytes& stored, const Local& fresh, const AccountChain& chain) {
  auto existing = read_local_json(stored.view());
  if (!existing) return std::unexpected(ErrorCode::Trust);
  // Differing first states mean the stored record belongs to another account chain, which must not
  // be overwritten. That is Trust, whereas the membership cases below are Conflict.
  if (existing->signed_create != fresh.signed_create) return std::unexpected(ErrorCode::Trust);
  auto old_keys = import_device_keys(existing->device.view());
  if (!old_keys) return std::unexpected(ErrorCode::Trust);
  const DevicePublicForm old_device = device_public_keys(*old_keys);
  if (is_member(chain_head(chain), old_device)) return std::unexpected(ErrorCode::Conflict);
  // No longer being a member is not enough. If a Recover state removed the old device its record
  // may be replaced; if another kind of state removed it, the result is still Conflict.
  if (!member_dropped_by_recovery(chain, old_device)) return std::unexpected(ErrorCode::Conflict);
  return {};
}

}  // namespace

// The id is a plain string that would not clear itself; the other secrets are wiped by their own
// types.
PairingRequest::~PairingRequest() { wipe_string(id); }

// Leaves login, email and id in place: reveal still posts with the token and id after calling
// this.
void PairingRequest::end() {
  state = PairingRequestState::Ended;
  if (secrets) secrets->nonce.wipe();
  secrets.reset();
  bundle.reset();
}

bool member_dropped_by_recovery(const AccountChain& chain, const DevicePublicForm& device) {
  const auto& states = chain.states();
  // Starts at 1 because each state is compared with the one before it. If states 0 to 2 list the
  // device and state 3 is a Recover without it, i = 3 returns true; had state 3 been of another
  // kind, the loop would pass over it.
  for (std::size_t i = 1; i < states.size(); ++i) {
    if (states[i].kind != StateKind::Recover) continue;
    if (is_member(states[i - 1], device) && !is_member(states[i], device)) return true;
  }
  return false;
}

Result<PairingRequest> start_pairing(ApiClient& client, std::string_view email, std::string& password,
                                     std::string_view device_name, RandomSource& random, const Clock& clock) {
  // The lambda limits the wipe guard's life to the sign-in call, so the password is gone before
  // the reply is examined and before any key is made.
  auto login = [&] {
    WipeStringOnExit wipe_password(password);
    return post_sessions(client, email, password);
  }();
  if (!login) return std::unexpected(login.error());
  // finish_pairing later uses this id as the key for the secret store, so its form is settled
  // before anything else is done with it.
  if (!is_canonical_hex(login->user_id, kUserIdChars)) return std::unexpected(ErrorCode::Trust);

  // Stamped before the keys are made and the request is sent, so slow calls shorten the user's
  // time instead of stretching the window.
  const MonoTime started = clock.monotonic();
  auto keys = generate_device_keys(random);
  if (!keys) return std::unexpected(ErrorCode::Trust);
  SecretKey32 nonce;
  if (!random.fill(nonce.mutable_view())) return std::unexpected(ErrorCode::Trust);
  // Has to run before the keys and nonce are moved into the session below. The commitment fixes
  // them now, while the nonce itself stays on this computer until the reveal.
  const PairingOpening opening = pairing_commit_request(*keys, nonce);

  json::Value payload = json::Value::object();
  payload.set("commit", json::Value::string(hex_string(opening.commitment)));
  payload.set("device", device_keys_json(opening.public_form));
  auto reply = post_pairings(client, login->token, device_name, payload);
  if (!reply) return std::unexpected(reply.error());
  const json::Value* id = reply->root().find("id");
  if (id == nullptr || !id->is_string()) return std::unexpected(ErrorCode::Trust);
  // The id becomes part of every later request for this pairing, so a malformed one stops here,
  // before a PairingRequest exists.
  if (!is_canonical_hex(id->string_value(), kPairingIdChars)) return std::unexpected(ErrorCode::Trust);

  PairingRequest request;
  request.secrets.emplace(
      NewDevicePairingSession{.keys = std::move(*keys), .nonce = std::move(nonce), .started = started, .offer = {}});
  request.opening = opening;
  request.email = std::string(email);
  request.login = std::move(*login);
  request.id = id->string_value();
  request.state = PairingRequestState::Requested;
  return request;
}

Result<PairingUpdate> advance_pairing(PairingRequest& request, ApiClient& client, RandomSource& random,
                                      const Clock& clock) {
  auto resource = get_pairing(client, request.login.token, request.id);
  if (!resource) return std::unexpected(resource.error());
  auto phase = pairing_phase(resource->root());
  if (!phase) return std::unexpected(phase.error());

  if (*phase == "cancelled" || *phase == "rejected") {
    request.end();
    return PairingUpdate::ended();
  }
  switch (request.state) {
    case PairingRequestState::Requested: {
      // The phase is compared with "challenge" in this state alone. Once the reveal is out, a
      // changed offer from the service is not read, and the code stays tied to the first one.
      if (*phase != "challenge") return PairingUpdate::waiting();
      auto offer = read_offer(resource->root().find("payload"));
      // Returns before reveal has touched the secrets, so the request stays Requested and the next
      // poll may read a better payload.
      if (!offer) return std::unexpected(offer.error());
      return reveal(request, client, *offer, random, clock);
    }
    case PairingRequestState::Revealed:
      // Reports the code even if the phase is already "approved", since this computer's user must
      // confirm it as well before the approval is looked at.
      return PairingUpdate::code_of(pairing_code_new_device(*request.secrets));
    case PairingRequestState::Confirmed:
      // Reports the approval without acting on it or changing the state; the proof is checked in
      // finish_pairing.
      return *phase == "approved" ? PairingUpdate::approved() : PairingUpdate::waiting();
    case PairingRequestState::Ended:
      break;
  }
  return PairingUpdate::waiting();
}

Status confirm_pairing_code(PairingRequest& request, const Clock& clock) {
  if (request.state != PairingRequestState::Revealed) return std::unexpected(ErrorCode::Trust);
  // The check consumes the session and hands it back on success. After a failure the optional
  // holds a moved-from value, so the request must be ended and not left in Revealed.
  auto checked = check_pairing_session(std::move(*request.secrets), clock);
  if (!checked) {
    request.end();
    return std::unexpected(ErrorCode::Trust);
  }
  request.secrets.emplace(std::move(*checked));
  request.state = PairingRequestState::Confirmed;
  return {};
}

Result<std::shared_ptr<AccountSession>> finish_pairing(PairingRequest& request, ApiClient& client, SecretStore& store,
                                                       const Clock& clock) {
  if (request.state != PairingRequestState::Confirmed) return std::unexpected(ErrorCode::Trust);
  const std::string& token = request.login.token;
  const std::string& user_id = request.login.user_id;

  auto resource = get_pairing(client, token, request.id);
  if (!resource) return std::unexpected(resource.error());
  auto phase = pairing_phase(resource->root());
  if (!phase) return std::unexpected(phase.error());
  // The phase is fetched again here instead of relying on an earlier poll. Without an approval the
  // request stays Confirmed and can be finished later.
  if (*phase != "approved") return std::unexpected(ErrorCode::Authentication);

  // Fetched after the approval was seen, so that the chain can contain the state which added this
  // computer.
  auto polled = poll_account_state(client, token, std::nullopt);
  if (!polled) return std::unexpected(polled.error());

  const json::Value* payload = resource->root().find("payload");
  const json::Value* proof_text = payload == nullptr ? nullptr : payload->find("proof");
  if (proof_text == nullptr || !proof_text->is_string()) return std::unexpected(ErrorCode::Trust);
  auto proof = parse_hex_signature(proof_text->string_value());
  if (!proof) return std::unexpected(ErrorCode::Trust);

  // The phase is just the service's word; this is where the approval is proven, against the nonce
  // and offer held here and the fetched chain.
  auto opened = verify_pairing_fresh(*request.secrets, polled->chain, *proof, clock);
  if (!opened) return std::unexpected(ErrorCode::Trust);

  // Copies the keys by exporting and importing them, so the request keeps its own and a failure
  // further down can be retried.
  const auto exported = export_device_secrets(request.secrets->keys);
  auto keys = import_device_keys(exported.view());
  if (!keys) return std::unexpected(ErrorCode::Trust);
  // Guards the read of key(0) below, which needs at least one account key.
  if (opened->keys.empty()) return std::unexpected(ErrorCode::Trust);

  Local record;
  record.device = SecretBytes(exported.view());
  record.master = SecretKey32(opened->keys.key(0));
  record.signed_create = polled->first_state;
  record.paired = true;

  // The old record is examined before binding, so a Conflict leaves both the service and the store
  // as they were.
  auto loaded = store.load(user_id);
  if (!loaded) return std::unexpected(loaded.error());
  if (loaded->has_value()) {
    if (auto replaceable = check_existing_record(**loaded, record, polled->chain); !replaceable) {
      return std::unexpected(replaceable.error());
    }
  }

  auto binding = bind_device(*keys, token);
  if (!binding) return std::unexpected(binding.error());
  auto bound = post_devices_bind(client, token, binding->device_id, device_name(), binding->signature);
  if (!bound) return std::unexpected(bound.error());

  // Saved after the binding succeeded, so a refused binding leaves no record behind. If saving
  // itself fails, a retry goes through the binding again.
  if (auto saved = save_local(store, user_id, record); !saved) return std::unexpected(saved.error());

  const Id16 account_id = account_state_ref(opened->head).account_id;
  // The references token and user_id point into this login, so they must not be used from here on.
  Login login = std::move(request.login);
  std::string email = std::move(request.email);
  request.end();
  return make_account_session(std::move(record), std::move(email), std::move(login), std::move(*keys), account_id);
}

Status cancel_pairing(PairingRequest request, ApiClient& client) {
  auto sent = post_pairing_action(client, request.login.token, request.id, pairing_action("cancel"));
  // Drops the secrets before the result is examined; a failed post is reported, but the request is
  // gone either way.
  request.end();
  if (!sent) return std::unexpected(sent.error());
  return {};
}

}  // namespace sc
