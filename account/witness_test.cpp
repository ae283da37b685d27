/*
 * Tests the byte layout of a witness and the checks made on it, using fixed keys and a clock moved
 * by hand. WitnessSetup holds a challenge and a witness that answers it, so the pair verifies as
 * built. Each refusal test then changes one thing, such as the nonce, the signer, a field of the
 * reference or the time, so that the error can be traced to that change.
 */
#include "account/witness.h"

#include <gtest/gtest.h>

#include <chrono>

#include "account/ed25519.h"
#include "account/hand_built_chain.h"

namespace sc {
namespace {

using namespace std::chrono_literals;
using testing::filled_key;

WitnessNonce nonce_of(std::uint8_t fill) {
  WitnessNonce nonce;
  nonce.fill(fill);
  return nonce;
}

// Each field has its own value, different from the nonce's 0x09, so fields swapped in the layout
// would show up in the byte checks.
StateRef head_ref() {
  StateRef ref;
  ref.hash.fill(0x3C);
  ref.account_id.fill(0x7E);
  ref.sequence = 5;
  return ref;
}

// The members are initialised in the order declared: the public key is derived from the seed above
// it, and the challenge reads the clock. The challenge and the witness must use the same nonce and
// account.
struct WitnessSetup {
  ManualClock clock{MonoTime{1'000'000}};
  SecretKey32 service_seed = filled_key(0x42);
  PublicKey32 service_key = ed25519_public_key(service_seed);
  WitnessChallenge challenge = new_witness_challenge(nonce_of(0x09), head_ref().account_id, clock);
  Witness witness = sign_witness(head_ref(), nonce_of(0x09), service_seed);
};

TEST(Witness, EncodesTheLayoutAndParsesBack) {
  const WitnessSetup setup;
  const auto bytes = encode_witness(setup.witness);
  ASSERT_EQ(bytes.size(), 172u);
  EXPECT_EQ(as_text(ByteView(bytes).first(20)), kWitnessLabel);
  EXPECT_EQ(bytes[19], 0);
  // The positions 36, 20, 44 and 76 are written out rather than taken from the code, so a moved
  // field fails here even if encoding and parsing still agree with each other.
  EXPECT_EQ(read_u64le(bytes.data() + 36), 5u);
  EXPECT_EQ(bytes[20], 0x7E);
  EXPECT_EQ(bytes[44], 0x3C);
  EXPECT_EQ(bytes[76], 0x09);
  EXPECT_TRUE(ed25519_verify(setup.service_key, ByteView(bytes).first(108), setup.witness.signature));
  auto parsed = parse_witness(bytes);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, setup.witness);
}

TEST(Witness, ParseRefusesWrongLengthsAndLabels) {
  const WitnessSetup setup;
  const auto good = encode_witness(setup.witness);
  Bytes shorter(good.begin(), good.end() - 1);
  Bytes longer(good.begin(), good.end());
  longer.push_back(0);
  Bytes relabelled(good.begin(), good.end());
  // Replaces the zero byte that ends the label and keeps the length at 172, so only the label can
  // cause the refusal.
  relabelled[19] = '/';
  // These 19 bytes are one short of the label, which exercises the length check made before the
  // label is compared.
  Bytes label_only(good.begin(), good.begin() + 19);
  for (const Bytes& bytes : {shorter, longer, relabelled, label_only}) {
    const auto parsed = parse_witness(bytes);
    ASSERT_FALSE(parsed.has_value()) << bytes.size();
    EXPECT_EQ(parsed.error(), AccountError::Malformed);
  }
}

TEST(WitnessCheck, AcceptsUpToSixtySecondsAndExpiresJustAfter) {
  struct Case {
    MonoTime after;
    bool accepted;
  };
  // The cases at 60 s and one nanosecond later pin the limit from both sides: the first is still
  // accepted, the second is not.
  const Case cases[] = {{0s, true}, {59s, true}, {60s, true}, {60s + 1ns, false}, {60500ms, false}, {61s, false}};
  for (const Case& c : cases) {
    WitnessSetup setup;
    setup.clock.advance(c.after);
    const auto verified = verify_witness(setup.challenge, setup.service_key, setup.witness, setup.clock);
    // A failed verification leaves nothing to compare, so an empty status stands in; it is looked
    // at only in the accepted cases.
    const auto compared = verified ? compare_witness(*verified, head_ref(), setup.clock) : AccountStatus{};
    if (c.accepted) {
      ASSERT_TRUE(verified.has_value()) << c.after.count();
      EXPECT_TRUE(compared.has_value()) << c.after.count();
      EXPECT_EQ(verified->challenged_at, setup.challenge.made_at);
    } else {
      ASSERT_FALSE(verified.has_value()) << c.after.count();
      EXPECT_EQ(verified.error(), AccountError::Expired) << c.after.count();
    }
  }
}

TEST(WitnessCheck, RefusesAnotherNonceAccountOrSigner) {
  const WitnessSetup setup;
  // This witness and the next are properly signed by the service, so the signature check would
  // pass them; only the comparison with the challenge can refuse them.
  Witness other_nonce = sign_witness(head_ref(), nonce_of(0x0A), setup.service_seed);
  StateRef other_account_ref = head_ref();
  other_account_ref.account_id[0] ^= 1;
  Witness other_account = sign_witness(other_account_ref, nonce_of(0x09), setup.service_seed);
  // Here the nonce and the account match, and only the key differs, so the refusal has to come
  // from the signature.
  Witness other_signer = sign_witness(head_ref(), nonce_of(0x09), filled_key(0x43));
  Witness changed_hash = setup.witness;
  changed_hash.head_hash[31] ^= 0x80;  // the signature no longer covers it
  for (const Witness& witness : {other_nonce, other_account, other_signer, changed_hash}) {
    const auto verified = verify_witness(setup.challenge, setup.service_key, witness, setup.clock);
    ASSERT_FALSE(verified.has_value());
    EXPECT_EQ(verified.error(), AccountError::Crypto);
  }
}

TEST(WitnessCheck, CompareNeedsTheSameHeadAndRunsTheClockAgain) {
  WitnessSetup setup;
  const auto verified = verify_witness(setup.challenge, setup.service_key, setup.witness, setup.clock);
  ASSERT_TRUE(verified.has_value());

  // Each of the three references differs from the witness in a single field, so every part of the
  // comparison is tested on its own.
  StateRef older = head_ref();
  older.sequence = 4;
  EXPECT_EQ(compare_witness(*verified, older, setup.clock).error(), AccountError::Stale);
  StateRef other_hash = head_ref();
  other_hash.hash[0] ^= 1;
  EXPECT_EQ(compare_witness(*verified, other_hash, setup.clock).error(), AccountError::Stale);
  StateRef other_account = head_ref();
  other_account.account_id[15] ^= 1;
  EXPECT_EQ(compare_witness(*verified, other_account, setup.clock).error(), AccountError::Stale);

  // The witness was verified before the clock moved, and the reference matches it. Expired can
  // therefore come only from compare_witness reading the clock itself.
  setup.clock.advance(60500ms);
  EXPECT_EQ(compare_witness(*verified, head_ref(), setup.clock).error(), AccountError::Expired);
}

}  // namespace
}  // namespace sc
