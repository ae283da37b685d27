#include "desktop-core/sync/apply_operation.h"

#include <fcntl.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "core/file_hash.h"
#include "desktop-core/catalog/folder_head.h"
#include "desktop-core/catalog/receipts.h"
#include "desktop-core/paths/checked_paths.h"
#include "desktop-core/sync/journal_file.h"
#include "desktop-core/transfer/catalog_store.h"
#include "desktop-core/transfer/object_upload.h"

namespace sc {
namespace {

void report(const ProgressCallback& progress, const Entry& entry, FileState state) {
  if (progress) progress(SyncProgress{.entry = entry, .state = state});
}

// Whether two looks at one open file see it unchanged: same file, size and
// modification time.
bool same_stamp(const FileStat& before, const FileStat& after) {
  return before.inode == after.inode && before.device == after.device && before.size == after.size &&
         before.mtime_seconds == after.mtime_seconds && before.mtime_nanoseconds == after.mtime_nanoseconds;
}

// Opens and uploads one new file; Busy when its content is not the entry's
// (with `stale_parts` set when a stored part does not match the entry). The
// upload itself hashes the whole file before it sends anything, against the
// entry's SHA-256, and seals either those very bytes (a small file, read
// once) or bytes it hashes again against the same digest; around it the
// file's size and modification time must stay as they were when it was
// opened, so a file written to after its last part was sealed is not
// published as if it still held that content.
Status upload_one(const SyncRoot& root, TransferContext& context, Receipts& receipts, const Entry& entry,
                  const ProgressCallback& progress, bool& stale_parts) {
  auto path = join_checked(root.root, entry.path, context.fs);
  if (!path) return std::unexpected(path.error());
  auto file = open_regular_file(*path, context.fs);
  if (!file) return std::unexpected(file.error());
  auto before = context.fs.stat_fd(file->get());
  if (!before) return std::unexpected(ErrorCode::Io);
  if (before->size != entry.size) return std::unexpected(ErrorCode::Busy);
  const std::string_view storage_class = is_always_available(entry.path) ? kClassAlways : kClassRegular;
  UploadProgress upload_progress{.receipts = receipts, .stored_parts = 0, .report = progress, .entry = entry};
  const UploadSource source = UploadSource::file(file->get(), entry.sha256);
  auto uploaded = upload_object_parts(context, source, entry.size, entry.parts, storage_class, &upload_progress);
  stale_parts = upload_progress.stale_parts;
  if (!uploaded) return uploaded;
  auto after = context.fs.stat_fd(file->get());
  if (!after) return std::unexpected(ErrorCode::Io);
  if (!same_stamp(*before, *after)) return std::unexpected(ErrorCode::Busy);
  return {};
}

// The directory that holds `path` (a checked, absolute path), opened without
// following a link, and the last component's name.
struct ParentAndName {
  UniqueFd dir;
  std::string name;
};

Result<ParentAndName> open_parent(const std::filesystem::path& path, FileSystem& fs) {
  auto dir = fs.open_beneath(AT_FDCWD, path.parent_path().string(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
  if (!dir) return std::unexpected(ErrorCode::Io);
  return ParentAndName{.dir = std::move(*dir), .name = path.filename().string()};
}

// Puts one moved file back at its former path: only when that path is free,
// the moved file is still a regular file with the recorded content, and
// then by a hard link (which never replaces anything) and the removal of the
// moved name.
Status undo_move(const SyncRoot& root, const Move& move, FileSystem& fs) {
  auto before = join_checked(root.root, move.from, fs);
  if (!before) return std::unexpected(before.error());
  auto after = join_checked(root.root, move.to, fs);
  if (!after) return std::unexpected(after.error());
  if (fs.stat_at(AT_FDCWD, before->string())) return {};
  auto after_stat = fs.stat_at(AT_FDCWD, after->string());
  if (!after_stat || after_stat->kind != FileKind::Regular) return {};
  auto file = open_regular_file(*after, fs);
  if (!file) return std::unexpected(file.error());
  auto digest = sha256_fd_hex(file->get());
  if (!digest) return std::unexpected(digest.error());
  if (*digest != move.sha256) return {};
  auto before_parent = open_parent(*before, fs);
  if (!before_parent) return std::unexpected(before_parent.error());
  auto after_parent = open_parent(*after, fs);
  if (!after_parent) return std::unexpected(after_parent.error());
  if (!fs.link_fd_at(file->get(), before_parent->dir.get(), before_parent->name)) {
    return std::unexpected(ErrorCode::Io);
  }
  if (!fs.unlink_at(after_parent->dir.get(), after_parent->name, false)) return std::unexpected(ErrorCode::Io);
  return {};
}

Status fail_with(const SyncRoot& root, const Operation& operation, ErrorCode code, FileSystem& fs) {
  if (code != ErrorCode::AlwaysFull && code != ErrorCode::ReserveRequired) return std::unexpected(code);
  for (const Move& move : operation.moves) {
    auto undone = undo_move(root, move, fs);
    if (!undone) return undone;
  }
  return std::unexpected(code);
}

}  // namespace

Status apply_operation(const SyncRoot& root, TransferContext& context, const Operation& operation,
                       const ProgressCallback& progress, bool* must_replan) {
  std::optional<Receipts> receipts;
  {
    auto opened = open_receipts(journal_sibling(root, "receipts"), operation.catalog_id, context.fs);
    if (!opened) return fail_with(root, operation, opened.error(), context.fs);
    receipts.emplace(std::move(*opened));
  }
  HeadChange change;
  for (const Entry& entry : operation.uploads) {
    report(progress, entry, FileState::uploading(0));
    bool stale_parts = false;
    auto uploaded = upload_one(root, context, *receipts, entry, progress, stale_parts);
    if (!uploaded) {
      if (stale_parts && must_replan != nullptr) *must_replan = true;
      report(progress, entry, FileState::held(uploaded.error()));
      receipts.reset();
      return fail_with(root, operation, uploaded.error(), context.fs);
    }
    for (const Part& part : entry.parts) change.protect.push_back(part.id);
  }
  auto failed = [&](ErrorCode code) {
    receipts.reset();
    return fail_with(root, operation, code, context.fs);
  };
  if (auto stored = store_catalog(context, operation.catalog, operation.catalog_id); !stored) {
    return failed(stored.error());
  }
  if (auto folder = require_sync_dir(root.root, context.fs); !folder) return failed(folder.error());
  change.trash = operation.trash;
  change.purge = operation.purge;
  change.reclassify = operation.marks;
  auto published = publish_head(context, operation.previous, operation.catalog_id, change);
  if (!published) return failed(published.error());
  for (const Entry& entry : operation.uploads) report(progress, entry, FileState::protected_file());
  receipts.reset();
  return {};
}

}  // namespace sc
