/*
 * Exercises the choice of a conflict copy's name and the guarded rename and removal of local
 * files, on real files in a scratch folder. A fault-injecting file system takes over where a call
 * has to fail or another program has to step in at an exact moment. The fixture's clock is set to
 * kToday, which is why the expected names carry 2026-03-09.
 */
#include "desktop-core/sync/conflict_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "desktop-core/paths/checked_paths.h"
#include "desktop-core/paths/fault_injecting_file_system.h"
#include "desktop-core/paths/path_rules.h"
#include "desktop-core/sync/guarded_local_change.h"
#include "desktop-core/transfer/transfer_test_fixture.h"

namespace sc {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kToday = 1'773'057'600;  // 2026-03-09 12:00 UTC

TEST(ConflictDate, IsTheUtcDayWithFourDigitYears) {
  EXPECT_EQ(conflict_date(0), "1970-01-01");
  EXPECT_EQ(conflict_date(kToday), "2026-03-09");
  // Noon plus 43,199 seconds is 23:59:59, the last second of that day; one second more starts the
  // next.
  EXPECT_EQ(conflict_date(1'773'100'799), "2026-03-09");
  EXPECT_EQ(conflict_date(1'773'100'800), "2026-03-10");
  // Exactly 11,016 days after the epoch: the leap day of a century year that has one.
  EXPECT_EQ(conflict_date(951'782'400), "2000-02-29");
  // The clamp has to come before the division: 2^64 / 86,400 is about 2.1e14 days, far more than
  // an int holds.
  EXPECT_EQ(conflict_date(UINT64_MAX), "9999-12-31");
}

// The calls under test work relative to `dir`, while put() and content() reach the same folder by
// path, so results are checked independently of that handle.
class ConflictFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_directory(folder.path());
    ASSERT_TRUE(opened);
    dir = std::move(*opened);
  }
  void put(const std::string& name, std::string_view content) { write_file(folder.path() / name, as_bytes(content)); }
  // The file as a scan would record it now.
  [[nodiscard]] ScannedFile scanned_now(const std::string& name) const {
    // A fresh stat ties the record to the file as it stands at this moment; a test takes it before
    // it lets anything else happen.
    auto seen = system_file_system().stat_at(dir.get(), name);
    EXPECT_TRUE(seen);
    if (!seen) return {};
    return ScannedFile{name, std::string(64, '0'), seen->size, static_cast<std::uint64_t>(seen->mtime_seconds),
                       static_cast<std::uint64_t>(seen->mtime_seconds), seen->mtime_nanoseconds, seen->inode};
  }
  [[nodiscard]] std::string content(const std::string& name) const {
    const Bytes bytes = read_file(folder.path() / name);
    return {bytes.begin(), bytes.end()};
  }

  ScratchFolder folder;
  UniqueFd dir;
  ManualClock clock{MonoTime{0}, kToday};
};

TEST_F(ConflictFolder, OnlyAMissingNameIsFree) {
  testing::FaultInjectingFileSystem faulty;
  // EACCES leaves open whether the name exists, so the search ends with an error at the first
  // candidate instead of moving on to the next counter.
  faulty.fail(testing::FsCall::Stat, EACCES);
  EXPECT_EQ(conflict_copy_name(faulty, dir.get(), "report.pdf", {}, clock).error(), ErrorCode::Io);

  auto name = conflict_copy_name(system_file_system(), dir.get(), "report.pdf", {}, clock);
  ASSERT_TRUE(name);
  EXPECT_EQ(name->path, "report.pdf (конфликт 2026-03-09 1)");
  // A path without a slash has an empty prefix, so the leaf is the whole path.
  EXPECT_EQ(name->leaf, name->path);
  EXPECT_EQ(name->key, *sanitize_path_component(name->path));
}

TEST_F(ConflictFolder, NameIsCutToWholeCharactersThatFitTheFolder) {
  // 120 two-byte letters and a three-byte one: a valid 243-byte name whose
  // copy would not fit 255 bytes without a further cut.
  std::string name;
  for (int i = 0; i < 120; ++i) name += "я";
  name += "…";
  // The longest suffix, with counter 1000, takes 35 bytes: 16 for the eight Cyrillic letters and
  // 19 for the rest. That leaves 220 of the 255 bytes for the old name, or 110 of the two-byte
  // letters. Uncut, even counter 1 would give 243 + 32 = 275 bytes.
  auto copy = conflict_copy_name(system_file_system(), dir.get(), name, {}, clock);
  ASSERT_TRUE(copy);
  EXPECT_LE(copy->leaf.size(), 255u);
  EXPECT_EQ(check_name(copy->leaf), NameFault::None);
  // What stands before the suffix must be the beginning of the old name, so the cut may only drop
  // characters from its end.
  EXPECT_TRUE(name.starts_with(copy->leaf.substr(0, copy->leaf.find(" (конфликт"))));
  // Creating the file shows that the real file system accepts the name, not just the length check
  // above.
  put(copy->leaf, "fits");
  EXPECT_EQ(content(copy->leaf), "fits");
}

TEST_F(ConflictFolder, AllThousandNamesTakenIsConflict) {
  std::map<std::string, Entry> next_files;
  for (unsigned n = 1; n <= kMaxConflictCounter; ++n) {
    // Has to spell the generated names exactly, date included; one differing character would leave
    // a candidate free and the search would succeed.
    const std::string path = "a (конфликт 2026-03-09 " + std::to_string(n) + ")";
    next_files.emplace(*sanitize_path_component(path), Entry{.path = path});
  }
  // Nothing exists on disk here, so the callback alone claims the names. It is asked about path
  // keys, hence the map is keyed by them and not by the paths.
  EXPECT_EQ(conflict_copy_name(system_file_system(), dir.get(), "a",
                               [&](const std::string& key) { return next_files.contains(key); }, clock).error(),
            ErrorCode::Conflict);
}

TEST_F(ConflictFolder, RenameNeverReplacesANameTakenMeanwhile) {
  put("a.txt", "mine");
  const ScannedFile scanned = scanned_now("a.txt");
  put("copy", "someone else's");
  // A taken target is an outcome, Changed, and not an error; neither file may lose its content.
  auto renamed = rename_if_unchanged(system_file_system(), dir.get(), "a.txt", "copy", scanned);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(*renamed, GuardedOutcome::Changed);
  EXPECT_EQ(content("a.txt"), "mine");
  EXPECT_EQ(content("copy"), "someone else's");

  // The same record still fits, because the refused rename left a.txt as it was.
  renamed = rename_if_unchanged(system_file_system(), dir.get(), "a.txt", "free", scanned);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(*renamed, GuardedOutcome::Done);
  EXPECT_EQ(content("free"), "mine");
  EXPECT_FALSE(fs::exists(folder.path() / "a.txt"));
}

TEST_F(ConflictFolder, NameTakenJustBeforeTheRenameIsKeptAndAFailedRenameIsIo) {
  put("a.txt", "mine");
  const ScannedFile scanned = scanned_now("a.txt");
  testing::FaultInjectingFileSystem faulty;
  // Another program takes the name between the check and the rename.
  faulty.before(testing::FsCall::Rename, [&] { put("copy", "someone else's"); });
  // `copy` does not exist yet when the call starts, so looking for it beforehand is not enough:
  // the rename itself must refuse to replace a file.
  auto renamed = rename_if_unchanged(faulty, dir.get(), "a.txt", "copy", scanned);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(*renamed, GuardedOutcome::Changed);
  EXPECT_EQ(content("a.txt"), "mine");
  EXPECT_EQ(content("copy"), "someone else's");

  // EIO does not mean that the name is taken, so it comes back as an error where an occupied name
  // gives Changed.
  testing::FaultInjectingFileSystem failing;
  failing.fail(testing::FsCall::Rename, EIO);
  EXPECT_EQ(rename_if_unchanged(failing, dir.get(), "a.txt", "free", scanned).error(), ErrorCode::Io);
  EXPECT_EQ(content("a.txt"), "mine");
  EXPECT_FALSE(fs::exists(folder.path() / "free"));
}

TEST_F(ConflictFolder, RemovalLeavesAFileThatIsNotTheScannedOne) {
  put("a.txt", "mine");
  const ScannedFile scanned = scanned_now("a.txt");
  // Altering the record instead of the file makes exactly one field differ, so the refusal can
  // only come from the size.
  ScannedFile other_size = scanned;
  other_size.size += 1;
  EXPECT_EQ(*remove_if_unchanged(system_file_system(), dir.get(), "a.txt", other_size), GuardedOutcome::Changed);
  EXPECT_EQ(content("a.txt"), "mine");
  // A save that writes a new file and renames it over the old name keeps the
  // size and may keep the stamp, but the file is another one.
  ScannedFile other_inode = scanned;
  other_inode.inode += 1;
  EXPECT_EQ(*remove_if_unchanged(system_file_system(), dir.get(), "a.txt", other_inode), GuardedOutcome::Changed);
  EXPECT_EQ(content("a.txt"), "mine");
  // With the unaltered record the removal goes through, which shows that the two refusals above
  // came from the altered fields.
  EXPECT_EQ(*remove_if_unchanged(system_file_system(), dir.get(), "a.txt", scanned), GuardedOutcome::Done);
  EXPECT_FALSE(fs::exists(folder.path() / "a.txt"));
  // Already gone is what the removal wanted.
  EXPECT_EQ(*remove_if_unchanged(system_file_system(), dir.get(), "a.txt", scanned), GuardedOutcome::Done);
}

// Only a tree of empty folders goes; a file, a link or anything else at any
// depth keeps every folder of it.
TEST_F(ConflictFolder, EmptyFolderTreeGoesAndAnyFileKeepsIt) {
  fs::create_directories(folder.path() / "Empty/Deeper/Deepest");
  fs::create_directories(folder.path() / "Empty/Beside");
  // Both branches hold nothing but folders, so the whole tree goes, including the named folder
  // itself.
  EXPECT_TRUE(remove_empty_folder_tree(system_file_system(), dir.get(), "Empty"));
  EXPECT_FALSE(fs::exists(folder.path() / "Empty"));

  for (const char* kept : {"Holds/Deeper/file.txt", "Holds/Deeper/link"}) {
    SCOPED_TRACE(kept);
    fs::create_directories(folder.path() / "Holds/Deeper");
    fs::create_directories(folder.path() / "Holds/Empty");
    if (std::string_view(kept).ends_with("link")) {
      // The link points to an empty folder: code that followed it would find nothing worth keeping
      // and remove the tree.
      fs::create_directory_symlink(folder.path() / "Holds/Empty", folder.path() / kept);
    } else {
      put(kept, "the user's");
    }
    EXPECT_FALSE(remove_empty_folder_tree(system_file_system(), dir.get(), "Holds"));
    // exists() follows a link, so it would be false for one whose target is gone; is_symlink()
    // looks at the link itself.
    EXPECT_TRUE(fs::exists(folder.path() / kept) || fs::is_symlink(folder.path() / kept));
    // The empty sibling must stay as well: a tree that is kept may not be pruned branch by branch.
    EXPECT_TRUE(fs::exists(folder.path() / "Holds/Empty"));
    // The next round builds its own tree, so what kept this one must not be left in it.
    fs::remove_all(folder.path() / "Holds");
  }

  // A regular file given as the tree is refused and keeps its content.
  put("plain.txt", "not a folder");
  EXPECT_FALSE(remove_empty_folder_tree(system_file_system(), dir.get(), "plain.txt"));
  EXPECT_EQ(content("plain.txt"), "not a folder");
}

}  // namespace
}  // namespace sc
