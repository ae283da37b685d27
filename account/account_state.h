#pragma once
// One account state: who the member computers are, how many account keys
// exist, a sealed copy of the key list for every active member and for the
// recovery key, and the catalogue hash. The binary record ("SCACT" 02 00 00)
// is what the server stores; a decoded state is only a candidate until the
// chain rules accept it.
#include <array>
#include <cstdint>
#include <vector>

#include "account/account_error.h"
#include "account/device_keys.h"
#include "core/bytes.h"

namespace sc {

inline constexpr std::size_t kMaxAccountStateBytes = 2'097'152;
inline constexpr std::size_t kMaxAccountMembers = 30'393;  // 2,097,152 / 69, the size of a bare member
inline constexpr std::uint64_t kMaxAccountKeys = 4'096;
inline constexpr std::size_t kAccountStateMagicBytes = 8;
inline constexpr std::size_t kAccountStateFixedBytes = 173;   // magic to member count
inline constexpr std::size_t kAccountMemberFixedBytes = 69;   // keys, removed flag, box length
inline constexpr std::size_t kAccountStateTrailerBytes = 96;  // catalogue hash and signature

enum class StateKind : std::uint8_t {
  Create = 0,
  AddMember = 1,
  RemoveMember = 2,
  RotateKey = 3,
  Recover = 4,
  SetCatalogHash = 5,
};

// One member computer. A member is never deleted: a removed computer keeps its
// place with `removed` set and an empty box, so positions never shift.
struct AccountMember {
  PublicKey32 sign_public{};  // Ed25519
  PublicKey32 wrap_public{};  // X25519
  bool removed = false;
  Bytes box;  // the member's sealed copy of the key list; empty when removed

  friend bool operator==(const AccountMember&, const AccountMember&) = default;
};

struct AccountState {
  Id16 account_id{};
  PublicKey32 recovery_sign_public{};
  PublicKey32 recovery_wrap_public{};
  std::uint64_t sequence = 0;
  Digest32 previous_hash{};  // StateRef hash of the previous state; zero in the first
  std::uint64_t key_count = 0;
  StateKind kind = StateKind::Create;
  PublicKey32 signer{};
  std::vector<AccountMember> members;
  Bytes recovery_box;
  Digest32 catalog_hash{};
  Signature64 signature{};

  friend bool operator==(const AccountState&, const AccountState&) = default;
};

// Names one state: SHA-256 of its signed encoding, its account and sequence.
struct StateRef {
  Digest32 hash{};
  Id16 account_id{};
  std::uint64_t sequence = 0;

  friend bool operator==(const StateRef&, const StateRef&) = default;
};

// The record without its signature. Nothing is validated while encoding.
[[nodiscard]] Bytes encode_account_state(const AccountState& state);
// "sorelind/account-state/v2" and a zero byte, then the unsigned encoding.
[[nodiscard]] Bytes account_state_signing_message(const AccountState& state);
// The whole record, signature included.
[[nodiscard]] Bytes encode_signed_account_state(const AccountState& state);
// The length of the signed encoding, computed without building it.
[[nodiscard]] std::size_t signed_account_state_size(const AccountState& state);

// Decodes a signed record and runs check_account_state on it. The signature is
// not checked here; the chain rules check it against the predecessor.
[[nodiscard]] AccountResult<AccountState> parse_account_state(ByteView record);

// The invariants every state satisfies on its own: Limit for counts and size
// out of bounds, Malformed for duplicate keys, keys equal to the recovery
// keys, boxes of the wrong length, or no active member.
[[nodiscard]] AccountStatus check_account_state(const AccountState& state);

[[nodiscard]] StateRef account_state_ref(const AccountState& state);

// The public forms of the members not removed, in member order.
[[nodiscard]] std::vector<DevicePublicForm> active_member_keys(const AccountState& state);

// The public form and fingerprint of one member.
[[nodiscard]] DevicePublicForm member_public_form(const AccountMember& member);
[[nodiscard]] Digest32 member_fingerprint(const AccountMember& member);

}  // namespace sc
