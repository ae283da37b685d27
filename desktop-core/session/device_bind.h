#pragma once
// The proof that binds this computer to a session token: an Ed25519
// signature over the bind label, the digest of the token's 32 bytes and the
// computer's fingerprint. The service accepts the token as speaking for this
// computer only with it.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "account/device_keys.h"
#include "core/bytes.h"
#include "core/error_code.h"

namespace sc {

// The label with its terminating zero byte.
inline constexpr std::string_view kDeviceBindLabel{"sorelind/coordinator/bind/v1\0", 29};
inline constexpr std::size_t kDeviceBindMessageBytes = 93;
using DeviceBindMessage = std::array<std::uint8_t, kDeviceBindMessageBytes>;

// label ‖ SHA-256(token bytes) ‖ fingerprint. The caller wipes the message
// (it carries the token digest) once it has been signed.
[[nodiscard]] DeviceBindMessage device_bind_message(std::span<const std::uint8_t, 32> token_bytes,
                                                    const Digest32& fingerprint);

// What the service is sent to bind a computer: its id (the fingerprint as 64
// lower-case hex characters) and the signature as 128 lower-case hex characters.
struct DeviceBinding {
  std::string device_id;
  std::string signature;
};

// The binding of `keys` to the session whose token is `token` (64 lower-case
// hex characters, else Trust). The token bytes, their digest and the message
// are wiped before this returns.
[[nodiscard]] Result<DeviceBinding> bind_device(const DeviceKeys& keys, std::string_view token);

// The device id of `keys`: their fingerprint in lower-case hex.
[[nodiscard]] std::string device_id_text(const DeviceKeys& keys);

}  // namespace sc
