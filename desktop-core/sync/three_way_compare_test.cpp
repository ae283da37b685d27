// The comparison against real temporary folders: the decision table, moves,
// budgets, conflict copies and the checks that keep edits made after the
// scan. Server content is stored on the loopback test service by the other
// computer of the account, so downloads are real downloads.
#include "desktop-core/sync/three_way_compare.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/clock.h"
#include "desktop-core/catalog/catalog_validation.h"
#include "desktop-core/paths/fault_injecting_file_system.h"
#include "desktop-core/paths/path_rules.h"
#include "desktop-core/transfer/object_upload.h"
#include "desktop-core/transfer/part_plan.h"
#include "desktop-core/transfer/transfer_test_fixture.h"

namespace sc {
namespace {

namespace fs = std::filesystem;

// The fixture's clock stands at this moment, and `kDate` is its calendar day. Conflict names carry
// the date and trash entries carry the time, so the two constants must be changed together.
constexpr std::uint64_t kToday = 1'773'057'600;  // 2026-03-09 12:00 UTC
constexpr std::string_view kDate = "2026-03-09";

// One file of a test, on whichever side it is placed: `path` is relative to the sync folder with
// forward slashes, and `content` is the whole file.
struct File {
  std::string path;
  std::string content;
};

// Works out the key under which `scan_of` files its entries; letter case is folded, so "a.txt" and
// "A.TXT" share a key. The result is dereferenced unchecked, so pass paths that the path rules
// accept.
std::string key_of(std::string_view path) { return *sanitize_path_component(path); }

// Builds the expected name of a conflict copy. The suffix follows the whole name, extension
// included: `conflict("a.txt", 1)` is "a.txt (конфликт 2026-03-09 1)".
std::string conflict(std::string_view path, int n) {
  return std::string(path) + " (конфликт " + std::string(kDate) + " " + std::to_string(n) + ")";
}

// Fixture with two computers of one account. `first` runs the comparison on the scratch folder,
// while `second` signs and uploads what the tests call server content. Catalogues are built in
// memory from `stored` entries and handed to the comparison directly; the service itself supplies
// the parts when a download asks for them.
class CompareTest : public TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    root = SyncRoot{folder.path(), first->state.path() / "sync.e1"};
    // Both keys are accepted because the catalogue entries made by `stored` are signed by the
    // second computer, while new uploads are signed by the first.
    signers = {first->public_key(), second->public_key()};
  }

  // The entry of `content` at `path` written by the other computer, its
  // parts stored on the service. The same file asked twice gives the same
  // entry, so a baseline and a server catalogue can agree.
  const Entry& stored(const File& file) {
    // The zero byte keeps path and content apart: without it, path "a" with content "bc" and path
    // "ab" with content "c" would share one cache slot.
    const std::string id = file.path + '\0' + file.content;
    // A cached entry keeps its part ids, which is what makes a file in the baseline and in the
    // server catalogue compare as unchanged. The returned reference stays valid while more files
    // are stored, because inserting into a `std::map` does not move its elements; several tests
    // hold on to one.
    if (auto found = entries.find(id); found != entries.end()) return found->second;
    const ByteView bytes = as_bytes(file.content);
    auto entry = new_entry_for(file.path, bytes.size(), sha256_hex(bytes), 1'700'000'000, second->context);
    EXPECT_TRUE(entry);
    // The parts are stored in the class that belongs to the path, so a file starts in the right
    // class and marks are expected only when a move crosses the border of the always-available
    // folder.
    const auto storage_class = file.path.starts_with("Всегда доступно/") ? kClassAlways : kClassRegular;
    EXPECT_TRUE(upload_object_parts(second->context, UploadSource::memory(bytes), bytes.size(), entry->parts,
                                    storage_class, nullptr));
    return entries.emplace(id, std::move(*entry)).first->second;
  }

  // Keeps the order in which the files are given, without sorting by key. Tests use this to hand
  // over server lists that are out of key order.
  Catalog catalog_of(const std::vector<File>& files) {
    Catalog catalog;
    for (const File& file : files) catalog.files.push_back(stored(file));
    return catalog;
  }

  // Creates missing folders and replaces a file that is already there. Called after `scan`, it
  // plays the user who edits a file while the pass is running.
  void put_local(const File& file) {
    const fs::path path = folder.path() / file.path;
    fs::create_directories(path.parent_path());
    write_file(path, as_bytes(file.content));
  }

  // Takes a snapshot of the folder as it is now. Tests about late edits keep this value, change
  // the folder and then pass the older snapshot. A failed scan marks the test as failed and goes
  // on with an empty one, which the comparison reads as a folder without files.
  LocalScan scan() {
    auto scanned = scan_local_tree(folder.path(), {});
    EXPECT_TRUE(scanned);
    return scanned ? std::move(*scanned) : LocalScan{};
  }

  // Runs the comparison as the first computer, without intake recording and without anything lent
  // from validation. Tests that need those build their own `CompareInput`.
  Result<Comparison> compare(const Catalog& baseline, const Catalog& server, const LocalScan& local,
                             CompareBudgets budgets = {}, const std::set<std::string>& lost = {},
                             const std::set<std::string>& expired = {}) {
    // `CompareInput` takes the expired part ids before the lost path keys, the reverse of this
    // helper's parameters. Both are sets of strings, so a mix-up would compile without complaint.
    const CompareInput input{baseline, server, expired, lost, local, budgets};
    return compare_three_way(root, first->context, signers, input, clock, report);
  }

  // Every regular file below the sync folder, by relative path.
  std::map<std::string, std::string> local_files() const {
    std::map<std::string, std::string> files;
    for (const auto& item : fs::recursive_directory_iterator(folder.path())) {
      // Folders are left out, so an empty folder that remains after a deletion or rename does not
      // count as a difference.
      if (!item.is_regular_file()) continue;
      const Bytes bytes = read_file(item.path());
      files[fs::relative(item.path(), folder.path()).string()] = std::string(bytes.begin(), bytes.end());
    }
    return files;
  }

  ScratchFolder folder;
  SyncRoot root;
  std::vector<PublicKey32> signers;
  // Time stands still unless a test moves it, so the dates in conflict names and the `deleted_at`
  // of trash entries can be compared exactly.
  ManualClock clock{MonoTime{0}, kToday};
  std::vector<std::string> protected_paths;
  // Checks that no state other than Protected is reported and collects the paths in the order of
  // the reports. The list grows across calls, so a test that compares more than once has to clear
  // it between runs if it checks the paths.
  ProgressCallback report = [this](const SyncProgress& event) {
    EXPECT_EQ(event.state, FileState::protected_file());
    protected_paths.push_back(event.entry.path);
  };
  std::map<std::string, Entry> entries;
};

// Keeps the order of the list, so comparing the result checks the order of the entries as well as
// their presence.
std::vector<std::string> paths_of(const std::vector<Entry>& entries) {
  std::vector<std::string> paths;
  for (const Entry& entry : entries) paths.push_back(entry.path);
  return paths;
}

std::vector<std::string> paths_of(const std::vector<TrashEntry>& entries) {
  std::vector<std::string> paths;
  for (const TrashEntry& trash : entries) paths.push_back(trash.entry.path);
  return paths;
}

// ---- The decision table -----------------------------------------------------

struct TableCase {
  // Also becomes the suffix of the test's name, so it has to be unique in the table and consist of
  // letters and digits.
  std::string name;
  // Test listings show the case by its name, not its bytes.
  friend void PrintTo(const TableCase& value, std::ostream* out) { *out << value.name; }
  std::vector<File> baseline;
  std::vector<File> server;
  std::vector<File> local;
  // Expected afterwards.
  std::map<std::string, std::string> local_after;
  // The complete next file list in key order, not just what changed: an unchanged file is named
  // here too.
  std::vector<std::string> next_files;
  std::vector<std::string> uploads;
  std::vector<std::string> trash;
  // A number of part ids, not of files. The two agree in this table because its files are small
  // enough to have one part.
  std::size_t purge = 0;
  // Moves that change the storage class, which is also the number of marks expected. A plain
  // rename counts as 0: it shows up as a new path in `next_files` with nothing in `uploads` or
  // `trash`.
  std::size_t moves = 0;
};

// Three contents under one path: as a rule `kA` is what the baseline knows, `kA2` the server's
// edit and `kA3` the edit made here. A row picks one, or none, for each side.
const File kA{"a.txt", "first"};
const File kA2{"a.txt", "edited on the server"};
const File kA3{"a.txt", "edited here"};

// Rows list baseline, server, local, then the folder afterwards, next files, uploads, trash, purge
// and moves. In "EditedHere" the old version's one part is replaced, so purge is 1. In
// "BothEditedKeepsAConflictCopy" the local file is renamed and uploaded as the copy while the
// server's version is downloaded to "a.txt", so both names are in the next list but one upload is
// expected. In "TwoDeletedOneNew..." the new file could come from either deleted one, so it is
// uploaded and both old files go to the trash.
std::vector<TableCase> table_cases() {
  const std::string copy = conflict("a.txt", 1);
  return {
      {"CreatedHere", {}, {}, {kA}, {{"a.txt", "first"}}, {"a.txt"}, {"a.txt"}, {}, 0, 0},
      {"CreatedOnServer", {}, {kA}, {}, {{"a.txt", "first"}}, {"a.txt"}, {}, {}, 0, 0},
      {"Unchanged", {kA}, {kA}, {kA}, {{"a.txt", "first"}}, {"a.txt"}, {}, {}, 0, 0},
      {"EditedHere", {kA}, {kA}, {kA3}, {{"a.txt", "edited here"}}, {"a.txt"}, {"a.txt"}, {}, 1, 0},
      {"EditedOnServer", {kA}, {kA2}, {kA}, {{"a.txt", "edited on the server"}}, {"a.txt"}, {}, {}, 0, 0},
      {"DeletedHere", {kA}, {kA}, {}, {}, {}, {}, {"a.txt"}, 0, 0},
      {"DeletedOnServer", {kA}, {}, {kA}, {}, {}, {}, {}, 0, 0},
      {"BothEditedKeepsAConflictCopy",
       {kA}, {kA2}, {kA3},
       {{"a.txt", "edited on the server"}, {copy, "edited here"}},
       {"a.txt", copy}, {copy}, {}, 0, 0},
      {"SameEditOnBothSides", {kA}, {kA2}, {kA2}, {{"a.txt", "edited on the server"}}, {"a.txt"}, {}, {}, 0, 0},
      {"DeletedOnServerEditedHere", {kA}, {}, {kA3}, {{copy, "edited here"}}, {copy}, {copy}, {}, 0, 0},
      {"DeletedHereEditedOnServer", {kA}, {kA2}, {}, {{"a.txt", "edited on the server"}}, {"a.txt"}, {}, {}, 0, 0},
      {"CreatedOnBothSidesDifferently",
       {}, {kA2}, {kA3},
       {{"a.txt", "edited on the server"}, {copy, "edited here"}},
       {"a.txt", copy}, {copy}, {}, 0, 0},
      {"RenamedHere", {kA}, {kA}, {{"b.txt", "first"}}, {{"b.txt", "first"}}, {"b.txt"}, {}, {}, 0, 0},
      {"MovedIntoAlwaysAvailable",
       {kA}, {kA}, {{"Всегда доступно/a.txt", "first"}},
       {{"Всегда доступно/a.txt", "first"}}, {"Всегда доступно/a.txt"}, {}, {}, 0, 1},
      {"LetterCaseChangedOnServer", {kA}, {{"A.TXT", "first"}}, {kA}, {{"A.TXT", "first"}}, {"A.TXT"}, {}, {}, 0, 0},
      {"LetterCaseChangedHere", {kA}, {kA}, {{"A.TXT", "first"}}, {{"A.TXT", "first"}}, {"A.TXT"}, {}, {}, 0, 0},
      {"TwoDeletedOneNewWithTheSameContentIsNoMove",
       {kA, {"b.txt", "first"}}, {kA, {"b.txt", "first"}}, {{"c.txt", "first"}},
       {{"c.txt", "first"}}, {"c.txt"}, {"c.txt"}, {"a.txt", "b.txt"}, 0, 0},
      {"GoneFromALayoutSubfolderIsNoMove",
       {{"Всегда доступно/Документы/a.txt", "first"}}, {{"Всегда доступно/Документы/a.txt", "first"}},
       {{"b.txt", "first"}},
       {{"b.txt", "first"}}, {"b.txt"}, {"b.txt"}, {"Всегда доступно/Документы/a.txt"}, 0, 0},
      {"IgnoredServerNamesAreLeftAlone",
       {{"~$Brief.docx", "lock"}}, {{"Thumbs.db", "cache"}}, {},
       {}, {"Thumbs.db"}, {}, {}, 0, 0},
  };
}

// The test framework builds a new fixture object for every row, so no row sees the files, cached
// entries or reports of another.
class DecisionTable : public CompareTest, public ::testing::WithParamInterface<TableCase> {};

TEST_P(DecisionTable, EndsWithTheExpectedFolderAndChange) {
  const TableCase& row = GetParam();
  // Both catalogues draw on the same cache of entries, so a file named on both sides with the same
  // content has identical part ids, and the comparison sees it as unchanged.
  const Catalog baseline = catalog_of(row.baseline);
  const Catalog server = catalog_of(row.server);
  for (const File& file : row.local) put_local(file);

  auto result = compare(baseline, server, scan());
  ASSERT_TRUE(result) << error_message(result.error());
  const Operation& operation = result->operation;
  EXPECT_EQ(local_files(), row.local_after);
  EXPECT_EQ(paths_of(operation.catalog.files), row.next_files);
  EXPECT_EQ(paths_of(operation.uploads), row.uploads);
  EXPECT_EQ(paths_of(operation.catalog.trash), row.trash);
  EXPECT_EQ(operation.purge.size(), row.purge);
  EXPECT_EQ(operation.moves.size(), row.moves);
  EXPECT_EQ(operation.marks.size(), row.moves);
  // `operation.trash` is a flat list of part ids, while the catalogue's trash holds whole entries.
  // Their counts must agree, or parts would be trashed without an entry or an entry would keep
  // parts that were not trashed.
  std::size_t trashed_parts = 0;
  for (const TrashEntry& trash : operation.catalog.trash) {
    trashed_parts += trash.entry.parts.size();
    EXPECT_EQ(trash.deleted_at, kToday);
  }
  EXPECT_EQ(operation.trash.size(), trashed_parts);
  // A replaced file must get a new signature too: the baseline entries here were signed by the
  // second computer, so an old entry that was merely carried over would show its key.
  for (const Entry& upload : operation.uploads) EXPECT_EQ(upload.signer, first->signer_hex());
}

INSTANTIATE_TEST_SUITE_P(Rows, DecisionTable, ::testing::ValuesIn(table_cases()),
                         [](const auto& info) { return info.param.name; });

// ---- What is taken in, recorded first ------------------------------------------

}  // namespace

// Test listings show a record by what it says.
void PrintTo(const IntakeRecord& record, std::ostream* out) {
  *out << (record.entry ? "download " : "deletion ") << record.path << ' ' << record.sha256;
  // Two levels of optional: an unset outer value means the record does not say what stood there,
  // and prints nothing; a set outer value with an empty inner one says that no file stood there.
  if (record.before) {
    if (const auto& file = *record.before) {
      *out << " over " << file->device << ':' << file->inode << '@' << file->changed_seconds << '.'
           << file->changed_nanoseconds;
    } else {
      *out << " over nothing";
    }
  }
  if (record.seen) *out << " seen";
}

namespace {

// Every download (also the one after a conflict copy) and every deletion of a
// file the server no longer holds is told, in key order, before the folder
// is touched; an upload, a deletion sent to the trash and a file deleted on
// both sides are not. A failure to record them ends the comparison
// with its code and the folder as it was.
TEST_F(CompareTest, WhatItTakesInIsRecordedBeforeTheFolderIsTouched) {
  const File b{"b.txt", "b"};
  const File c{"c.txt", "c"};
  const File d{"d.txt", "d"};
  const File d2{"d.txt", "d on the server"};
  const File e{"e.txt", "e"};
  const File g{"g.txt", "g"};
  const File h{"h.txt", "h"};
  // The second round repeats the same situation with a callback that fails, to show that the
  // records are identical and that nothing in the folder is touched after the failure.
  for (const bool recorded : {true, false}) {
    SCOPED_TRACE(recorded);
    // Both rounds share one fixture, and the first leaves downloads and a conflict copy behind
    // that would change what the second one scans.
    for (const auto& item : fs::directory_iterator(folder.path())) fs::remove_all(item.path());
    // Together with the local files below: a is edited on the server, b edited here, c deleted on
    // the server, d edited on both sides, e new on the server, g deleted here and h gone on both
    // sides. So a, c, d and e are to be recorded; b is an upload, g goes to the trash and h needs
    // no action.
    const Catalog baseline = catalog_of({kA, b, c, d, g, h});
    const Catalog server = catalog_of({kA2, b, d2, e, g});
    for (const File& file : {kA, File{"b.txt", "b edited here"}, c, File{"d.txt", "d edited here"}}) {
      put_local(file);
    }
    const auto before = local_files();
    std::vector<IntakeRecord> told;
    const RecordIntake record = [&](std::vector<IntakeRecord> planned) -> Status {
      // Checked inside the callback, because this is the moment that matters: a rename, download
      // or deletion made earlier would already show here.
      EXPECT_EQ(local_files(), before);
      told = std::move(planned);
      if (!recorded) return std::unexpected(ErrorCode::LocalSpace);
      return {};
    };
    const LocalScan local = scan();
    // The two empty sets are temporaries bound to reference members. Initialisation with braces
    // keeps them alive as long as `input`; with parentheses they would dangle after this
    // statement.
    const CompareInput input{baseline, server, {}, {}, local, {}};
    auto result = compare_three_way(root, first->context, signers, input, clock, report, nullptr, record);
    // Each names the local file that stood under its key (or nothing).
    const auto stood = [&](const std::string& key) -> StoodThere {
      // The identity comes from the scan, not from a new look at the disk. The scan is indexed by
      // key, hence "A.TXT" for the file spelled "a.txt".
      const auto identity = identity_of(local.files.at(key));
      EXPECT_TRUE(identity.has_value()) << key;
      return identity;
    };
    // A deletion has no entry and carries the hash of the file being removed. For "d.txt" the
    // identity is that of the locally edited file, although it is moved aside before the download.
    // For "e.txt" the inner optional is empty: the place was looked at and nothing stood there.
    const std::vector<IntakeRecord> expected{
        {"a.txt", stored(kA2).sha256, stored(kA2), stood("A.TXT")},
        {"c.txt", stored(c).sha256, std::nullopt, stood("C.TXT")},
        {"d.txt", stored(d2).sha256, stored(d2), stood("D.TXT")},
        {"e.txt", stored(e).sha256, stored(e), StoodThere{}},
    };
    EXPECT_EQ(told, expected);
    if (!recorded) {
      EXPECT_EQ(result.error(), ErrorCode::LocalSpace);
      EXPECT_EQ(local_files(), before);
      continue;
    }
    ASSERT_TRUE(result) << error_message(result.error());
    EXPECT_EQ(local_files(), (std::map<std::string, std::string>{{"a.txt", "edited on the server"},
                                                                 {"b.txt", "b edited here"},
                                                                 {conflict("d.txt", 1), "d edited here"},
                                                                 {"d.txt", "d on the server"},
                                                                 {"e.txt", "e"}}));
  }
}

// ---- Moves --------------------------------------------------------------------

TEST_F(CompareTest, MoveIntoAlwaysAvailableKeepsThePartsAndMarksThemAlways) {
  const File report_file{"Отчёт.pdf", "report"};
  const Entry& before = stored(report_file);
  put_local({"Всегда доступно/Отчёт.pdf", "report"});
  auto result = compare(catalog_of({report_file}), catalog_of({report_file}), scan());
  ASSERT_TRUE(result);
  const Operation& operation = result->operation;
  ASSERT_EQ(operation.catalog.files.size(), 1u);
  // Copying the whole entry and changing just the path shows that parts, hash, time and signer
  // survive the move, so the content need not be sent again.
  Entry expected = before;
  expected.path = "Всегда доступно/Отчёт.pdf";
  EXPECT_EQ(operation.catalog.files[0], expected);
  // One mark for the file's single part; `true` asks for the always-available class.
  EXPECT_EQ(operation.marks, (std::vector<Mark>{{before.parts[0].id, true}}));
  EXPECT_EQ(operation.moves, (std::vector<Move>{{"Отчёт.pdf", "Всегда доступно/Отчёт.pdf", before.sha256}}));
  EXPECT_TRUE(operation.uploads.empty());
  EXPECT_TRUE(operation.trash.empty());
}

TEST_F(CompareTest, RenameOutsideAlwaysAvailableMovesTheEntryWithoutMarks) {
  const Entry& before = stored(kA);
  put_local({"folder/renamed.txt", "first"});
  auto result = compare(catalog_of({kA}), catalog_of({kA}), scan());
  ASSERT_TRUE(result);
  ASSERT_EQ(result->operation.catalog.files.size(), 1u);
  EXPECT_EQ(result->operation.catalog.files[0].parts, before.parts);
  // The local file was written a moment ago, yet the entry keeps the time it was stored with: a
  // rename is no new version.
  EXPECT_EQ(result->operation.catalog.files[0].modified, before.modified);
  EXPECT_TRUE(result->operation.marks.empty());
  EXPECT_TRUE(result->operation.moves.empty());
  EXPECT_TRUE(result->operation.uploads.empty());
}

// ---- Events ---------------------------------------------------------------------

// Unchanged files first, in key order; then each file as its download
// takes its place.
TEST_F(CompareTest, ReportsProtectedForUnchangedFilesInKeyOrderThenForEachDownload) {
  const File b{"b.txt", "b"};
  const File upper{"C.txt", "c"};
  const File d{"d.txt", "d"};
  put_local(b);
  put_local(upper);
  put_local(kA3);                  // differs from the server
  put_local({"D.TXT", "d"});       // same key as d.txt, other path text
  auto result = compare({}, catalog_of({d, upper, kA, b}), scan());
  ASSERT_TRUE(result);
  // "b.txt" comes before "C.txt" because keys ignore letter case; plain byte order would put the
  // capital first. "a.txt" and "d.txt" follow as downloads, again in key order, although the
  // catalogue was given in another order.
  EXPECT_EQ(protected_paths, (std::vector<std::string>{"b.txt", "C.txt", "a.txt", "d.txt"}));
  EXPECT_EQ(local_files().at("a.txt"), "first");
}

// ---- Conflict copies -------------------------------------------------------------

TEST_F(CompareTest, ConflictCounterSkipsNamesTakenOnDiskAndInTheCatalogue) {
  put_local(kA3);
  const LocalScan local = scan();
  // Appears after the scan: only the disk knows it.
  put_local({conflict("a.txt", 1), "someone else's"});
  // Number 1 is taken on disk alone and number 2 in the server catalogue alone, where it is not
  // yet downloaded. Looking at just one of the two places would pick a name that is already in
  // use, so the copy has to become number 3.
  const Catalog server = catalog_of({kA2, {conflict("a.txt", 2), "from the server"}});
  auto result = compare(catalog_of({kA}), server, local);
  ASSERT_TRUE(result) << error_message(result.error());
  // The copy comes first in the list of actions: the edited file must leave the name before the
  // download can take it.
  EXPECT_EQ(result->actions.front(), (LocalAction{LocalActionKind::ConflictCopy, "a.txt", conflict("a.txt", 3)}));
  EXPECT_EQ(local_files(), (std::map<std::string, std::string>{{"a.txt", "edited on the server"},
                                                               {conflict("a.txt", 1), "someone else's"},
                                                               {conflict("a.txt", 2), "from the server"},
                                                               {conflict("a.txt", 3), "edited here"}}));
}

TEST_F(CompareTest, ConflictCopyOfALongNameKeepsItsFirst200Characters) {
  // The suffix adds 24 characters, or 32 bytes in UTF-8. With all 250 letters the name would have
  // 282 bytes, above the 255 that common file systems allow; cut to 200 letters it has 232. The
  // cut applies to the last name, and the folder before it stays whole.
  const std::string name(250, 'x');
  const File here{"папка/" + name, "mine"};
  put_local(here);
  auto result = compare(catalog_of({{here.path, "old"}}), {}, scan());
  ASSERT_TRUE(result) << error_message(result.error());
  const std::string copy = conflict("папка/" + std::string(200, 'x'), 1);
  EXPECT_EQ(paths_of(result->operation.uploads), (std::vector<std::string>{copy}));
  EXPECT_EQ(local_files(), (std::map<std::string, std::string>{{copy, "mine"}}));
}

// ---- Budgets ------------------------------------------------------------------------

// A scan held in memory: new and changed files are only collected, so
// their content never has to exist on disk.
LocalScan scan_of(const std::vector<ScannedFile>& files) {
  LocalScan local;
  // Indexed by key like a real scan. `emplace` keeps the first file of a key, so two spellings of
  // one name would silently become one entry.
  for (const ScannedFile& file : files) local.files.emplace(key_of(file.path), file);
  return local;
}

// Describes a file that is not on disk. The hash is one digit repeated 64 times, so files with the
// same digit count as having the same content. Use it where no such file has to be opened, renamed
// or deleted.
ScannedFile scanned(std::string path, std::uint64_t size, char digit = 'a') {
  return ScannedFile{std::move(path), std::string(64, digit), size, 1'700'000'000, 1'700'000'000, 0};
}

// The zero padding makes key order equal numeric order up to 99999, which the budget tests rely on
// when they name the last file that fits: without it, "f10" would sort before "f9".
std::string numbered(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "f%05d", i);
  return name;
}

TEST_F(CompareTest, NewFilesBeyondThePartBudgetWaitForTheNextPass) {
  std::vector<ScannedFile> files;
  for (int i = 0; i < 5000; ++i) files.push_back(scanned(numbered(i), 1, static_cast<char>('0' + i % 10)));
  const LocalScan local = scan_of(files);
  auto first_pass = compare({}, {}, local);
  ASSERT_TRUE(first_pass);
  ASSERT_EQ(first_pass->operation.uploads.size(), 4000u);
  EXPECT_EQ(first_pass->operation.uploads.back().path, numbered(3999));

  // The first pass's list now serves as baseline and server catalogue, as if it had been
  // published. Its 4000 files match the scan and use none of the new budget, so the remaining 1000
  // all fit.
  const Catalog published = first_pass->operation.catalog;
  auto second_pass = compare(published, published, local);
  ASSERT_TRUE(second_pass);
  ASSERT_EQ(second_pass->operation.uploads.size(), 1000u);
  EXPECT_EQ(second_pass->operation.uploads.front().path, numbered(4000));
  EXPECT_EQ(second_pass->operation.catalog.files.size(), 5000u);
}

TEST_F(CompareTest, PartBudgetCountsPartsOfEachFile) {
  // 300 MiB is five parts, an empty file one: 5 + 1 + 3994 = 4000 fit, the
  // next one-byte file does not.
  std::vector<ScannedFile> files{scanned("big", 300ull * 1024 * 1024), scanned("empty", 0)};
  // "big" and "empty" sort before the numbered files and take six parts of the budget first. The
  // loop makes 3995 small files, one more than fits, so the last one uploaded is number 3993,
  // counting from zero.
  for (int i = 0; i < 3995; ++i) files.push_back(scanned(numbered(i), 1));
  auto result = compare({}, {}, scan_of(files));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->operation.uploads.size(), 3996u);
  EXPECT_EQ(result->operation.uploads.front().parts.size(), 5u);
  EXPECT_EQ(result->operation.uploads.back().path, numbered(3993));
}

TEST_F(CompareTest, ChangedFileIsUploadedWhenNewFilesUsedUpTheBudget) {
  auto old_entry = new_entry_for("zz", 1, std::string(64, 'b'), 1'700'000'000, second->context);
  ASSERT_TRUE(old_entry);
  Catalog catalog;
  catalog.files.push_back(*old_entry);
  std::vector<ScannedFile> files{scanned("zz", 1, 'c')};
  for (int i = 0; i < 4000; ++i) files.push_back(scanned(numbered(i), 1));
  // "zz" sorts after all the new files, so the budget of 10 is long used up when its turn comes.
  // It is uploaded all the same, which gives 10 + 1 = 11 uploads.
  auto result = compare(catalog, catalog, scan_of(files), CompareBudgets{.upload_parts = 10});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->operation.uploads.size(), 11u);
  EXPECT_EQ(result->operation.uploads.back().path, "zz");
  EXPECT_EQ(result->operation.purge, (std::vector<std::string>{old_entry->parts[0].id}));
}

TEST_F(CompareTest, DeletionsBeyondTheTrashBudgetWaitForTheNextPass) {
  Catalog catalog;
  for (int i = 0; i < 5; ++i) {
    auto entry = new_entry_for(numbered(i), 1, std::string(64, static_cast<char>('0' + i)), 1, second->context);
    ASSERT_TRUE(entry);
    catalog.files.push_back(*entry);
  }
  // The empty scan makes all five files count as deleted here. Three one-part files use up the
  // budget; the other two stay in the next file list, so a later pass still finds them missing
  // from the folder and can trash them then.
  auto result = compare(catalog, catalog, scan_of({}), CompareBudgets{.trash_parts = 3});
  ASSERT_TRUE(result);
  EXPECT_EQ(paths_of(result->operation.catalog.trash),
            (std::vector<std::string>{numbered(0), numbered(1), numbered(2)}));
  EXPECT_EQ(paths_of(result->operation.catalog.files), (std::vector<std::string>{numbered(3), numbered(4)}));
  EXPECT_EQ(result->operation.trash.size(), 3u);
}

TEST_F(CompareTest, FileAboveTheSizeLimitEndsWithQuota) {
  // The size in the scan is enough to decide this. The whole comparison ends with the error
  // instead of leaving the one file out.
  auto result = compare({}, {}, scan_of({scanned("huge", kMaxFileBytes + 1)}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ErrorCode::Quota);
}

// ---- Lost parts -----------------------------------------------------------------------

TEST_F(CompareTest, FileWithAnExpiredPartIsLeftAloneHere) {
  const Entry& lost = stored(kA);
  put_local(kA);
  put_local({"копия.txt", "first"});  // could pair with the lost file as a move
  const std::set<std::string> expired{lost.parts[0].id};
  // The pass removed the file from the server catalogue; the baseline still
  // names it.
  auto result = compare(catalog_of({kA}), {}, scan(), {}, {key_of("a.txt")}, expired);
  ASSERT_TRUE(result) << error_message(result.error());
  // The server catalogue no longer names "a.txt", which would otherwise read as a deletion to
  // repeat here. The upload list below shows the other half: the file is not taken for a new one
  // either.
  EXPECT_TRUE(result->actions.empty());
  EXPECT_EQ(local_files(), (std::map<std::string, std::string>{{"a.txt", "first"}, {"копия.txt", "first"}}));
  EXPECT_EQ(paths_of(result->operation.uploads), (std::vector<std::string>{"копия.txt"}));
  EXPECT_TRUE(result->operation.moves.empty());
}

// ---- Edits made after the scan -----------------------------------------------------------

TEST_F(CompareTest, FileEditedAfterTheScanIsNotDeleted) {
  put_local(kA);
  const LocalScan local = scan();
  // The new content is longer than the scanned one, 14 bytes against 5, so the change is noticed
  // by size even if both writes fall on the same time stamp.
  put_local({"a.txt", "saved just now"});
  auto result = compare(catalog_of({kA}), {}, local);
  // A deletion that is put off does not fail the comparison, unlike a download that is put off: no
  // server content is missed, and the file is merely noted as deferred.
  ASSERT_TRUE(result) << error_message(result.error());
  EXPECT_EQ(result->actions, (std::vector<LocalAction>{{LocalActionKind::Deferred, "a.txt", {}}}));
  EXPECT_EQ(local_files(), (std::map<std::string, std::string>{{"a.txt", "saved just now"}}));
}

TEST_F(CompareTest, FileEditedAfterTheScanIsNotOverwrittenAndThePassWaits) {
  put_local(kA);
  const LocalScan local = scan();
  put_local({"a.txt", "saved just now"});
  // Its key comes after that of "a.txt", so its download shows that the comparison goes on past
  // the key it had to leave.
  const File other{"b.txt", "new on the server"};
  auto result = compare(catalog_of({kA}), catalog_of({kA2, other}), local);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ErrorCode::Busy);
  // The other key was still handled.
  EXPECT_EQ(local_files(), (std::map<std::string, std::string>{{"a.txt", "saved just now"},
                                                               {"b.txt", "new on the server"}}));
}

TEST_F(CompareTest, FileEditedAfterTheScanIsNotRenamedIntoAConflictCopy) {
  put_local(kA3);
  const LocalScan local = scan();
  put_local({"a.txt", "saved just now"});
  auto result = compare(catalog_of({kA}), catalog_of({kA2}), local);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ErrorCode::Busy);
  // Neither a copy nor the server's version may appear: with the rename refused, the download has
  // to wait as well, since it would replace the user's newest text.
  EXPECT_EQ(local_files(), (std::map<std::string, std::string>{{"a.txt", "saved just now"}}));
}

TEST_F(CompareTest, FileWhoseStampDiffersFromTheScanIsNotDeleted) {
  put_local(kA);
  ScannedFile seen = scan().files.begin()->second;
  // Flipping the lowest bit shifts the stamp by exactly one nanosecond and keeps it within a valid
  // second. Size and content still match, so the stamp alone has to stop the deletion.
  seen.stamp_nanoseconds ^= 1;  // same size and content, touched since
  auto result = compare(catalog_of({kA}), {}, scan_of({seen}));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->actions, (std::vector<LocalAction>{{LocalActionKind::Deferred, "a.txt", {}}}));
  EXPECT_EQ(local_files(), (std::map<std::string, std::string>{{"a.txt", "first"}}));
}

TEST_F(CompareTest, DeletionDoesNotFollowALinkOutOfTheFolder) {
  // A scan never reports a file behind a link; a stale record that names
  // one must still not reach the file behind it.
  ScratchFolder outside;
  write_file(outside.path() / "a.txt", as_bytes("first"));
  fs::create_directory_symlink(outside.path(), folder.path() / "link");
  const File behind{"link/a.txt", "first"};
  struct stat seen {};
  ASSERT_EQ(::stat((outside.path() / "a.txt").c_str(), &seen), 0);
  // Size and time are the real ones of the file behind the link, so the check against the scan
  // would find nothing changed. What must stop the deletion is the link in the path.
  const ScannedFile record{behind.path, sha256_hex(as_bytes(behind.content)), 5,
                           static_cast<std::uint64_t>(seen.st_mtim.tv_sec),
                           static_cast<std::uint64_t>(seen.st_mtim.tv_sec),
                           static_cast<std::uint32_t>(seen.st_mtim.tv_nsec)};
  auto result = compare(catalog_of({behind}), {}, scan_of({record}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ErrorCode::Invalid);
  EXPECT_TRUE(fs::exists(outside.path() / "a.txt"));
}

TEST_F(CompareTest, ServerListOutOfKeyOrderIsNoChange) {
  const File b{"b/b.txt", "b"};
  const File c{"C.txt", "c"};
  for (const File& file : {kA, b, c}) put_local(file);
  const LocalScan local = scan();
  const Catalog in_order = catalog_of({kA, b, c});
  Catalog shuffled = in_order;
  // Turns a, b, C into C, b, a. The baseline is the same shuffled list, so order is the one thing
  // that differs from the sorted result.
  std::swap(shuffled.files[0], shuffled.files[2]);
  const std::set<std::string> none;
  // The same entries in another order are the server's list: nothing to
  // publish. When the list is written out, it comes out in key order.
  for (const bool leave : {false, true}) {
    // Made anew in each round because the comparison moves the keys out of the vector. They follow
    // the shuffled list, since key and file are matched by position.
    auto keys = validate_catalog_keys(shuffled, shuffled.version);
    ASSERT_TRUE(keys);
    const CompareInput input{.baseline = shuffled, .server = shuffled, .expired_parts = none, .lost_paths = none,
                             .scan = local, .budgets = {}, .server_keys = &*keys, .baseline_equals_server = true,
                             .leave_unchanged_files = leave};
    auto result = compare_three_way(root, first->context, signers, input, clock, report);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->files_as_server);
    EXPECT_EQ(result->operation.catalog.files, leave ? std::vector<Entry>{} : in_order.files);
    EXPECT_TRUE(result->operation.uploads.empty());
    EXPECT_TRUE(result->actions.empty());
  }
}

TEST_F(CompareTest, NothingToDoOpensAndWritesNothing) {
  const File b{"b/b.txt", "b"};
  put_local(kA);
  put_local(b);
  const LocalScan local = scan();
  // Counts the calls made through this context alone. The scan is already done and the catalogue
  // is stored through the second computer's context, so neither adds to the numbers.
  testing::FaultInjectingFileSystem counting;
  TransferContext context{.client = first->client,
                          .token = first->token,
                          .master_key = master,
                          .context_id = account_id,
                          .signing_key = first->signing_key,
                          .state_dir = first->state.path(),
                          .random = system_random(),
                          .fs = counting};
  const Catalog catalog = catalog_of({kA, b});
  const std::set<std::string> none;
  auto keys = validate_catalog_keys(catalog, catalog.version);
  ASSERT_TRUE(keys);
  // Without and with what the pass lends: the validation's keys and the
  // finding that the baseline equals the server catalogue.
  for (const bool lent : {false, true}) {
    // The callback appends to one list, so without this the second round would see the paths of
    // both.
    protected_paths.clear();
    const CompareInput input{.baseline = catalog, .server = catalog, .expired_parts = none, .lost_paths = none,
                             .scan = local, .budgets = {}, .server_keys = lent ? &*keys : nullptr,
                             .baseline_equals_server = lent};
    auto result = compare_three_way(root, context, signers, input, clock, report);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->operation.catalog.files, catalog.files);
    EXPECT_TRUE(result->files_as_server);
    EXPECT_TRUE(result->actions.empty());
    EXPECT_EQ(protected_paths, (std::vector<std::string>{"a.txt", "b/b.txt"}));
  }
  // Opening, writing, renaming, removing and making folders must not happen in either round. Calls
  // that merely look at a file are not in this list and may occur.
  for (const auto call : {testing::FsCall::Open, testing::FsCall::OpenBeneath, testing::FsCall::Write,
                          testing::FsCall::Rename, testing::FsCall::Unlink, testing::FsCall::MakeDir}) {
    EXPECT_EQ(counting.calls(call), 0u) << static_cast<int>(call);
  }
}

}  // namespace
}  // namespace sc
