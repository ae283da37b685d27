#pragma once
// A computer's own keys: an Ed25519 signing key (kept as its seed) and an
// X25519 static secret, with the public form that names the computer in
// member lists and its fingerprint.
#include <array>

#include "account/account_error.h"
#include "core/bytes.h"
#include "core/random_source.h"
#include "core/secret.h"

namespace sc {

inline constexpr std::size_t kDevicePublicFormBytes = 64;
inline constexpr std::size_t kDeviceSecretsBytes = 64;

// Ed25519 public key (32) followed by the X25519 public key (32).
using DevicePublicForm = std::array<std::uint8_t, kDevicePublicFormBytes>;

class DeviceKeys {
 public:
  // The keys made from an Ed25519 seed and an X25519 secret (both copied).
  [[nodiscard]] static DeviceKeys from_secrets(const SecretKey32& sign_seed, const SecretKey32& wrap_secret);

  DeviceKeys(DeviceKeys&&) noexcept = default;
  DeviceKeys& operator=(DeviceKeys&&) noexcept = default;
  DeviceKeys(const DeviceKeys&) = delete;
  DeviceKeys& operator=(const DeviceKeys&) = delete;
  [[nodiscard]] DeviceKeys clone() const { return from_secrets(sign_seed_, wrap_secret_); }

  const SecretKey32& sign_seed() const { return sign_seed_; }
  const SecretKey32& wrap_secret() const { return wrap_secret_; }
  const PublicKey32& sign_public() const { return sign_public_; }
  const PublicKey32& wrap_public() const { return wrap_public_; }

 private:
  DeviceKeys() = default;
  SecretKey32 sign_seed_;
  SecretKey32 wrap_secret_;
  PublicKey32 sign_public_{};
  PublicKey32 wrap_public_{};
};

// Reads the Ed25519 seed, then the X25519 secret (32 bytes each, in this order)
// from `random`. Randomness when either read fails; nothing is kept.
[[nodiscard]] AccountResult<DeviceKeys> generate_device_keys(RandomSource& random);

// The public form of a pair of public keys, and of a computer's keys.
[[nodiscard]] DevicePublicForm make_public_form(const PublicKey32& sign_public, const PublicKey32& wrap_public);
[[nodiscard]] DevicePublicForm device_public_keys(const DeviceKeys& keys);

// SHA-256 of the 64-byte public form.
[[nodiscard]] Digest32 device_key_fingerprint(const DevicePublicForm& public_form);

// The Ed25519 seed (32) followed by the X25519 secret (32).
[[nodiscard]] SecretArray<kDeviceSecretsBytes> export_device_secrets(const DeviceKeys& keys);

// The keys of a 64-byte export; any other length is Malformed.
[[nodiscard]] AccountResult<DeviceKeys> import_device_keys(ByteView secrets);

}  // namespace sc
