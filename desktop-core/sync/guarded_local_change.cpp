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

namespace {

// Deeper than any folder tree a user keeps; a deeper one simply stays.
constexpr int kMostEmptyFolderDepth = 64;

// Looks through the folder `name` of `dir` (no link followed, no mount
// point crossed): true when it holds nothing but folders that hold nothing.
// With `remove`, each of those folders is removed on the way back up.
bool empty_tree_at(FileSystem& fs, int dir, const std::string& name, int depth, bool remove) {
  if (depth > kMostEmptyFolderDepth) return false;
  auto folder = fs.open_at(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
  if (!folder) return false;
  auto own = fs.stat_fd(folder->get());
  auto names = fs.list_dir(folder->get());
  if (!own || !names) return false;
  for (const std::string& inner : *names) {
    auto stat = fs.stat_at(folder->get(), inner);
    if (!stat || stat->kind != FileKind::Directory || stat->mount_root || stat->device != own->device) return false;
    if (!empty_tree_at(fs, folder->get(), inner, depth + 1, remove)) return false;
  }
  return !remove || fs.unlink_at(dir, name, /*directory=*/true).has_value();
}

}  // namespace

bool remove_empty_folder_tree(FileSystem& fs, int dir, const std::string& name) {
  // Looked through whole first, so that a file deep down keeps even the
  // empty folders beside it.
  return empty_tree_at(fs, dir, name, 0, false) && empty_tree_at(fs, dir, name, 0, true);
}

}  // namespace sc
