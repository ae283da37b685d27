#pragma once
// The account's key list sealed for each active member and for the recovery
// key. Each copy is bound by its associated data to one state (account id,
// sequence, previous hash, key count) and one recipient.
#include <array>

#include "account/account_chain.h"
#include "account/account_error.h"
#include "account/account_state.h"
#include "account/device_keys.h"
#include "account/key_list.h"
#include "core/random_source.h"

namespace sc {

inline constexpr std::size_t kAccountBoxContextBytes = 120;
using AccountBoxContext = std::array<std::uint8_t, kAccountBoxContextBytes>;

// The length of a member's box and of the recovery box of a state with
// `key_count` keys: 80 + 32 · key_count.
[[nodiscard]] constexpr std::uint64_t account_box_bytes(std::uint64_t key_count) { return 80 + 32 * key_count; }

// The chain's head with its decrypted key list; the keys wipe themselves.
struct OpenedAccount {
  AccountState head;
  KeyList keys;
};

// The associated data of a box carried by `state`. The tag is the member's
// fingerprint, or for the recovery box the recovery signing public key.
[[nodiscard]] AccountBoxContext account_box_context(const AccountState& state, const Digest32& recipient_tag);

// Replaces every member box and the recovery box of `state`, each sealed afresh.
// Seal only after every other field is final. On failure the state holds a mix
// of old and new boxes and must be discarded.
[[nodiscard]] AccountStatus seal_account_boxes(AccountState& state, const KeyList& keys, RandomSource& random);

// Opens one box carried by `state` with `wrap_secret`, the associated data made
// with `recipient_tag`, and decodes the key list against the state's key count.
[[nodiscard]] AccountResult<KeyList> open_state_key_list(const AccountState& state, ByteView box,
                                                         const Digest32& recipient_tag,
                                                         const SecretKey32& wrap_secret);

// Opens this computer's copy in the chain's head. NotMember when the head has
// no active member with both of this computer's public keys.
[[nodiscard]] AccountResult<OpenedAccount> open_account_box(const AccountChain& chain, const DeviceKeys& keys);

}  // namespace sc
