#pragma once
// Whether a pending operation can still be applied as it was written: every
// moved file and every upload must still be in the sync folder with the
// content the operation recorded.
#include "core/error_code.h"
#include "desktop-core/paths/file_system.h"
#include "desktop-core/sync/journal_records.h"
#include "desktop-core/sync/sync_root.h"

namespace sc {

// True when all sources are present and unchanged; false when one is missing
// or its SHA-256 differs. Errors of the checked join (Invalid, Io), of
// opening (Busy, Invalid, Io) and of hashing (Io) are the result.
[[nodiscard]] Result<bool> check_pending_sources(const SyncRoot& root, const Operation& operation,
                                                 FileSystem& fs = system_file_system());

}  // namespace sc
