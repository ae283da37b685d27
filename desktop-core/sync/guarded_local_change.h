#pragma once
// Changes the comparison makes to files in the sync folder, each made only
// while the file is still what the scan saw. Nothing watches the folder, so a
// user may save a file between the scan and the moment the engine acts on it;
// acting anyway would delete or rename away that edit. Every change here
// first reads the file's own attributes (no link followed) and compares
// kind, size, nanosecond stamp and inode with the scan; a file that differs is left
// untouched for the next pass.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error_code.h"
#include "desktop-core/paths/file_system.h"
#include "desktop-core/paths/unique_fd.h"
#include "desktop-core/sync/local_scan.h"

namespace sc {

// The folder that holds a relative path, opened below the sync folder
// without crossing a link or a mount point, and the path's last name.
struct ParentFolder {
  UniqueFd dir;
  std::string leaf;
};

// Invalid when a link or a mount point is on the way, Io when the folder
// cannot be opened otherwise.
[[nodiscard]] Result<ParentFolder> open_parent_folder(FileSystem& fs, int sync_dir, std::string_view relative_path);

// How a guarded change ended.
enum class GuardedOutcome : std::uint8_t {
  Done,     // the change was made
  Changed,  // the file differs from the scan (or is gone); nothing was done
};

// The file's current attributes when it is still the regular file the scan
// saw; nullopt when it is gone or differs; Io when it cannot be read.
[[nodiscard]] Result<std::optional<FileStat>> stat_if_unchanged(FileSystem& fs, int dir, const std::string& leaf,
                                                                const ScannedFile& scanned);

// Removes the file when it is still as scanned. A file already gone counts as
// done. Io when the removal fails.
[[nodiscard]] Result<GuardedOutcome> remove_if_unchanged(FileSystem& fs, int dir, const std::string& leaf,
                                                         const ScannedFile& scanned);

// Renames the file to `new_leaf` in the same folder when it is still as
// scanned, never replacing anything: when `new_leaf` was taken meanwhile the
// result is Changed and both files stay as they are. Io for other failures.
[[nodiscard]] Result<GuardedOutcome> rename_if_unchanged(FileSystem& fs, int dir, const std::string& leaf,
                                                         const std::string& new_leaf, const ScannedFile& scanned);

// Removes the folder `name` of `dir` when it holds nothing but folders that
// hold nothing (at any depth); true when it is gone. Nothing else is
// touched: a file, a link or a mount point anywhere beneath keeps the folder
// and everything in it, as does any failure.
[[nodiscard]] bool remove_empty_folder_tree(FileSystem& fs, int dir, const std::string& name);

}  // namespace sc
