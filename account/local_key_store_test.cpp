/*
 * Checks that a store sealed by hand opens to the values put into it, and that a change to its
 * length, header, nonce, ciphertext or secret is refused with the expected error. The fixture
 * assembles the byte layout itself and seals it through libsodium, so the reader is measured
 * against the format and not against a writer that shares its code. The key derivation is the one
 * part both sides have in common.
 */
#include "account/local_key_store.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "core/hkdf.h"

namespace sc {
namespace {

// Yields 32 consecutive byte values, so key_of(40) is 40 to 71 and key_of(41) is 41 to 72:
// different keys that are the same on every run.
SecretKey32 key_of(std::uint8_t first) {
  SecretKey32 key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + i);
  return key;
}

struct Store {
  AccountIdentity identity = recovery_public_identity(key_of(1));
  SecretKey32 local_secret = key_of(40);
  DeviceKeys device = DeviceKeys::from_secrets(key_of(60), key_of(90));
  Digest32 head_hash{};
  // Eight different bytes, so a reader with the wrong byte order would return another number.
  std::uint64_t head_sequence = 0x0102030405060708;

  // Nothing in the system writes a local key store; this builds one from the
  // format with libsodium directly.
  Bytes blob(const SecretKey32& secret) const {
    Bytes out = {'S', 'C', 'L', 'O', 'C', 'A', 'L', 2};
    append_bytes(out, identity.account_id);
    append_bytes(out, identity.sign_public);
    append_bytes(out, identity.wrap_public);
    // A fixed nonce, 0x30 to 0x47, keeps the blob reproducible; it brings the header to 8 + 16 +
    // 32 + 32 + 24 = 112 bytes.
    for (std::uint8_t i = 0; i < 24; ++i) out.push_back(static_cast<std::uint8_t>(0x30 + i));
    Bytes plaintext;
    append_bytes(plaintext, export_device_secrets(device).view());
    append_u64le(plaintext, head_sequence);
    append_bytes(plaintext, head_hash);
    const SecretKey32 key = hkdf_sha256_key(identity.account_id, secret.view(), as_bytes("sorelind/localstore/v2"));
    Bytes sealed(plaintext.size() + 16);
    unsigned long long n = 0;
    // The whole of `out` so far is the associated data and its last 24 bytes, from 88, are the
    // nonce. The sealed part must therefore be appended only after this call.
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &n, plaintext.data(), plaintext.size(), out.data(),
                                               112, nullptr, out.data() + 88, key.data());
    append_bytes(out, sealed);
    return out;
  }
};

TEST(LocalKeyStore, OpensToTheDeviceKeysAndTheKnownHead) {
  Store store;
  store.head_hash.fill(0x5A);
  const Bytes blob = store.blob(store.local_secret);
  ASSERT_EQ(blob.size(), kLocalKeyStoreBytes);
  auto opened = open_local_key_store(blob, store.identity, store.local_secret);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(device_public_keys(opened->device), device_public_keys(store.device));
  EXPECT_EQ(opened->head.hash, store.head_hash);
  EXPECT_EQ(opened->head.sequence, store.head_sequence);
  EXPECT_EQ(opened->head.account_id, store.identity.account_id);
}

TEST(LocalKeyStore, RefusesOtherLengthsAccountsAndSecrets) {
  Store store;
  const Bytes good = store.blob(store.local_secret);
  auto changed = [&](std::size_t at) {
    Bytes b = good;
    b[at] ^= 1;
    return b;
  };
  const AccountIdentity other_account = recovery_public_identity(key_of(2));
  struct Case {
    const char* name;
    Bytes blob;
    // A reference, so the identities must outlive the table; both are locals declared before it.
    const AccountIdentity& identity;
    std::uint8_t secret_first;
    AccountError error;
  };
  // The flipped positions each fall in a different field: 7 is the last magic byte, 8 starts the
  // account id, 30 lies in the signing key (24 to 55), 60 in the wrapping key (56 to 87), 90 in
  // the nonce (88 to 111) and 150 in the ciphertext. The blob was sealed with key_of(40), so 41
  // derives a key that does not open it.
  const Case cases[] = {
      {"231 bytes", Bytes(good.begin(), good.end() - 1), store.identity, 40, AccountError::Malformed},
      {"233 bytes", [&] { Bytes b = good; b.push_back(0); return b; }(), store.identity, 40, AccountError::Malformed},
      {"another account", good, other_account, 40, AccountError::Crypto},
      {"magic", changed(7), store.identity, 40, AccountError::Crypto},
      {"account id", changed(8), store.identity, 40, AccountError::Crypto},
      {"recovery signing key", changed(30), store.identity, 40, AccountError::Crypto},
      {"recovery wrapping key", changed(60), store.identity, 40, AccountError::Crypto},
      {"nonce", changed(90), store.identity, 40, AccountError::Crypto},
      {"ciphertext", changed(150), store.identity, 40, AccountError::Crypto},
      {"wrong local secret", good, store.identity, 41, AccountError::Crypto},
  };
  for (const auto& c : cases) {
    const auto opened = open_local_key_store(c.blob, c.identity, key_of(c.secret_first));
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_EQ(opened.error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace sc
