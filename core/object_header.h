#pragma once
// The 152-byte header of the encrypted object container and the derivation
// of the keys and nonces it names. Integers are little-endian.
//
// Container layout: header (152), header tag (16), chunks 0..n-1 (each the
// chunk's ciphertext followed by its 16-byte tag), Ed25519 signature (64).
#include <array>
#include <cstdint>
#include <string_view>

#include "core/aead.h"
#include "core/bytes.h"
#include "core/object_error.h"
#include "core/secret.h"

namespace sc {

inline constexpr std::size_t kObjectHeaderBytes = 152;
inline constexpr std::size_t kObjectHeaderTagBytes = 16;
inline constexpr std::size_t kObjectChunkTagBytes = 16;
inline constexpr std::size_t kObjectSignatureBytes = 64;
// Header, header tag and signature: the stored size of an empty object.
inline constexpr std::uint64_t kObjectFixedBytes = kObjectHeaderBytes + kObjectHeaderTagBytes + kObjectSignatureBytes;
inline constexpr std::uint32_t kObjectVersion = 1;
inline constexpr std::uint32_t kObjectMinChunkBytes = 65'536;
inline constexpr std::uint32_t kObjectMaxChunkBytes = 8'388'608;
// Every object this system writes uses this chunk size.
inline constexpr std::uint32_t kObjectChunkBytes = 1'048'576;
inline constexpr std::uint64_t kObjectMaxPlaintextBytes = 20'000'000'000;
inline constexpr std::uint32_t kObjectMaxReservedBytes = 65'536;
inline constexpr std::size_t kObjectNoncePrefixBytes = 16;
inline constexpr std::size_t kObjectWrappedKeyBytes = 48;
inline constexpr std::size_t kObjectKeyContextBytes = 40;
// "sorelind/object-key/v1" with its terminating zero byte.
inline constexpr std::size_t kObjectKeyLabelBytes = 23;
inline constexpr std::size_t kObjectKeyInfoBytes = kObjectKeyLabelBytes + kObjectKeyContextBytes;  // 63
// "sorelind/object-signature/v1" with its terminating zero byte.
inline constexpr std::size_t kObjectSignatureLabelBytes = 29;
// Header, chunk index (u64) and chunk plaintext length (u32).
inline constexpr std::size_t kObjectChunkAssociatedBytes = kObjectHeaderBytes + 8 + 4;  // 164

[[nodiscard]] ByteView object_key_label();        // 23 bytes
[[nodiscard]] ByteView object_signature_label();  // 29 bytes

using ObjectNoncePrefix = std::array<std::uint8_t, kObjectNoncePrefixBytes>;

// Names the account key an object key comes from and the object it is for.
struct ObjectKeyContext {
  Id16 context_id{};  // in this system the account id
  Id16 object_id{};
  std::uint64_t key_number = 0;  // 1-based position in the account key list
};

struct ObjectHeader {
  Id16 context_id{};
  Id16 object_id{};
  std::uint64_t key_number = 0;
  std::uint32_t chunk_size = 0;
  std::uint64_t plaintext_size = 0;
  ObjectNoncePrefix nonce_prefix{};
  AeadNonce wrap_nonce{};
  std::array<std::uint8_t, kObjectWrappedKeyBytes> wrapped_key{};
  std::uint32_t reserved_length = 0;

  [[nodiscard]] ObjectKeyContext key_context() const { return {context_id, object_id, key_number}; }
};

using ObjectHeaderBytes = std::array<std::uint8_t, kObjectHeaderBytes>;

// Decodes a header: Malformed for any other length, magic or version, a chunk
// size that is not a power of two from 65,536 to 8,388,608, a plaintext size
// above 20,000,000,000, a key number of 0 or a reserved length above 65,536.
[[nodiscard]] ObjectResult<ObjectHeader> parse_object_header(ByteView bytes);
// Writes the 152 bytes of a header; nothing is checked here.
[[nodiscard]] ObjectHeaderBytes encode_object_header(const ObjectHeader& header);

// Whether a writer may use these sizes (the bounds of parse_object_header).
[[nodiscard]] bool check_object_params(std::uint64_t plaintext_size, std::uint32_t chunk_size,
                                       std::uint32_t reserved_length);

// n: plaintext size divided by chunk size, rounded up (0 for an empty object).
[[nodiscard]] std::uint64_t object_chunk_count(const ObjectHeader& header);
// 232 + plaintext size + 16·n + reserved length.
[[nodiscard]] std::uint64_t object_stored_size(const ObjectHeader& header);
[[nodiscard]] ObjectNoncePrefix object_nonce_prefix(const ObjectHeader& header);

[[nodiscard]] std::array<std::uint8_t, kObjectKeyContextBytes> encode_object_key_context(
    const ObjectKeyContext& context);
// The HKDF info of the object key, also the associated data of the wrapped
// content key: the key label, then the encoded context.
[[nodiscard]] std::array<std::uint8_t, kObjectKeyInfoBytes> object_key_info(const ObjectKeyContext& context);
// HKDF-SHA256: salt the context id, input the account key, info object_key_info.
[[nodiscard]] SecretKey32 derive_object_key(const SecretKey32& account_key, const ObjectKeyContext& context);

// Nonce prefix then the index as u64 little-endian. The header tag uses the
// index 2^64-1 (eight bytes 0xFF), which no chunk can reach.
[[nodiscard]] AeadNonce chunk_nonce(const ObjectNoncePrefix& prefix, std::uint64_t index);
inline constexpr std::uint64_t kObjectHeaderTagIndex = UINT64_MAX;

// Associated data of chunk `index`: the header, the index (u64) and the
// chunk's plaintext length (u32).
[[nodiscard]] std::array<std::uint8_t, kObjectChunkAssociatedBytes> chunk_associated_data(
    const ObjectHeaderBytes& header, std::uint64_t index, std::uint32_t plaintext_length);

// Plaintext length of chunk `index` (the last one holds the rest).
[[nodiscard]] std::uint32_t object_chunk_plaintext_length(const ObjectHeader& header, std::uint64_t index);

}  // namespace sc
