/*
 * Turns an e-mail and a password into a session bound to this computer, and ends such a session.
 * sign_in first gets a token, then the account's first page of states, then the stored record; the
 * last two together decide whether it makes keys, sends a first state, binds a known computer or
 * refuses. A made record and a loaded one both pass through check_record, whose keys sign the
 * binding to the new token and whose first_ref supplies the expected hash and the account id.
 */
#include "desktop-core/session/sign_in.h"

#include <optional>
#include <vector>

#include "account/account_key32.h"
#include "account/recovery_code.h"
#include "account/recovery_keys.h"
#include "account/state_builders.h"
#include "core/base64.h"
#include "core/hex.h"
#include "core/secret.h"
#include "desktop-core/session/device_bind.h"
#include "desktop-core/session/device_name.h"
#include "desktop-core/wire/service_routes.h"

namespace sc {
namespace {

// The record of a new account: fresh device keys, the recovery secret and
// the first account key, and the first state made from them.
Result<Local> new_account_record(RandomSource& random) {
  auto keys = generate_device_keys(random);
  if (!keys) return std::unexpected(ErrorCode::Io);
  auto recovery_secret = random_key32(random);
  if (!recovery_secret) return std::unexpected(ErrorCode::Io);
  auto first_key = random_key32(random);
  if (!first_key) return std::unexpected(ErrorCode::Io);
  auto first_state = create_account_state(*recovery_secret, *keys, *first_key, random);
  if (!first_state) return std::unexpected(ErrorCode::Trust);

  Local local;
  const auto secrets = export_device_secrets(*keys);
  local.device = SecretBytes(secrets.view());
  // Moved only after create_account_state has read it; an earlier move would build the state from
  // a moved-from key.
  local.master = std::move(*first_key);
  local.recovery = encode_recovery_code(*recovery_secret);
  local.signed_create = base64_encode(encode_signed_account_state(*first_state));
  return local;
}

struct CheckedRecord {
  DeviceKeys keys;
  // Names the record's first state: its hash is compared with the service's answer, and its
  // account_id goes into the session.
  StateRef first_ref;
};

// The record must carry a valid first state and 64 device bytes; a computer
// that made the account must be that state's only member.
Result<CheckedRecord> check_record(const Local& local) {
  auto encoded = base64_decode(local.signed_create);
  if (!encoded) return std::unexpected(ErrorCode::Trust);
  auto first = parse_account_state(*encoded);
  if (!first) return std::unexpected(ErrorCode::Trust);
  // The identity comes from the state's own recovery keys, so this check shows that the state
  // agrees with itself. That it belongs to the account signed in to is settled later, when sign_in
  // compares it with the service's first state.
  AccountIdentity identity;
  identity.sign_public = first->recovery_sign_public;
  identity.wrap_public = first->recovery_wrap_public;
  identity.account_id = account_id_of(first->recovery_sign_public);
  if (!verify_state_successor(*first, identity, nullptr)) return std::unexpected(ErrorCode::Trust);
  if (local.device.size() != kDeviceSecretsBytes) return std::unexpected(ErrorCode::Trust);
  auto keys = import_device_keys(local.device.view());
  if (!keys) return std::unexpected(ErrorCode::Trust);
  // A paired computer joined an account that already had its first state, so its keys are not
  // looked for there. For the others the size test comes first, which keeps front() away from an
  // empty list.
  if (!local.paired) {
    const std::vector<DevicePublicForm> members = active_member_keys(*first);
    if (members.size() != 1 || members.front() != device_public_keys(*keys)) {
      return std::unexpected(ErrorCode::Trust);
    }
  }
  return CheckedRecord{std::move(*keys), account_state_ref(*first)};
}

// True when the device list marks this computer as awaiting confirmation.
bool awaits_confirmation(const json::Value& devices, std::string_view device_id) {
  // An entry without a string id and a string status is skipped, not refused. A computer the list
  // does not name gives false, so sign_in goes on to bind it.
  for (const json::Value& device : devices.items()) {
    if (!device.is_object()) continue;
    const json::Value* id = device.find("id");
    const json::Value* status = device.find("status");
    if (id == nullptr || status == nullptr || !id->is_string() || !status->is_string()) continue;
    if (id->string_value() == device_id && status->string_value() == "confirmation_required") return true;
  }
  return false;
}

// The service's answer to a first state names sequence 0 and its hash.
bool first_state_acknowledged(const json::Value& reply, const StateRef& first_ref) {
  if (!reply.is_object()) return false;
  const json::Value* sequence = reply.find("sequence");
  const json::Value* digest = reply.find("digest");
  if (sequence == nullptr || digest == nullptr) return false;
  auto number = json::read_u64(*sequence);
  if (!number || *number != 0) return false;
  // Compared as text, so the digest must be spelled just as hex_string writes it.
  return digest->is_string() && digest->string_value() == hex_string(first_ref.hash);
}

}  // namespace

Result<std::shared_ptr<AccountSession>> sign_in(ApiClient& client, SecretStore& store, std::string_view email,
                                                std::string& password, RandomSource& random, SignInRefusal* refusal) {
  if (refusal != nullptr) *refusal = SignInRefusal::None;
  // The guard lives only inside the lambda, so the password is wiped before the login result is
  // examined, on failure as on success.
  auto login = [&] {
    WipeStringOnExit wipe_password(password);
    return post_sessions(client, email, password);
  }();
  if (!login) return std::unexpected(login.error());
  if (!parse_hex_id(login->user_id)) return std::unexpected(ErrorCode::Trust);
  // 64 hex digits stand for the token's 32 bytes; a single uppercase digit is enough to be
  // refused.
  if (!is_canonical_hex(login->token, 64)) return std::unexpected(ErrorCode::Trust);
  const std::string& token = login->token;
  const std::string& user_id = login->user_id;

  // Fetched before any key is made: without a local record, an empty page means a new account and
  // a filled one means a refusal.
  auto first_page = get_account_state(client, token, std::nullopt);
  if (!first_page) return std::unexpected(first_page.error());

  auto loaded = store.load(user_id);
  if (!loaded) return std::unexpected(loaded.error());

  const bool made_here = !loaded->has_value();
  std::optional<Local> record;
  if (made_here) {
    if (!first_page->empty()) {
      // The account has members and this computer is none of them; the new
      // token must not outlive this refusal.
      (void)delete_sessions(client, token);
      if (refusal != nullptr) *refusal = SignInRefusal::NotAMember;
      return std::unexpected(ErrorCode::Authentication);
    }
    auto made = new_account_record(random);
    if (!made) return std::unexpected(made.error());
    record.emplace(std::move(*made));
  } else {
    SecretBytes bytes = std::move(**loaded);
    auto read = read_local_json(bytes.view());
    // Wiped before the result is tested, so the serialized secrets do not linger when parsing
    // fails.
    bytes.wipe();
    if (!read) return std::unexpected(ErrorCode::Trust);
    record.emplace(std::move(*read));
  }

  auto checked = check_record(*record);
  if (!checked) return std::unexpected(checked.error());
  // The signature covers the token, so each sign-in needs a new one even though the device keys
  // stay the same.
  auto binding = bind_device(checked->keys, token);
  if (!binding) return std::unexpected(binding.error());
  const std::string name = device_name();

  if (!first_page->empty()) {
    const Revision& first = first_page->front();
    // Ties the record to this account: a valid record of another account passes check_record but
    // differs here.
    if (first.sequence != 0 || first.state != record->signed_create) return std::unexpected(ErrorCode::Trust);
    auto devices = get_devices(client, token);
    if (!devices) return std::unexpected(devices.error());
    if (awaits_confirmation(devices->root(), binding->device_id)) {
      // The account must confirm this computer again; the new token must
      // not outlive this refusal.
      (void)delete_sessions(client, token);
      return std::unexpected(ErrorCode::ConfirmAgain);
    }
    auto bound = post_devices_bind(client, token, binding->device_id, name, binding->signature);
    if (!bound) return std::unexpected(bound.error());
  } else {
    // A paired record implies an account that already has states, which an empty page contradicts.
    if (record->paired) return std::unexpected(ErrorCode::Trust);
    if (made_here) {
      if (auto saved = save_local(store, user_id, *record); !saved) return std::unexpected(saved.error());
    }
    auto reply = post_first_account_state(client, token, name, binding->signature, record->signed_create);
    if (!reply) return std::unexpected(reply.error());
    if (!first_state_acknowledged(reply->root(), checked->first_ref)) return std::unexpected(ErrorCode::Trust);
  }

  const Id16 account_id = checked->first_ref.account_id;
  // token and user_id refer into login, so nothing may use them once it is moved here.
  return make_account_session(std::move(*record), std::string(email), std::move(*login), std::move(checked->keys),
                              account_id);
}

Status sign_out(const AccountSession& session, ApiClient& client) {
  auto reply = delete_sessions(client, session.login.token);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

}  // namespace sc
