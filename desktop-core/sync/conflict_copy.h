#pragma once
// Names for conflict copies. When a file was changed here and, differently,
// on another computer, the local version keeps living beside the server's
// under «name (конфликт YYYY-MM-DD n)»: the whole old name (extension
// included) cut to 200 UTF-16 units and to fit 255 bytes, today's UTC date
// and the first counter from 1 to 1000 whose name is free on disk and in the
// catalogue.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error_code.h"
#include "desktop-core/catalog/catalog_records.h"
#include "desktop-core/paths/file_system.h"
#include "desktop-core/sync/local_scan.h"

namespace sc {

inline constexpr unsigned kMaxConflictCounter = 1000;

// The UTC date of `unix_seconds` as YYYY-MM-DD (years past 9999 are shown as
// 9999-12-31).
[[nodiscard]] std::string conflict_date(std::uint64_t unix_seconds);

struct ConflictName {
  std::string path;  // '/'-separated, beside the original
  std::string key;   // its path key
  std::string leaf;  // its last component
};

// Whether a path key is already taken (by a scanned file or an entry of the
// next file list); an empty function takes none.
using KeyTaken = std::function<bool(const std::string& key)>;

// The first free conflict-copy name for `path`. A candidate is free when
// `key_taken` does not claim its key and nothing exists under its
// name in `parent_dir` (the open folder that holds `path`): only "no such
// file" counts as free, so a name that cannot be read is never taken for
// free. The path rules' code for a candidate that breaks them, Io when the
// folder cannot be read, Conflict when all 1000 candidates are taken.
[[nodiscard]] Result<ConflictName> conflict_copy_name(FileSystem& fs, int parent_dir, std::string_view path,
                                                      const KeyTaken& key_taken, const Clock& clock);

}  // namespace sc
