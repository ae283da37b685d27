/*
 * Brings an account back onto this computer from its recovery code, and gives the code out again
 * from a stored record. Recovery signs in, fetches the account chain, has the service's witness
 * verified, matches the code with the chain's head, and then builds a new state for freshly made
 * device keys. That state is opened locally before it is posted, and the record is saved only
 * after the service has acknowledged it. The read-out functions work from the session's record
 * alone, one of them after a new password check.
 */
#include "desktop-core/session/recovery/account_recovery.h"

#include "account/account_box.h"
#include "account/account_chain.h"
#include "account/recovery_code.h"
#include "account/recovery_keys.h"
#include "account/state_builders.h"
#include "account/witness.h"
#include "core/base64.h"
#include "core/hex.h"
#include "desktop-core/recovery_sheet/recovery_sheet_reader.h"
#include "desktop-core/recovery_sheet/sheet_code.h"
#include "desktop-core/session/account_chain_fetch.h"
#include "desktop-core/session/device_bind.h"
#include "desktop-core/session/device_name.h"
#include "desktop-core/session/local_record.h"
#include "desktop-core/wire/service_routes.h"

namespace sc {
namespace {

inline constexpr std::size_t kTokenChars = 64;

// Carries a client error code into RecoveryError, so a caller can tell it from a sheet that could
// not be read or that belongs to another account.
std::unexpected<RecoveryError> client_error(ErrorCode code) { return std::unexpected(RecoveryError::of_client(code)); }

// The witness of the recovery attempt's reply, checked against the
// challenge it answers.
Result<VerifiedWitness> read_witness(const json::Value& reply, const WitnessChallenge& challenge,
                                     const PublicKey32& service_key, const Clock& clock) {
  const json::Value* proof = reply.find("proof");
  if (proof == nullptr || !proof->is_string()) return std::unexpected(ErrorCode::Trust);
  auto bytes = base64_decode(proof->string_value());
  if (!bytes) return std::unexpected(ErrorCode::Trust);
  auto witness = parse_witness(*bytes);
  if (!witness) return std::unexpected(ErrorCode::Trust);
  // Ties the witness to this attempt's nonce and account. Every failure in this function becomes
  // Trust, whether the proof is absent, unreadable or does not verify.
  auto verified = verify_witness(challenge, service_key, *witness, clock);
  if (!verified) return std::unexpected(ErrorCode::Trust);
  return *verified;
}

SheetResult<SecretKey32> read_code(const RecoveryCodeSource& code) {
  if (const auto* typed = std::get_if<TypedRecoveryCode>(&code)) return parse_sheet_code(typed->text);
  // std::get throws when the source holds anything but a file, so a further kind of source needs
  // its own branch above.
  return read_recovery_sheet(std::get<RecoveryCodeFile>(code).bytes);
}

// The service's answer to the recovery state names its sequence and hash.
bool state_acknowledged(const json::Value& reply, const StateRef& ref) {
  if (!reply.is_object()) return false;
  const json::Value* sequence = reply.find("sequence");
  const json::Value* digest = reply.find("digest");
  // The null tests must come first, as the type tests dereference both fields. A sequence sent as
  // the string "3" is refused even when its value would match.
  if (sequence == nullptr || digest == nullptr || !sequence->is_number() || !digest->is_string()) return false;
  auto number = json::read_u64(*sequence);
  return number && *number == ref.sequence && digest->string_value() == hex_string(ref.hash);
}

// The sheet code of a record's recovery code; Authentication when it holds none.
Result<SecretBytes> sheet_text_of(const Local& local) {
  auto secret = parse_recovery_code(local.recovery.text());
  if (!secret) return std::unexpected(ErrorCode::Authentication);
  return format_recovery_code(*secret);
}

}  // namespace

RecoveryResult<std::shared_ptr<AccountSession>> recover_account(ApiClient& client, SecretStore& store,
                                                                const PublicKey32& service_key, std::string_view email,
                                                                std::string& password, const RecoveryCodeSource& code,
                                                                RandomSource& random, const Clock& clock) {
  auto login = [&] {
    // The lambda limits the password's life to the sign-in: it is wiped when the call returns, on
    // failure too, so a retry needs it entered again.
    WipeStringOnExit wipe_password(password);
    return post_sessions(client, email, password);
  }();
  if (!login) return client_error(login.error());
  if (!is_canonical_hex(login->token, kTokenChars)) return client_error(ErrorCode::Trust);
  // The record is stored under the user id only at the very end; a bad id
  // must stop recovery before the service replaces every member.
  if (!is_canonical_hex(login->user_id, kUserIdChars)) return client_error(ErrorCode::Trust);
  const std::string& token = login->token;

  auto polled = poll_account_state(client, token, std::nullopt);
  if (!polled) return client_error(polled.error());
  const AccountState& head = chain_head(polled->chain);

  WitnessNonce nonce{};
  // The same nonce goes into the challenge and into the posted attempt, so a proof made for an
  // earlier attempt does not match.
  if (!random.fill(nonce)) return client_error(ErrorCode::Io);
  const WitnessChallenge challenge = new_witness_challenge(nonce, head.account_id, clock);

  auto attempt = post_recovery_attempts(client, token, hex_string(nonce));
  if (!attempt) return client_error(attempt.error());
  auto witness = read_witness(attempt->root(), challenge, service_key, clock);
  if (!witness) return client_error(witness.error());

  // The code is read only after the witness has passed, so a mistyped code is reported after the
  // attempt has already been posted.
  auto secret = read_code(code);
  if (!secret) return std::unexpected(RecoveryError::of_sheet(secret.error()));
  const AccountIdentity identity = recovery_public_identity(*secret);
  // A well-formed code from another account gets through read_code and is stopped here. The
  // account id and both public recovery keys must match the head.
  if (identity.account_id != head.account_id || identity.sign_public != head.recovery_sign_public ||
      identity.wrap_public != head.recovery_wrap_public) {
    return std::unexpected(RecoveryError::wrong_sheet());
  }

  auto keys = generate_device_keys(random);
  if (!keys) return client_error(ErrorCode::Io);
  auto state = recover_account_state(polled->chain, *secret, *keys, *witness, clock, random);
  if (!state) return client_error(ErrorCode::Trust);
  // The text and the reference are taken now because the next step moves the state into the chain.
  const std::string state_text = base64_encode(encode_signed_account_state(*state));
  const StateRef state_ref = account_state_ref(*state);
  auto chain = append_state(polled->chain, std::move(*state));
  if (!chain) return client_error(ErrorCode::Trust);
  // A trial run before anything is posted: the new device keys must open the box in the extended
  // chain. The check for an empty key list also guards key(0) below.
  auto opened = open_account_box(*chain, *keys);
  if (!opened || opened->keys.empty()) return client_error(ErrorCode::Trust);

  auto binding = bind_device(*keys, token);
  if (!binding) return client_error(binding.error());
  // The new state leaves this computer here for the first time, together with the device name and
  // the binding signature, so all checks on it stand above.
  auto posted = post_first_account_state(client, token, device_name(), binding->signature, state_text);
  if (!posted) return client_error(posted.error());
  if (!state_acknowledged(posted->root(), state_ref)) return client_error(ErrorCode::Trust);

  Local record;
  record.device = SecretBytes(export_device_secrets(*keys).view());
  record.master = SecretKey32(opened->keys.key(0));
  record.recovery = encode_recovery_code(*secret);
  record.signed_create = polled->first_state;
  // Marked as paired even though the record holds the recovery code: recovery_code_text will
  // refuse it, while recovery_code_text_checked can still return it after a password check.
  record.paired = true;
  // Saving comes before the moves below, which empty the record, the login and the keys; a failed
  // save returns no session.
  if (auto saved = save_local(store, login->user_id, record); !saved) return client_error(saved.error());

  return make_account_session(std::move(record), std::string(email), std::move(*login), std::move(*keys),
                              state_ref.account_id);
}

Result<SecretBytes> recovery_code_text(const AccountSession& session) {
  // Paired records are refused without looking at whether they hold a code.
  if (session.local.paired) return std::unexpected(ErrorCode::Authentication);
  return sheet_text_of(session.local);
}

Result<SecretBytes> recovery_code_text_checked(const AccountSession& session, ApiClient& client,
                                               std::string& password) {
  auto login = [&] {
    WipeStringOnExit wipe_password(password);
    return post_sessions(client, session.email, password);
  }();
  if (!login) return std::unexpected(login.error());
  // The extra session served only to check the password. It is ended before the user ids are
  // compared, so a mismatch does not leave it open, and a failed delete withholds the code.
  auto ended = delete_sessions(client, login->token);
  if (!ended) return std::unexpected(ended.error());
  // The email may by now lead to a different user; the password then proves nothing about this
  // record.
  if (login->user_id != session.login.user_id) return std::unexpected(ErrorCode::Authentication);
  return sheet_text_of(session.local);
}

}  // namespace sc
