#pragma once
// The rows the page reads beside the polled view: one file row per file of the
// sync folder, one trash row per entry of the cloud trash, and the rules that
// rebuild them during a sync cycle.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop-core/catalog/catalog_records.h"
#include "desktop-core/catalog/sync_progress.h"
#include "desktop-core/sync/local_scan.h"

namespace sc::shell {

struct View;

// One file of the sync folder. A row whose hint is empty is a protected file;
// every other row is an issue row. The hint always points at one of the
// constant texts below, so copying rows never copies detail texts.
struct FileRow {
  std::string name;  // relative path, '/' separated
  std::uint64_t size = 0;
  std::uint64_t date = 0;  // UNIX seconds
  std::string state;
  std::string_view hint;
  [[nodiscard]] bool is_issue() const { return !hint.empty(); }
  bool operator==(const FileRow&) const = default;
};

// One entry of the catalogue's trash; `id` is the identifier of the entry's
// first part.
struct TrashRow {
  std::string id;
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t deleted = 0;  // UNIX seconds
  bool operator==(const TrashRow&) const = default;
};

inline constexpr std::string_view kProtectedTitle = "Защищено";
inline constexpr std::string_view kUploadingHint = "Оставьте программу открытой.";
inline constexpr std::string_view kOfflineTitle = "Ждёт связи";
inline constexpr std::string_view kOfflineHint = "Проверьте интернет. Отправка продолжится сама.";
inline constexpr std::string_view kNoRoomTitle = "Не помещается";
inline constexpr std::string_view kLocalSpaceHint = "Освободите место на диске компьютера.";
inline constexpr std::string_view kCloudSpaceHint = "Освободите место в облаке или выберите файл меньшего размера.";
inline constexpr std::string_view kQueuedTitle = "В очереди";
inline constexpr std::string_view kQueuedHint = "Программа попробует отправить файл снова.";

// The row of a file in `state`: name, size and date as given, the title and
// hint from the state ("Отправляется {}%" while uploading). A Sent state never
// becomes a row state; given one, the row reads as queued.
[[nodiscard]] FileRow row_status_text(std::string name, std::uint64_t size, std::uint64_t date,
                                      const FileState& state);

// The trash rows of a catalogue's trash, newest first (the trash walked from
// its end). An entry without parts has no id and is left out.
[[nodiscard]] std::vector<TrashRow> build_rows(const std::vector<TrashEntry>& trash);

// Every row changes under one hold of the view lock; the caller holds it.
//
// A cycle's walk, from the listing of the local folder: an unchanged file
// (same name, size and date) keeps its row, any other file gets a queued
// row; rows of files no longer listed go; the rows stay in ascending byte
// order of name. Recounts pending and pending_bytes. A listing that matches
// the rows file for file leaves them, and the counts, untouched. Gives
// whether the rows changed.
bool rows_at_cycle_start(View& view, const std::vector<LocalFile>& listing);

// The progress map of a pass: each row's name to its index in the row list,
// taken before the pass, in ascending byte order of name (the rows' own
// order), searched by halving. The names are not copied: the rows are not
// rebuilt until the pass has ended, and an event replaces a row's other
// members but keeps its name, so every name the map points into stays.
using ProgressMap = std::vector<std::pair<std::string_view, std::size_t>>;
[[nodiscard]] ProgressMap progress_map(const View& view);
// The index of the row named `name`, if the map has one.
[[nodiscard]] std::optional<std::size_t> find_progress_row(const ProgressMap& map, std::string_view name);
// The same, looking first at the map's entry `next` (a pass reports its
// files in nearly the rows' order, so most often the one after the last
// found) before searching; `next` then moves past the entry found.
[[nodiscard]] std::optional<std::size_t> find_progress_row(const ProgressMap& map, std::string_view name,
                                                           std::size_t& next);

// After a good pass: the trash rows from the catalogue's trash (and
// trash_count); issue rows kept unless the catalogue holds their file, every
// catalogue file as a protected row; pending recounted; then the status:
// ("protected", "Защищено") when nothing is pending, else ("working", the
// pending line).
void rows_after_good_pass(View& view, const Catalog& catalog);

// Whether the rows already are those a good pass over `catalog` would
// build, given that they were last built from a catalogue of the same
// version: no issue row is left and none of the catalogue's rows is gone
// (every protected row came from that version, one per file). The worker
// then leaves the rows as they are.
[[nodiscard]] bool rows_are_the_catalogs(const View& view, const Catalog& catalog);

// After a cycle that failed with Unavailable: every issue row shows the
// waiting-for-connection texts; protected rows and the counts stay.
void rows_after_offline_cycle(View& view);

// pending = number of issue rows, pending_bytes = sum of their sizes.
void count_pending(View& view);

// "Синхронизация: осталось {} файлов · {} ГБ": pending, and pending bytes in
// units of 10^9 with two decimals (2,345,678,901 bytes give 2.35).
[[nodiscard]] std::string pending_line(std::uint64_t pending, std::uint64_t pending_bytes);

}  // namespace sc::shell
