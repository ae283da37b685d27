#pragma once
// The shell's direct actions on the sync folder and its trash, run on the
// worker thread between sync passes: deleting chosen local items (the next
// pass moves them into the server's trash), restoring or purging trash
// entries by publishing a new catalogue version, and checking that a copy of
// the folder holds exactly the catalogue's files.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/error_code.h"
#include "desktop-core/catalog/catalog_records.h"
#include "desktop-core/catalog/transfer_context.h"
#include "desktop-core/paths/file_system.h"
#include "desktop-core/sync/sync_root.h"

namespace sc {

// Restore and purge calls take at most this many trash ids each.
inline constexpr std::size_t kTrashIdsPerCall = 64;
// Conflict names tried for a restored file whose path is taken.
inline constexpr std::uint32_t kMaxConflictNumber = 1000;

// Removes the chosen files and folders (relative paths) from the sync folder.
// Every path is checked before anything is removed: the path rules (Invalid),
// not a layout folder (Invalid), a checked join, an existing entry (Io) that
// is not a link (Invalid). Each path is removed as named, so two names that
// differ only in letter case are two removals where the folder tells them
// apart. A folder goes with everything inside it; a path inside a chosen
// folder is removed with it. Removal never follows a symbolic link and never
// enters another file system (Io). The first failure ends the call with Io,
// and so does any chosen path still present at the end: success means none
// is left. When removing fails, `remaining` (when given) receives the chosen
// paths still present, in key order; what was removed stays removed. It is
// left empty when a check refuses the call before anything is removed.
[[nodiscard]] Status delete_local_items(const std::filesystem::path& sync_folder,
                                        std::span<const std::string> relative_paths,
                                        FileSystem& fs = system_file_system(),
                                        std::vector<std::string>* remaining = nullptr);

// Removes `name` inside the open directory `dir`: a file on its own, a
// folder with everything in it, working only through directory handles
// opened without following links. A mount point inside is Io and stays.
[[nodiscard]] Status remove_tree_at(FileSystem& fs, int dir, const std::string& name);

// The trash id of an entry: the id of its first part.
[[nodiscard]] std::string trash_id(const TrashEntry& entry);

// The name a restored file takes when its path is taken: the folder part,
// the name cut to 200 UTF-16 code units (and further, at whole characters,
// until the name with the longest suffix fits 255 bytes),
// " (конфликт YYYY-MM-DD n)".
[[nodiscard]] std::string conflict_name(std::string_view path, std::uint64_t unix_seconds, std::uint32_t n);

// Restores (restore true) or purges the chosen trash entries with one new
// catalogue version published against the head read here. Conflict when no
// chosen entry is in the trash (or every chosen one has an ignored name when
// restoring) or no free conflict name exists; Trust for a head at its
// largest version; otherwise the error of the called operation. Restored
// files are written by the next sync pass.
[[nodiscard]] Status change_trash(const SyncRoot& root, TransferContext& context,
                                  std::span<const PublicKey32> accepted_signers, std::span<const std::string> ids,
                                  bool restore, const Clock& clock = system_clock());

// Success when the sync folder holds exactly the server catalogue's files
// (same path text and content; folders and ignored files aside), else
// Conflict or the error of the called operation. Every file is hashed.
[[nodiscard]] Status check_folder_catalog(const SyncRoot& root, TransferContext& context,
                                          std::span<const PublicKey32> accepted_signers);

}  // namespace sc
