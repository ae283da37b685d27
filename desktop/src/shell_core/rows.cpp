/*
 * Keeps the page's file and trash rows in step with the local folder, the progress of a pass and
 * the cloud catalogue. A cycle first fits the rows to the folder listing, a pass then finds rows
 * by name through a progress map, and its end either rebuilds them from the catalogue or marks the
 * waiting ones as offline. The state shared by these steps is the View, whose rows stay in byte
 * order of name. An empty hint marks a protected row, and the pending counts and status line are
 * derived from that.
 */
#include "desktop/src/shell_core/rows.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "desktop/src/shell_core/view.h"

namespace sc::shell {

// Protected returns before a hint is set, which is what makes is_issue() false. States without
// texts of their own leave the switches and get the queued texts at the end: held with Busy, for
// example, takes the inner default and reads as queued.
FileRow row_status_text(std::string name, std::uint64_t size, std::uint64_t date, const FileState& state) {
  FileRow row{.name = std::move(name), .size = size, .date = date};
  switch (state.kind) {
    case FileStateKind::Protected:
      row.state.assign(kProtectedTitle);
      return row;
    case FileStateKind::Uploading:
      row.state = "Отправляется " + std::to_string(static_cast<unsigned>(state.percent)) + "%";
      row.hint = kUploadingHint;
      return row;
    case FileStateKind::Held:
      switch (state.reason) {
        case ErrorCode::Unavailable:
          row.state.assign(kOfflineTitle);
          row.hint = kOfflineHint;
          return row;
        case ErrorCode::LocalSpace:
          row.state.assign(kNoRoomTitle);
          row.hint = kLocalSpaceHint;
          return row;
        case ErrorCode::Quota:
        case ErrorCode::AlwaysFull:
          row.state.assign(kNoRoomTitle);
          row.hint = kCloudSpaceHint;
          return row;
        default:
          break;
      }
      break;
    case FileStateKind::Sent:
      break;
  }
  row.state.assign(kQueuedTitle);
  row.hint = kQueuedHint;
  return row;
}

std::vector<TrashRow> build_rows(const std::vector<TrashEntry>& trash) {
  std::vector<TrashRow> rows;
  rows.reserve(trash.size());
  // The newest entries are taken to be at the end; deleted_at is copied but not used for ordering.
  for (auto it = trash.rbegin(); it != trash.rend(); ++it) {
    if (it->entry.parts.empty()) continue;
    rows.push_back(TrashRow{.id = it->entry.parts.front().id,
                            .path = it->entry.path,
                            .size = it->entry.size,
                            .deleted = it->deleted_at});
  }
  return rows;
}

void count_pending(View& view) {
  std::uint64_t pending = 0;
  std::uint64_t bytes = 0;
  for (const auto& row : view.file_rows) {
    if (!row.is_issue()) continue;
    ++pending;
    // An unsigned sum that wraps comes out smaller than before, and the total then sticks at
    // UINT64_MAX. With bytes at UINT64_MAX - 1, a row of 5 would wrap to 3.
    bytes = bytes + row.size < bytes ? UINT64_MAX : bytes + row.size;
  }
  view.pending = pending;
  view.pending_bytes = bytes;
}

namespace {

// The listing in ascending byte order of path. It comes in the order of the
// engine's path keys, which is the same unless names hold letters of both
// cases; then it is sorted here (pointers only).
std::vector<const LocalFile*> in_path_order(const std::vector<LocalFile>& listing) {
  // The pointers lead into the caller's listing, which must stay unchanged while they are used.
  std::vector<const LocalFile*> files;
  files.reserve(listing.size());
  for (const LocalFile& file : listing) files.push_back(&file);
  const auto by_path = [](const LocalFile* a, const LocalFile* b) { return a->path < b->path; };
  if (!std::is_sorted(files.begin(), files.end(), by_path)) std::sort(files.begin(), files.end(), by_path);
  return files;
}

// Whether every row has its file in the listing with the same size and
// date, and no other file is listed: the rows then stay as they are.
bool rows_match(const std::vector<FileRow>& rows, const std::vector<const LocalFile*>& files) {
  // Equal lengths also make files[i] valid for every i in the loop.
  if (rows.size() != files.size()) return false;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const LocalFile& file = *files[i];
    // State and hint are left out: a row still waiting from the last pass is no change in the
    // folder.
    if (rows[i].name != file.path || rows[i].size != file.size || rows[i].date != file.modified) return false;
  }
  return true;
}

}  // namespace

bool rows_at_cycle_start(View& view, const std::vector<LocalFile>& listing) {
  const std::vector<const LocalFile*> files = in_path_order(listing);
  // The common cycle: nothing changed in the folder, nothing is rebuilt.
  if (rows_match(view.file_rows, files)) return false;
  // Holds pointers into view.file_rows, so that vector must not be resized or replaced until the
  // loop below is done.
  std::map<std::string, FileRow*, std::less<>> current;
  for (auto& row : view.file_rows) current.emplace(row.name, &row);
  std::vector<FileRow> rows;
  rows.reserve(listing.size());
  for (const LocalFile* listed : files) {
    const LocalFile& file = *listed;
    auto found = current.find(file.path);
    if (found != current.end() && found->second->size == file.size && found->second->date == file.modified) {
      rows.push_back(std::move(*found->second));
      continue;
    }
    // Busy has no texts of its own in row_status_text, so the row reads as queued.
    rows.push_back(row_status_text(file.path, file.size, file.modified, FileState::held(ErrorCode::Busy)));
  }
  view.file_rows = std::move(rows);
  count_pending(view);
  return true;
}

ProgressMap progress_map(const View& view) {
  ProgressMap map;
  map.reserve(view.file_rows.size());
  // The key is a view of the row's own name and dangles if that string is moved, changed or
  // destroyed.
  for (std::size_t i = 0; i < view.file_rows.size(); ++i) map.emplace_back(view.file_rows[i].name, i);
  if (!std::is_sorted(map.begin(), map.end())) std::sort(map.begin(), map.end());
  return map;
}

std::optional<std::size_t> find_progress_row(const ProgressMap& map, std::string_view name) {
  // A start at the end of the map fails the first look, so this form always searches.
  std::size_t next = map.size();
  return find_progress_row(map, name, next);
}

std::optional<std::size_t> find_progress_row(const ProgressMap& map, std::string_view name, std::size_t& next) {
  // The size test comes first because next may equal map.size() after the last entry was found.
  if (next < map.size() && map[next].first == name) return map[next++].second;
  // Gives the first entry not less than the name, which may be the end or a greater name; both
  // mean absent, and next then stays where it was.
  const auto found = std::lower_bound(map.begin(), map.end(), name,
                                      [](const auto& entry, std::string_view wanted) { return entry.first < wanted; });
  if (found == map.end() || found->first != name) return std::nullopt;
  next = static_cast<std::size_t>(found - map.begin()) + 1;
  return found->second;
}

std::string pending_line(std::uint64_t pending, std::uint64_t pending_bytes) {
  // Two decimals of bytes / 10^9, rounded half up on the exact integer value.
  constexpr std::uint64_t kHundredth = 10'000'000;  // 10^9 / 100
  // 2,345,678,901 gives 234 with 5,678,901 left over, at least half of 10,000,000, so 235.
  // Rounding by the remainder avoids adding to pending_bytes, which may be UINT64_MAX and would
  // wrap.
  std::uint64_t hundredths = pending_bytes / kHundredth + (pending_bytes % kHundredth >= kHundredth / 2 ? 1 : 0);
  const std::uint64_t cents = hundredths % 100;
  // Cents below 10 need the extra zero: 105 hundredths must read 1.05, not 1.5.
  return "Синхронизация: осталось " + std::to_string(pending) + " файлов · " + std::to_string(hundredths / 100) +
         (cents < 10 ? ".0" : ".") + std::to_string(cents) + " ГБ";
}

void rows_after_good_pass(View& view, const Catalog& catalog) {
  view.trash_rows = build_rows(catalog.trash);
  view.trash_count = view.trash_rows.size();

  // The ordered map removes duplicates by name and yields the byte order that rows_match relies
  // on.
  std::map<std::string, FileRow, std::less<>> index;
  for (auto& row : view.file_rows) {
    if (row.is_issue()) index.insert_or_assign(row.name, std::move(row));
  }
  // Runs after the issue rows are in, so a catalogue file replaces an issue of the same name.
  // Earlier protected rows were not carried over and survive only through the catalogue.
  for (const auto& entry : catalog.files) {
    index.insert_or_assign(entry.path, row_status_text(entry.path, entry.size, entry.modified,
                                                       FileState::protected_file()));
  }
  std::vector<FileRow> rows;
  rows.reserve(index.size());
  for (auto& [name, row] : index) rows.push_back(std::move(row));
  view.file_rows = std::move(rows);
  // Must come before the status, which is chosen from the fresh count.
  count_pending(view);

  if (view.pending == 0) {
    set_status(view, kStatusProtected, kProtectedTitle);
  } else {
    set_status(view, kStatusWorking, pending_line(view.pending, view.pending_bytes));
  }
}

bool rows_are_the_catalogs(const View& view, const Catalog& catalog) {
  // If a protected file was deleted locally, pending can still be 0 but the rows are one short, so
  // the answer is false.
  return view.pending == 0 && view.file_rows.size() == catalog.files.size();
}

void rows_after_offline_cycle(View& view) {
  for (auto& row : view.file_rows) {
    if (!row.is_issue()) continue;
    // The new row is an issue of the same size, so the counts need no update.
    row = row_status_text(std::move(row.name), row.size, row.date, FileState::held(ErrorCode::Unavailable));
  }
}

}  // namespace sc::shell
