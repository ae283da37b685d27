#pragma once
// The checks every catalogue passes before the engine uses or stores it: a
// catalogue from the server is written by another computer of the account
// and is trusted only as far as these checks go.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/error_code.h"
#include "desktop-core/catalog/catalog_records.h"

namespace sc {

// Entries in files and trash together.
inline constexpr std::size_t kMaxCatalogEntries = 100'000;

// Success, or Trust for the first failing check: format 1 and the expected
// version; at most 100,000 entries; for every file and then every trash
// entry: a path that passes the path rules, no two files under one path
// key, a size of at most 20,000,000,000, canonical 64-hex SHA-256 and
// signer, exactly the parts the size needs with their sizes, canonical
// 32-hex part ids that occur once in the whole catalogue; and no file where
// another file's folder is.
[[nodiscard]] Status validate_catalog(const Catalog& catalog, std::uint64_t expected_version);

// The same checks; on success the path key of every file, in list order,
// so that a caller need not work them out again.
[[nodiscard]] Result<std::vector<std::string>> validate_catalog_keys(const Catalog& catalog,
                                                                     std::uint64_t expected_version);

// The files by normalised path (the path key), in ascending byte order; the
// path rules' error for the first path that fails them.
[[nodiscard]] Result<std::map<std::string, Entry>> index_catalog_files(const Catalog& catalog);

}  // namespace sc
