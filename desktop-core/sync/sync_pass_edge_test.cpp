// The pass's edge cases: a journal it cannot open, a fresh account, expired
// part ids that are not in increasing order, a head at its largest version,
// a sync folder that is no longer the one the baseline describes.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <limits>

#include "desktop-core/paths/temp_file.h"
#include "desktop-core/sync/sync_pass_test_fixture.h"
#include "desktop-core/transfer/catalog_store.h"

namespace sc {
namespace {

std::uint64_t inode_of(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

TEST_F(SyncPassTest, JournalSealedUnderOtherKeysCountsAsAbsent) {
  put(*a, "doc.txt", "d");
  ASSERT_TRUE(pass(*a).has_value());
  const SecretKey32 other_master = TestComputer::random_key();
  SyncComputer stranger(service.base_url(), token, other_master, account_id);
  Journal foreign;
  foreign.baseline = Catalog{.format = 1, .version = 5, .files = {}, .trash = {}};
  ASSERT_TRUE(save_journal(a->root, stranger.context, foreign).has_value());
  ASSERT_EQ(load_journal(a->root, a->context).error(), ErrorCode::Trust);

  auto result = pass(*a);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->version, 1u);
  auto journal = load_journal(a->root, a->context);
  ASSERT_TRUE(journal.has_value());
  EXPECT_EQ(journal->baseline, *result);
  EXPECT_EQ(head_version(), 1u);
}

TEST_F(SyncPassTest, FreshAccountWithAnEmptyFolderSavesOnceAndChangesNothing) {
  a->fs.reset_counts();
  auto first = pass(*a);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, empty_catalog());
  EXPECT_EQ(a->fs.calls(testing::FsCall::Rename), 1u);  // the one journal save
  EXPECT_EQ(count_requests("PUT", "/v1/folder-head"), 0u);
  EXPECT_EQ(head_version(), 0u);
  const std::uint64_t inode = inode_of(a->root.journal);
  ASSERT_NE(inode, 0u);

  a->fs.reset_counts();
  ASSERT_TRUE(pass(*a).has_value());
  EXPECT_EQ(a->fs.calls(testing::FsCall::Rename), 0u);
  // Nothing is named, renamed or removed (the layout is only checked); the journal loader's
  // private unnamed copy of the container is the only write.
  for (auto call : {testing::FsCall::LinkFd, testing::FsCall::Unlink}) {
    EXPECT_EQ(a->fs.calls(call), 0u);
  }
  EXPECT_EQ(inode_of(a->root.journal), inode);
}

struct ExpiredPages {
  std::string name;
  std::vector<std::string> bodies;  // replies of successive pages
};

class ExpiredPagesTest : public SyncPassTest, public ::testing::WithParamInterface<ExpiredPages> {};

TEST_P(ExpiredPagesTest, EndsThePassWithTrust) {
  put(*a, "doc.txt", "d");
  for (const std::string& body : GetParam().bodies) {
    service.add_fault({.method = "GET", .path = "/v1/storage/expired", .times = 1, .replace_body = body});
  }
  EXPECT_EQ(pass(*a).error(), ErrorCode::Trust);
  EXPECT_EQ(head_version(), 0u);
  EXPECT_FALSE(std::filesystem::exists(a->root.journal));
}

const std::string kId1 = "11111111111111111111111111111111";
const std::string kId2 = "22222222222222222222222222222222";

INSTANTIATE_TEST_SUITE_P(
    Pages, ExpiredPagesTest,
    ::testing::Values(ExpiredPages{"SecondIdSmaller", {"[\"" + kId2 + "\",\"" + kId1 + "\"]"}},
                      ExpiredPages{"CursorRepeated", {"[\"" + kId1 + "\"]", "[\"" + kId1 + "\"]"}},
                      ExpiredPages{"LaterPageGoesBack", {"[\"" + kId2 + "\"]", "[\"" + kId1 + "\"]"}},
                      ExpiredPages{"UpperCaseId", {"[\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\"]"}},
                      ExpiredPages{"ShortId", {"[\"abc\"]"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(SyncPassTest, HeadAtTheLargestVersionWithAChangeIsTrust) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::string id = *new_object_id(system_random());
  const Catalog top{.format = 1, .version = kMax, .files = {}, .trash = {}};
  ASSERT_TRUE(store_catalog(a->context, top, id).has_value());
  service.set_folder_head(user_id, kMax, id);
  // Without a change the pass is fine.
  ASSERT_TRUE(pass(*a).has_value());
  put(*a, "doc.txt", "d");
  EXPECT_EQ(pass(*a).error(), ErrorCode::Trust);
  auto journal = load_journal(a->root, a->context);
  ASSERT_TRUE(journal.has_value());
  EXPECT_FALSE(journal->operation.has_value());
  EXPECT_EQ(service.folder_head(user_id).first, kMax);
}

TEST_F(SyncPassTest, AnotherFolderInPlaceOfTheSyncFolderIsMissingFolder) {
  put(*a, "one.txt", "1");
  put(*a, "two.txt", "2");
  ASSERT_TRUE(converge());
  // The folder is replaced by an empty one (as an unmounted disk looks):
  // the pass must not take every file as deleted.
  const auto aside = a->root.root.parent_path() / "aside";
  std::filesystem::rename(a->root.root, aside);
  std::filesystem::create_directory(a->root.root);
  EXPECT_EQ(pass(*a).error(), ErrorCode::MissingFolder);
  EXPECT_EQ(head_version(), 1u);
  // The files coming back under the new folder are recognised.
  std::filesystem::remove_all(a->root.root);
  std::filesystem::rename(aside, a->root.root);
  ASSERT_TRUE(pass(*a).has_value());
  EXPECT_EQ(server_files(*a).size(), 2u);
}

// The folder is walked while the journal loads; two names with one key make
// the walk wait for the journal's fingerprints to choose the spelling kept.
TEST_F(SyncPassTest, ClashingNamesKeepTheJournalsSpellingAndAnUnreadableJournalEndsThePass) {
  put(*a, "Same.txt", "one");
  ASSERT_TRUE(pass(*a).has_value());
  put(*a, "SAME.txt", "two");
  ASSERT_TRUE(pass(*a).has_value());
  const auto files = server_files(*a);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files.begin()->first, "Same.txt");
  EXPECT_EQ(files.begin()->second, sha256_hex(as_bytes(std::string_view("one"))));

  // The journal cannot be read: the pass ends with Io, the waiting walk
  // released. (A journal file unchanged since the last pass is not read
  // again; this one is touched.)
  std::filesystem::last_write_time(a->root.journal, std::filesystem::file_time_type::clock::now());
  a->fs.fail(testing::FsCall::Read, EIO);
  EXPECT_EQ(pass(*a).error(), ErrorCode::Io);
  a->fs.clear_faults();
  ASSERT_TRUE(pass(*a).has_value());
  EXPECT_EQ(get(*a, "SAME.txt"), "two");
}

TEST_F(SyncPassTest, BaselineAheadOfTheServerIsReset) {
  put(*a, "doc.txt", "d");
  ASSERT_TRUE(converge());
  auto journal = load_journal(a->root, a->context);
  ASSERT_TRUE(journal.has_value());
  journal->baseline->version = 12;
  ASSERT_TRUE(save_journal(a->root, a->context, *journal).has_value());
  a->fs.reset_counts();
  ASSERT_TRUE(pass(*a).has_value());
  // Every file is hashed again and nothing is published.
  EXPECT_GE(a->fs.opened_names().size(), 1u);
  EXPECT_EQ(head_version(), 1u);
  auto after = load_journal(a->root, a->context);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->baseline->version, 1u);
}

}  // namespace
}  // namespace sc
