#pragma once
// The progress callback the worker hands to a sync pass: it keeps the file
// rows, the pending counts, the transfer rate and the status line of the view
// current while the pass runs. It runs on the worker thread and locks the
// view once per event.
#include <memory>
#include <optional>

#include "core/clock.h"
#include "desktop-core/catalog/sync_progress.h"
#include "desktop/src/shell_core/rows.h"
#include "desktop/src/shell_core/transfer_rate.h"
#include "desktop/src/shell_core/view.h"

namespace sc::shell {

// The state of one cycle's callback. Make it right before the pass and drop
// it when the pass has ended; the rows must not be rebuilt in between. The
// progress map is taken from the rows at the first event that looks for a
// row (nothing else changes them until then), so a pass that reports nothing
// costs nothing per row.
class SyncProgressReport {
 public:
  SyncProgressReport(std::shared_ptr<SharedView> view, const Clock& clock = system_clock());

  // One event: Sent feeds the rate; any other kind replaces the file's row
  // (when it has one) and moves the pending counts with it; then the status
  // becomes "working" with "Синхронизация: осталось {} файлов · {time left}".
  // A protected event for a row that is protected with the same size and
  // date changes nothing at all.
  void report_sync_progress(const SyncProgress& event);

  // A callback for sync_pass that calls report_sync_progress; the report must
  // outlive the pass.
  [[nodiscard]] ProgressCallback callback();

  [[nodiscard]] const TransferRate& rate() const { return rate_; }

  // Whether an event changed anything shown: a row, the rate or the status
  // (every event but a protected one for a row that already says so).
  [[nodiscard]] bool changed_view() const { return changed_view_; }

 private:
  std::shared_ptr<SharedView> view_;
  const Clock& clock_;
  std::optional<ProgressMap> map_;
  bool changed_view_ = false;
  std::size_t next_in_map_ = 0;  // where the next event's row is looked for first
  TransferRate rate_;
};

}  // namespace sc::shell
