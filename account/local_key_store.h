#pragma once
// The sealed local key store (232 bytes, integers little-endian): "SCLOCAL"
// 02, account id (16), the account's recovery signing and wrapping public
// keys (32 each), nonce (24), then 104 bytes sealed with XChaCha20-Poly1305
// (120 with the tag; the first 112 bytes are the associated data): the
// device's 64 secret bytes, the sequence (u64) and the state hash (32) of the
// last known head. The key is HKDF-SHA256 with salt = the account id, input =
// a 32-byte local secret of the computer, info "sorelind/localstore/v2".
// Only opening exists; nothing in this system writes one.
#include "account/account_error.h"
#include "account/account_state.h"
#include "account/device_keys.h"
#include "account/recovery_keys.h"
#include "core/bytes.h"
#include "core/secret.h"

namespace sc {

inline constexpr std::size_t kLocalKeyStoreBytes = 232;
inline constexpr std::size_t kLocalKeyStoreAssociatedBytes = 112;
inline constexpr std::size_t kLocalKeyStorePlaintextBytes = 104;

struct LocalKeyStoreContents {
  DeviceKeys device;
  StateRef head;  // its account id is the identity's
};

// Malformed for another length; Crypto when the magic, account id or either
// recovery public key is not the identity's (decided before any decryption)
// or the tag does not match.
[[nodiscard]] AccountResult<LocalKeyStoreContents> open_local_key_store(ByteView blob,
                                                                        const AccountIdentity& identity,
                                                                        const SecretKey32& local_secret);

}  // namespace sc
