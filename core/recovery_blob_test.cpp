/*
 * Builds recovery blobs by hand and checks that opening returns the sealed key for the right id
 * and secret, and that damaged or foreign blobs give the expected error. The fixtures are
 * deterministic: keys are counting bytes, ids are one repeated byte, and salt and nonce are fixed
 * runs.
 */
#include "core/recovery_blob.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "core/hkdf.h"

namespace sc {
namespace {

struct Sealed {
  Bytes blob;
  SecretKey32 key;
};

// key_of(1) gives the bytes 1 to 32 and key_of(2) gives 2 to 33, so different starts give
// different keys.
SecretKey32 key_of(std::uint8_t first) {
  SecretKey32 key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + i);
  return key;
}

Id16 id_of(std::uint8_t fill) {
  Id16 id;
  id.fill(fill);
  return id;
}

// Nothing in the system writes a recovery blob; this builds one from the
// format with libsodium directly.
Bytes make_blob(const Id16& id, const SecretKey32& secret, const SecretKey32& inner) {
  Bytes blob;
  append_text(blob, "SCRK");
  append_u32le(blob, 1);
  append_bytes(blob, id);
  for (std::uint8_t i = 0; i < 16; ++i) blob.push_back(static_cast<std::uint8_t>(0x40 + i));  // salt
  for (std::uint8_t i = 0; i < 24; ++i) blob.push_back(static_cast<std::uint8_t>(0x80 + i));  // nonce
  const Bytes salt(blob.begin() + 24, blob.begin() + 40);
  const Bytes nonce(blob.begin() + 40, blob.begin() + 64);
  // The explicit length 21 keeps the trailing zero byte, which is part of the HKDF info; a view
  // built from the literal alone would stop before it.
  const std::string_view label("sorelind/recovery/v1\0", 21);
  const SecretKey32 key = hkdf_sha256_key(salt, secret.view(), as_bytes(label));
  Bytes sealed(48);
  unsigned long long n = 0;
  // The 64 bytes written so far are the associated data, so the header must be complete before
  // this call and the sealed bytes join the blob only afterwards.
  crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &n, inner.data(), 32, blob.data(), 64, nullptr,
                                             nonce.data(), key.data());
  append_bytes(blob, sealed);
  return blob;
}

TEST(RecoveryBlob, OpensToTheSealedKey) {
  const SecretKey32 secret = key_of(1);
  const SecretKey32 inner = key_of(50);
  const Bytes blob = make_blob(id_of(7), secret, inner);
  ASSERT_EQ(blob.size(), kRecoveryBlobBytes);
  const auto opened = open_recovery_blob(id_of(7), secret, blob);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(0, sodium_memcmp(opened->data(), inner.data(), 32));
}

TEST(RecoveryBlob, RefusesMalformedAndForeignBlobs) {
  const SecretKey32 secret = key_of(1);
  const Bytes good = make_blob(id_of(7), secret, key_of(50));
  auto changed = [&](std::size_t at) {
    Bytes b = good;
    b[at] ^= 1;
    return b;
  };
  Bytes shorter(good.begin(), good.end() - 1);
  Bytes longer = good;
  longer.push_back(0);
  struct Case {
    const char* name;
    Bytes blob;
    Id16 expected;
    std::uint8_t secret_first;
    RecoveryBlobError error;
  };
  // Header damage is caught before decryption as Malformed. Salt (24 to 39), nonce (40 to 63),
  // ciphertext (64 to 95) and tag (96 to 111) are not compared with expected values, so damage
  // there shows only as a failed tag.
  const Case cases[] = {
      {"111 bytes", shorter, id_of(7), 1, RecoveryBlobError::Malformed},
      {"113 bytes", longer, id_of(7), 1, RecoveryBlobError::Malformed},
      {"magic", changed(0), id_of(7), 1, RecoveryBlobError::Malformed},
      {"version", changed(4), id_of(7), 1, RecoveryBlobError::Malformed},
      {"another id than expected", good, id_of(8), 1, RecoveryBlobError::Malformed},
      {"wrong secret", good, id_of(7), 2, RecoveryBlobError::Crypto},
      {"salt changed", changed(30), id_of(7), 1, RecoveryBlobError::Crypto},
      {"nonce changed", changed(50), id_of(7), 1, RecoveryBlobError::Crypto},
      {"ciphertext changed", changed(70), id_of(7), 1, RecoveryBlobError::Crypto},
      {"tag changed", changed(111), id_of(7), 1, RecoveryBlobError::Crypto},
  };
  for (const auto& c : cases) {
    const auto opened = open_recovery_blob(c.expected, key_of(c.secret_first), c.blob);
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_EQ(opened.error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace sc
