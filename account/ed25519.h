#pragma once
// Ed25519 signing keys are kept as their 32-byte seed; the expanded key pair
// exists only for the length of one signing call and is wiped afterwards.
// Every signature is checked with the strict verification (s below the group
// order, no small-order R or public key).
#include "core/bytes.h"
#include "core/secret.h"

namespace sc {

inline constexpr std::size_t kEd25519SeedBytes = 32;

// The public key of the key pair made from `seed`.
[[nodiscard]] PublicKey32 ed25519_public_key(const SecretKey32& seed);

// Signs `message` with the key pair made from `seed`. Cannot fail; a failure
// of the underlying primitive is a broken invariant that stops the program.
[[nodiscard]] Signature64 ed25519_sign(const SecretKey32& seed, ByteView message);

// True only when `signature` is a valid strict signature of `message` by `public_key`.
[[nodiscard]] bool ed25519_verify(const PublicKey32& public_key, ByteView message, const Signature64& signature);

}  // namespace sc
