/*
 * Derives two separate keys from one recovery secret by HKDF with a shared salt and a different
 * info string for each, then builds the public identity from their public halves. The account id
 * depends on the signing key alone.
 */
#include "account/recovery_keys.h"

#include <algorithm>
#include <string_view>

#include "account/ed25519.h"
#include "account/x25519.h"
#include "core/hkdf.h"
#include "core/sha256.h"

namespace sc {
namespace {

// Changing any of these three strings changes the derived keys, so existing accounts would no
// longer match their recovery secret.
constexpr std::string_view kRecoverySalt = "sorelind/v2";        // 11 bytes, no terminator
constexpr std::string_view kRecoverySignInfo = "recovery-sign";  // 13 bytes
constexpr std::string_view kRecoveryWrapInfo = "recovery-wrap";  // 13 bytes

}  // namespace

SecretKey32 derive_recovery_signing_key(const SecretKey32& recovery_secret) {
  return hkdf_sha256_key(as_bytes(kRecoverySalt), recovery_secret.view(), as_bytes(kRecoverySignInfo));
}

SecretKey32 derive_recovery_wrap_secret(const SecretKey32& recovery_secret) {
  return hkdf_sha256_key(as_bytes(kRecoverySalt), recovery_secret.view(), as_bytes(kRecoveryWrapInfo));
}

Id16 account_id_of(const PublicKey32& recovery_sign_public) {
  const Digest32 digest = sha256(recovery_sign_public);
  Id16 id;
  std::copy_n(digest.begin(), id.size(), id.begin());
  return id;
}

AccountIdentity recovery_public_identity(const SecretKey32& recovery_secret) {
  AccountIdentity identity;
  {
    // The inner scope ends the seed's life as soon as its public key is computed.
    const SecretKey32 sign_seed = derive_recovery_signing_key(recovery_secret);
    identity.sign_public = ed25519_public_key(sign_seed);
  }
  {
    const SecretKey32 wrap_secret = derive_recovery_wrap_secret(recovery_secret);
    identity.wrap_public = x25519_public_key(wrap_secret);
  }
  identity.account_id = account_id_of(identity.sign_public);
  return identity;
}

}  // namespace sc
