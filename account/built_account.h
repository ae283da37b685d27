#pragma once
// For tests: an account made only with the state builders, as a computer of
// the account would make it, with its chain kept verified after every step.
#include <optional>
#include <utility>
#include <vector>

#include "account/account_box.h"
#include "account/account_chain.h"
#include "account/account_key32.h"
#include "account/device_keys.h"
#include "account/recovery_keys.h"
#include "account/state_builders.h"
#include "core/random_source.h"

namespace sc::testing {

class BuiltAccount {
 public:
  // A new account whose first member is `founder`.
  explicit BuiltAccount(DeviceKeys founder)
      : recovery_secret_(random_key32(system_random()).value()),
        master_(random_key32(system_random()).value()),
        identity_(recovery_public_identity(recovery_secret_)),
        founder_(std::move(founder)) {
    AccountState first = create_account_state(recovery_secret_, founder_, master_, system_random()).value();
    chain_.emplace(verify_state_chain({std::move(first)}, identity_).value());
  }

  const SecretKey32& recovery_secret() const { return recovery_secret_; }
  const SecretKey32& master() const { return master_; }
  const AccountIdentity& identity() const { return identity_; }
  const DeviceKeys& founder() const { return founder_; }
  const AccountChain& chain() const { return *chain_; }
  const AccountState& head() const { return chain_head(*chain_); }

  // The head with the key list as `device` opens it.
  OpenedAccount open_as(const DeviceKeys& device) const { return open_account_box(*chain_, device).value(); }

  // Builds the next state for `change` signed by `device` and appends it.
  const AccountState& apply(const DeviceKeys& device, const StateChange& change) {
    AccountState next = build_next_state(open_as(device), device, change, system_random()).value();
    append(std::move(next));
    return head();
  }

  // Appends a state that the chain rules accept.
  void append(AccountState state) { chain_.emplace(append_state(*chain_, std::move(state)).value()); }

 private:
  SecretKey32 recovery_secret_;
  SecretKey32 master_;
  AccountIdentity identity_;
  DeviceKeys founder_;
  std::optional<AccountChain> chain_;
};

// The AddMember change that admits `device` to `account` at its current head.
inline AddMemberChange admit(const BuiltAccount& account, const DeviceKeys& device) {
  const StateRef head = account_state_ref(account.head());
  PairingBundle bundle = create_pairing_bundle(device, head.hash, head.account_id, system_random()).value();
  const Digest32 hash = pairing_bundle_hash(bundle);
  return AddMemberChange{.bundle = bundle, .bundle_hash = hash};
}

}  // namespace sc::testing
