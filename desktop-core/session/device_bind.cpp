/*
 * Signs a proof that ties a session token to this computer's keys. The token's hex is decoded and
 * hashed, then joined with a label and the key fingerprint into one message, which is signed with
 * the device's seed.
 */
#include "desktop-core/session/device_bind.h"

#include <algorithm>

#include "account/account_key32.h"
#include "account/ed25519.h"
#include "core/hex.h"
#include "core/secret.h"

namespace sc {

DeviceBindMessage device_bind_message(std::span<const std::uint8_t, 32> token_bytes, const Digest32& fingerprint) {
  DeviceBindMessage message{};
  Digest32 token_digest = sha256_key32(token_bytes);
  WipeOnExit wipe_digest(token_digest);
  // Each copy starts where the last one ended: 29 label bytes, 32 of digest and 32 of fingerprint
  // fill the 93 bytes exactly.
  auto out = std::copy(kDeviceBindLabel.begin(), kDeviceBindLabel.end(), message.begin());
  out = std::copy(token_digest.begin(), token_digest.end(), out);
  std::copy(fingerprint.begin(), fingerprint.end(), out);
  return message;
}

std::string device_id_text(const DeviceKeys& keys) {
  const Digest32 fingerprint = device_key_fingerprint(device_public_keys(keys));
  return hex_string(fingerprint);
}

Result<DeviceBinding> bind_device(const DeviceKeys& keys, std::string_view token) {
  auto parsed = parse_hex(token, 32);
  if (!parsed) return std::unexpected(ErrorCode::Trust);
  SecretKey32 token_bytes(std::span<const std::uint8_t, 32>(parsed->data(), 32));
  // The plain vector is wiped as soon as token_bytes holds its own copy, before any of the signing
  // work.
  wipe_vector(*parsed);

  const Digest32 fingerprint = device_key_fingerprint(device_public_keys(keys));
  DeviceBindMessage message = device_bind_message(token_bytes.view(), fingerprint);
  WipeOnExit wipe_message(message);
  const Signature64 signature = ed25519_sign(keys.sign_seed(), message);
  return DeviceBinding{hex_string(fingerprint), hex_string(signature)};
}

}  // namespace sc
