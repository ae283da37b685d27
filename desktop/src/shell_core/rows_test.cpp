/*
 * Checks the row rules on views, listings and catalogues built in memory, without a folder or a
 * running sync. The tests go through a cycle in order: the texts of a single row, the rows at the
 * start of a cycle, after a good pass and after an offline one, then the pending line and the
 * progress map. Names mix capitals, small letters and Cyrillic so that byte order differs from an
 * order that ignores case. Several tests feed the rows left by one call into the next, so their
 * steps cannot be reordered.
 */
#include "desktop/src/shell_core/rows.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "desktop/src/shell_core/view.h"

namespace sc::shell {
namespace {

// Gives the entry one part, since build_rows leaves out a trash entry that has none.
Entry entry(std::string path, std::uint64_t size, std::uint64_t modified, std::string part = "p") {
  return Entry{.path = std::move(path), .size = size, .modified = modified, .parts = {Part{.id = std::move(part)}}};
}

std::vector<std::string> names(const View& view) {
  std::vector<std::string> out;
  for (const auto& row : view.file_rows) out.push_back(row.name);
  return out;
}

TEST(RowTexts, EveryKindAndReason) {
  struct Case {
    FileState state;
    std::string_view title;
    std::string_view hint;
  };
  // row_status_text prints the percentage it is given, so the 99% expected for uploading(100) has
  // to come from FileState::uploading. Conflict, Io, Busy and Trust stand for the reasons without
  // texts of their own.
  const Case cases[] = {
      {FileState::protected_file(), "Защищено", ""},
      {FileState::uploading(0), "Отправляется 0%", "Оставьте программу открытой."},
      {FileState::uploading(42), "Отправляется 42%", "Оставьте программу открытой."},
      {FileState::uploading(100), "Отправляется 99%", "Оставьте программу открытой."},
      {FileState::held(ErrorCode::Unavailable), "Ждёт связи", "Проверьте интернет. Отправка продолжится сама."},
      {FileState::held(ErrorCode::LocalSpace), "Не помещается", "Освободите место на диске компьютера."},
      {FileState::held(ErrorCode::Quota), "Не помещается",
       "Освободите место в облаке или выберите файл меньшего размера."},
      {FileState::held(ErrorCode::AlwaysFull), "Не помещается",
       "Освободите место в облаке или выберите файл меньшего размера."},
      {FileState::held(ErrorCode::Conflict), "В очереди", "Программа попробует отправить файл снова."},
      {FileState::held(ErrorCode::Io), "В очереди", "Программа попробует отправить файл снова."},
      {FileState::held(ErrorCode::Busy), "В очереди", "Программа попробует отправить файл снова."},
      {FileState::held(ErrorCode::Trust), "В очереди", "Программа попробует отправить файл снова."},
  };
  for (const auto& c : cases) {
    const FileRow row = row_status_text("a/b", 5, 6, c.state);
    EXPECT_EQ(row.name, "a/b");
    EXPECT_EQ(row.size, 5u);
    EXPECT_EQ(row.date, 6u);
    EXPECT_EQ(row.state, c.title);
    EXPECT_EQ(row.hint, c.hint);
    // Ties the issue flag to the hint: only the protected case has an empty one.
    EXPECT_EQ(row.is_issue(), !c.hint.empty());
  }
}

TEST(TrashRows, NewestFirstWithTheFirstPartsId) {
  // Listed oldest first, as build_rows expects. B has two parts, to show that the first one's id
  // is taken.
  const std::vector<TrashEntry> trash = {
      {.entry = entry("A", 1, 0, "a1"), .deleted_at = 10},
      {.entry = Entry{.path = "B", .size = 2, .parts = {Part{.id = "b1"}, Part{.id = "b2"}}}, .deleted_at = 20},
      {.entry = Entry{.path = "no parts"}, .deleted_at = 25},
      {.entry = entry("C", 3, 0, "c1"), .deleted_at = 30},
  };
  EXPECT_EQ(build_rows(trash), (std::vector<TrashRow>{{"c1", "C", 3, 30}, {"b1", "B", 2, 20}, {"a1", "A", 1, 10}}));
}

TEST(RowsAtCycleStart, UnchangedRowsKeepTheirStateOthersQueue) {
  View view;
  // One row for each outcome: not listed any more, unchanged while waiting, unchanged while
  // protected, another size, another date.
  view.file_rows = {row_status_text("gone", 1, 1, FileState::protected_file()),
                    row_status_text("same", 2, 2, FileState::held(ErrorCode::LocalSpace)),
                    row_status_text("same-protected", 3, 3, FileState::protected_file()),
                    row_status_text("size", 4, 4, FileState::protected_file()),
                    row_status_text("time", 5, 5, FileState::protected_file())};
  rows_at_cycle_start(view, {{"new", 9, 9}, {"same", 2, 2}, {"same-protected", 3, 3}, {"size", 40, 4},
                             {"time", 5, 50}});
  EXPECT_EQ(names(view), (std::vector<std::string>{"new", "same", "same-protected", "size", "time"}));
  EXPECT_EQ(view.file_rows[0].state, "В очереди");
  EXPECT_EQ(view.file_rows[0].hint, kQueuedHint);
  EXPECT_EQ(view.file_rows[1].state, "Не помещается");
  EXPECT_EQ(view.file_rows[2].state, "Защищено");
  // Compares the whole row: the new size is taken over and the protected state is lost.
  EXPECT_EQ(view.file_rows[3], row_status_text("size", 40, 4, FileState::held(ErrorCode::Busy)));
  EXPECT_EQ(view.file_rows[4].date, 50u);
  EXPECT_EQ(view.file_rows[4].state, "В очереди");
  EXPECT_EQ(view.pending, 4u);
  // The four issue rows are "new", "same", "size" and "time"; the 3 bytes of "same-protected" do
  // not count.
  EXPECT_EQ(view.pending_bytes, 9u + 2 + 40 + 5);
}

// The listing comes in path-key order (letters of both cases compared as
// one); the rows stay in byte order, and a listing that repeats them in
// either order changes nothing, not even a row the last pass left waiting.
TEST(RowsAtCycleStart, RowsKeepByteOrderAndAnUnchangedListingLeavesThemAsTheyAre) {
  View view;
  EXPECT_TRUE(rows_at_cycle_start(view, {{"a.txt", 1, 1}, {"B.txt", 2, 2}, {"Папка/x", 3, 3}}));
  // 'B' is 0x42 and 'a' is 0x61, and the UTF-8 bytes of Cyrillic letters lie above both.
  EXPECT_EQ(names(view), (std::vector<std::string>{"B.txt", "a.txt", "Папка/x"}));
  view.file_rows[0] = row_status_text("B.txt", 2, 2, FileState::protected_file());
  view.file_rows[2] = row_status_text("Папка/x", 3, 3, FileState::held(ErrorCode::Unavailable));
  // The rows were replaced by hand, so the counts still say 3 files and 6 bytes. They have to be
  // right before the loop, because an unchanged listing does not recount.
  count_pending(view);
  const std::vector<FileRow> before = view.file_rows;
  // The first listing ignores case in its order, the second is in byte order; both must match the
  // same rows.
  for (const std::vector<LocalFile>& listing :
       {std::vector<LocalFile>{{"a.txt", 1, 1}, {"B.txt", 2, 2}, {"Папка/x", 3, 3}},
        std::vector<LocalFile>{{"B.txt", 2, 2}, {"a.txt", 1, 1}, {"Папка/x", 3, 3}}}) {
    EXPECT_FALSE(rows_at_cycle_start(view, listing));
    EXPECT_EQ(view.file_rows, before);
    EXPECT_EQ(view.pending, 2u);
    EXPECT_EQ(view.pending_bytes, 4u);
  }
  // A file gone is a change, though nothing waits.
  EXPECT_TRUE(rows_at_cycle_start(view, {{"B.txt", 2, 2}, {"Папка/x", 3, 3}}));
  // Only a.txt is dropped; the lengths differ, so the rows are rebuilt although the two files left
  // are unchanged.
  EXPECT_EQ(names(view), (std::vector<std::string>{"B.txt", "Папка/x"}));
}

TEST(RowsAfterGoodPass, CatalogueFilesProtectedIssuesKept) {
  View view;
  // The catalogue below lacks the first two names: the issue stays and the protected row goes.
  // "queued" is in both, so it becomes protected.
  view.file_rows = {row_status_text("kept-issue", 7, 1, FileState::uploading(3)),
                    row_status_text("old-protected", 8, 1, FileState::protected_file()),
                    row_status_text("queued", 9, 1, FileState::held(ErrorCode::Busy))};
  Catalog catalog;
  catalog.files = {entry("queued", 9, 2), entry("B.txt", 1, 3), entry("Папка/x", 1, 4), entry("a.txt", 1, 5)};
  catalog.trash = {{.entry = entry("A", 1, 0, "a"), .deleted_at = 1}, {.entry = entry("B", 1, 0, "b"), .deleted_at = 2}};
  rows_after_good_pass(view, catalog);
  // Issue and catalogue rows end up merged in one byte order, although the catalogue lists its
  // files unsorted.
  EXPECT_EQ(names(view), (std::vector<std::string>{"B.txt", "a.txt", "kept-issue", "queued", "Папка/x"}));
  EXPECT_EQ(view.file_rows[3].state, "Защищено");
  // The date is the catalogue's 2, not the 1 of the queued row.
  EXPECT_EQ(view.file_rows[3].date, 2u);
  EXPECT_EQ(view.file_rows[2].state, "Отправляется 3%");
  EXPECT_EQ(view.pending, 1u);
  EXPECT_EQ(view.pending_bytes, 7u);
  EXPECT_EQ(view.trash_count, 2u);
  EXPECT_EQ(view.trash_rows[0].id, "b");
  EXPECT_EQ(view.status, "working");
  // Seven bytes round to 0.00, yet the status stays "working": it depends on the number of files,
  // not on the bytes.
  EXPECT_EQ(view.status_text, "Синхронизация: осталось 1 файлов · 0.00 ГБ");

  // Index 2 is "kept-issue", the only issue. With it gone, an empty catalogue must clear the
  // protected rows and the trash as well.
  view.file_rows.erase(view.file_rows.begin() + 2);
  rows_after_good_pass(view, Catalog{});
  EXPECT_TRUE(view.file_rows.empty());
  EXPECT_EQ(view.pending, 0u);
  EXPECT_EQ(view.trash_count, 0u);
  EXPECT_EQ(view.status, "protected");
  EXPECT_EQ(view.status_text, "Защищено");
}

TEST(RowsAfterOfflineCycle, IssueRowsWaitForConnection) {
  View view;
  view.file_rows = {row_status_text("a", 1, 1, FileState::uploading(50)),
                    row_status_text("b", 2, 2, FileState::protected_file()),
                    row_status_text("c", 3, 3, FileState::held(ErrorCode::Quota))};
  // rows_after_offline_cycle leaves the counts alone, so they are set here for the checks at the
  // end.
  count_pending(view);
  rows_after_offline_cycle(view);
  // An upload under way is an issue too and loses its percentage.
  EXPECT_EQ(view.file_rows[0], row_status_text("a", 1, 1, FileState::held(ErrorCode::Unavailable)));
  EXPECT_EQ(view.file_rows[1].state, "Защищено");
  EXPECT_EQ(view.file_rows[2].state, "Ждёт связи");
  EXPECT_EQ(view.pending, 2u);
  // 1 for "a" and 3 for "c"; the protected "b" adds nothing.
  EXPECT_EQ(view.pending_bytes, 4u);
}

TEST(PendingLine, TwoDecimalsOfGigabytes) {
  EXPECT_EQ(pending_line(3, 2'345'678'901), "Синхронизация: осталось 3 файлов · 2.35 ГБ");
  EXPECT_EQ(pending_line(1, 0), "Синхронизация: осталось 1 файлов · 0.00 ГБ");
  EXPECT_EQ(pending_line(1, 1'000'000'000), "Синхронизация: осталось 1 файлов · 1.00 ГБ");
  // Just below 5,000,000, half of a hundredth, so it rounds down; from 5,000,000 on the line would
  // say 0.01.
  EXPECT_EQ(pending_line(1, 4'994'999), "Синхронизация: осталось 1 файлов · 0.00 ГБ");
}

TEST(ProgressMap, RowNamesToIndexes) {
  View view;
  view.file_rows = {row_status_text("a", 1, 1, FileState::protected_file()),
                    row_status_text("b", 1, 1, FileState::protected_file())};
  // The keys compare by their text, not by where they point.
  EXPECT_EQ(progress_map(view), (ProgressMap{{"a", 0}, {"b", 1}}));
}

// Looking at the entry after the last found first must give what a search
// gives, whatever order the names come in.
TEST(ProgressMap, LookupFromTheLastFoundAgreesWithSearch) {
  // Sorted by name as the search requires, while the row indexes are shuffled so that a mix-up of
  // map position and row index would show.
  const ProgressMap map{{"A", 2}, {"a", 0}, {"b", 3}, {"d/x", 1}};
  struct Step {
    std::string_view name;
    std::optional<std::size_t> row;
    std::size_t next_after;
  };
  const Step steps[] = {
      {"A", 2, 1},     // first entry, found where looked first
      {"a", 0, 2},     // the next one
      {"d/x", 1, 4},   // skips one: found by search
      {"d/x", 1, 4},   // looked at past the end: found by search
      {"b", 3, 3},     // backwards
      {"c", {}, 3},    // absent: the place stays
      {"d/x", 1, 4},
      {"e", {}, 4},    // absent past the end
      {"", {}, 4},
  };
  // Carried from step to step, so each row of the table depends on the ones before it. After "b"
  // it is 3, for example, and survives the absent "c", so the following "d/x" is found where
  // looked first.
  std::size_t next = 0;
  for (const Step& step : steps) {
    EXPECT_EQ(find_progress_row(map, step.name, next), step.row) << step.name;
    // The form without a place must agree at every step, since it always searches.
    EXPECT_EQ(find_progress_row(map, step.name), step.row) << step.name;
    EXPECT_EQ(next, step.next_after) << step.name;
  }
}

}  // namespace
}  // namespace sc::shell
