#pragma once
// The server catalogue one pass fetched, kept for the next pass. A catalogue
// object is sealed once under a fresh id and never stored again under that
// id, so while the head names the same object at the same version, for the
// same account and keys, and the member who signed it is still one of the
// accepted signers, fetching and opening it again would give this very
// catalogue: the pass takes it from here instead.
#include <memory>
#include <optional>
#include <span>

#include "core/bytes.h"
#include "core/secret.h"
#include "desktop-core/catalog/catalog_fetch.h"
#include "desktop-core/catalog/catalog_records.h"
#include "desktop-core/catalog/transfer_context.h"
#include "desktop-core/sync/journal_file.h"

namespace sc {

// A fetched catalogue with the SHA-256 and length of the text it was read
// from.
struct RememberedCatalog {
  FetchedCatalog fetched;
  KnownCatalogText text;
};

class CatalogMemo {
 public:
  // The catalogue remembered for `head`, or nothing when the head, the
  // account, its key or the signer no longer match.
  [[nodiscard]] std::shared_ptr<const RememberedCatalog> recall(const TransferContext& context, const Head& head,
                                                                std::span<const PublicKey32> accepted_signers) const;
  // Keeps `catalog`, the one `head` named, opened for `context` and signed
  // by `signer`. A head without object is never kept.
  void remember(const TransferContext& context, const Head& head, const PublicKey32& signer,
                std::shared_ptr<const RememberedCatalog> catalog);
  void forget();
  [[nodiscard]] bool empty() const { return catalog_ == nullptr; }

 private:
  Id16 context_id_{};
  SecretKey32 master_key_;
  Head head_;
  PublicKey32 signer_{};
  std::shared_ptr<const RememberedCatalog> catalog_;
};

}  // namespace sc
