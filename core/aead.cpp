/*
 * Seals and opens byte strings with XChaCha20-Poly1305 through libsodium. The allocating forms
 * size a buffer and hand it to the in-place forms, which hold the library calls. Opening reports a
 * short input and a failed tag check alike, so a caller learns only that it failed.
 */
#include "core/aead.h"

#include <sodium.h>

#include <cstdlib>

namespace sc {
namespace {

// An empty span may hold a null pointer. The address of a static byte stands in for it, and since
// the length passed beside it is 0, that byte is not read.
const std::uint8_t* nonnull(ByteView bytes) {
  static const std::uint8_t kEmpty = 0;
  return bytes.empty() ? &kEmpty : bytes.data();
}

std::uint8_t* nonnull(std::span<std::uint8_t> bytes) {
  static std::uint8_t empty = 0;
  return bytes.empty() ? &empty : bytes.data();
}

}  // namespace

void aead_seal_into(const SecretKey32& key, const AeadNonce& nonce, ByteView associated, ByteView plaintext,
                    std::span<std::uint8_t> out) {
  // The library is not told the capacity of out, so the size must match first: 10 plaintext bytes
  // need exactly 26.
  if (out.size() != plaintext.size() + kAeadTagBytes) std::abort();  // a caller's sizing fault
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &written, nonnull(plaintext), plaintext.size(),
                                             nonnull(associated), associated.size(), nullptr, nonce.data(),
                                             key.data());
}

bool aead_open_into(const SecretKey32& key, const AeadNonce& nonce, ByteView associated, ByteView sealed,
                    std::span<std::uint8_t> out) {
  // The length test comes first because the subtraction is unsigned and would wrap below 16.
  // Exactly 16 bytes is valid and opens to an empty plaintext.
  if (sealed.size() < kAeadTagBytes || out.size() != sealed.size() - kAeadTagBytes) return false;
  unsigned long long written = 0;
  const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(nonnull(out), &written, nullptr, sealed.data(),
                                                            sealed.size(), nonnull(associated),
                                                            associated.size(), nonce.data(), key.data());
  if (rc != 0) {
    wipe_memory(out.data(), out.size());
    return false;
  }
  return true;
}

Bytes aead_seal(const SecretKey32& key, const AeadNonce& nonce, ByteView associated, ByteView plaintext) {
  Bytes out(plaintext.size() + kAeadTagBytes);
  aead_seal_into(key, nonce, associated, plaintext, out);
  return out;
}

std::expected<SecretBytes, AeadError> aead_open(const SecretKey32& key, const AeadNonce& nonce,
                                                ByteView associated, ByteView sealed) {
  // Repeated ahead of aead_open_into because the buffer size below is itself a subtraction: 5
  // bytes would wrap to a huge allocation.
  if (sealed.size() < kAeadTagBytes) return std::unexpected(AeadError::Crypto);
  SecretBytes plaintext(sealed.size() - kAeadTagBytes);
  if (!aead_open_into(key, nonce, associated, sealed, plaintext.mutable_view())) {
    return std::unexpected(AeadError::Crypto);
  }
  return plaintext;
}

}  // namespace sc
