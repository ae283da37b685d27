/*
 * Encrypts bytes to an X25519 public key so that the holder of the matching secret can open them,
 * with no sender key involved. seal_dh_box makes a one-time key pair, agrees with the recipient
 * key, derives the box key and writes the ephemeral public key and nonce in front of the
 * ciphertext. open_dh_box reads those two back and repeats the agreement from the other side. Both
 * must be given the same associated data, which enters the key derivation as well as the tag.
 */
#include "account/dh_box.h"

#include <sodium.h>

#include <algorithm>
#include <string_view>

#include "account/x25519.h"
#include "core/hkdf.h"

namespace sc {
namespace {

constexpr std::string_view kBoxKeyInfo = "sorelind/dh-box/v2";  // 18 bytes, no terminator
constexpr std::size_t kEphemeralBytes = 32;
constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
// Ties the layout to the public constant: 32 + 24 + 16 = 72. open_dh_box tests only the total
// before it subtracts the parts, so a mismatch could make its subtraction wrap.
static_assert(kEphemeralBytes + kNonceBytes + kTagBytes == kDhBoxOverheadBytes);

// The box key; the associated data is the salt, so the key itself is bound to it.
SecretKey32 box_key(const SecretKey32& shared, ByteView associated_data) {
  return hkdf_sha256_key(associated_data, shared.view(), as_bytes(kBoxKeyInfo));
}

}  // namespace

AccountResult<Bytes> seal_dh_box(const PublicKey32& recipient_public, ByteView plaintext, ByteView associated_data,
                                 RandomSource& random) {
  SecretKey32 ephemeral_secret;
  if (!random.fill(ephemeral_secret.mutable_view())) return std::unexpected(AccountError::Randomness);
  const PublicKey32 ephemeral_public = x25519_public_key(ephemeral_secret);
  auto shared = x25519_shared_secret(ephemeral_secret, recipient_public);
  if (!shared) return std::unexpected(shared.error());
  const SecretKey32 key = box_key(*shared, associated_data);

  std::array<std::uint8_t, kNonceBytes> nonce;
  if (!random.fill(nonce)) return std::unexpected(AccountError::Randomness);

  Bytes box(kDhBoxOverheadBytes + plaintext.size());
  std::copy(ephemeral_public.begin(), ephemeral_public.end(), box.begin());
  std::copy(nonce.begin(), nonce.end(), box.begin() + kEphemeralBytes);
  unsigned long long written = 0;
  // Ciphertext and tag start at offset 56 and fill the rest: 4 plaintext bytes give a 76-byte box
  // with 20 bytes from there on.
  crypto_aead_xchacha20poly1305_ietf_encrypt(box.data() + kEphemeralBytes + kNonceBytes, &written, plaintext.data(),
                                             plaintext.size(), associated_data.data(), associated_data.size(),
                                             nullptr, nonce.data(), key.data());
  return box;
}

AccountResult<SecretBytes> open_dh_box(const SecretKey32& own_secret, ByteView box, ByteView associated_data) {
  // The lower bound guarantees a whole key, nonce and tag, so the slices and the size subtraction
  // below stay in range; exactly 72 bytes means an empty plaintext.
  if (box.size() < kDhBoxOverheadBytes || box.size() > kMaxDhBoxBytes) return std::unexpected(AccountError::Malformed);
  const PublicKey32 ephemeral_public = [&] {
    PublicKey32 key;
    std::copy_n(box.begin(), kEphemeralBytes, key.begin());
    return key;
  }();
  auto shared = x25519_shared_secret(own_secret, ephemeral_public);
  if (!shared) return std::unexpected(shared.error());
  const SecretKey32 key = box_key(*shared, associated_data);

  const std::uint8_t* nonce = box.data() + kEphemeralBytes;
  const ByteView sealed = box.subspan(kEphemeralBytes + kNonceBytes);
  SecretBytes plaintext(sealed.size() - kTagBytes);
  unsigned long long written = 0;
  // Non-zero means the tag did not match, and the buffer is dropped. A wrong secret, other
  // associated data and altered ciphertext all end here with the same error.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plaintext.data(), &written, nullptr, sealed.data(), sealed.size(),
                                                 associated_data.data(), associated_data.size(), nonce,
                                                 key.data()) != 0) {
    return std::unexpected(AccountError::Crypto);
  }
  return plaintext;
}

}  // namespace sc
