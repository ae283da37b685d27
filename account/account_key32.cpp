/*
 * Computes the digest of a 32-byte value and draws fresh secret keys, giving no key when the
 * random source fails.
 */
#include "account/account_key32.h"

#include "core/sha256.h"

namespace sc {

Digest32 sha256_key32(std::span<const std::uint8_t, 32> value) { return sha256(value); }

AccountResult<SecretKey32> random_key32(RandomSource& random) {
  SecretKey32 key;
  if (!random.fill(key.mutable_view())) return std::unexpected(AccountError::Randomness);
  return key;
}

}  // namespace sc
