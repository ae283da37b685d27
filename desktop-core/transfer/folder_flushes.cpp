/*
 * Collects open folder handles, one per device and inode, and syncs them together when flush() is
 * called or a 65th distinct folder arrives.
 */
#include "desktop-core/transfer/folder_flushes.h"

#include <algorithm>

namespace sc {
namespace {

constexpr std::size_t kMostKeptFolders = 64;

}  // namespace

Status FolderFlushes::keep(UniqueFd folder) {
  auto stat = fs_.stat_fd(folder.get());
  if (!stat) return std::unexpected(ErrorCode::Io);
  const bool known = std::any_of(folders_.begin(), folders_.end(), [&](const Kept& kept) {
    return kept.device == stat->device && kept.inode == stat->inode;
  });
  if (known) return {};
  if (folders_.size() == kMostKeptFolders) {
    if (auto flushed = flush(); !flushed) return flushed;
  }
  folders_.push_back(Kept{stat->device, stat->inode, std::move(folder)});
  return {};
}

Status FolderFlushes::flush() {
  bool failed = false;
  for (Kept& kept : folders_) {
    if (!fs_.sync(kept.fd.get())) failed = true;
  }
  // Emptied after a failure too, so the Io is reported once and a second flush() succeeds with
  // nothing to do.
  folders_.clear();
  if (failed) return std::unexpected(ErrorCode::Io);
  return {};
}

}  // namespace sc
