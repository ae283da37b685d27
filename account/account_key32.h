#pragma once
// 32-byte values of the account: fresh random keys and the token digest.
#include <span>

#include "account/account_error.h"
#include "core/bytes.h"
#include "core/random_source.h"
#include "core/secret.h"

namespace sc {

// SHA-256 of a 32-byte value (the digest of a session token when a device is bound).
[[nodiscard]] Digest32 sha256_key32(std::span<const std::uint8_t, 32> value);

// 32 bytes from `random`; Randomness when the read fails.
[[nodiscard]] AccountResult<SecretKey32> random_key32(RandomSource& random);

}  // namespace sc
