/*
 * Reads a folder's identity through one open handle and compares it with the journal's. When the
 * two differ, a single baseline file found unchanged in the scan is enough to accept the folder.
 */
#include "desktop-core/sync/folder_identity.h"

#include "desktop-core/paths/checked_paths.h"
#include "desktop-core/paths/path_rules.h"

namespace sc {

Result<FolderIdentity> read_folder_identity(const std::filesystem::path& sync_folder, FileSystem& fs) {
  auto dir = open_directory(sync_folder, fs);
  if (!dir) return std::unexpected(ErrorCode::MissingFolder);
  auto stat = fs.stat_fd(dir->get());
  if (!stat || stat->kind != FileKind::Directory) return std::unexpected(ErrorCode::MissingFolder);
  auto volume = fs.volume_id(dir->get());
  if (!volume) return std::unexpected(ErrorCode::MissingFolder);
  return FolderIdentity{*volume, stat->inode};
}

Status check_folder_identity(const Journal& journal, const FolderIdentity& current, const LocalScan& scan) {
  if (!journal.folder || *journal.folder == current) return {};
  if (!journal.baseline || journal.baseline->files.empty()) return {};
  for (const Entry& entry : journal.baseline->files) {
    auto key = sanitize_path_component(entry.path);
    // A path that yields no key cannot be looked up, so the entry counts as not found.
    if (!key) continue;
    // Keys are upper-cased, so a.txt and A.TXT share one; the exact spelling is therefore compared
    // as well.
    const auto found = scan.files.find(*key);
    if (found != scan.files.end() && found->second.path == entry.path && found->second.sha256 == entry.sha256)
      return {};
  }
  return std::unexpected(ErrorCode::MissingFolder);
}

}  // namespace sc
