#include "desktop/src/shell_core/sync_progress_report.h"

namespace sc::shell {

SyncProgressReport::SyncProgressReport(std::shared_ptr<SharedView> view, const Clock& clock)
    : view_(std::move(view)), clock_(clock) {}

void SyncProgressReport::report_sync_progress(const SyncProgress& event) {
  auto locked = view_->lock();
  View& view = *locked;
  if (event.state.kind != FileStateKind::Sent && !map_) map_ = progress_map(view);
  if (event.state.kind == FileStateKind::Sent) {
    add_sample(rate_, event.state.part_bytes, clock_.monotonic());
  } else if (auto found = find_progress_row(*map_, event.entry.path, next_in_map_);
             found && *found < view.file_rows.size()) {
    FileRow& old_row = view.file_rows[*found];
    // A file found unchanged shows the time it has here: one touched, or
    // saved unchanged, keeps its entry's older time in the catalogue, and the
    // next cycle's listing must find the row as the folder shows the file.
    const std::uint64_t date = event.local_modified.value_or(event.entry.modified);
    // The pass confirms every unchanged file as protected: for a row that
    // already says so, nothing changes, not even the status.
    if (event.state.kind == FileStateKind::Protected && !old_row.is_issue() && old_row.size == event.entry.size &&
        old_row.date == date) {
      return;
    }
    FileRow row = row_status_text(event.entry.path, event.entry.size, date, event.state);
    if (!old_row.is_issue() && row.is_issue()) {
      view.pending += 1;
      const std::uint64_t sum = view.pending_bytes + row.size;
      view.pending_bytes = sum < view.pending_bytes ? UINT64_MAX : sum;
    } else if (old_row.is_issue() && !row.is_issue()) {
      view.pending = view.pending > 0 ? view.pending - 1 : 0;
      view.pending_bytes = view.pending_bytes > row.size ? view.pending_bytes - row.size : 0;
    }
    // The name stays (it is the same, and the progress map points into it).
    old_row.size = row.size;
    old_row.date = row.date;
    old_row.state = std::move(row.state);
    old_row.hint = row.hint;
  }
  changed_view_ = true;
  set_status(view, kStatusWorking,
             "Синхронизация: осталось " + std::to_string(view.pending) + " файлов · " +
                 time_left_text(seconds_left(rate_, view.pending_bytes)));
}

ProgressCallback SyncProgressReport::callback() {
  return [this](const SyncProgress& event) { report_sync_progress(event); };
}

}  // namespace sc::shell
