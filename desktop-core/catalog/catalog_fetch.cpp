#include "desktop-core/catalog/catalog_fetch.h"

#include "core/hex.h"
#include "core/object_container.h"
#include "core/object_fd_stream.h"
#include "core/secret.h"
#include "desktop-core/catalog/catalog_validation.h"
#include "desktop-core/paths/temp_file.h"
#include "desktop-core/wire/object_data.h"

namespace sc {

Catalog empty_catalog() { return Catalog{.format = kCatalogFormat, .version = 0, .files = {}, .trash = {}}; }

Result<Catalog> fetch_catalog(TransferContext& context, const Head& head,
                              std::span<const PublicKey32> accepted_signers) {
  if (!head.object) {
    if (head.version != 0) return std::unexpected(ErrorCode::Trust);
    return empty_catalog();
  }
  if (head.version == 0) return std::unexpected(ErrorCode::Trust);
  auto object_id = parse_hex_id(*head.object);
  if (!object_id) return std::unexpected(object_id.error());

  auto temp = create_temp_file(context.state_dir, context.random, context.fs);
  if (!temp) return std::unexpected(temp.error());
  FileDescriptorWriter writer(temp->fd());
  if (auto got = get_object_data(context.client, context.token, *head.object, writer, kSealedCatalogMaxBytes);
      !got) {
    return std::unexpected(got.error());
  }
  if (accepted_signers.empty()) return std::unexpected(ErrorCode::Trust);

  auto stat = context.fs.stat_fd(temp->fd());
  if (!stat) return std::unexpected(ErrorCode::Io);
  // The container is read with positioned reads from its start; the digest
  // is computed once and each accepted key is tried on it in list order, so
  // the first member whose key verifies is the signer.
  FdObjectInput input(temp->fd(), 0, stat->size);
  SecretBytes plaintext;
  SecretObjectOutput output(plaintext);
  const ObjectKeyContext expected{context.context_id, *object_id, 1};
  auto opened = open_object(input, expected, context.master_key, kMaxCatalogJsonBytes, accepted_signers, output);
  if (!opened) return std::unexpected(ErrorCode::Trust);
  auto catalog = parse_catalog(std::string_view(reinterpret_cast<const char*>(plaintext.data()), plaintext.size()));
  if (!catalog) return std::unexpected(ErrorCode::Trust);
  if (auto valid = validate_catalog(*catalog, head.version); !valid) return std::unexpected(valid.error());
  return std::move(*catalog);
}

}  // namespace sc
