#pragma once
// The journal as the last pass read it, kept for the next pass. The journal
// file is only ever replaced whole (a new file renamed over it), and a change
// made to a file where it lies moves its change time, which no program can
// set back: while the file's status (device, inode, size, modification and
// change times) is the one seen before it was read, it holds the bytes this
// computer already opened and checked, and the next pass takes the journal
// read then instead of opening and parsing them again.
#include <filesystem>
#include <optional>

#include "core/error_code.h"
#include "desktop-core/catalog/object_buffers.h"
#include "desktop-core/catalog/transfer_context.h"
#include "desktop-core/paths/file_system.h"
#include "desktop-core/sync/journal_file.h"
#include "desktop-core/sync/sync_root.h"

namespace sc {

class JournalMemo {
 public:
  // Whether the memo holds what the file `path` with this status gave.
  [[nodiscard]] bool holds(const std::filesystem::path& path, const FileStat& file) const;
  void remember(const std::filesystem::path& path, const FileStat& file, const LoadedJournal& loaded,
                std::optional<KnownCatalogText> skipped_baseline);
  void forget() { held_ = false; }

  [[nodiscard]] const LoadedJournal& loaded() const { return loaded_; }
  // The text of the baseline the load did not parse (it was the known text).
  [[nodiscard]] const std::optional<KnownCatalogText>& skipped_baseline() const { return skipped_baseline_; }

 private:
  bool held_ = false;
  std::filesystem::path path_;
  FileStat file_;
  LoadedJournal loaded_;
  std::optional<KnownCatalogText> skipped_baseline_;
};

// load_journal_beside through `memo`: a journal file whose status is the one
// the memo saw before its last load gives what that load gave (a baseline it
// did not parse only while the known text is still the same), without being
// opened; any other file is loaded as load_journal_beside does and fills the
// memo anew; a failed load empties it. `known` may be asked twice.
[[nodiscard]] Result<LoadedJournal> load_journal_remembered(const SyncRoot& root, const TransferContext& context,
                                                            const KnownCatalogSource& known, ObjectBuffers* buffers,
                                                            JournalMemo& memo);

}  // namespace sc
