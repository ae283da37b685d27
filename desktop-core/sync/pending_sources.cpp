/*
 * Hashes the files a pending operation relies on, move targets first and then uploads, opening
 * each beneath one folder descriptor and stopping at the first that differs or fails.
 */
#include "desktop-core/sync/pending_sources.h"

#include <fcntl.h>

#include "core/file_hash.h"
#include "desktop-core/paths/checked_paths.h"

namespace sc {
namespace {

// Result<bool>: true when the file at `path` has the content `sha256`.
Result<bool> source_unchanged(const SyncRoot& root, int root_fd, const std::string& path,
                              const std::string& sha256, FileSystem& fs) {
  auto joined = join_checked(root.root, path, fs);
  if (!joined) return std::unexpected(joined.error());
  // A failed stat is the answer false, not an error; without this check a missing file would
  // surface as the error of the open below.
  if (!fs.stat_at(AT_FDCWD, joined->string())) return false;
  auto file = open_regular_file_beneath(root_fd, path, fs);
  if (!file) return std::unexpected(file.error());
  auto digest = sha256_file_hex(file->release());
  if (!digest) return std::unexpected(digest.error());
  return *digest == sha256;
}

}  // namespace

Result<bool> check_pending_sources(const SyncRoot& root, const Operation& operation, FileSystem& fs) {
  auto dir = open_directory(root.root, fs);
  if (!dir) return std::unexpected(ErrorCode::MissingFolder);
  for (const Move& move : operation.moves) {
    auto same = source_unchanged(root, dir->get(), move.to, move.sha256, fs);
    // Hands back an error and a plain false alike, unchanged.
    if (!same || !*same) return same;
  }
  for (const Entry& entry : operation.uploads) {
    auto same = source_unchanged(root, dir->get(), entry.path, entry.sha256, fs);
    if (!same || !*same) return same;
  }
  return true;
}

}  // namespace sc
