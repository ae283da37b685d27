#pragma once
// A file store for one account's chain, used by the service side (the loopback
// test service): one file per state named by its sequence ("00000000.state"
// for the first), holding the state's signed encoding. Commits are serialised
// by the lock file "commit.lock" (its existence is the lock; a second holder
// fails at once) and written through "commit.pending", which is flushed and
// then hard-linked to the state's name, so a state file is never partly
// written and never overwritten. Every failed file operation is Expired.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "account/account_chain.h"
#include "account/account_error.h"
#include "account/account_state.h"
#include "account/recovery_keys.h"
#include "account/witness.h"
#include "core/secret.h"

namespace sc {

inline constexpr std::string_view kStateFileSuffix = ".state";
inline constexpr std::string_view kCommitLockName = "commit.lock";
inline constexpr std::string_view kCommitPendingName = "commit.pending";

// The file name of the state with `sequence`: eight decimal digits and ".state".
[[nodiscard]] std::string state_file_name(std::uint64_t sequence);

// A store: its directory, the service's Ed25519 seed and the account it serves.
struct StateChain {
  std::filesystem::path directory;
  SecretKey32 service_seed;
  AccountIdentity identity;
};

// Malformed when the path is empty or it or any existing ancestor is a symbolic
// link; otherwise creates the directory with its missing parents (Expired on
// failure) and keeps the path as given.
[[nodiscard]] AccountResult<StateChain> open_state_chain(const std::filesystem::path& directory,
                                                         const SecretKey32& service_seed,
                                                         const AccountIdentity& identity);

// The decoded states of `directory`, not yet verified as a chain. Limit: more
// than 4,096 state files, or more than 16,777,216 bytes in all. Stale: a gap or
// a stray name. Malformed: a state file that is not a regular file or is larger
// than 2,097,152 bytes, or a record that does not decode. Expired: a failed
// file operation.
[[nodiscard]] AccountResult<std::vector<AccountState>> load_state_chain(const std::filesystem::path& directory);

// Under the lock: the stored states verified as a chain against the store's identity.
[[nodiscard]] AccountResult<AccountChain> load_verified_chain(const StateChain& store);

// Under the lock: stores `state` as the successor of the stored head and
// returns its StateRef. Committing the current head again writes nothing and
// returns its StateRef.
[[nodiscard]] AccountResult<StateRef> commit_state(const StateChain& store, const AccountState& state);

// A witness of the store's verified head answering `nonce`, signed with `service_seed`.
[[nodiscard]] AccountResult<Witness> issue_witness(const StateChain& store, const SecretKey32& service_seed,
                                                   const WitnessNonce& nonce);

}  // namespace sc
