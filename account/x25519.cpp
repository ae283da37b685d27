#include "account/x25519.h"

#include <sodium.h>

#include <cstdlib>

namespace sc {

PublicKey32 x25519_public_key(const SecretKey32& secret) {
  PublicKey32 out;
  // Cannot fail: a clamped scalar is 8·k with 2^251 <= k < 2^252, below the
  // prime group order, so the product with the base point is never the identity.
  if (crypto_scalarmult_base(out.data(), secret.data()) != 0) std::abort();
  return out;
}

AccountResult<SecretKey32> x25519_shared_secret(const SecretKey32& own_secret, const PublicKey32& peer_public) {
  SecretKey32 shared;
  // libsodium refuses a result of all zeros, which is what a low-order peer key gives.
  if (crypto_scalarmult(shared.data(), own_secret.data(), peer_public.data()) != 0) {
    return std::unexpected(AccountError::Crypto);
  }
  return shared;
}

}  // namespace sc
