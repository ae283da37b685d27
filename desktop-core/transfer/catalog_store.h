#pragma once
// Storing a new catalogue version as one encrypted object of class
// "catalog", named by the catalogue id and signed by this computer. It is
// an upload like any other, so it lives beside the uploads; publishing it
// is the folder head's move.
#include <string_view>

#include "core/error_code.h"
#include "desktop-core/catalog/catalog_records.h"
#include "desktop-core/catalog/transfer_context.h"

namespace sc {

// Validates the catalogue against its own version (Trust), writes its JSON
// (Quota above 16,777,216 bytes) and uploads it as the single part
// `catalog_id`; the upload's error as it comes. The JSON is wiped before it
// is freed.
[[nodiscard]] Status store_catalog(TransferContext& context, const Catalog& catalog, std::string_view catalog_id);

}  // namespace sc
