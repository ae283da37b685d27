/*
 * Serves a journal from memory while the file's status equals the one remembered, and otherwise
 * loads it and refills the memo. A fresh stat goes through holds() to either the stored copy or
 * load_journal_beside, whose result is kept under the status taken beforehand.
 */
#include "desktop-core/sync/journal_memo.h"

#include <fcntl.h>

namespace sc {

bool JournalMemo::holds(const std::filesystem::path& path, const FileStat& file) const {
  return held_ && path == path_ && file.kind == file_.kind && file.device == file_.device &&
         file.inode == file_.inode && file.size == file_.size && file.mtime_seconds == file_.mtime_seconds &&
         file.mtime_nanoseconds == file_.mtime_nanoseconds && file.ctime_seconds == file_.ctime_seconds &&
         file.ctime_nanoseconds == file_.ctime_nanoseconds;
}

void JournalMemo::remember(const std::filesystem::path& path, const FileStat& file, const LoadedJournal& loaded,
                           std::optional<KnownCatalogText> skipped_baseline) {
  // Cleared first and set last, so a copy that throws midway leaves an empty memo, not a mix of
  // two journals.
  held_ = false;
  path_ = path;
  file_ = file;
  loaded_ = loaded;
  skipped_baseline_ = skipped_baseline;
  held_ = true;
}

Result<LoadedJournal> load_journal_remembered(const SyncRoot& root, const TransferContext& context,
                                              const KnownCatalogSource& known, ObjectBuffers* buffers,
                                              JournalMemo& memo) {
  // The status is taken before the load reads the file: a change made in
  // between moves it away from the status remembered, so the next load reads
  // the file again.
  auto before = context.fs.stat_at(AT_FDCWD, root.journal.string());
  if (before && memo.holds(root.journal, *before)) {
    const auto& skipped = memo.skipped_baseline();
    if (!skipped) return memo.loaded();
    // A journal stored without its baseline serves only while the known text equals the skipped
    // one; no source or no text means a reload.
    const auto text = known ? known() : std::nullopt;
    if (text && text->size == skipped->size && text->sha256 == skipped->sha256) return memo.loaded();
  }
  memo.forget();
  auto loaded = load_journal_beside(root, context, known, buffers);
  // Without a regular file's status there is nothing to compare next time, so the result is not
  // kept.
  if (!loaded || !before || before->kind != FileKind::Regular) return loaded;
  memo.remember(root.journal, *before, *loaded,
                loaded->baseline_is_known ? known() : std::optional<KnownCatalogText>{});
  return loaded;
}

}  // namespace sc
