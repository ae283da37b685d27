#include "desktop-core/sync/guarded_local_change.h"

#include <fcntl.h>

#include <cerrno>

namespace sc {

Result<ParentFolder> open_parent_folder(FileSystem& fs, int sync_dir, std::string_view relative_path) {
  const std::size_t slash = relative_path.rfind('/');
  const std::string parent = slash == std::string_view::npos ? "." : std::string(relative_path.substr(0, slash));
  std::string leaf(slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1));
  auto dir = fs.open_beneath(sync_dir, parent, O_RDONLY | O_DIRECTORY, 0);
  if (!dir) {
    // A link or a mount point on the way breaks the path rules, as in the
    // checked join.
    const bool crossing = dir.error() == ELOOP || dir.error() == EXDEV;
    return std::unexpected(crossing ? ErrorCode::Invalid : ErrorCode::Io);
  }
  return ParentFolder{std::move(*dir), std::move(leaf)};
}

Result<std::optional<FileStat>> stat_if_unchanged(FileSystem& fs, int dir, const std::string& leaf,
                                                  const ScannedFile& scanned) {
  auto now = fs.stat_at(dir, leaf);
  if (!now) {
    if (now.error() == ENOENT) return std::optional<FileStat>{};
    return std::unexpected(ErrorCode::Io);
  }
  const bool same = now->kind == FileKind::Regular && now->size == scanned.size &&
                    now->mtime_seconds == static_cast<std::int64_t>(scanned.stamp_seconds) &&
                    now->mtime_nanoseconds == scanned.stamp_nanoseconds && now->inode == scanned.inode;
  if (!same) return std::optional<FileStat>{};
  return std::optional<FileStat>{*now};
}

Result<GuardedOutcome> remove_if_unchanged(FileSystem& fs, int dir, const std::string& leaf,
                                           const ScannedFile& scanned) {
  auto now = stat_if_unchanged(fs, dir, leaf, scanned);
  if (!now) return std::unexpected(now.error());
  if (!*now) {
    // Gone already is what the removal wanted; anything else is a new edit.
    auto gone = fs.stat_at(dir, leaf);
    if (!gone && gone.error() == ENOENT) return GuardedOutcome::Done;
    return GuardedOutcome::Changed;
  }
  if (auto removed = fs.unlink_at(dir, leaf, false); !removed) {
    if (removed.error() == ENOENT) return GuardedOutcome::Done;
    return std::unexpected(ErrorCode::Io);
  }
  return GuardedOutcome::Done;
}

Result<GuardedOutcome> rename_if_unchanged(FileSystem& fs, int dir, const std::string& leaf,
                                           const std::string& new_leaf, const ScannedFile& scanned) {
  auto now = stat_if_unchanged(fs, dir, leaf, scanned);
  if (!now) return std::unexpected(now.error());
  if (!*now) return GuardedOutcome::Changed;
  // The copy's name must never replace a file that appeared after the name
  // was chosen.
  if (auto moved = fs.rename_no_replace_at(dir, leaf, dir, new_leaf); !moved) {
    if (moved.error() == EEXIST || moved.error() == ENOENT) return GuardedOutcome::Changed;
    return std::unexpected(ErrorCode::Io);
  }
  return GuardedOutcome::Done;
}

}  // namespace sc
