/*
 * Reads and changes the set of computers in an account through its state chain. Each operation
 * starts from a freshly fetched chain whose first state must match the session's own record, so
 * nothing here works on a remembered head. Removing a computer builds on opening the account keys,
 * which in turn depends on this computer still being able to open the head's box.
 */
#include "desktop-core/session/account_devices.h"

#include <sodium.h>

#include <algorithm>

#include "account/state_builders.h"
#include "core/base64.h"
#include "core/hex.h"
#include "desktop-core/session/account_chain_fetch.h"
#include "desktop-core/wire/service_routes.h"

namespace sc {
namespace {

Result<PolledChain> poll_session_chain(AccountSession& session, ApiClient& client) {
  return poll_account_state(client, session.login.token, session.local.signed_create);
}

}  // namespace

Result<std::vector<PublicKey32>> account_members(AccountSession& session, ApiClient& client) {
  auto polled = poll_session_chain(session, client);
  if (!polled) return std::unexpected(polled.error());
  std::vector<PublicKey32> keys;
  // Walks all states, not just the head, so a computer removed in state 2 is still collected from
  // state 1.
  for (const AccountState& state : polled->chain.states()) {
    for (const AccountMember& member : state.members) {
      if (member.removed) continue;
      if (crypto_core_ed25519_is_valid_point(member.sign_public.data()) != 1) {
        return std::unexpected(ErrorCode::Trust);
      }
      if (std::find(keys.begin(), keys.end(), member.sign_public) == keys.end()) keys.push_back(member.sign_public);
    }
  }
  return keys;
}

Result<OpenedAccount> open_account_keys(AccountSession& session, ApiClient& client) {
  auto polled = poll_session_chain(session, client);
  if (!polled) return std::unexpected(polled.error());
  auto opened = open_account_box(polled->chain, session.device_keys);
  if (!opened) return std::unexpected(ErrorCode::Trust);
  // Key 0 is read next, so the list must not be empty.
  if (opened->keys.empty()) return std::unexpected(ErrorCode::Trust);
  // crypto_verify_32 compares in constant time and returns 0 when the keys are equal.
  if (crypto_verify_32(opened->keys.key(0).data(), session.local.master.data()) != 0) {
    return std::unexpected(ErrorCode::Trust);
  }
  return std::move(*opened);
}

Status revoke_device(AccountSession& session, ApiClient& client, std::string_view device_id, RandomSource& random) {
  auto fingerprint = parse_hex_digest(device_id);
  if (!fingerprint) return std::unexpected(ErrorCode::Trust);
  // Compared before anything is fetched, so asking to remove this computer costs no request.
  if (*fingerprint == device_key_fingerprint(device_public_keys(session.device_keys))) {
    return std::unexpected(ErrorCode::Invalid);
  }
  auto opened = open_account_keys(session, client);
  if (!opened) return std::unexpected(opened.error());
  // The new state extends the head just fetched. A fingerprint that is not an active member fails
  // here, before the post.
  auto next = build_next_state(*opened, session.device_keys, RemoveMemberChange{*fingerprint}, random);
  if (!next) return std::unexpected(ErrorCode::Trust);
  const std::string state = base64_encode(encode_signed_account_state(*next));
  auto posted = post_account_state(client, session.login.token, state);
  if (!posted) return std::unexpected(posted.error());
  return {};
}

}  // namespace sc
