#include "desktop-core/catalog/catalog_fetch.h"

#include <algorithm>

#include "core/hex.h"
#include "core/object_container.h"
#include "core/object_stream.h"
#include "core/secret.h"
#include "desktop-core/catalog/catalog_validation.h"
#include "desktop-core/catalog/plaintext_buffer.h"
#include "desktop-core/wire/object_data.h"

namespace sc {

Catalog empty_catalog() { return Catalog{.format = kCatalogFormat, .version = 0, .files = {}, .trash = {}}; }

namespace {

// Collects the sealed catalogue in memory; the download itself refuses an
// object above its maximum before any byte arrives.
class SealedBytesWriter final : public ObjectWriter {
 public:
  explicit SealedBytesWriter(Bytes& target) : target_(target) {}
  bool write(ByteView bytes) override {
    target_.insert(target_.end(), bytes.begin(), bytes.end());
    return true;
  }

 private:
  Bytes& target_;
};

}  // namespace

Result<FetchedCatalog> fetch_catalog_with_keys(TransferContext& context, const Head& head,
                                               std::span<const PublicKey32> accepted_signers,
                                               const CatalogTextObserver& opened_text) {
  if (!head.object) {
    if (head.version != 0) return std::unexpected(ErrorCode::Trust);
    return FetchedCatalog{empty_catalog(), {}, {}};
  }
  if (head.version == 0) return std::unexpected(ErrorCode::Trust);
  auto object_id = parse_hex_id(*head.object);
  if (!object_id) return std::unexpected(object_id.error());

  // The sealed object is kept in memory (it holds nothing readable): both
  // readings of the container (signature, then decryption) see the same
  // bytes, and no file of the state folder is touched.
  // Room for the largest object up front: the bytes arrive without being
  // copied again as the buffer grows, and pages never written cost nothing.
  Bytes sealed;
  sealed.reserve(kSealedCatalogMaxBytes);
  SealedBytesWriter writer(sealed);
  if (auto got = get_object_data(context.client, context.token, *head.object, writer, kSealedCatalogMaxBytes);
      !got) {
    return std::unexpected(got.error());
  }
  if (accepted_signers.empty()) return std::unexpected(ErrorCode::Trust);

  // The digest is computed once and each accepted key is tried on it in list
  // order, so the first member whose key verifies is the signer.
  MemoryObjectInput input(sealed);
  // The plaintext is never longer than its container.
  PlaintextBuffer plaintext(std::min<std::size_t>(sealed.size(), kMaxCatalogJsonBytes));
  const ObjectKeyContext expected{context.context_id, *object_id, 1};
  auto opened = open_object(input, expected, context.master_key, kMaxCatalogJsonBytes, accepted_signers, plaintext);
  if (!opened) return std::unexpected(ErrorCode::Trust);
  if (opened_text) opened_text(plaintext.text());
  auto catalog = parse_catalog(plaintext.text());
  if (!catalog) return std::unexpected(ErrorCode::Trust);
  auto keys = validate_catalog_keys(*catalog, head.version);
  if (!keys) return std::unexpected(keys.error());
  return FetchedCatalog{std::move(*catalog), std::move(*keys), accepted_signers[*opened]};
}

Result<Catalog> fetch_catalog(TransferContext& context, const Head& head,
                              std::span<const PublicKey32> accepted_signers) {
  auto fetched = fetch_catalog_with_keys(context, head, accepted_signers);
  if (!fetched) return std::unexpected(fetched.error());
  return std::move(fetched->catalog);
}

}  // namespace sc
