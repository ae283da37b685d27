#pragma once
// The account's history: states from sequence 0 to the head, each accepted
// only as the successor of the one before it, against the identity derived
// from the recovery secret. An AccountChain exists only as the result of a
// successful verification.
#include <cstdint>
#include <vector>

#include "account/account_error.h"
#include "account/account_state.h"
#include "account/recovery_keys.h"

namespace sc {

inline constexpr std::size_t kMaxChainStates = 4'096;
inline constexpr std::size_t kMaxChainBytes = 16'777'216;

class AccountChain {
 public:
  const std::vector<AccountState>& states() const { return states_; }
  const AccountIdentity& identity() const { return identity_; }

 private:
  AccountChain(std::vector<AccountState> states, const AccountIdentity& identity)
      : states_(std::move(states)), identity_(identity) {}
  friend AccountResult<AccountChain> verify_state_chain(std::vector<AccountState> states,
                                                        const AccountIdentity& identity);
  std::vector<AccountState> states_;  // never empty
  AccountIdentity identity_;
};

// Checks `candidate` on its own and as the successor of `predecessor` (nullptr
// for a first state): who signed it, what its kind may change, and the
// signature. Malformed, Crypto, Stale, NotMember or Limit.
[[nodiscard]] AccountStatus verify_state_successor(const AccountState& candidate, const AccountIdentity& identity,
                                                   const AccountState* predecessor);

// Verifies a whole list from its first state on; the first failure is returned.
[[nodiscard]] AccountResult<AccountChain> verify_state_chain(std::vector<AccountState> states,
                                                             const AccountIdentity& identity);

// The last state.
[[nodiscard]] const AccountState& chain_head(const AccountChain& chain);

// A new chain with `state` appended, verified as a whole; `chain` is unchanged.
[[nodiscard]] AccountResult<AccountChain> append_state(const AccountChain& chain, AccountState state);

// Crypto when `ref` names another account; Stale when it names no state of the chain.
[[nodiscard]] AccountStatus check_state_ref(const AccountChain& chain, const StateRef& ref);

}  // namespace sc
