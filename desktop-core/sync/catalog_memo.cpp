/*
 * Holds a single slot: remember() overwrites whatever was kept, and recall() hands it back only
 * while the head, the account, its key and an accepted signer still match what was stored beside
 * it.
 */
#include "desktop-core/sync/catalog_memo.h"

#include <sodium.h>

#include <algorithm>
#include <utility>

namespace sc {

std::shared_ptr<const RememberedCatalog> CatalogMemo::recall(const TransferContext& context, const Head& head,
                                                             std::span<const PublicKey32> accepted_signers) const {
  if (!catalog_ || !head.object || head != head_ || context.context_id != context_id_) return nullptr;
  // Compared in constant time, so the duration does not tell how many leading key bytes agree.
  if (crypto_verify_32(context.master_key.data(), master_key_.data()) != 0) return nullptr;
  if (std::find(accepted_signers.begin(), accepted_signers.end(), signer_) == accepted_signers.end()) return nullptr;
  return catalog_;
}

void CatalogMemo::remember(const TransferContext& context, const Head& head, const PublicKey32& signer,
                           std::shared_ptr<const RememberedCatalog> catalog) {
  // With nothing usable to keep, the older catalogue is dropped too, so a later recall() cannot
  // return it.
  if (!head.object || !catalog) {
    forget();
    return;
  }
  context_id_ = context.context_id;
  master_key_ = context.master_key.clone();
  head_ = head;
  signer_ = signer;
  catalog_ = std::move(catalog);
}

void CatalogMemo::forget() {
  catalog_.reset();
  head_ = Head{};
  master_key_.wipe();
}

}  // namespace sc
