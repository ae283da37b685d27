/*
 * Converts object headers between their fields and fixed stored bytes, and computes what sealing
 * and opening derive from them: sizes, keys, nonces and associated data. Parsing and encoding walk
 * the same field order with a moving pointer, so a change to one needs the same change in the
 * other. The key context feeds the key info, which feeds the key derivation. Encoding and the size
 * functions check nothing, so writers need check_object_params first.
 */
#include "core/object_header.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/hkdf.h"

namespace sc {
namespace {

constexpr std::string_view kMagic = "SCLD";
constexpr char kKeyLabel[] = "sorelind/object-key/v1";              // sizeof includes the zero byte
constexpr char kSignatureLabel[] = "sorelind/object-signature/v1";  // sizeof includes the zero byte
static_assert(sizeof kKeyLabel == kObjectKeyLabelBytes);
static_assert(sizeof kSignatureLabel == kObjectSignatureLabelBytes);

// Advances the caller's pointer, so the order of the put calls is the stored layout.
template <std::size_t N>
void put(std::uint8_t*& at, const std::array<std::uint8_t, N>& bytes) {
  std::memcpy(at, bytes.data(), N);
  at += N;
}
// Shifting out the low byte first gives little-endian on any host: 1,048,576 becomes 00 00 10 00.
void put_u32(std::uint8_t*& at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) *at++ = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u64(std::uint8_t*& at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) *at++ = static_cast<std::uint8_t>(v >> (8 * i));
}
template <std::size_t N>
void take(const std::uint8_t*& at, std::array<std::uint8_t, N>& out) {
  std::memcpy(out.data(), at, N);
  at += N;
}

// The single-bit test also rejects 0; 196,608 lies within the range but fails because it has two
// bits set.
bool chunk_size_valid(std::uint32_t chunk_size) {
  return std::has_single_bit(chunk_size) && chunk_size >= kObjectMinChunkBytes &&
         chunk_size <= kObjectMaxChunkBytes;
}

}  // namespace

ByteView object_key_label() {
  return {reinterpret_cast<const std::uint8_t*>(kKeyLabel), sizeof kKeyLabel};
}

ByteView object_signature_label() {
  return {reinterpret_cast<const std::uint8_t*>(kSignatureLabel), sizeof kSignatureLabel};
}

bool check_object_params(std::uint64_t plaintext_size, std::uint32_t chunk_size, std::uint32_t reserved_length) {
  return plaintext_size <= kObjectMaxPlaintextBytes && chunk_size_valid(chunk_size) &&
         reserved_length <= kObjectMaxReservedBytes;
}

ObjectResult<ObjectHeader> parse_object_header(ByteView bytes) {
  // The exact length must be settled first, since the reads below have no bounds checks of their
  // own.
  if (bytes.size() != kObjectHeaderBytes) return std::unexpected(ObjectError::Malformed);
  if (as_text(bytes.first(4)) != kMagic || read_u32le(bytes.data() + 4) != kObjectVersion) {
    return std::unexpected(ObjectError::Malformed);
  }
  ObjectHeader header;
  const std::uint8_t* at = bytes.data() + 8;
  take(at, header.context_id);
  take(at, header.object_id);
  header.key_number = read_u64le(at);
  at += 8;
  header.chunk_size = read_u32le(at);
  at += 4;
  header.plaintext_size = read_u64le(at);
  at += 8;
  take(at, header.nonce_prefix);
  take(at, header.wrap_nonce);
  take(at, header.wrapped_key);
  header.reserved_length = read_u32le(at);
  // These checks cover field ranges only; nothing here authenticates the header. A reserved length
  // from 1 to 65,536 passes.
  if (header.key_number == 0 ||
      !check_object_params(header.plaintext_size, header.chunk_size, header.reserved_length)) {
    return std::unexpected(ObjectError::Malformed);
  }
  return header;
}

ObjectHeaderBytes encode_object_header(const ObjectHeader& header) {
  ObjectHeaderBytes out{};
  std::uint8_t* at = out.data();
  std::memcpy(at, kMagic.data(), kMagic.size());
  at += kMagic.size();
  put_u32(at, kObjectVersion);
  put(at, header.context_id);
  put(at, header.object_id);
  put_u64(at, header.key_number);
  put_u32(at, header.chunk_size);
  put_u64(at, header.plaintext_size);
  put(at, header.nonce_prefix);
  put(at, header.wrap_nonce);
  put(at, header.wrapped_key);
  put_u32(at, header.reserved_length);
  return out;
}

std::uint64_t object_chunk_count(const ObjectHeader& header) {
  // A default-constructed header has chunk size 0, which would otherwise divide by zero.
  if (header.chunk_size == 0) return 0;
  // Adding one for a remainder avoids the overflow that rounding up by addition could cause. With
  // 1,048,576-byte chunks, 1,048,577 bytes give 1 + 1 = 2 chunks.
  return header.plaintext_size / header.chunk_size + (header.plaintext_size % header.chunk_size != 0 ? 1 : 0);
}

std::uint64_t object_stored_size(const ObjectHeader& header) {
  // For 1,048,577 bytes in two chunks and no reserved bytes: 232 + 1,048,577 + 32 = 1,048,841.
  return kObjectFixedBytes + header.plaintext_size + kObjectChunkTagBytes * object_chunk_count(header) +
         header.reserved_length;
}

ObjectNoncePrefix object_nonce_prefix(const ObjectHeader& header) { return header.nonce_prefix; }

std::array<std::uint8_t, kObjectKeyContextBytes> encode_object_key_context(const ObjectKeyContext& context) {
  std::array<std::uint8_t, kObjectKeyContextBytes> out{};
  std::uint8_t* at = out.data();
  put(at, context.context_id);
  put(at, context.object_id);
  put_u64(at, context.key_number);
  return out;
}

std::array<std::uint8_t, kObjectKeyInfoBytes> object_key_info(const ObjectKeyContext& context) {
  std::array<std::uint8_t, kObjectKeyInfoBytes> out{};
  std::memcpy(out.data(), kKeyLabel, sizeof kKeyLabel);
  const auto encoded = encode_object_key_context(context);
  std::memcpy(out.data() + sizeof kKeyLabel, encoded.data(), encoded.size());
  return out;
}

// The info holds the object id and key number, so objects under one account key get separate keys.
SecretKey32 derive_object_key(const SecretKey32& account_key, const ObjectKeyContext& context) {
  const auto info = object_key_info(context);
  return hkdf_sha256_key(context.context_id, account_key.view(), info);
}

AeadNonce chunk_nonce(const ObjectNoncePrefix& prefix, std::uint64_t index) {
  AeadNonce nonce{};
  std::memcpy(nonce.data(), prefix.data(), prefix.size());
  // The 16-byte prefix and 8-byte index fill the nonce, so chunks sharing a prefix differ by
  // index.
  std::uint8_t* at = nonce.data() + prefix.size();
  put_u64(at, index);
  return nonce;
}

// Takes the encoded header, so both sides must supply identical bytes. A chunk moved to another
// index or given another length then fails its tag.
std::array<std::uint8_t, kObjectChunkAssociatedBytes> chunk_associated_data(const ObjectHeaderBytes& header,
                                                                            std::uint64_t index,
                                                                            std::uint32_t plaintext_length) {
  std::array<std::uint8_t, kObjectChunkAssociatedBytes> out{};
  std::uint8_t* at = out.data();
  put(at, header);
  put_u64(at, index);
  put_u32(at, plaintext_length);
  return out;
}

std::uint32_t object_chunk_plaintext_length(const ObjectHeader& header, std::uint64_t index) {
  const std::uint64_t start = index * header.chunk_size;
  // An index past the end yields 0, which also keeps the subtraction below from wrapping. For
  // 1,048,577 bytes in 1,048,576-byte chunks, index 1 yields 1 and index 2 yields 0.
  if (start >= header.plaintext_size) return 0;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(header.chunk_size, header.plaintext_size - start));
}

}  // namespace sc
