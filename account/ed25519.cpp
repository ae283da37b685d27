/*
 * Wraps libsodium's Ed25519 calls around keys stored as 32-byte seeds. Deriving a public key and
 * signing each expand the seed into a short-lived ExpandedKeyPair, whose destructor wipes the
 * secret half when the function returns. Verification needs only public data and reports a bad
 * signature as false.
 */
#include "account/ed25519.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>

namespace sc {
namespace {

// The expanded key pair of a seed, wiped when it goes out of scope.
struct ExpandedKeyPair {
  std::uint8_t public_key[crypto_sign_PUBLICKEYBYTES];
  // libsodium's 64-byte form holds the seed itself followed by the public key, so it needs wiping
  // just as the seed does.
  std::uint8_t secret_key[crypto_sign_SECRETKEYBYTES];

  explicit ExpandedKeyPair(const SecretKey32& seed) {
    static_assert(crypto_sign_SEEDBYTES == kEd25519SeedBytes);
    if (crypto_sign_seed_keypair(public_key, secret_key, seed.data()) != 0) std::abort();
  }
  ~ExpandedKeyPair() { wipe_memory(secret_key, sizeof secret_key); }
  ExpandedKeyPair(const ExpandedKeyPair&) = delete;
  ExpandedKeyPair& operator=(const ExpandedKeyPair&) = delete;
};

}  // namespace

PublicKey32 ed25519_public_key(const SecretKey32& seed) {
  const ExpandedKeyPair pair(seed);
  PublicKey32 out;
  std::copy(std::begin(pair.public_key), std::end(pair.public_key), out.begin());
  return out;
}

Signature64 ed25519_sign(const SecretKey32& seed, ByteView message) {
  const ExpandedKeyPair pair(seed);
  Signature64 signature;
  if (crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), pair.secret_key) != 0) {
    std::abort();
  }
  return signature;
}

bool ed25519_verify(const PublicKey32& public_key, ByteView message, const Signature64& signature) {
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

}  // namespace sc
