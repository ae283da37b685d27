/*
 * Encodes and decodes the plaintext list of catalogue entries, and opens the sealed blob that
 * carries it. Opening first matches the blob to the account head by digest, magic and account id,
 * then picks the account key its header names, derives the catalogue key from it, decrypts, and
 * hands the plaintext to the decoder. A failure at any step returns an error and no entries.
 */
#include "account/catalog_blob.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

#include "core/aead.h"
#include "core/hkdf.h"
#include "core/sha256.h"

namespace sc {
namespace {

constexpr std::array<std::uint8_t, 8> kMagic = {'S', 'C', 'C', 'A', 'T', 0x02, 0x00, 0x00};
// Part of the key derivation: a blob sealed under a different string would not open.
constexpr std::string_view kKeyInfo = "sorelind/catalog/v2";  // 19 bytes, no terminator
constexpr std::size_t kCountBytes = 4;
constexpr std::size_t kAccountIdOffset = 8;
constexpr std::size_t kKeyNumberOffset = 24;
constexpr std::size_t kNonceOffset = 32;

}  // namespace

// Checks neither the entry limit, the key numbers nor repeated pairs, so the result can be one
// that decoding refuses.
Bytes encode_catalog_entries(std::span<const CatalogEntry> entries) {
  Bytes out;
  out.reserve(kCountBytes + entries.size() * kCatalogEntryBytes);
  append_u32le(out, static_cast<std::uint32_t>(entries.size()));
  for (const CatalogEntry& entry : entries) {
    append_bytes(out, entry.context_id);
    append_bytes(out, entry.object_id);
    append_u64le(out, entry.value);
    append_u64le(out, entry.key_number);
    append_bytes(out, entry.first_value);
    append_bytes(out, entry.second_value);
  }
  return out;
}

AccountResult<std::vector<CatalogEntry>> decode_catalog_entries(ByteView plaintext) {
  if (plaintext.size() < kCountBytes) return std::unexpected(AccountError::Malformed);
  const std::uint32_t count = read_u32le(plaintext.data());
  // Bounding the count before the vector is made keeps a few input bytes from causing a huge
  // allocation.
  if (count > kCatalogMaxEntries) return std::unexpected(AccountError::Limit);
  // Two entries need exactly 4 + 2 × 112 = 228 bytes, so the reads below stay inside the
  // plaintext.
  if (plaintext.size() - kCountBytes != std::uint64_t{count} * kCatalogEntryBytes) {
    return std::unexpected(AccountError::Malformed);
  }
  std::vector<CatalogEntry> entries(count);
  std::set<std::pair<Id16, Id16>> seen;
  const std::uint8_t* at = plaintext.data() + kCountBytes;
  for (CatalogEntry& entry : entries) {
    std::copy_n(at, kIdBytes, entry.context_id.begin());
    std::copy_n(at + 16, kIdBytes, entry.object_id.begin());
    entry.value = read_u64le(at + 32);
    entry.key_number = read_u64le(at + 40);
    std::copy_n(at + 48, kDigestBytes, entry.first_value.begin());
    std::copy_n(at + 80, kDigestBytes, entry.second_value.begin());
    at += kCatalogEntryBytes;
    // The key number is held to the format's range here, not to the keys the account has.
    if (entry.key_number == 0 || entry.key_number > kCatalogMaxKeyNumber ||
        !seen.emplace(entry.context_id, entry.object_id).second) {
      return std::unexpected(AccountError::Malformed);
    }
  }
  return entries;
}

AccountResult<std::vector<CatalogEntry>> open_catalog(const OpenedAccount& account, ByteView blob) {
  // 1. The blob the head publishes, of this account.
  if (blob.size() < kCatalogBlobMinBytes || blob.size() > kCatalogBlobMaxBytes) {
    return std::unexpected(AccountError::Crypto);
  }
  const Digest32 digest = sha256(blob);
  if (sodium_memcmp(digest.data(), account.head.catalog_hash.data(), digest.size()) != 0 ||
      !std::equal(kMagic.begin(), kMagic.end(), blob.begin()) ||
      !std::equal(account.head.account_id.begin(), account.head.account_id.end(), blob.begin() + kAccountIdOffset)) {
    return std::unexpected(AccountError::Crypto);
  }
  // 2. A key of the list.
  const std::uint64_t key_number = read_u64le(blob.data() + kKeyNumberOffset);
  // Key numbers count from 1 and the list from 0: number 2 uses keys.key(1).
  if (key_number == 0 || key_number > account.keys.size()) return std::unexpected(AccountError::Malformed);
  // 3. Open.
  const SecretKey32 key =
      hkdf_sha256_key(account.head.account_id, account.keys.key(key_number - 1), as_bytes(kKeyInfo));
  AeadNonce nonce{};
  std::copy_n(blob.begin() + kNonceOffset, nonce.size(), nonce.begin());
  auto plaintext = aead_open(key, nonce, blob.first(kCatalogBlobHeaderBytes), blob.subspan(kCatalogBlobHeaderBytes));
  if (!plaintext) return std::unexpected(AccountError::Crypto);
  // 4. Decode.
  return decode_catalog_entries(plaintext->view());
}

}  // namespace sc
