#pragma once
// The sealed account catalogue blob (72 to 2,097,152 bytes, integers
// little-endian): "SCCAT" 02 00 00, account id (16), key number (u64), nonce
// (24), then the sealed entry list (XChaCha20-Poly1305, the first 56 bytes as
// associated data). Its SHA-256 is the catalog_hash of the account state that
// publishes it. Only opening exists; nothing in this system writes one.
#include <cstdint>
#include <span>
#include <vector>

#include "account/account_box.h"
#include "account/account_error.h"
#include "core/bytes.h"

namespace sc {

inline constexpr std::size_t kCatalogBlobMinBytes = 72;
inline constexpr std::size_t kCatalogBlobMaxBytes = 2'097'152;
inline constexpr std::size_t kCatalogBlobHeaderBytes = 56;
inline constexpr std::size_t kCatalogEntryBytes = 112;
inline constexpr std::uint32_t kCatalogMaxEntries = 4096;
inline constexpr std::uint64_t kCatalogMaxKeyNumber = 4096;

// One entry, carried unchanged: the pair (context id, object id) is unique
// within a blob.
struct CatalogEntry {
  Id16 context_id{};
  Id16 object_id{};
  std::uint64_t value = 0;
  std::uint64_t key_number = 0;  // 1 to 4,096
  Digest32 first_value{};
  Digest32 second_value{};

  friend bool operator==(const CatalogEntry&, const CatalogEntry&) = default;
};

// The entry count (u32), then the entries of 112 bytes each.
[[nodiscard]] Bytes encode_catalog_entries(std::span<const CatalogEntry> entries);
// Limit when the count is above 4,096; Malformed when fewer than 4 bytes,
// not exactly count × 112 bytes after the count, a key number outside 1 to
// 4,096 or a repeated (context id, object id).
[[nodiscard]] AccountResult<std::vector<CatalogEntry>> decode_catalog_entries(ByteView plaintext);

// Opens the catalogue blob published by the opened head: Crypto for a length
// out of bounds, a digest other than the head's catalog_hash, another magic
// or account id, or a failed tag; Malformed for a key number outside the key
// list; then the failures of decode_catalog_entries.
[[nodiscard]] AccountResult<std::vector<CatalogEntry>> open_catalog(const OpenedAccount& account, ByteView blob);

}  // namespace sc
