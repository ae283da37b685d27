#pragma once
// For tests: makes account states by hand (fixed keys, any field changed
// before sealing and signing), so the chain rules can be fed both honest and
// tampered successors. It uses only the public record functions.
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <vector>

#include "account/account_box.h"
#include "account/account_chain.h"
#include "account/account_state.h"
#include "account/device_keys.h"
#include "account/ed25519.h"
#include "account/key_list.h"
#include "account/recovery_keys.h"
#include "core/random_source.h"

namespace sc::testing {

// A 32-byte secret whose bytes are all `fill`.
inline SecretKey32 filled_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes;
  bytes.fill(fill);
  return SecretKey32(std::span<const std::uint8_t, 32>(bytes));
}

// The keys of test computer `n` (distinct for each n below 100).
inline DeviceKeys test_device(std::uint8_t n) {
  return DeviceKeys::from_secrets(filled_key(static_cast<std::uint8_t>(n + 1)),
                                  filled_key(static_cast<std::uint8_t>(n + 101)));
}

inline AccountMember new_member(const DeviceKeys& keys) {
  AccountMember member;
  member.sign_public = keys.sign_public();
  member.wrap_public = keys.wrap_public();
  return member;
}

inline void sign_state(AccountState& state, const SecretKey32& seed) {
  state.signer = ed25519_public_key(seed);
  state.signature = ed25519_sign(seed, account_state_signing_message(state));
}

// An account whose states are made by hand, step by step.
class HandBuiltAccount {
 public:
  HandBuiltAccount() : recovery_secret_(filled_key(0xA5)), identity_(recovery_public_identity(recovery_secret_)) {
    keys_.append(filled_key(0x11).view());
  }

  const AccountIdentity& identity() const { return identity_; }
  const SecretKey32& recovery_secret() const { return recovery_secret_; }
  SecretKey32 recovery_signing_seed() const { return derive_recovery_signing_key(recovery_secret_); }
  const KeyList& keys() const { return keys_; }
  const std::vector<AccountState>& states() const { return states_; }
  const AccountState& head() const { return states_.back(); }

  // The first state with `device` as its only member, signed by the recovery key.
  AccountState first_state(const DeviceKeys& device) {
    AccountState state;
    state.account_id = identity_.account_id;
    state.recovery_sign_public = identity_.sign_public;
    state.recovery_wrap_public = identity_.wrap_public;
    state.key_count = 1;
    state.kind = StateKind::Create;
    state.members.push_back(new_member(device));
    seal_and_sign(state, keys_, recovery_signing_seed());
    return state;
  }

  // A successor of the head of `kind`, signed with `signer_seed`; `change`
  // edits it before it is sealed and signed. Keys are appended when the kind
  // adds one (or when `change` raised key_count).
  AccountState successor(StateKind kind, const SecretKey32& signer_seed,
                         const std::function<void(AccountState&)>& change = {}) {
    const AccountState& head = states_.back();
    AccountState state = head;
    state.sequence = head.sequence + 1;
    state.previous_hash = account_state_ref(head).hash;
    state.kind = kind;
    if (kind == StateKind::RemoveMember || kind == StateKind::RotateKey || kind == StateKind::Recover) {
      ++state.key_count;
    }
    if (change) change(state);
    KeyList keys;
    for (std::size_t i = 0; i < keys_.size() && i < state.key_count; ++i) keys.append(keys_.key(i));
    while (keys.size() < state.key_count) {
      keys.append(filled_key(static_cast<std::uint8_t>(0x20 + keys.size())).view());
    }
    seal_and_sign(state, keys, signer_seed);
    return state;
  }

  // Appends a state made by first_state or successor as the new head.
  void accept(AccountState state) {
    while (keys_.size() < state.key_count) {
      keys_.append(filled_key(static_cast<std::uint8_t>(0x20 + keys_.size())).view());
    }
    states_.push_back(std::move(state));
  }

 private:
  static void seal_and_sign(AccountState& state, const KeyList& keys, const SecretKey32& seed) {
    state.signer = ed25519_public_key(seed);
    if (!seal_account_boxes(state, keys, system_random())) std::abort();
    sign_state(state, seed);
  }

  SecretKey32 recovery_secret_;
  AccountIdentity identity_;
  KeyList keys_;
  std::vector<AccountState> states_;
};

}  // namespace sc::testing
