/*
 * Checks device key generation, export, import and fingerprinting against the byte layouts and
 * error values that callers depend on, then two helpers for 32-byte account keys. Scripted
 * randomness makes the read order visible, and counting bytes give each position its own value, so
 * swapped or shifted halves show up as a mismatch.
 */
#include "account/device_keys.h"

#include <gtest/gtest.h>

#include "account/account_key32.h"
#include "account/ed25519.h"
#include "account/x25519.h"
#include "core/sha256.h"

namespace sc {
namespace {

// Byte i is start + i modulo 256, so a run of up to 256 bytes has no repeats: counting_bytes(64,
// 1) holds 1 to 64.
Bytes counting_bytes(std::size_t count, std::uint8_t start) {
  Bytes bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(start + i);
  return bytes;
}

TEST(DeviceKeys, GenerateReadsSeedThenWrapSecret) {
  ScriptedRandom random;
  random.set_fallback_to_system(false);
  const Bytes script = counting_bytes(64, 1);
  random.push(script);
  auto keys = generate_device_keys(random);
  ASSERT_TRUE(keys.has_value());
  const auto exported = export_device_secrets(*keys);
  // The export puts the seed first, so equality with the script shows that values 1 to 32 became
  // the seed and 33 to 64 the wrap secret.
  EXPECT_TRUE(std::equal(script.begin(), script.end(), exported.data()));
  EXPECT_EQ(keys->sign_public(), ed25519_public_key(keys->sign_seed()));
  EXPECT_EQ(keys->wrap_public(), x25519_public_key(keys->wrap_secret()));
}

TEST(DeviceKeys, FailingSourceGivesRandomnessOnEitherRead) {
  // Call 0 fills the seed and call 1 the wrap secret, so the second round fails after a seed has
  // already been read.
  for (std::size_t failing_call : {0u, 1u}) {
    ScriptedRandom random;
    random.fail_from_call(failing_call);
    const auto keys = generate_device_keys(random);
    ASSERT_FALSE(keys.has_value());
    EXPECT_EQ(keys.error(), AccountError::Randomness);
  }
}

TEST(DeviceKeys, ExportImportKeepsPublicFormAndFingerprint) {
  auto keys = generate_device_keys(system_random());
  ASSERT_TRUE(keys.has_value());
  const auto exported = export_device_secrets(*keys);
  auto imported = import_device_keys(exported.view());
  ASSERT_TRUE(imported.has_value());
  EXPECT_EQ(device_public_keys(*imported), device_public_keys(*keys));
  EXPECT_EQ(device_key_fingerprint(device_public_keys(*imported)), device_key_fingerprint(device_public_keys(*keys)));
}

TEST(DeviceKeys, ImportRefusesWrongLengths) {
  // 63 and 65 sit one byte either side of the accepted 64.
  for (std::size_t length : {0u, 63u, 65u}) {
    const auto imported = import_device_keys(counting_bytes(length, 9));
    ASSERT_FALSE(imported.has_value()) << length;
    EXPECT_EQ(imported.error(), AccountError::Malformed);
  }
}

TEST(DeviceKeys, PublicFormAndFingerprintCoverBothKeys) {
  auto keys = import_device_keys(counting_bytes(64, 40));
  ASSERT_TRUE(keys.has_value());
  const DevicePublicForm form = device_public_keys(*keys);
  EXPECT_TRUE(std::equal(keys->sign_public().begin(), keys->sign_public().end(), form.begin()));
  EXPECT_TRUE(std::equal(keys->wrap_public().begin(), keys->wrap_public().end(), form.begin() + 32));

  const Digest32 fingerprint = device_key_fingerprint(form);
  EXPECT_EQ(fingerprint, sha256(form));
  EXPECT_NE(fingerprint, sha256(keys->sign_public()));
  // Byte 0 lies in the signing half and byte 63 in the wrap half; one flipped bit in each shows
  // that the fingerprint depends on both keys.
  DevicePublicForm other_sign = form;
  other_sign[0] ^= 1;
  DevicePublicForm other_wrap = form;
  other_wrap[63] ^= 1;
  EXPECT_NE(device_key_fingerprint(other_sign), fingerprint);
  EXPECT_NE(device_key_fingerprint(other_wrap), fingerprint);
}

TEST(AccountKey32, TokenDigestAndRandomKey) {
  const Bytes value = counting_bytes(32, 0);
  EXPECT_EQ(sha256_key32(std::span<const std::uint8_t, 32>(value.data(), 32)), sha256(value));

  ScriptedRandom random;
  random.fail_from_call(0);
  const auto failed = random_key32(random);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), AccountError::Randomness);
}

}  // namespace
}  // namespace sc
