#pragma once
// Guards the baseline against a sync folder that is not the one it
// describes. A sync folder that is an unmounted mount point looks empty; the
// pass would take every file as deleted and move it into the trash for every
// computer of the account. The journal therefore records the folder's
// identity (file system and inode), and a changed identity stops the pass
// with MissingFolder while the baseline holds files that the folder lacks.
#include <filesystem>

#include "core/error_code.h"
#include "desktop-core/paths/file_system.h"
#include "desktop-core/sync/journal_records.h"
#include "desktop-core/sync/local_scan.h"

namespace sc {

// The identity of the sync folder as it is now; MissingFolder when it cannot
// be opened.
[[nodiscard]] Result<FolderIdentity> read_folder_identity(const std::filesystem::path& sync_folder,
                                                          FileSystem& fs = system_file_system());

// MissingFolder when the journal recorded another identity, its baseline
// holds files, and the scan finds none of them with the same path and
// content. Otherwise the folder is the baseline's (the caller then stores
// `current` in the journal): no identity recorded yet, the same identity, an
// empty baseline, or a folder that evidently holds the synchronised files
// (moved to another disk or restored from a backup).
[[nodiscard]] Status check_folder_identity(const Journal& journal, const FolderIdentity& current,
                                           const LocalScan& scan);

}  // namespace sc
