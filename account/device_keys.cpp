/*
 * Builds a computer's two key pairs from 32-byte secrets and converts them to and from fixed
 * 64-byte layouts. Fresh secrets from generate_device_keys and exported ones given to
 * import_device_keys both pass through from_secrets, which derives the public halves instead of
 * accepting them. The signing half comes first in both the public form and the secret export, and
 * import_device_keys relies on that order to read back what export_device_secrets wrote.
 */
#include "account/device_keys.h"

#include <algorithm>

#include "account/ed25519.h"
#include "account/x25519.h"
#include "core/sha256.h"

namespace sc {

DeviceKeys DeviceKeys::from_secrets(const SecretKey32& sign_seed, const SecretKey32& wrap_secret) {
  DeviceKeys keys;
  keys.sign_seed_ = sign_seed.clone();
  keys.wrap_secret_ = wrap_secret.clone();
  keys.sign_public_ = ed25519_public_key(sign_seed);
  keys.wrap_public_ = x25519_public_key(wrap_secret);
  return keys;
}

AccountResult<DeviceKeys> generate_device_keys(RandomSource& random) {
  SecretKey32 sign_seed;
  if (!random.fill(sign_seed.mutable_view())) return std::unexpected(AccountError::Randomness);
  SecretKey32 wrap_secret;
  if (!random.fill(wrap_secret.mutable_view())) return std::unexpected(AccountError::Randomness);
  return DeviceKeys::from_secrets(sign_seed, wrap_secret);
}

DevicePublicForm make_public_form(const PublicKey32& sign_public, const PublicKey32& wrap_public) {
  DevicePublicForm form;
  std::copy(sign_public.begin(), sign_public.end(), form.begin());
  std::copy(wrap_public.begin(), wrap_public.end(), form.begin() + kKeyBytes);
  return form;
}

DevicePublicForm device_public_keys(const DeviceKeys& keys) {
  return make_public_form(keys.sign_public(), keys.wrap_public());
}

Digest32 device_key_fingerprint(const DevicePublicForm& public_form) { return sha256(public_form); }

SecretArray<kDeviceSecretsBytes> export_device_secrets(const DeviceKeys& keys) {
  SecretArray<kDeviceSecretsBytes> out;
  std::copy(keys.sign_seed().view().begin(), keys.sign_seed().view().end(), out.data());
  std::copy(keys.wrap_secret().view().begin(), keys.wrap_secret().view().end(), out.data() + kKeyBytes);
  return out;
}

AccountResult<DeviceKeys> import_device_keys(ByteView secrets) {
  // This check must come first: the fixed-size slices below need all 64 bytes, 0 to 31 for the
  // seed and 32 to 63 for the wrap secret.
  if (secrets.size() != kDeviceSecretsBytes) return std::unexpected(AccountError::Malformed);
  const SecretKey32 sign_seed(secrets.first<kKeyBytes>());
  const SecretKey32 wrap_secret(secrets.subspan<kKeyBytes, kKeyBytes>());
  return DeviceKeys::from_secrets(sign_seed, wrap_secret);
}

}  // namespace sc
