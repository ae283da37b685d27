/*
 * Builds and checks the messages two computers exchange while pairing. The new computer commits to
 * its keys and a nonce, the approver answers with an offer, and the later reveal is tested against
 * that commitment before either side's comparison code is of use. Once the approver has added the
 * new computer, its signature over the new head and the nonce lets the new computer open its key
 * list. Signed and hashed byte strings come from shared builders, so the side that makes one and
 * the side that checks it cannot drift apart. The session checks start with the same time window.
 */
#include "account/pair.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>

#include "account/ed25519.h"
#include "core/sha256.h"

namespace sc {
namespace {

using BundleMessage = std::array<std::uint8_t, kPairingBundleSignedBytes>;

// Returns the position just after the copied bytes, so calls chain into one layout. Nothing checks
// the room left: the array behind `out` must be sized for the sum of the fields. N is written out
// at the calls because it cannot be deduced from a std::array argument.
template <std::size_t N>
std::uint8_t* put(std::uint8_t* out, std::span<const std::uint8_t, N> bytes) {
  return std::copy(bytes.begin(), bytes.end(), out);
}
std::uint8_t* put_text(std::uint8_t* out, std::string_view text) {
  return std::transform(text.begin(), text.end(), out, [](char c) { return static_cast<std::uint8_t>(c); });
}
// Shifts out the lowest byte first, so 0x0102 becomes 02 01 and six zeros on any host.
std::uint8_t* put_u64le(std::uint8_t* out, std::uint64_t value) {
  for (std::size_t i = 0; i < 8; ++i) *out++ = static_cast<std::uint8_t>(value >> (8 * i));
  return out;
}

// The label and fields add up to 17 + 16 + 32 + 32 + 32 + 32 = 161 bytes. Signing, verifying,
// hashing and encoding all use this one layout, so a change in field order here must be matched in
// parse_pairing_bundle.
BundleMessage bundle_message(const PairingBundle& bundle) {
  BundleMessage out{};
  std::uint8_t* p = put_text(out.data(), kPairingBundleLabel);
  p = put<kIdBytes>(p, bundle.account_id);
  p = put<kDigestBytes>(p, bundle.head_hash);
  p = put<kKeyBytes>(p, bundle.sign_public);
  p = put<kKeyBytes>(p, bundle.wrap_public);
  put<kPairingNonceBytes>(p, bundle.nonce);
  return out;
}

// The signing key is the first 32 bytes of a public form; the wrapping key follows it.
PublicKey32 sign_half(const DevicePublicForm& form) {
  PublicKey32 out;
  std::copy_n(form.begin(), kKeyBytes, out.begin());
  return out;
}

// libsodium's comparison takes the same time wherever the first difference lies, and returns 0 for
// equal input.
bool same_32(std::span<const std::uint8_t, 32> a, std::span<const std::uint8_t, 32> b) {
  return crypto_verify_32(a.data(), b.data()) == 0;
}

}  // namespace

std::array<std::uint8_t, kPairingOpeningBytes> PairingOpening::bytes() const {
  std::array<std::uint8_t, kPairingOpeningBytes> out{};
  std::uint8_t* p = put<kDevicePublicFormBytes>(out.data(), public_form);
  put<kDigestBytes>(p, commitment);
  return out;
}

AccountResult<PairingBundle> create_pairing_bundle(const DeviceKeys& keys, const Digest32& head_hash,
                                                   const Id16& account_id, RandomSource& random) {
  PairingBundle bundle{.account_id = account_id,
                       .head_hash = head_hash,
                       .sign_public = keys.sign_public(),
                       .wrap_public = keys.wrap_public()};
  // The nonce has to be in place before signing, because the signed message covers it.
  if (!random.fill(bundle.nonce)) return std::unexpected(AccountError::Randomness);
  bundle.signature = ed25519_sign(keys.sign_seed(), bundle_message(bundle));
  return bundle;
}

std::array<std::uint8_t, kPairingBundleBytes> encode_pairing_bundle(const PairingBundle& bundle) {
  std::array<std::uint8_t, kPairingBundleBytes> out{};
  const BundleMessage message = bundle_message(bundle);
  std::uint8_t* p = std::copy(message.begin(), message.end(), out.begin());
  put<kSignatureBytes>(p, bundle.signature);
  return out;
}

AccountResult<PairingBundle> parse_pairing_bundle(ByteView bytes) {
  // The first length test guards the label read, since first() needs that many bytes to exist. The
  // exact length is tested before any field is copied.
  if (bytes.size() < kPairingBundleLabel.size() ||
      as_text(bytes.first(kPairingBundleLabel.size())) != kPairingBundleLabel ||
      bytes.size() != kPairingBundleBytes) {
    return std::unexpected(AccountError::Malformed);
  }
  PairingBundle bundle;
  const std::uint8_t* p = bytes.data() + kPairingBundleLabel.size();
  // Advances `p` by the size of the field it fills, so the order of the calls below is the wire
  // order. With the 64-byte signature they end at 161 + 64 = 225.
  const auto take = [&p](auto& field) {
    std::copy_n(p, field.size(), field.begin());
    p += field.size();
  };
  take(bundle.account_id);
  take(bundle.head_hash);
  take(bundle.sign_public);
  take(bundle.wrap_public);
  take(bundle.nonce);
  take(bundle.signature);
  if (auto checked = check_pairing_bundle_signature(bundle); !checked) return std::unexpected(checked.error());
  return bundle;
}

AccountStatus check_pairing_bundle_signature(const PairingBundle& bundle) {
  if (!ed25519_verify(bundle.sign_public, bundle_message(bundle), bundle.signature)) {
    return std::unexpected(AccountError::Crypto);
  }
  return {};
}

Digest32 pairing_bundle_hash(const PairingBundle& bundle) { return sha256(bundle_message(bundle)); }

Digest32 pairing_commitment(const DevicePublicForm& public_form,
                            std::span<const std::uint8_t, kPairingNonceBytes> nonce) {
  // Each input has a fixed length (23, 64 and 32 bytes), so two different sets of inputs cannot
  // join into the same string.
  Sha256 hash;
  hash.update(as_bytes(kPairingCommitLabel));
  hash.update(public_form);
  hash.update(nonce);
  return hash.finish();
}

PairingOpening pairing_commit_request(const DeviceKeys& keys, const SecretKey32& nonce) {
  // The commitment is computed from the form already stored in the opening, so the two always
  // belong together.
  PairingOpening opening{.public_form = device_public_keys(keys)};
  opening.commitment = pairing_commitment(opening.public_form, nonce.view());
  return opening;
}

std::string format_pairing_code(std::uint32_t value) {
  // Reducing here keeps both groups at three digits for any input: 1,042,007 becomes 42,007,
  // printed as "042 007".
  value %= kPairingCodeModulus;
  // Seven characters and the terminator that snprintf writes; only the seven are returned.
  char text[8];
  std::snprintf(text, sizeof text, "%03u %03u", static_cast<unsigned>(value / 1000),
                static_cast<unsigned>(value % 1000));
  return std::string(text, 7);
}

std::string pairing_comparison_code(const DevicePublicForm& new_public, const PairingOffer& offer,
                                    std::span<const std::uint8_t, kPairingNonceBytes> nonce) {
  std::array<std::uint8_t, 8> sequence{};
  put_u64le(sequence.data(), offer.head_sequence);
  // Both computers must feed the same fields in this order, with the sequence as eight
  // little-endian bytes, or their codes differ.
  Sha256 hash;
  hash.update(as_bytes(kPairingCodeLabel));
  hash.update(new_public);
  hash.update(offer.approver_public);
  hash.update(offer.account_id);
  hash.update(sequence);
  hash.update(offer.head_hash);
  hash.update(offer.challenge);
  hash.update(nonce);
  Digest32 digest = hash.finish();
  // The reduced value is below 1,000,000, so narrowing it to 32 bits loses nothing.
  const std::uint64_t value = read_u64be(digest.data()) % kPairingCodeModulus;
  wipe_memory(digest.data(), digest.size());
  return format_pairing_code(static_cast<std::uint32_t>(value));
}

// Uses the offer as this computer received it. If it differs from the one the approver sent, the
// two screens will almost surely show different codes.
std::string pairing_code_new_device(const NewDevicePairingSession& session) {
  return pairing_comparison_code(device_public_keys(session.keys), session.offer, session.nonce.view());
}

// Takes the public form from the opening, the offer as sent and the revealed nonce, which
// verify_pairing_reveal has matched to the commitment.
std::string pairing_code_approver(const VerifiedReveal& reveal) {
  return pairing_comparison_code(reveal.session.opening.public_form, reveal.session.offer, reveal.nonce);
}

AccountStatus pairing_window_open(MonoTime started, const Clock& clock) {
  const MonoTime now = clock.monotonic();
  // A reading before the start cannot come from the clock that stamped it;
  // the window is treated as closed rather than as just opened.
  if (now < started || now - started >= kPairingWindow) return std::unexpected(AccountError::Stale);
  return {};
}

// Takes the session by value: on success it is moved back to the caller, on failure it ends here,
// so the caller keeps no usable copy of what it moved in.
AccountResult<NewDevicePairingSession> check_pairing_session(NewDevicePairingSession session, const Clock& clock) {
  if (auto open = pairing_window_open(session.started, clock); !open) {
    // The keys and nonce wipe themselves when `session` goes out of scope;
    // wiping here as well keeps that guarantee visible at the failure.
    session.nonce.wipe();
    return std::unexpected(open.error());
  }
  return session;
}

AccountResult<VerifiedReveal> verify_pairing_reveal(const ApproverPairingSession& session,
                                                    const PairingNonce& revealed_nonce,
                                                    const PairingBundle& bundle, const Clock& clock) {
  if (auto open = pairing_window_open(session.started, clock); !open) return std::unexpected(open.error());
  // Recomputed from the form sent in the opening, so only the nonce committed to at the start can
  // match.
  const Digest32 recomputed = pairing_commitment(session.opening.public_form, revealed_nonce);
  if (!same_32(recomputed, session.opening.commitment)) return std::unexpected(AccountError::Crypto);
  // Joins the bundle's two keys into one form, so a swap of either key is caught by a single
  // comparison.
  const DevicePublicForm bundle_keys = make_public_form(bundle.sign_public, bundle.wrap_public);
  if (bundle.account_id != session.offer.account_id || bundle.head_hash != session.offer.head_hash ||
      bundle_keys != session.opening.public_form) {
    return std::unexpected(AccountError::Crypto);
  }
  return VerifiedReveal{.bundle = bundle, .session = session, .nonce = revealed_nonce};
}

std::array<std::uint8_t, kPairingFreshMessageBytes> pairing_fresh_message(
    std::span<const std::uint8_t, kPairingNonceBytes> nonce, const StateRef& new_head) {
  // 22 + 16 + 8 + 32 + 32 = 110 bytes.
  std::array<std::uint8_t, kPairingFreshMessageBytes> out{};
  std::uint8_t* p = put_text(out.data(), kPairingFreshLabel);
  p = put<kIdBytes>(p, new_head.account_id);
  p = put_u64le(p, new_head.sequence);
  p = put<kDigestBytes>(p, new_head.hash);
  put<kPairingNonceBytes>(p, nonce);
  return out;
}

AccountResult<OpenedAccount> verify_pairing_fresh(const NewDevicePairingSession& session, const AccountChain& chain,
                                                  const Signature64& proof, const Clock& clock) {
  if (auto open = pairing_window_open(session.started, clock); !open) return std::unexpected(open.error());

  const StateRef start = session.offer.head_ref();
  // Must come before the lookup below, which uses the sequence from the offer as an index into the
  // chain's states.
  if (auto named = check_state_ref(chain, start); !named) return std::unexpected(named.error());

  const AccountState& offered = chain.states()[start.sequence];
  // Membership is judged in the offered state, not in the current head, and the whole public form
  // must match, not just the signing key.
  const auto active = active_member_keys(offered);
  if (std::find(active.begin(), active.end(), session.offer.approver_public) == active.end()) {
    return std::unexpected(AccountError::Crypto);
  }

  const PublicKey32 approver_sign = sign_half(session.offer.approver_public);
  const AccountState& head = chain_head(chain);
  // With an offer at sequence 4 only a head at 5 passes, and it must be an AddMember signed by the
  // approver itself. Any further change on top of the approval is refused.
  if (head.sequence != start.sequence + 1 || head.kind != StateKind::AddMember || head.signer != approver_sign) {
    return std::unexpected(AccountError::Crypto);
  }

  const StateRef head_ref = account_state_ref(head);
  // The message is rebuilt from this session's own nonce and the chain's own head, so a proof made
  // for another pairing or another head does not verify.
  if (!ed25519_verify(approver_sign, pairing_fresh_message(session.nonce.view(), head_ref), proof)) {
    return std::unexpected(AccountError::Crypto);
  }

  // The verified proof stands in for a witness statement here. It names the head it was checked
  // against, with the present time, in the form open_account_at_ref expects.
  const VerifiedWitness statement{.head_hash = head_ref.hash,
                                  .account_id = head_ref.account_id,
                                  .sequence = head_ref.sequence,
                                  .challenged_at = clock.monotonic()};
  return open_account_at_ref(chain, session.keys, start, statement, clock);
}

AccountResult<OpenedAccount> open_account_at_ref(const AccountChain& chain, const DeviceKeys& keys,
                                                 const StateRef& start, const VerifiedWitness& head_statement,
                                                 const Clock& clock) {
  if (auto named = check_state_ref(chain, start); !named) return std::unexpected(named.error());
  // The head reference is derived from the chain, and the box is opened only after the statement
  // has been compared with it.
  const StateRef head_ref = account_state_ref(chain_head(chain));
  if (auto same = compare_witness(head_statement, head_ref, clock); !same) return std::unexpected(same.error());
  return open_account_box(chain, keys);
}

}  // namespace sc
