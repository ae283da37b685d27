#pragma once
// HKDF-SHA256 (RFC 5869) on libsodium's streaming HMAC-SHA256, which takes
// salts of any length.
#include <cstdint>
#include <expected>
#include <span>

#include "core/bytes.h"
#include "core/secret.h"

namespace sc {

inline constexpr std::size_t kHkdfMaxOutput = 255 * 32;

// HMAC-SHA256 of a message under a key of any length.
[[nodiscard]] SecretKey32 hmac_sha256(ByteView key, ByteView message);

// PRK = HMAC(salt, ikm).
[[nodiscard]] SecretKey32 hkdf_extract(ByteView salt, ByteView ikm);
// Fills `out` (at most 8,160 bytes; false when longer) from a PRK.
[[nodiscard]] bool hkdf_expand(ByteView prk, ByteView info, std::span<std::uint8_t> out);
// Extract then expand.
[[nodiscard]] bool hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out);
// The common case of a 32-byte key.
[[nodiscard]] SecretKey32 hkdf_sha256_key(ByteView salt, ByteView ikm, ByteView info);

}  // namespace sc
