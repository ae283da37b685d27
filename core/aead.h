#pragma once
// XChaCha20-Poly1305 (24-byte nonces, 16-byte tags) for the sealed records.
#include <expected>
#include <span>

#include "core/bytes.h"
#include "core/secret.h"

namespace sc {

inline constexpr std::size_t kAeadKeyBytes = 32;
inline constexpr std::size_t kAeadNonceBytes = 24;
inline constexpr std::size_t kAeadTagBytes = 16;

using AeadNonce = std::array<std::uint8_t, kAeadNonceBytes>;

enum class AeadError : std::uint8_t { Crypto };

// Ciphertext followed by its tag (plaintext size + 16 bytes).
[[nodiscard]] Bytes aead_seal(const SecretKey32& key, const AeadNonce& nonce, ByteView associated,
                              ByteView plaintext);
// The plaintext, or Crypto when the tag does not match (or the input is
// shorter than a tag). The plaintext is secret-typed: what it holds is only
// known to its caller.
[[nodiscard]] std::expected<SecretBytes, AeadError> aead_open(const SecretKey32& key, const AeadNonce& nonce,
                                                             ByteView associated, ByteView sealed);

// In-place forms for bulk data: `out` must be plaintext size + 16 bytes for
// sealing and sealed size - 16 bytes for opening. Opening writes nothing
// usable into `out` when it fails (it is zeroed).
void aead_seal_into(const SecretKey32& key, const AeadNonce& nonce, ByteView associated, ByteView plaintext,
                    std::span<std::uint8_t> out);
[[nodiscard]] bool aead_open_into(const SecretKey32& key, const AeadNonce& nonce, ByteView associated,
                                  ByteView sealed, std::span<std::uint8_t> out);

}  // namespace sc
