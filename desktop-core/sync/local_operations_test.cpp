// The shell's local actions: deleting chosen items without following links,
// restoring and purging trash entries, checking a copy of the folder.
#include "desktop-core/sync/local_operations.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "desktop-core/sync/sync_pass_test_fixture.h"

namespace sc {
namespace {

using Paths = std::vector<std::string>;

// The list names a file before its folder and a subfolder after it, so whichever path goes first,
// one that vanished along with its parent must count as deleted and not as a missing entry.
TEST_F(SyncPassTest, DeletingAFolderAndAFileInsideItDeletesTheFolderOnce) {
  put(*a, "dir/inner/x.txt", "x");
  put(*a, "dir/y.txt", "y");
  put(*a, "keep.txt", "k");
  const Paths chosen{"dir/y.txt", "dir", "dir/inner"};
  ASSERT_TRUE(delete_local_items(a->root.root, chosen).has_value());
  EXPECT_FALSE(std::filesystem::exists(a->at("dir")));
  EXPECT_TRUE(std::filesystem::exists(a->at("keep.txt")));
}

TEST_F(SyncPassTest, DeletionNeverFollowsALink) {
  ScratchFolder outside;
  write_file(outside.path() / "precious.txt", as_bytes("do not touch"));
  put(*a, "dir/x.txt", "x");
  ASSERT_EQ(::symlink(outside.path().c_str(), a->at("dir/link").c_str()), 0);
  // This link stands at the top so that it can be chosen by name, while dir/link is met only when
  // dir is taken apart.
  ASSERT_EQ(::symlink(outside.path().c_str(), a->at("top-link").c_str()), 0);
  // A chosen link is refused before anything is deleted.
  const Paths with_link{"dir", "top-link"};
  EXPECT_EQ(delete_local_items(a->root.root, with_link).error(), ErrorCode::Invalid);
  // dir comes before top-link in the list, so a call that checked and removed one path at a time
  // would already have lost this file.
  EXPECT_TRUE(std::filesystem::exists(a->at("dir/x.txt")));
  // A link inside a chosen folder is removed as a link.
  const Paths folder{"dir"};
  ASSERT_TRUE(delete_local_items(a->root.root, folder).has_value());
  EXPECT_FALSE(std::filesystem::exists(a->at("dir")));
  // The content is compared, not just the file's presence, so writing through the link would show
  // as well.
  const Bytes kept = read_file(outside.path() / "precious.txt");
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "do not touch");
}

// A case lists doc.txt, which may be deleted, ahead of one path that may not; doc.txt surviving
// then shows that the later path was checked before the first removal.
struct RefusedDeletion {
  std::string name;
  Paths paths;
  ErrorCode code;
};

class RefusedDeletionTest : public SyncPassTest, public ::testing::WithParamInterface<RefusedDeletion> {};

TEST_P(RefusedDeletionTest, NothingIsDeleted) {
  put(*a, "doc.txt", "d");
  // This file makes the layout folders of the cases exist, so their refusal is Invalid for being
  // layout folders and not Io for being absent.
  put(*a, "Всегда доступно/Документы/Проект/plan.txt", "p");
  EXPECT_EQ(delete_local_items(a->root.root, GetParam().paths).error(), GetParam().code);
  EXPECT_TRUE(std::filesystem::exists(a->at("doc.txt")));
  EXPECT_TRUE(std::filesystem::exists(a->at("Всегда доступно/Документы/Проект/plan.txt")));
}

// The last argument turns `name` into the test's suffix, so names must be unique within the suite
// and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedDeletionTest,
    ::testing::Values(RefusedDeletion{"AlwaysAvailable", {"doc.txt", "Всегда доступно"}, ErrorCode::Invalid},
                      RefusedDeletion{"LayoutSubfolder", {"doc.txt", "Всегда доступно/Документы"}, ErrorCode::Invalid},
                      RefusedDeletion{"Missing", {"doc.txt", "missing.txt"}, ErrorCode::Io},
                      RefusedDeletion{"OutsideTheFolder", {"doc.txt", "../x"}, ErrorCode::Invalid}),
    [](const auto& info) { return info.param.name; });

// The refusal covers a layout folder itself, not what lies in it: the project folder goes and its
// layout parent stays.
TEST_F(SyncPassTest, FolderInsideALayoutSubfolderCanBeDeleted) {
  put(*a, "Всегда доступно/Документы/Проект/plan.txt", "p");
  const Paths chosen{"Всегда доступно/Документы/Проект"};
  ASSERT_TRUE(delete_local_items(a->root.root, chosen).has_value());
  EXPECT_FALSE(std::filesystem::exists(a->at("Всегда доступно/Документы/Проект")));
  EXPECT_TRUE(std::filesystem::exists(a->at("Всегда доступно/Документы")));
}

// One deletion and its expected outcome. `remaining` also picks the branch of the test, so a case
// that expects failure must list at least one path there.
struct Deletion {
  std::string name;
  Paths present;         // files made first
  Paths chosen;          // given to the call
  bool unlink_fails = false;
  Paths remaining;       // reported when the call fails (empty: it succeeds)
  Paths kept;            // files that must still be there
  // GoogleTest finds this by argument-dependent lookup and prints the case name instead of the
  // bytes of the struct.
  friend void PrintTo(const Deletion& value, std::ostream* out) { *out << value.name; }
};

class DeletionTest : public SyncPassTest, public ::testing::WithParamInterface<Deletion> {};

TEST_P(DeletionTest, EveryChosenPathGoesOrTheCallSaysWhichRemain) {
  const Deletion& c = GetParam();
  // Cases with x.txt beside X.txt need a file system that tells letter case apart; on another,
  // both names would reach one file.
  for (const std::string& path : c.present) put(*a, path, path);
  // The fault lives in a->fs, which is why the call below is given that file system and not the
  // default one.
  if (c.unlink_fails) a->fs.fail(testing::FsCall::Unlink, EACCES);
  // Starting with an entry shows that the call clears the list on success and replaces it on
  // failure, rather than appending to it.
  Paths remaining{"stale"};
  auto deleted = delete_local_items(a->root.root, c.chosen, a->fs, &remaining);
  if (c.remaining.empty()) {
    EXPECT_TRUE(deleted.has_value());
    EXPECT_TRUE(remaining.empty());
    for (const std::string& path : c.chosen) EXPECT_FALSE(std::filesystem::exists(a->at(path))) << path;
  } else {
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error(), ErrorCode::Io);
    // Order counts here: the failing case chooses b.txt, a.txt, B.txt and must report a.txt,
    // B.txt, b.txt.
    EXPECT_EQ(remaining, c.remaining);
  }
  for (const std::string& path : c.kept) EXPECT_TRUE(std::filesystem::exists(a->at(path))) << path;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeletionTest,
    ::testing::Values(
        // Two files here, one key: both go, each as named.
        Deletion{"TwoNamesOfOneKey", {"x.txt", "X.txt", "keep.txt"}, {"x.txt", "X.txt"}, false, {}, {"keep.txt"}},
        Deletion{"SameNameTwice", {"x.txt", "X.txt"}, {"x.txt", "x.txt"}, false, {}, {"X.txt"}},
        // "Docs" is not the folder of "docs/b.txt" here.
        Deletion{"FolderAndAFileInItsCaseTwin",
                 {"Docs/a.txt", "docs/b.txt", "docs/c.txt"},
                 {"Docs", "docs/b.txt"},
                 false,
                 {},
                 {"docs/c.txt"}},
        Deletion{"FolderAndAFileInsideIt", {"dir/a.txt", "dir/b.txt"}, {"dir/a.txt", "dir"}, false, {}, {}},
        Deletion{"FailureSaysWhichRemain", {"a.txt", "B.txt", "b.txt"}, {"b.txt", "a.txt", "B.txt"}, true,
                 {"a.txt", "B.txt", "b.txt"}, {"a.txt", "B.txt", "b.txt"}}),
    [](const auto& info) { return info.param.name; });

TEST(ConflictName, CutsTheNameAndKeepsTheFolder) {
  // Exactly 20513 days of 86400 seconds, so midnight UTC; a date taken in a time zone west of UTC
  // would come out as February 28.
  constexpr std::uint64_t kMarch1 = 1'772'323'200;  // 2026-03-01
  // The suffix follows the extension, which stays part of the cut name and is not moved to the
  // end.
  EXPECT_EQ(conflict_name("report.docx", kMarch1, 1), "report.docx (конфликт 2026-03-01 1)");
  EXPECT_EQ(conflict_name("a/b/c.txt", kMarch1, 12), "a/b/c.txt (конфликт 2026-03-01 12)");
  const std::string long_name(250, 'x');
  // The 200-unit limit decides here: 200 ASCII bytes and the 32-byte suffix are well below 255.
  // The folder part does not count towards either limit.
  EXPECT_EQ(conflict_name("dir/" + long_name, 0, 3), "dir/" + std::string(200, 'x') + " (конфликт 1970-01-01 3)");
  // 120 Cyrillic letters are 240 bytes: the name part is cut to 110 letters,
  // so that even the suffix of n = 1000 fits 255 bytes.
  std::string cyrillic;
  std::string cut;
  for (int i = 0; i < 120; ++i) cyrillic += "Д";
  for (int i = 0; i < 110; ++i) cut += "Д";
  // With n = 1 the suffix takes 32 bytes and 111 letters would still fit (222 + 32 = 254), yet 110
  // are kept: the cut does not depend on n, so successive numbers share one name part.
  EXPECT_EQ(conflict_name("dir/" + cyrillic + ".txt", kMarch1, 1), "dir/" + cut + " (конфликт 2026-03-01 1)");
  EXPECT_EQ(conflict_name(cyrillic, kMarch1, 1000), cut + " (конфликт 2026-03-01 1000)");
  // 110 two-byte letters are 220 bytes, and the suffix with a four-digit number is 35, of which
  // the Cyrillic word takes 16.
  EXPECT_EQ(conflict_name(cyrillic, kMarch1, 1000).size(), 255u);
}

// Deletes `paths` on computer a and brings both computers and the server
// into step, so that the trash holds their entries.
void trash_files(SyncPassTest& test, const std::vector<std::pair<std::string, std::string>>& files) {
  // Files are handled one by one, so a path listed twice is created, synced and deleted twice and
  // leaves two trash entries. The first converge must precede the removal, or the catalogue would
  // never have known the file. A failed ASSERT leaves only this helper, so callers check
  // HasFatalFailure.
  for (const auto& [path, content] : files) {
    SyncPassTest::put(*test.a, path, content);
    ASSERT_TRUE(test.converge());
    std::filesystem::remove(test.a->at(path));
    ASSERT_TRUE(test.converge());
  }
}

Paths all_trash_ids(SyncPassTest& test) {
  auto head = fetch_head(test.a->context);
  auto catalog = fetch_catalog(test.a->context, *head, test.members);
  Paths ids;
  for (const TrashEntry& item : catalog->trash) ids.push_back(trash_id(item));
  return ids;
}

TEST_F(SyncPassTest, RestoringTwoEntriesOfOnePathGivesTheSecondAConflictName) {
  trash_files(*this, {{"same.txt", "first"}, {"same.txt", "second, longer"}});
  ASSERT_FALSE(HasFatalFailure());
  const Paths ids = all_trash_ids(*this);
  ASSERT_EQ(ids.size(), 2u);
  // Ids are passed in the catalogue's trash order. The first entry takes the free path, and the
  // second then finds it taken by the first.
  ASSERT_TRUE(change_trash(a->root, a->context, members, ids, true, a->clock).has_value());
  ASSERT_TRUE(converge());
  // The date in the conflict name comes from a->clock, passed to the call above, so it does not
  // depend on the day the test runs.
  const std::map<std::string, std::string> expected{{"same.txt", "first"},
                                                    {"same.txt (конфликт 2026-03-09 1)", "second, longer"}};
  EXPECT_EQ(snapshot(*a), expected);
  EXPECT_EQ(snapshot(*b), expected);
}

TEST_F(SyncPassTest, RestoringOverAnUnknownLocalFileUsesAConflictName) {
  trash_files(*this, {{"taken.txt", "old"}});
  ASSERT_FALSE(HasFatalFailure());
  // No converge follows, so only the folder on disk shows that the path is taken; looking at the
  // catalogue alone would restore the entry onto this file.
  put(*a, "taken.txt", "a new local file the catalogue does not know yet");
  ASSERT_TRUE(change_trash(a->root, a->context, members, all_trash_ids(*this), true, a->clock).has_value());
  auto head = fetch_head(a->context);
  auto catalog = fetch_catalog(a->context, *head, members);
  ASSERT_TRUE(catalog.has_value());
  // Just the restored file is listed: the call does not publish the new local taken.txt.
  ASSERT_EQ(catalog->files.size(), 1u);
  EXPECT_EQ(catalog->files[0].path, "taken.txt (конфликт 2026-03-09 1)");
  EXPECT_TRUE(catalog->trash.empty());
}

// At 244 bytes the name is storable by itself, but the 32-byte suffix would make it 276, over the
// 255-byte limit. The converge after the restore shows that both computers can write the shortened
// name.
TEST_F(SyncPassTest, RestoringALongNameOntoATakenPathUsesAConflictNameThatFits) {
  std::string name;
  std::string cut;
  for (int i = 0; i < 120; ++i) name += "Д";
  for (int i = 0; i < 110; ++i) cut += "Д";
  name += ".txt";  // 244 bytes
  trash_files(*this, {{name, "the old content"}});
  ASSERT_FALSE(HasFatalFailure());
  put(*a, name, "a new file under the same name");
  ASSERT_TRUE(change_trash(a->root, a->context, members, all_trash_ids(*this), true, a->clock).has_value());
  ASSERT_TRUE(converge());
  const std::map<std::string, std::string> expected{{name, "a new file under the same name"},
                                                    {cut + " (конфликт 2026-03-09 1)", "the old content"}};
  EXPECT_EQ(snapshot(*a), expected);
  EXPECT_EQ(snapshot(*b), expected);
}

TEST_F(SyncPassTest, ChangingIdsNotInTheTrashIsConflict) {
  put(*a, "doc.txt", "d");
  ASSERT_TRUE(converge());
  const Paths ids{"0123456789abcdef0123456789abcdef"};
  // The head is compared afterwards to show that neither refused call published a version.
  const auto before = service.folder_head(user_id);
  EXPECT_EQ(change_trash(a->root, a->context, members, ids, false, a->clock).error(), ErrorCode::Conflict);
  EXPECT_EQ(change_trash(a->root, a->context, members, ids, true, a->clock).error(), ErrorCode::Conflict);
  EXPECT_EQ(service.folder_head(user_id), before);
}

TEST_F(SyncPassTest, FolderCopyMustHoldExactlyTheCatalogueFiles) {
  put(*a, "one.txt", "1");
  put(*a, "dir/two.txt", "2");
  ASSERT_TRUE(converge());
  EXPECT_TRUE(check_folder_catalog(b->root, b->context, members).has_value());
  // Empty folders and ignored files play no part.
  std::filesystem::create_directories(b->at("empty/deeper"));
  put(*b, "Thumbs.db", "ignored");
  EXPECT_TRUE(check_folder_catalog(b->root, b->context, members).has_value());

  put(*b, "extra.txt", "e");
  EXPECT_EQ(check_folder_catalog(b->root, b->context, members).error(), ErrorCode::Conflict);
  // The extra file goes first, so that the missing one.txt is the only difference at the next
  // check.
  std::filesystem::remove(b->at("extra.txt"));
  std::filesystem::remove(b->at("one.txt"));
  EXPECT_EQ(check_folder_catalog(b->root, b->context, members).error(), ErrorCode::Conflict);
  // The set of paths matches the catalogue again, which leaves the content as the sole reason for
  // Conflict.
  put(*b, "one.txt", "changed");
  EXPECT_EQ(check_folder_catalog(b->root, b->context, members).error(), ErrorCode::Conflict);
}

}  // namespace
}  // namespace sc
