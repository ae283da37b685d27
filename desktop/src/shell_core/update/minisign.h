#pragma once
// Detached signatures of installers in the minisign format, checked with
// libsodium.
//
// The public key setting is the base64 text of a minisign public-key file (a
// comment line and a key line). A signature text is the base64 text of a
// minisign signature file: a comment line, the signature line, the trusted
// comment line and the global signature line. Both signature forms are
// accepted: "ED" (Ed25519 over the BLAKE2b-512 digest of the bytes) and the
// legacy "Ed" (Ed25519 over the bytes themselves). The key id must be the
// key's, and the global signature over the signature and the trusted comment
// must hold too, so a trusted comment cannot be edited.
#include <array>
#include <cstdint>
#include <string_view>

#include "core/bytes.h"
#include "core/error_code.h"

namespace sc::shell::update {

inline constexpr std::size_t kMinisignKeyIdBytes = 8;
inline constexpr std::size_t kMinisignPublicKeyBytes = 32;
inline constexpr std::size_t kMinisignSignatureBytes = 64;
// "Ed", key id, key.
inline constexpr std::size_t kMinisignKeyLineBytes = 2 + kMinisignKeyIdBytes + kMinisignPublicKeyBytes;
// Algorithm, key id, signature.
inline constexpr std::size_t kMinisignSignatureLineBytes = 2 + kMinisignKeyIdBytes + kMinisignSignatureBytes;

struct UpdatePublicKey {
  std::array<std::uint8_t, kMinisignKeyIdBytes> key_id{};
  std::array<std::uint8_t, kMinisignPublicKeyBytes> key{};
};

// Reads the key setting; Invalid when it is not the base64 of a public-key
// file.
[[nodiscard]] Result<UpdatePublicKey> parse_update_public_key(std::string_view setting);

// Success only when `signature` (base64 of a signature file) is a valid
// signature of exactly `bytes` under `key`; Trust otherwise.
[[nodiscard]] Status verify_minisign(const UpdatePublicKey& key, std::string_view signature, ByteView bytes);

}  // namespace sc::shell::update
