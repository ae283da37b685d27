#pragma once
// The witness: the service's signed statement of which state heads an
// account's chain, bound to a challenge nonce chosen by the asking computer.
// A checked witness is valid for 60 s after its challenge was made, measured on
// the monotonic clock.
// Layout (172 bytes, integers little-endian): "sorelind/witness/v2" and a zero
// byte (20), account id (16), head sequence (8), head StateRef hash (32),
// challenge nonce (32), Ed25519 signature by the service key over bytes 0-107 (64).
#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "account/account_error.h"
#include "account/account_state.h"
#include "core/bytes.h"
#include "core/clock.h"
#include "core/secret.h"

namespace sc {

inline constexpr std::string_view kWitnessLabel{"sorelind/witness/v2\0", 20};
inline constexpr std::size_t kWitnessBytes = 172;
inline constexpr std::size_t kWitnessSignedBytes = 108;
inline constexpr std::size_t kWitnessNonceBytes = 32;
// A witness is accepted up to and including this long after its challenge.
inline constexpr MonoTime kWitnessLifetime = std::chrono::seconds(60);

using WitnessNonce = std::array<std::uint8_t, kWitnessNonceBytes>;

struct Witness {
  Id16 account_id{};
  std::uint64_t sequence = 0;
  Digest32 head_hash{};
  WitnessNonce nonce{};
  Signature64 signature{};

  friend bool operator==(const Witness&, const Witness&) = default;
};

// What the asking computer keeps while it waits for a witness.
struct WitnessChallenge {
  WitnessNonce nonce{};
  Id16 account_id{};
  MonoTime made_at{};  // monotonic reading when the challenge was made
};

// A witness whose signature, nonce and account were checked; it names a head
// and stays usable for 60 s after `challenged_at`.
struct VerifiedWitness {
  Digest32 head_hash{};
  Id16 account_id{};
  std::uint64_t sequence = 0;
  MonoTime challenged_at{};
};

// Decodes the 172-byte form; Malformed for any other length or label. The
// signature is not checked here.
[[nodiscard]] AccountResult<Witness> parse_witness(ByteView bytes);
[[nodiscard]] std::array<std::uint8_t, kWitnessBytes> encode_witness(const Witness& witness);

// A challenge for `nonce` and `account_id`, stamped with the clock's reading now.
[[nodiscard]] WitnessChallenge new_witness_challenge(const WitnessNonce& nonce, const Id16& account_id,
                                                     const Clock& clock);

// Expired when more than 60 s passed since the challenge (exactly 60 s is still
// accepted); Crypto when the nonce or the account differs from the challenge's
// or the signature does not verify with `service_key`.
[[nodiscard]] AccountResult<VerifiedWitness> verify_witness(const WitnessChallenge& challenge,
                                                            const PublicKey32& service_key,
                                                            const Witness& witness, const Clock& clock);

// Expired when the witness is more than 60 s old; Stale unless it names exactly
// `ref` (sequence, account and hash).
[[nodiscard]] AccountStatus compare_witness(const VerifiedWitness& witness, const StateRef& ref,
                                            const Clock& clock);

// The service's side: a witness naming `head`, answering `nonce`, signed with
// the service's Ed25519 seed.
[[nodiscard]] Witness sign_witness(const StateRef& head, const WitnessNonce& nonce,
                                   const SecretKey32& service_seed);

}  // namespace sc
