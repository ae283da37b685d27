#pragma once
// X25519 key agreement. A secret is 32 bytes kept as it was made; the usual
// clamping is applied when it is used as a scalar.
#include "account/account_error.h"
#include "core/bytes.h"
#include "core/secret.h"

namespace sc {

// The X25519 public key of `secret`.
[[nodiscard]] PublicKey32 x25519_public_key(const SecretKey32& secret);

// The shared secret of `own_secret` and `peer_public`. An agreement that is not
// contributory (the result is all zeros, as for a low-order peer key) is Crypto.
[[nodiscard]] AccountResult<SecretKey32> x25519_shared_secret(const SecretKey32& own_secret,
                                                              const PublicKey32& peer_public);

}  // namespace sc
