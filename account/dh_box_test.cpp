/*
 * Exercises sealing and opening through round trips, a decryption done by hand, tampering, length
 * limits and failing inputs. Apart from the low-order case, recipients get a fresh random key
 * pair, and kContext serves as the usual associated data. The difference between Malformed and
 * Crypto matters: the first shows a box refused on its length alone, the second one that got as
 * far as the key agreement or the tag check.
 */
#include "account/dh_box.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>

#include "account/x25519.h"
#include "core/hkdf.h"

namespace sc {
namespace {

struct Recipient {
  SecretKey32 secret;
  PublicKey32 public_key;
};

Recipient new_recipient() {
  Recipient r;
  // EXPECT_TRUE records a failed read without leaving the function; the ASSERT macros cannot be
  // used in a helper that returns a value.
  EXPECT_TRUE(system_random().fill(r.secret.mutable_view()).has_value());
  r.public_key = x25519_public_key(r.secret);
  return r;
}

const Bytes kContext = {'c', 't', 'x', 1, 2, 3};

TEST(DhBox, RoundTripsAndIsSeventyTwoBytesLongerThanItsPlaintext) {
  const Recipient recipient = new_recipient();
  // Empty, one-byte and 1000-byte plaintexts should give boxes of 72, 73 and 1072 bytes.
  for (const Bytes& plaintext : {Bytes{}, Bytes{0x42}, Bytes(1000, 0x17)}) {
    auto box = seal_dh_box(recipient.public_key, plaintext, kContext, system_random());
    ASSERT_TRUE(box.has_value());
    EXPECT_EQ(box->size(), kDhBoxOverheadBytes + plaintext.size());
    auto opened = open_dh_box(recipient.secret, *box, kContext);
    ASSERT_TRUE(opened.has_value());
    EXPECT_TRUE(std::ranges::equal(opened->view(), plaintext));
  }
}

TEST(DhBox, ReadsEphemeralSecretThenNonceAndDerivesTheKeyFromTheContext) {
  const Recipient recipient = new_recipient();
  ScriptedRandom random;
  random.set_fallback_to_system(false);
  // 56 bytes are exactly one ephemeral secret (32) and one nonce (24), filled with the values 1 to
  // 56.
  Bytes script(56);
  for (std::size_t i = 0; i < script.size(); ++i) script[i] = static_cast<std::uint8_t>(i + 1);
  random.push(script);
  const Bytes plaintext = {1, 2, 3, 4};
  auto box = seal_dh_box(recipient.public_key, plaintext, kContext, random);
  ASSERT_TRUE(box.has_value());

  const SecretKey32 ephemeral{std::span<const std::uint8_t, 32>(script.data(), 32)};
  const PublicKey32 ephemeral_public = x25519_public_key(ephemeral);
  EXPECT_TRUE(std::equal(ephemeral_public.begin(), ephemeral_public.end(), box->begin()));
  // The nonce travels unencrypted right behind the ephemeral key, so script values 33 to 56 must
  // reappear at box offsets 32 to 55.
  EXPECT_TRUE(std::equal(script.begin() + 32, script.end(), box->begin() + 32));

  // Rebuild the box key independently: HKDF(salt = context, ikm = shared, info = label).
  auto shared = x25519_shared_secret(ephemeral, recipient.public_key);
  ASSERT_TRUE(shared.has_value());
  // The label is spelled out here instead of shared with the sealing code, so changing it there
  // fails this test. Such a change would also leave boxes sealed earlier impossible to open.
  const SecretKey32 key = hkdf_sha256_key(kContext, shared->view(), as_bytes("sorelind/dh-box/v2"));
  Bytes opened(plaintext.size());
  unsigned long long written = 0;
  ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(opened.data(), &written, nullptr, box->data() + 56,
                                                       box->size() - 56, kContext.data(), kContext.size(),
                                                       box->data() + 32, key.data()),
            0);
  EXPECT_EQ(opened, plaintext);
}

TEST(DhBox, FailsUnderOtherContextOtherRecipientOrAlteredBytes) {
  const Recipient recipient = new_recipient();
  const Recipient other = new_recipient();
  auto box = seal_dh_box(recipient.public_key, Bytes(40, 9), kContext, system_random());
  ASSERT_TRUE(box.has_value());

  Bytes other_context = kContext;
  other_context.back() ^= 1;
  Bytes flipped = *box;
  // The 40 ciphertext bytes fill offsets 56 to 95, so 60 is ciphertext; offset 40 below falls
  // inside the nonce.
  flipped[60] ^= 1;
  Bytes other_nonce = *box;
  other_nonce[40] ^= 1;
  struct Case {
    const char* name;
    // Held by reference, so recipient and other must outlive the array; box and context are copies
    // owned by each case.
    const SecretKey32& secret;
    Bytes box;
    Bytes context;
  };
  // The shortened box is 72 + 40 - 1 = 111 bytes, still above the minimum, so it fails on its tag
  // and not as Malformed.
  const Case cases[] = {
      {"other context", recipient.secret, *box, other_context},
      {"other recipient", other.secret, *box, kContext},
      {"flipped ciphertext", recipient.secret, flipped, kContext},
      {"flipped nonce", recipient.secret, other_nonce, kContext},
      {"cut by one byte", recipient.secret, Bytes(box->begin(), box->end() - 1), kContext},
  };
  for (const Case& c : cases) {
    const auto opened = open_dh_box(c.secret, c.box, c.context);
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_EQ(opened.error(), AccountError::Crypto) << c.name;
  }
}

TEST(DhBox, LengthOutsideBoundsIsMalformedBeforeAnyAgreement) {
  // All-zero ephemeral keys would fail the agreement with Crypto; the length
  // check must answer first.
  const Recipient recipient = new_recipient();
  // 71 is one byte short of the smallest box, and the last value is one byte past the largest.
  for (std::size_t length : {std::size_t{0}, std::size_t{71}, kMaxDhBoxBytes + 1}) {
    const auto opened = open_dh_box(recipient.secret, Bytes(length, 0), kContext);
    ASSERT_FALSE(opened.has_value()) << length;
    EXPECT_EQ(opened.error(), AccountError::Malformed) << length;
  }
  // At exactly 72 bytes the length is accepted and the agreement is tried.
  const auto zero_key = open_dh_box(recipient.secret, Bytes(72, 0), kContext);
  ASSERT_FALSE(zero_key.has_value());
  EXPECT_EQ(zero_key.error(), AccountError::Crypto);
}

TEST(DhBox, LargestBoxOpens) {
  const Recipient recipient = new_recipient();
  // 2,097,152 - 72 = 2,097,080 plaintext bytes bring the box exactly to the limit, which
  // open_dh_box still admits because it refuses only larger sizes.
  auto box = seal_dh_box(recipient.public_key, Bytes(kMaxDhBoxBytes - kDhBoxOverheadBytes, 3), kContext,
                         system_random());
  ASSERT_TRUE(box.has_value());
  ASSERT_EQ(box->size(), kMaxDhBoxBytes);
  EXPECT_TRUE(open_dh_box(recipient.secret, *box, kContext).has_value());
}

TEST(DhBox, LowOrderRecipientIsCrypto) {
  // The all-zero key is a point of small order: the agreement yields zeros whatever the ephemeral
  // secret is, so sealing must stop without producing a box.
  const auto box = seal_dh_box(PublicKey32{}, Bytes{1}, kContext, system_random());
  ASSERT_FALSE(box.has_value());
  EXPECT_EQ(box.error(), AccountError::Crypto);
}

TEST(DhBox, FailingSourceGivesRandomnessOnEitherRead) {
  const Recipient recipient = new_recipient();
  // Call 0 is the ephemeral secret; call 1 is the nonce, reached only after the agreement has
  // succeeded.
  for (std::size_t failing_call : {0u, 1u}) {
    ScriptedRandom random;
    random.fail_from_call(failing_call);
    const auto box = seal_dh_box(recipient.public_key, Bytes{1}, kContext, random);
    ASSERT_FALSE(box.has_value());
    EXPECT_EQ(box.error(), AccountError::Randomness);
  }
}

}  // namespace
}  // namespace sc
