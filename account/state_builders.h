#pragma once
// The three builders of new account states: the first state of an account,
// the next state for a change made by a member computer, and the recovery
// state. Each returns a fully sealed and signed state that has already passed
// verify_state_successor against its predecessor, with the same rules a
// receiver applies; a builder that fails returns nothing and wipes its key list.
#include <span>
#include <variant>

#include "account/account_box.h"
#include "account/account_chain.h"
#include "account/account_error.h"
#include "account/account_state.h"
#include "account/device_keys.h"
#include "account/pair.h"
#include "account/witness.h"
#include "core/bytes.h"
#include "core/clock.h"
#include "core/random_source.h"
#include "core/secret.h"

namespace sc {

// Adds the computer of a decoded bundle; `bundle_hash` is the hash the approver confirmed.
struct AddMemberChange {
  PairingBundle bundle;
  Digest32 bundle_hash{};
};
// Marks the active member with this fingerprint removed; a new key is appended.
struct RemoveMemberChange {
  Digest32 fingerprint{};
};
// Appends a new key.
struct RotateKeyChange {};
// Replaces the catalogue hash (never with 32 zero bytes).
struct SetCatalogHashChange {
  Digest32 catalog_hash{};
};

using StateChange = std::variant<AddMemberChange, RemoveMemberChange, RotateKeyChange, SetCatalogHashChange>;

// The first state of a new account: `device` as its only member, `first_key`
// as its only key, signed with the recovery key.
[[nodiscard]] AccountResult<AccountState> create_account_state(const SecretKey32& recovery_secret,
                                                               const DeviceKeys& device,
                                                               const SecretKey32& first_key, RandomSource& random);

// The successor of the opened head for `change`, signed by `device`, which must
// be an active member of the head (NotMember otherwise). AddMember: Stale when
// the bundle names another account or head, Crypto when its hash is not the
// confirmed one or its signature fails. RemoveMember: Malformed when no active
// member has the fingerprint. Limit above 30,393 members or 4,096 keys.
[[nodiscard]] AccountResult<AccountState> build_next_state(const OpenedAccount& opened, const DeviceKeys& device,
                                                           const StateChange& change, RandomSource& random);

// The recovery state on the chain's head: every member removed, `device`
// appended as the only active member, a new key appended, signed with the
// recovery key. Crypto when the recovery secret belongs to another account;
// Expired or Stale when `witness` is too old or names another head.
[[nodiscard]] AccountResult<AccountState> recover_account_state(const AccountChain& chain,
                                                                const SecretKey32& recovery_secret,
                                                                const DeviceKeys& device,
                                                                const VerifiedWitness& witness, const Clock& clock,
                                                                RandomSource& random);

}  // namespace sc
