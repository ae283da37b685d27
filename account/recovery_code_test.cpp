/*
 * Tests the recovery code's text form and the keys derived from the secret. The code tests build
 * one valid code from a fixed secret, then read it back as it is, in upper case and with single
 * defects, each paired with the error it must give. The identity tests compare the derived public
 * keys and account id with their parts, and check the key derivation against an HMAC written out
 * here, so that a changed salt or info string fails.
 */
#include "account/recovery_code.h"

#include <gtest/gtest.h>

#include <string>

#include "account/ed25519.h"
#include "account/recovery_keys.h"
#include "account/x25519.h"
#include "core/hex.h"
#include "core/sha256.h"

namespace sc {
namespace {

// Byte i is 7 * i + 3, which runs from 3 to 220 without wrapping. All bytes differ, so a swapped
// or shifted byte shows in a comparison.
SecretKey32 counting_secret() {
  std::array<std::uint8_t, 32> bytes;
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return SecretKey32(std::span<const std::uint8_t, 32>(bytes));
}

std::string valid_code() { return std::string(encode_recovery_code(counting_secret()).text()); }

TEST(RecoveryCode, EncodesPrefixSecretAndChecksumInLowerCaseHex) {
  const SecretKey32 secret = counting_secret();
  const std::string code = valid_code();
  const Digest32 checksum = sha256(secret.view());
  EXPECT_EQ(code, "SC2-" + hex_string(secret.view()) + hex_string(ByteView(checksum).first(4)));
  EXPECT_EQ(code.size(), kRecoveryCodeChars);
}

TEST(RecoveryCode, RoundTripsAndAcceptsUpperCaseDigits) {
  std::string upper = valid_code();
  // Starts at 4 to leave the prefix alone; its match is exact.
  for (std::size_t i = 4; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  for (const std::string& text : {valid_code(), upper}) {
    const auto parsed = parse_recovery_code(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(hex_string(parsed->view()), hex_string(counting_secret().view()));
  }
}

struct BadCode {
  const char* name;
  std::string text;
  AccountError error;
};

// Takes the text by value, so the caller's valid code stays intact for the next case. The index
// must lie inside the text.
std::string with_char(std::string text, std::size_t at, char c) {
  text[at] = c;
  return text;
}

// A different hex digit at `at` that keeps the text valid hex.
std::string with_other_digit(std::string text, std::size_t at) { return with_char(text, at, text[at] == '0' ? '1' : '0'); }

TEST(RecoveryCode, RefusesMalformedOrAlteredCodes) {
  const std::string code = valid_code();
  // Indexes count from the start of the code: 4 to 67 spell the secret and 68 to 75 the checksum.
  // Index 10 therefore alters the secret, and 75 is the last checksum digit.
  const BadCode cases[] = {
      {"75 characters", code.substr(0, 75), AccountError::Malformed},
      {"77 characters", code + "0", AccountError::Malformed},
      {"lower-case prefix", "sc2-" + code.substr(4), AccountError::Malformed},
      {"other prefix", "SC1-" + code.substr(4), AccountError::Malformed},
      {"prefix only", "SC2-", AccountError::Malformed},
      {"empty", "", AccountError::Malformed},
      {"non-ASCII byte", with_char(code, 20, static_cast<char>(0xC3)), AccountError::Malformed},
      {"non-hex character", with_char(code, 20, 'g'), AccountError::Malformed},
      {"space", with_char(code, 75, ' '), AccountError::Malformed},
      {"digit changed in the secret", with_other_digit(code, 10), AccountError::Crypto},
      {"digit changed in the checksum", with_other_digit(code, 75), AccountError::Crypto},
  };
  for (const BadCode& c : cases) {
    const auto parsed = parse_recovery_code(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.name;
    EXPECT_EQ(parsed.error(), c.error) << c.name;
  }
}

TEST(RecoveryIdentity, IsDeterministicAndMatchesTheDerivedKeys) {
  const SecretKey32 secret = counting_secret();
  const AccountIdentity identity = recovery_public_identity(secret);
  EXPECT_EQ(identity, recovery_public_identity(secret));
  EXPECT_EQ(identity.sign_public, ed25519_public_key(derive_recovery_signing_key(secret)));
  EXPECT_EQ(identity.wrap_public, x25519_public_key(derive_recovery_wrap_secret(secret)));
  const Digest32 digest = sha256(identity.sign_public);
  // The range is as long as the account id, so just the leading bytes of the digest are compared.
  EXPECT_TRUE(std::equal(identity.account_id.begin(), identity.account_id.end(), digest.begin()));
  // The signing and wrapping keys must differ although both come from one secret.
  EXPECT_NE(hex_string(derive_recovery_signing_key(secret).view()), hex_string(derive_recovery_wrap_secret(secret).view()));
}

TEST(RecoveryIdentity, DerivationUsesTheAccountSaltAndInfos) {
  // HKDF-SHA256 with salt "sorelind/v2" and info "recovery-sign" / "recovery-wrap",
  // computed independently: PRK = HMAC(salt, secret), OKM = HMAC(PRK, info || 0x01).
  std::array<std::uint8_t, 32> zero{};
  const SecretKey32 secret{std::span<const std::uint8_t, 32>(zero)};
  const SecretKey32 sign_seed = derive_recovery_signing_key(secret);
  const SecretKey32 wrap_secret = derive_recovery_wrap_secret(secret);

  // The key must be at most 64 bytes, since it is copied into one block and not hashed first. The
  // keys used below are the 11-byte salt and a 32-byte digest.
  const auto hmac = [](ByteView key, ByteView message) {
    // HMAC-SHA256 from its definition, on the core SHA-256.
    std::array<std::uint8_t, 64> block{};
    std::copy(key.begin(), key.end(), block.begin());
    Bytes inner(64), outer(64);
    for (std::size_t i = 0; i < 64; ++i) {
      inner[i] = block[i] ^ 0x36;
      outer[i] = block[i] ^ 0x5c;
    }
    inner.insert(inner.end(), message.begin(), message.end());
    const Digest32 inner_digest = sha256(inner);
    outer.insert(outer.end(), inner_digest.begin(), inner_digest.end());
    return sha256(outer);
  };
  // The first HMAC is the extract step. One expand block yields 32 bytes, a whole key, so a single
  // counter byte of 1 is enough.
  const Digest32 prk = hmac(as_bytes("sorelind/v2"), zero);
  // The length of 14 covers the 13 characters of the info string and the counter byte.
  EXPECT_EQ(hex_string(sign_seed.view()), hex_string(hmac(prk, as_bytes(std::string_view("recovery-sign\x01", 14)))));
  EXPECT_EQ(hex_string(wrap_secret.view()), hex_string(hmac(prk, as_bytes(std::string_view("recovery-wrap\x01", 14)))));
}

}  // namespace
}  // namespace sc
