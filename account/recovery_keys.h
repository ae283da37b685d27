#pragma once
// The keys derived from the account's recovery secret and the account's
// public identity. The recovery secret is the root of the account: whoever
// holds it can sign a recovery state.
#include "core/bytes.h"
#include "core/secret.h"

namespace sc {

// The account's fixed public identity.
struct AccountIdentity {
  PublicKey32 sign_public{};  // Ed25519 public key of the recovery signing key
  PublicKey32 wrap_public{};  // X25519 public key of the recovery wrapping secret
  Id16 account_id{};          // first 16 bytes of SHA-256(sign_public)

  friend bool operator==(const AccountIdentity&, const AccountIdentity&) = default;
};

// The Ed25519 seed of the recovery signing key.
[[nodiscard]] SecretKey32 derive_recovery_signing_key(const SecretKey32& recovery_secret);

// The recovery X25519 wrapping secret.
[[nodiscard]] SecretKey32 derive_recovery_wrap_secret(const SecretKey32& recovery_secret);

// The identity of the account whose recovery secret is `recovery_secret`.
[[nodiscard]] AccountIdentity recovery_public_identity(const SecretKey32& recovery_secret);

// The account id belonging to a recovery signing public key.
[[nodiscard]] Id16 account_id_of(const PublicKey32& recovery_sign_public);

}  // namespace sc
