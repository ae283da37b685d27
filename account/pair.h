#pragma once
// The cryptography of pairing a new computer with an active member
// (the approver): the new computer's commitment to its keys and a secret nonce,
// the signed pairing bundle, the approver's check of the revealed nonce, the
// six-digit comparison code both screens show, and the approver's fresh proof
// over the new head with the new computer's check of it. Every step is
// accepted only while less than 600 s have passed since the pairing started on
// the computer that checks it (monotonic clock).
#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "account/account_box.h"
#include "account/account_chain.h"
#include "account/account_error.h"
#include "account/account_state.h"
#include "account/device_keys.h"
#include "account/witness.h"
#include "core/bytes.h"
#include "core/clock.h"
#include "core/random_source.h"
#include "core/secret.h"

namespace sc {

inline constexpr std::string_view kPairingBundleLabel{"sorelind/pair/v2\0", 17};
inline constexpr std::string_view kPairingCommitLabel = "sorelind/pair/v1/commit";
inline constexpr std::string_view kPairingCodeLabel = "sorelind/pair/v1/code";
inline constexpr std::string_view kPairingFreshLabel = "sorelind/pair/v1/fresh";
inline constexpr std::size_t kPairingBundleBytes = 225;
inline constexpr std::size_t kPairingBundleSignedBytes = 161;
inline constexpr std::size_t kPairingNonceBytes = 32;
inline constexpr std::size_t kPairingOpeningBytes = 96;
inline constexpr std::size_t kPairingFreshMessageBytes = 110;
inline constexpr std::uint32_t kPairingCodeModulus = 1'000'000;
// A pairing step is refused once this much time has passed since the start.
inline constexpr MonoTime kPairingWindow = std::chrono::seconds(600);

// A nonce once it is no longer secret: the revealed pairing nonce, a bundle's
// nonce, an approver challenge.
using PairingNonce = std::array<std::uint8_t, kPairingNonceBytes>;

// The new computer's signed request to be added, naming the head it was offered.
struct PairingBundle {
  Id16 account_id{};
  Digest32 head_hash{};
  PublicKey32 sign_public{};
  PublicKey32 wrap_public{};
  PairingNonce nonce{};
  Signature64 signature{};

  friend bool operator==(const PairingBundle&, const PairingBundle&) = default;
};

// Sent first by the new computer: its public form and its commitment.
struct PairingOpening {
  DevicePublicForm public_form{};
  Digest32 commitment{};

  [[nodiscard]] std::array<std::uint8_t, kPairingOpeningBytes> bytes() const;
};

// The approver's answer: its public form, its random challenge and the head it names.
struct PairingOffer {
  DevicePublicForm approver_public{};
  PairingNonce challenge{};
  Digest32 head_hash{};
  Id16 account_id{};
  std::uint64_t head_sequence = 0;

  [[nodiscard]] StateRef head_ref() const {
    return StateRef{.hash = head_hash, .account_id = account_id, .sequence = head_sequence};
  }
};

// The new computer's pairing under way once it holds the approver's offer: its
// fresh keys, its secret nonce and the instant the pairing started.
struct NewDevicePairingSession {
  DeviceKeys keys;
  SecretKey32 nonce;
  MonoTime started{};
  PairingOffer offer;
};

// The approver's pairing under way: the new computer's opening, the offer it
// answered with and the instant it made the offer.
struct ApproverPairingSession {
  PairingOpening opening;
  PairingOffer offer;
  MonoTime started{};
};

// The approver's session after the reveal checked: the bundle and nonce it may act on.
struct VerifiedReveal {
  PairingBundle bundle;
  ApproverPairingSession session;
  PairingNonce nonce{};
};

// A bundle for the head `head_hash` of `account_id`, with a fresh random nonce,
// signed with the new computer's key. Randomness when the nonce cannot be read.
[[nodiscard]] AccountResult<PairingBundle> create_pairing_bundle(const DeviceKeys& keys, const Digest32& head_hash,
                                                                 const Id16& account_id, RandomSource& random);
[[nodiscard]] std::array<std::uint8_t, kPairingBundleBytes> encode_pairing_bundle(const PairingBundle& bundle);
// Malformed for a wrong label or a length other than 225; Crypto when the
// signature does not verify with the bundle's own Ed25519 key. A parsed bundle
// is only self-consistent: who may be added is decided by the state builder.
[[nodiscard]] AccountResult<PairingBundle> parse_pairing_bundle(ByteView bytes);
// Crypto unless the signature verifies with the bundle's own Ed25519 key.
[[nodiscard]] AccountStatus check_pairing_bundle_signature(const PairingBundle& bundle);
// SHA-256 of the first 161 bytes; the signature is not covered.
[[nodiscard]] Digest32 pairing_bundle_hash(const PairingBundle& bundle);

// SHA-256 of "sorelind/pair/v1/commit", the public form and the secret nonce.
[[nodiscard]] Digest32 pairing_commitment(const DevicePublicForm& public_form,
                                          std::span<const std::uint8_t, kPairingNonceBytes> nonce);
// The opening the new computer sends first.
[[nodiscard]] PairingOpening pairing_commit_request(const DeviceKeys& keys, const SecretKey32& nonce);

// The comparison code of the given inputs: "ddd ddd".
[[nodiscard]] std::string pairing_comparison_code(const DevicePublicForm& new_public, const PairingOffer& offer,
                                                  std::span<const std::uint8_t, kPairingNonceBytes> nonce);
// A value below 1,000,000 as two groups of three digits: 42,007 is "042 007".
[[nodiscard]] std::string format_pairing_code(std::uint32_t value);
[[nodiscard]] std::string pairing_code_new_device(const NewDevicePairingSession& session);
[[nodiscard]] std::string pairing_code_approver(const VerifiedReveal& reveal);

// Stale once 600 s or more have passed since `started`.
[[nodiscard]] AccountStatus pairing_window_open(MonoTime started, const Clock& clock);
// The session while its window is open; otherwise Stale, and the session with
// its device secrets and nonce is wiped.
[[nodiscard]] AccountResult<NewDevicePairingSession> check_pairing_session(NewDevicePairingSession session,
                                                                           const Clock& clock);

// The approver's check of the reveal: Stale when the window closed; Crypto when
// the nonce does not open the commitment, or the bundle names another account or
// head than offered, or carries other keys than the opening.
[[nodiscard]] AccountResult<VerifiedReveal> verify_pairing_reveal(const ApproverPairingSession& session,
                                                                  const PairingNonce& revealed_nonce,
                                                                  const PairingBundle& bundle, const Clock& clock);

// "sorelind/pair/v1/fresh", account id, new head sequence (u64 little-endian),
// new head hash, the new computer's nonce. The approver signs it as the fresh proof.
[[nodiscard]] std::array<std::uint8_t, kPairingFreshMessageBytes> pairing_fresh_message(
    std::span<const std::uint8_t, kPairingNonceBytes> nonce, const StateRef& new_head);

// The new computer's check of the approval: the window is open, the offered head
// is a state of `chain`, the approver was active in it, the chain's head is the
// approver's AddMember right after it, and `proof` signs the fresh message.
// Then opens this computer's key list in the head.
[[nodiscard]] AccountResult<OpenedAccount> verify_pairing_fresh(const NewDevicePairingSession& session,
                                                                const AccountChain& chain, const Signature64& proof,
                                                                const Clock& clock);

// Checks `start` against the chain, compares the head statement with the head
// as a witness is compared (at most 60 s old, same hash, account and sequence),
// and opens this computer's box in the head.
[[nodiscard]] AccountResult<OpenedAccount> open_account_at_ref(const AccountChain& chain, const DeviceKeys& keys,
                                                               const StateRef& start,
                                                               const VerifiedWitness& head_statement,
                                                               const Clock& clock);

}  // namespace sc
