/*
 * Builds signed account states in three ways: the first state, a member device's change to the
 * head, and a takeover with the recovery secret. The latter two copy the head into a successor and
 * then edit it. All three keep one order: set the fields, bring the key list to the state's key
 * count, seal the boxes, sign, and run the result through verify_state_successor before returning
 * it. A failure at any step returns an error, and the half-built state is dropped.
 */
#include "account/state_builders.h"

#include <algorithm>
#include <limits>

#include "account/account_key32.h"
#include "account/ed25519.h"
#include "account/key_list.h"
#include "account/recovery_keys.h"

namespace sc {
namespace {

// Sets just the two public keys; the member's box is left for the sealing step.
AccountMember active_member_of(const DeviceKeys& device) {
  AccountMember member;
  member.sign_public = device.sign_public();
  member.wrap_public = device.wrap_public();
  return member;
}

// Both public keys must match the same entry, and an entry marked removed does not count.
bool is_active_member(const AccountState& state, const DeviceKeys& device) {
  return std::any_of(state.members.begin(), state.members.end(), [&](const AccountMember& member) {
    return !member.removed && member.sign_public == device.sign_public() &&
           member.wrap_public == device.wrap_public();
  });
}

// The message is built from the state as it stands now, so call this after the last edit and after
// sealing.
void sign_with(AccountState& state, const SecretKey32& seed) {
  state.signature = ed25519_sign(seed, account_state_signing_message(state));
}

// Starts the successor of `head`: the next sequence and the head's StateRef hash.
AccountResult<AccountState> successor_of(const AccountState& head) {
  // At the largest sequence the increment would wrap to 0, so the chain ends here with Limit.
  if (head.sequence == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(AccountError::Limit);
  // The full copy carries over members, catalog hash and whatever else a change leaves alone. The
  // head's signature comes along too and stays stale until sign_with replaces it.
  AccountState next = head;
  next.sequence = head.sequence + 1;
  next.previous_hash = account_state_ref(head).hash;
  return next;
}

// Appends one fresh random key to `keys`.
AccountStatus append_fresh_key(KeyList& keys, RandomSource& random) {
  // If the random source fails, the list is left as it was.
  auto key = random_key32(random);
  if (!key) return std::unexpected(key.error());
  keys.append(key->view());
  return {};
}

// Relies on successor_of having run: next still has the head's account id, and previous_hash is
// the head's hash. A bundle made for another account or an earlier head is therefore Stale. The
// key count stays the same, so the existing key list is sealed again with the new member present.
AccountStatus apply_change(AccountState& next, const AddMemberChange& change) {
  const PairingBundle& bundle = change.bundle;
  if (bundle.account_id != next.account_id) return std::unexpected(AccountError::Stale);
  if (bundle.head_hash != next.previous_hash) return std::unexpected(AccountError::Stale);
  // Ties the bundle to the hash given with the change, before its own signature is checked.
  if (pairing_bundle_hash(bundle) != change.bundle_hash) return std::unexpected(AccountError::Crypto);
  if (auto signed_ok = check_pairing_bundle_signature(bundle); !signed_ok) return signed_ok;
  AccountMember member;
  member.sign_public = bundle.sign_public;
  member.wrap_public = bundle.wrap_public;
  next.members.push_back(std::move(member));
  next.kind = StateKind::AddMember;
  return {};
}

AccountStatus apply_change(AccountState& next, const RemoveMemberChange& change) {
  const auto member = std::find_if(next.members.begin(), next.members.end(), [&](const AccountMember& m) {
    return !m.removed && member_fingerprint(m) == change.fingerprint;
  });
  // Reached for an unknown fingerprint and also for a member already removed.
  if (member == next.members.end()) return std::unexpected(AccountError::Malformed);
  // The entry stays in the list as removed, so it still counts towards kMaxAccountMembers. Raising
  // the key count below makes build_next_state add a fresh key.
  member->removed = true;
  member->box.clear();
  ++next.key_count;
  next.kind = StateKind::RemoveMember;
  return {};
}

// Changes no member; the raised count alone causes a fresh key to be added.
AccountStatus apply_change(AccountState& next, const RotateKeyChange&) {
  ++next.key_count;
  next.kind = StateKind::RotateKey;
  return {};
}

AccountStatus apply_change(AccountState& next, const SetCatalogHashChange& change) {
  // An all-zero hash is refused as a value to set.
  if (change.catalog_hash == Digest32{}) return std::unexpected(AccountError::Malformed);
  next.catalog_hash = change.catalog_hash;
  next.kind = StateKind::SetCatalogHash;
  return {};
}

}  // namespace

AccountResult<AccountState> create_account_state(const SecretKey32& recovery_secret, const DeviceKeys& device,
                                                 const SecretKey32& first_key, RandomSource& random) {
  const AccountIdentity identity = recovery_public_identity(recovery_secret);

  AccountState state;
  state.account_id = identity.account_id;
  state.recovery_sign_public = identity.sign_public;
  state.recovery_wrap_public = identity.wrap_public;
  state.sequence = 0;
  state.key_count = 1;
  state.kind = StateKind::Create;
  state.signer = identity.sign_public;
  state.members.push_back(active_member_of(device));

  KeyList keys;
  // One key in the list matches the key count of 1 set above.
  keys.append(first_key.view());
  if (auto sealed = seal_account_boxes(state, keys, random); !sealed) return std::unexpected(sealed.error());

  const SecretKey32 signing_seed = derive_recovery_signing_key(recovery_secret);
  sign_with(state, signing_seed);

  // The first state has no predecessor, hence the null pointer.
  if (auto checked = verify_state_successor(state, identity, nullptr); !checked) {
    return std::unexpected(checked.error());
  }
  return state;
}

AccountResult<AccountState> build_next_state(const OpenedAccount& opened, const DeviceKeys& device,
                                             const StateChange& change, RandomSource& random) {
  const AccountState& head = opened.head;
  // Membership is judged on the head, before the change is applied.
  if (!is_active_member(head, device)) return std::unexpected(AccountError::NotMember);
  // The key list must be the head's own; a shorter or longer one would seal a
  // list that disagrees with the state's key count.
  if (opened.keys.size() != head.key_count) return std::unexpected(AccountError::Malformed);

  auto next = successor_of(head);
  if (!next) return std::unexpected(next.error());
  next->signer = device.sign_public();

  // The type of the alternative picks the apply_change overload, so a new kind of change does not
  // compile until it has one.
  const AccountStatus applied =
      std::visit([&](const auto& alternative) { return apply_change(*next, alternative); }, change);
  if (!applied) return std::unexpected(applied.error());

  // Checked after the change, on the resulting sizes, and before any key is drawn or sealed.
  if (next->members.size() > kMaxAccountMembers || next->key_count > kMaxAccountKeys) {
    return std::unexpected(AccountError::Limit);
  }

  // Works on a clone, so the opened account keeps its own list even if a later step fails.
  KeyList keys = opened.keys.clone();
  // Removal and rotation raise the count by one. With 3 keys in the head, next asks for 4 and one
  // is appended; otherwise the list is sealed as it is.
  if (next->key_count > head.key_count) {
    if (auto added = append_fresh_key(keys, random); !added) return std::unexpected(added.error());
  }
  if (auto sealed = seal_account_boxes(*next, keys, random); !sealed) return std::unexpected(sealed.error());
  sign_with(*next, device.sign_seed());

  // The recovery secret is not at hand here, so the identity is taken from the head's public
  // fields.
  const AccountIdentity identity{.sign_public = head.recovery_sign_public,
                                 .wrap_public = head.recovery_wrap_public,
                                 .account_id = head.account_id};
  if (auto checked = verify_state_successor(*next, identity, &head); !checked) {
    return std::unexpected(checked.error());
  }
  return next;
}

AccountResult<AccountState> recover_account_state(const AccountChain& chain, const SecretKey32& recovery_secret,
                                                  const DeviceKeys& device, const VerifiedWitness& witness,
                                                  const Clock& clock, RandomSource& random) {
  const AccountIdentity identity = recovery_public_identity(recovery_secret);
  // A valid code for a different account stops here, before anything is decrypted.
  if (identity != chain.identity()) return std::unexpected(AccountError::Crypto);

  const AccountState& head = chain_head(chain);
  // The head must agree with the witness before a successor is built on it.
  if (auto named = compare_witness(witness, account_state_ref(head), clock); !named) {
    return std::unexpected(named.error());
  }

  // The recovery box opens without any member device's key. The lambda ends the wrapping secret's
  // life as soon as the list is open.
  auto keys = [&]() {
    const SecretKey32 wrap_secret = derive_recovery_wrap_secret(recovery_secret);
    return open_state_key_list(head, head.recovery_box, head.recovery_sign_public, wrap_secret);
  }();
  if (!keys) return std::unexpected(keys.error());

  auto next = successor_of(head);
  if (!next) return std::unexpected(next.error());
  next->key_count = head.key_count + 1;
  next->kind = StateKind::Recover;
  next->signer = head.recovery_sign_public;

  // Leaves room for the one member added below; removed entries count too, so a full list gives
  // Limit.
  if (head.members.size() > kMaxAccountMembers - 1 || next->key_count > kMaxAccountKeys) {
    return std::unexpected(AccountError::Limit);
  }
  for (AccountMember& member : next->members) {
    member.removed = true;
    member.box.clear();
  }
  // Must follow the loop, which would otherwise mark this device removed as well. It ends up as
  // the sole active member.
  next->members.push_back(active_member_of(device));

  // The old keys stay in the list and one new key joins them, matching the count raised above.
  if (auto added = append_fresh_key(*keys, random); !added) return std::unexpected(added.error());
  if (auto sealed = seal_account_boxes(*next, *keys, random); !sealed) return std::unexpected(sealed.error());
  {
    const SecretKey32 signing_seed = derive_recovery_signing_key(recovery_secret);
    sign_with(*next, signing_seed);
  }
  if (auto checked = verify_state_successor(*next, identity, &head); !checked) {
    return std::unexpected(checked.error());
  }
  return next;
}

}  // namespace sc
