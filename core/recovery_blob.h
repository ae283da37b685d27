#pragma once
// The sealed recovery blob (112 bytes, integers little-endian): "SCRK",
// version u32 1, id (16), salt (16), nonce (24), then a 32-byte key sealed
// with XChaCha20-Poly1305 (48 bytes with its tag). The sealing key is
// HKDF-SHA256 with salt = the blob's salt, input = a 32-byte secret, info =
// "sorelind/recovery/v1" and a zero byte; the first 64 bytes are the
// associated data. Only opening exists; nothing in this system writes one.
#include <cstdint>
#include <expected>

#include "core/bytes.h"
#include "core/secret.h"

namespace sc {

inline constexpr std::size_t kRecoveryBlobBytes = 112;
inline constexpr std::uint32_t kRecoveryBlobVersion = 1;
inline constexpr std::size_t kRecoveryBlobAssociatedBytes = 64;
inline constexpr std::size_t kRecoveryBlobLabelBytes = 21;

enum class RecoveryBlobError : std::uint8_t {
  Malformed = 0,  // another length, magic or version, another id, a plaintext that is not 32 bytes
  Crypto = 1,     // the tag does not match (wrong secret or a changed blob)
};

// "sorelind/recovery/v1" with its terminating zero byte (21 bytes).
[[nodiscard]] ByteView recovery_blob_label();

// The key sealed in `blob`, which must name `expected_id`.
[[nodiscard]] std::expected<SecretKey32, RecoveryBlobError> open_recovery_blob(const Id16& expected_id,
                                                                               const SecretKey32& secret,
                                                                               ByteView blob);

}  // namespace sc
