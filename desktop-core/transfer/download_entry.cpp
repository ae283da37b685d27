/*
 * Downloads an entry under a temporary name in the target's own folder, then renames it onto the
 * target if that is still as the scan saw it. download_entry walks from the sync folder to the
 * parent by open descriptors, has the parts fetched there and leaves the conflict rules to
 * place_download. The steps after the walk use the parent's descriptor, so they do not look the
 * folder up by path again. A target that changed since the scan gives Busy.
 */
#include "desktop-core/transfer/download_entry.h"


#include <cerrno>
#include <string>
#include <vector>

#include "core/hex.h"
#include "desktop-core/paths/checked_paths.h"
#include "desktop-core/transfer/object_download.h"

namespace sc {
namespace {

constexpr mode_t kFolderMode = 0777;

// Splits at each slash: "a/b/c.txt" gives a, b and c.txt. A path without a slash comes back whole,
// so the result has at least one name and download_entry can take the last one as the file name.
std::vector<std::string> split_path(std::string_view relative) {
  std::vector<std::string> names;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = relative.find('/', start);
    names.emplace_back(relative.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return names;
    start = slash + 1;
  }
}

// Opens the folder that holds the target, creating the missing folders one
// name at a time; no link is followed on the way.
Result<UniqueFd> open_parent(FileSystem& fs, const std::filesystem::path& sync_folder,
                             std::span<const std::string> folders) {
  auto dir = open_directory(sync_folder, fs);
  if (!dir) return std::unexpected(ErrorCode::Io);
  UniqueFd current = std::move(*dir);
  for (const std::string& name : folders) {
    auto next = open_dir_at(fs, current.get(), name);
    if (!next && next.error() == ENOENT) {
      // Something else may create the folder between the failed open and this call, so EEXIST is
      // no failure. The open that follows decides whether the name can be used.
      if (auto made = fs.make_dir_at(current.get(), name, kFolderMode); !made && made.error() != EEXIST) {
        return std::unexpected(ErrorCode::Io);
      }
      next = open_dir_at(fs, current.get(), name);
    }
    if (!next) return std::unexpected(ErrorCode::Io);
    current = std::move(*next);
  }
  return current;
}

// All of these have to match: an edit that keeps the size can still show in the time, and another
// file moved onto the name shows in the inode.
bool unchanged(const FileStat& now, const ScannedTarget& scanned) {
  return now.kind == FileKind::Regular && now.size == scanned.size &&
         now.mtime_seconds == static_cast<std::int64_t>(scanned.stamp_seconds) &&
         now.mtime_nanoseconds == scanned.stamp_nanoseconds && now.inode == scanned.inode;
}

// Moves the finished download to the target's name under the rules of
// download_entry; the download file is removed when it is not moved.
Status place_download(FileSystem& fs, int dir, const std::string& download, const std::string& target,
                      const std::optional<ScannedTarget>& scanned) {
  const auto discard = [&](ErrorCode code) -> Status {
    (void)fs.unlink_at(dir, download, false);
    return std::unexpected(code);
  };
  if (!scanned) {
    // The target was absent at the scan: take the name only if it is still
    // free, so a file created meanwhile is not lost.
    if (auto moved = fs.rename_no_replace_at(dir, download, dir, target); !moved) {
      if (moved.error() != EEXIST) return discard(ErrorCode::Io);
      auto now = fs.stat_at(dir, target);
      // A folder in the way is Io. Any other file there, or a name that has vanished again by now,
      // is Busy.
      return discard(now && now->kind == FileKind::Directory ? ErrorCode::Io : ErrorCode::Busy);
    }
  } else {
    auto now = fs.stat_at(dir, target);
    if (now && now->kind == FileKind::Directory) return discard(ErrorCode::Io);
    // A target deleted since the scan counts as changed too, so the download does not bring it
    // back.
    if (!now || !unchanged(*now, *scanned)) return discard(ErrorCode::Busy);
    if (!fs.rename_at(dir, download, dir, target)) return discard(ErrorCode::Io);
  }
  return {};
}

}  // namespace

Status download_entry(const std::filesystem::path& sync_folder, TransferContext& context,
                      std::span<const PublicKey32> accepted_signers, const Entry& entry,
                      const std::optional<ScannedTarget>& scanned, FolderFlushes* flushes) {
  auto target = join_checked(sync_folder, entry.path, context.fs);
  if (!target) return std::unexpected(target.error());
  if (!target->has_parent_path()) return std::unexpected(ErrorCode::Invalid);
  std::vector<std::string> names = split_path(entry.path);
  const std::string leaf = std::move(names.back());
  names.pop_back();
  auto parent = open_parent(context.fs, sync_folder, names);
  if (!parent) return std::unexpected(parent.error());

  Id16 random_name{};
  if (!context.random.fill(random_name)) return std::unexpected(ErrorCode::Io);
  const std::string download = std::string(kDownloadFilePrefix) + hex_string(random_name);

  if (auto got = download_object_parts_at(context, entry, accepted_signers, parent->get(), download); !got) {
    return got;
  }
  if (auto placed = place_download(context.fs, parent->get(), download, leaf, scanned); !placed) return placed;
  // The file is in place, but its folder is not synced here: the descriptor moves to flushes, and
  // what keep() returns becomes the result.
  if (flushes != nullptr) return flushes->keep(std::move(*parent));
  if (!context.fs.sync(parent->get())) return std::unexpected(ErrorCode::Io);
  return {};
}

}  // namespace sc
