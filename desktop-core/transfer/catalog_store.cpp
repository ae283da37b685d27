/*
 * Turns a catalogue into JSON and uploads it from memory as an object with one part, returning at
 * the first step that fails.
 */
#include "desktop-core/transfer/catalog_store.h"

#include <array>

#include "core/secret.h"
#include "desktop-core/catalog/catalog_fetch.h"
#include "desktop-core/catalog/catalog_validation.h"
#include "desktop-core/transfer/object_upload.h"

namespace sc {

Status store_catalog(TransferContext& context, const Catalog& catalog, std::string_view catalog_id) {
  if (auto valid = validate_catalog(catalog, catalog.version); !valid) return valid;
  std::string json = write_catalog_json(catalog);
  // Declared after json, so it is destroyed first and wipes the text on every return while the
  // string still exists.
  const WipeStringOnExit wipe_json(json);
  if (json.size() > kMaxCatalogJsonBytes) return std::unexpected(ErrorCode::Quota);
  const std::array<Part, 1> parts{Part{std::string(catalog_id), json.size()}};
  return upload_object_parts(context, UploadSource::memory(as_bytes(json)), json.size(), parts, kClassCatalog,
                             nullptr);
}

}  // namespace sc
