#pragma once
// A sealed box for one X25519 recipient: ephemeral X25519 agreement, the box
// key from HKDF-SHA256 (salt = the associated data, info "sorelind/dh-box/v2"),
// and XChaCha20-Poly1305 with the same associated data.
// Layout: ephemeral public key (32), nonce (24), ciphertext and tag (n + 16).
#include "account/account_error.h"
#include "core/bytes.h"
#include "core/random_source.h"
#include "core/secret.h"

namespace sc {

inline constexpr std::size_t kDhBoxOverheadBytes = 72;
inline constexpr std::size_t kMaxDhBoxBytes = 2'097'152;

// Reads the ephemeral secret (32), then the nonce (24) from `random`.
// Randomness when a read fails; Crypto when the recipient key gives no
// contributory agreement.
[[nodiscard]] AccountResult<Bytes> seal_dh_box(const PublicKey32& recipient_public, ByteView plaintext,
                                               ByteView associated_data, RandomSource& random);

// Malformed when the box is shorter than 72 or longer than 2,097,152 bytes
// (decided before any key agreement); Crypto on a failed agreement or tag.
[[nodiscard]] AccountResult<SecretBytes> open_dh_box(const SecretKey32& own_secret, ByteView box,
                                                     ByteView associated_data);

}  // namespace sc
