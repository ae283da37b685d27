/*
 * Builds, encodes, parses and checks the signed statement of an account's head. On the service's
 * side, sign_witness signs the bytes laid out by signed_part, and encode_witness puts the
 * signature after those same bytes. The asking side makes a challenge, parses the reply, passes it
 * through verify_witness and gives the result to compare_witness. Both checks read the clock anew,
 * so a witness can pass the first and expire before the second. The layout is written in
 * signed_part and read back in parse_witness, so the two must change together.
 */
#include "account/witness.h"

#include <sodium.h>

#include <algorithm>

#include "account/ed25519.h"

namespace sc {
namespace {

// Each offset is the one before plus that field's width: 20 + 16 = 36, 36 + 8 = 44, 44 + 32 = 76,
// and 76 + 32 = 108 for the signature. They are plain numbers, so a changed width means changing
// every later offset by hand.
constexpr std::size_t kAccountOffset = 20;
constexpr std::size_t kSequenceOffset = 36;
constexpr std::size_t kHashOffset = 44;
constexpr std::size_t kNonceOffset = 76;
constexpr std::size_t kSignatureOffset = kWitnessSignedBytes;

// True while no more than the witness lifetime has passed since `made_at`. A
// reading earlier than the challenge cannot come from the clock that stamped
// it, so it is treated as expired rather than as fresh.
bool within_lifetime(MonoTime made_at, const Clock& clock) {
  const MonoTime now = clock.monotonic();
  if (now < made_at) return false;
  return now - made_at <= kWitnessLifetime;
}

// Leaves the signature out, which lets sign_witness call this before one exists. The label is part
// of the signed bytes, so a signature is tied to this kind and version of message.
std::array<std::uint8_t, kWitnessSignedBytes> signed_part(const Witness& witness) {
  std::array<std::uint8_t, kWitnessSignedBytes> out{};
  std::copy(kWitnessLabel.begin(), kWitnessLabel.end(), out.begin());
  std::copy(witness.account_id.begin(), witness.account_id.end(), out.begin() + kAccountOffset);
  // Lowest byte first, whatever the host's byte order: sequence 258 (0x0102) is stored as 02 01
  // and six zeros.
  for (std::size_t i = 0; i < 8; ++i) {
    out[kSequenceOffset + i] = static_cast<std::uint8_t>(witness.sequence >> (8 * i));
  }
  std::copy(witness.head_hash.begin(), witness.head_hash.end(), out.begin() + kHashOffset);
  std::copy(witness.nonce.begin(), witness.nonce.end(), out.begin() + kNonceOffset);
  return out;
}

}  // namespace

AccountResult<Witness> parse_witness(ByteView bytes) {
  // Without this check the label comparison would read past the end of a shorter input.
  if (bytes.size() < kWitnessLabel.size()) return std::unexpected(AccountError::Malformed);
  if (!std::equal(kWitnessLabel.begin(), kWitnessLabel.end(), bytes.begin(),
                  [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; })) {
    return std::unexpected(AccountError::Malformed);
  }
  // With the length exactly 172, the fixed offsets below stay inside the input; the last copy ends
  // at 108 + 64 = 172.
  if (bytes.size() != kWitnessBytes) return std::unexpected(AccountError::Malformed);

  Witness witness;
  const std::uint8_t* p = bytes.data();
  std::copy_n(p + kAccountOffset, kIdBytes, witness.account_id.begin());
  witness.sequence = read_u64le(p + kSequenceOffset);
  std::copy_n(p + kHashOffset, kDigestBytes, witness.head_hash.begin());
  std::copy_n(p + kNonceOffset, kWitnessNonceBytes, witness.nonce.begin());
  std::copy_n(p + kSignatureOffset, kSignatureBytes, witness.signature.begin());
  return witness;
}

std::array<std::uint8_t, kWitnessBytes> encode_witness(const Witness& witness) {
  std::array<std::uint8_t, kWitnessBytes> out{};
  const auto head = signed_part(witness);
  std::copy(head.begin(), head.end(), out.begin());
  std::copy(witness.signature.begin(), witness.signature.end(), out.begin() + kSignatureOffset);
  return out;
}

WitnessChallenge new_witness_challenge(const WitnessNonce& nonce, const Id16& account_id, const Clock& clock) {
  return WitnessChallenge{.nonce = nonce, .account_id = account_id, .made_at = clock.monotonic()};
}

AccountResult<VerifiedWitness> verify_witness(const WitnessChallenge& challenge, const PublicKey32& service_key,
                                              const Witness& witness, const Clock& clock) {
  if (!within_lifetime(challenge.made_at, clock)) return std::unexpected(AccountError::Expired);
  // The nonce ties the reply to this one challenge: a correctly signed witness made for an earlier
  // request is refused here.
  if (sodium_memcmp(witness.nonce.data(), challenge.nonce.data(), kWitnessNonceBytes) != 0 ||
      witness.account_id != challenge.account_id) {
    return std::unexpected(AccountError::Crypto);
  }
  // The signed bytes are rebuilt from the parsed fields, so a change to any of them makes the
  // signature fail.
  const auto message = signed_part(witness);
  if (!ed25519_verify(service_key, message, witness.signature)) return std::unexpected(AccountError::Crypto);
  // Carries the time of the challenge, not of this check, so verifying late gains nothing: a
  // witness verified at 59 s has one second left.
  return VerifiedWitness{.head_hash = witness.head_hash,
                         .account_id = witness.account_id,
                         .sequence = witness.sequence,
                         .challenged_at = challenge.made_at};
}

AccountStatus compare_witness(const VerifiedWitness& witness, const StateRef& ref, const Clock& clock) {
  // Time is checked before the head, so an old witness gives Expired even when it names exactly
  // this state.
  if (!within_lifetime(witness.challenged_at, clock)) return std::unexpected(AccountError::Expired);
  // A difference in either direction is Stale: a witness for sequence 5 matches neither a
  // reference at 4 nor one at 6.
  if (witness.sequence != ref.sequence || witness.account_id != ref.account_id ||
      sodium_memcmp(witness.head_hash.data(), ref.hash.data(), kDigestBytes) != 0) {
    return std::unexpected(AccountError::Stale);
  }
  return {};
}

Witness sign_witness(const StateRef& head, const WitnessNonce& nonce, const SecretKey32& service_seed) {
  Witness witness{.account_id = head.account_id, .sequence = head.sequence, .head_hash = head.hash, .nonce = nonce};
  const auto message = signed_part(witness);
  witness.signature = ed25519_sign(service_seed, message);
  return witness;
}

}  // namespace sc
