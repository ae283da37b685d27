/*
 * Checks password hashing, the 80-byte record and session tokens through the public functions. One
 * hash is compared with the output of an independent Argon2 tool, which pins the algorithm and its
 * cost settings; the other tests check the code against itself. The tests that go through
 * record_for run the real hash at its full memory cost.
 */
#include "account/auth.h"

#include <gtest/gtest.h>

#include "core/hex.h"

namespace sc {
namespace {

constexpr std::string_view kPassword = "correct horse battery staple";
// Computed with the reference Argon2 command-line tool:
//   echo -n "correct horse battery staple" |
//     argon2 "0123456789abcdef" -id -v 13 -t 3 -m 16 -p 1 -l 32 -r
constexpr std::string_view kExpectedHash = "94c86f541abdb3d9aabfea59aa03963549483e9c0b1a79336e76b54cee6c917e";

// Copies exactly 16 characters, so the text must have at least that many; the rest of a longer one
// is ignored.
PasswordSalt salt_of(std::string_view text) {
  PasswordSalt salt{};
  std::copy_n(text.begin(), salt.size(), salt.begin());
  return salt;
}

SecretKey32 token_of(std::uint8_t fill) {
  SecretKey32 token;
  for (std::size_t i = 0; i < token.size(); ++i) token[i] = fill;
  return token;
}

AuthRecord record_for(std::string_view password) {
  AuthRecord record;
  record.account_id.fill(0x11);
  record.salt = salt_of("0123456789abcdef");
  const auto hash = hash_password(as_bytes(password), record.salt);
  EXPECT_TRUE(hash.has_value());
  std::copy_n(hash->data(), record.password_hash.size(), record.password_hash.begin());
  record.generation = 5;
  return record;
}

TEST(PasswordHash, MatchesTheReferenceArgon2id) {
  const auto hash = hash_password(as_bytes(kPassword), salt_of("0123456789abcdef"));
  ASSERT_TRUE(hash.has_value());
  EXPECT_EQ(hex_string(hash->view()), kExpectedHash);
}

// Both ends of the range are tried from each side: 11 and 1,025 bytes are refused before any
// hashing, while 12 and 1,024 are hashed.
TEST(PasswordHash, PasswordLengthBounds) {
  const PasswordSalt salt = salt_of("0123456789abcdef");
  const std::string p11(11, 'a'), p12(12, 'a'), p1024(1024, 'a'), p1025(1025, 'a');
  EXPECT_EQ(hash_password(as_bytes(p11), salt).error(), AccountError::Malformed);
  EXPECT_EQ(hash_password(as_bytes(p1025), salt).error(), AccountError::Malformed);
  EXPECT_TRUE(hash_password(as_bytes(p12), salt).has_value());
  EXPECT_TRUE(hash_password(as_bytes(p1024), salt).has_value());
}

TEST(PasswordVerifier, AcceptsOnlyTheRightPassword) {
  const AuthRecord record = record_for(kPassword);
  EXPECT_TRUE(verify_password(record, as_bytes(kPassword)).has_value());
  // At 29 bytes this passes the length check and fails on the comparison, whereas the 5 bytes of
  // the next case never reach the hash; the two errors tell these paths apart.
  EXPECT_EQ(verify_password(record, as_bytes("correct horse battery stapler")).error(), AccountError::Crypto);
  EXPECT_EQ(verify_password(record, as_bytes("short")).error(), AccountError::Malformed);
}

TEST(PasswordVerifier, RoundTripsItsEightyBytesWithoutTokens) {
  AuthRecord record = record_for(kPassword);
  // Eight different bytes, so a swapped or dropped one would show after the round trip; the
  // lowest, 08, must land at offset 72.
  record.generation = 0x0102030405060708;
  // Added so that the empty set after parsing proves that tokens are left out of the bytes.
  add_session_token(record, token_of(1));
  const AuthRecordBytes bytes = encode_auth_record(record);
  // The length is given because the magic ends in a zero byte, which would otherwise end the
  // string early.
  EXPECT_EQ(as_text(ByteView(bytes).first(8)), std::string_view("SCAUTH\2\0", 8));
  EXPECT_EQ(bytes[72], 0x08);
  const auto parsed = parse_auth_record(bytes);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->account_id, record.account_id);
  EXPECT_EQ(parsed->salt, record.salt);
  EXPECT_EQ(parsed->password_hash, record.password_hash);
  EXPECT_EQ(parsed->generation, record.generation);
  EXPECT_TRUE(parsed->token_digests.empty());
}

TEST(PasswordVerifier, RefusesOtherLengthsAndMagic) {
  AuthRecord record;
  record.password_hash.fill(0x33);
  const AuthRecordBytes good = encode_auth_record(record);
  const Bytes shorter(good.begin(), good.end() - 1);
  Bytes longer(good.begin(), good.end());
  longer.push_back(0);
  EXPECT_EQ(parse_auth_record(shorter).error(), AccountError::Malformed);
  EXPECT_EQ(parse_auth_record(longer).error(), AccountError::Malformed);
  // The first and last letters of the magic and the two bytes after them, each with one bit
  // flipped.
  for (std::size_t at : {0u, 5u, 6u, 7u}) {
    AuthRecordBytes bad = good;
    bad[at] ^= 1;
    EXPECT_EQ(parse_auth_record(bad).error(), AccountError::Malformed) << at;
  }
}

TEST(SessionToken, NeedsTheDigestTheAccountAndTheGeneration) {
  AuthRecord record;
  record.account_id.fill(0x22);
  record.generation = 3;
  add_session_token(record, token_of(7));
  add_session_token(record, token_of(7));
  EXPECT_EQ(record.token_digests.size(), 1u);

  // Builds a session from its three parts, so that each refusal below changes a single part of the
  // accepted one.
  const auto session = [&](std::uint8_t token, std::uint8_t account, std::uint64_t generation) {
    AuthSession s{token_of(token), {}, generation};
    s.account_id.fill(account);
    return s;
  };
  EXPECT_TRUE(check_session_token(record, session(7, 0x22, 3)));
  EXPECT_FALSE(check_session_token(record, session(8, 0x22, 3)));  // never added
  EXPECT_FALSE(check_session_token(record, session(7, 0x22, 4)));  // another generation
  EXPECT_FALSE(check_session_token(record, session(7, 0x23, 3)));  // another account
}

}  // namespace
}  // namespace sc
