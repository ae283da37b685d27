#pragma once
// Fetching the catalogue the folder head points at: downloaded once into
// memory (the sealed bytes, at most 16,777,704), opened with the account's
// keys, accepted only when one of the account's member computers signed it
// and it passes validation. It touches no file and draws no randomness.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/error_code.h"
#include "desktop-core/catalog/catalog_records.h"
#include "desktop-core/catalog/transfer_context.h"

namespace sc {

// Largest catalogue JSON.
inline constexpr std::uint64_t kMaxCatalogJsonBytes = 16'777'216;

// The empty catalogue: format 1, version 0, no files, no trash.
[[nodiscard]] Catalog empty_catalog();

// The catalogue of `head`. A head without object is the empty catalogue at
// version 0 (any other version is Trust); a head with an object at version 0
// is Trust. The object is downloaded (at most 16,777,704 bytes; the
// download's error as it comes), opened with the first of
// `accepted_signers` whose key verifies its signature (none: Trust), read as
// a catalogue and validated against the head's version (Trust). The
// plaintext is wiped before it is freed.
[[nodiscard]] Result<Catalog> fetch_catalog(TransferContext& context, const Head& head,
                                            std::span<const PublicKey32> accepted_signers);

// The catalogue with the path key of each of its files (in list order), as
// its validation worked them out, and the member whose key verified it (all
// zero for the empty catalogue of a head without object).
struct FetchedCatalog {
  Catalog catalog;
  std::vector<std::string> file_keys;
  PublicKey32 signer{};
};
// `opened`, when given, sees the plaintext once the container is opened
// (signature and every chunk checked), before it is read as a catalogue.
using CatalogTextObserver = std::function<void(std::string_view plaintext)>;
[[nodiscard]] Result<FetchedCatalog> fetch_catalog_with_keys(TransferContext& context, const Head& head,
                                                             std::span<const PublicKey32> accepted_signers,
                                                             const CatalogTextObserver& opened = {});

}  // namespace sc
