// The server catalogue a pass keeps for the next one: taken from memory only
// while the head, the account, its key and the signer's membership are the
// ones it was fetched under; fetched again otherwise.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop-core/sync/catalog_memo.h"
#include "desktop-core/sync/sync_pass_test_fixture.h"

namespace sc {
namespace {

std::string object_path(const std::string& id) { return "/v1/objects/" + id + "/data"; }

TEST_F(SyncPassTest, UnchangedHeadIsTakenFromMemoryAndAMovedOneIsFetched) {
  put(*a, "doc.txt", "first");
  ASSERT_TRUE(pass(*a).has_value());  // publishes version 1
  ASSERT_TRUE(pass(*a).has_value());  // fetches it
  const std::string first_id = service.folder_head(user_id).second;

  service.clear_requests();
  auto again = pass(*a);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->version, 1u);
  ASSERT_EQ(again->files.size(), 1u);
  EXPECT_EQ(again->files[0].path, "doc.txt");
  EXPECT_EQ(count_requests("GET", "/v1/folder-head"), 1u);  // the head is still read every pass
  EXPECT_EQ(count_requests("GET", object_path(first_id)), 0u);

  put(*b, "other.txt", "second");
  ASSERT_TRUE(pass(*b).has_value());  // downloads doc.txt, publishes version 2
  ASSERT_EQ(head_version(), 2u);
  const std::string second_id = service.folder_head(user_id).second;

  service.clear_requests();
  auto moved = pass(*a);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->version, 2u);
  EXPECT_EQ(count_requests("GET", object_path(second_id)), 1u);
  EXPECT_EQ(snapshot(*a), snapshot(*b));

  // The catalogue of version 2 is now the one kept.
  service.clear_requests();
  ASSERT_TRUE(pass(*a).has_value());
  EXPECT_EQ(count_requests("GET", object_path(second_id)), 0u);
}

TEST_F(SyncPassTest, KeptCatalogueWhoseSignerIsNoLongerAMemberIsFetchedAndRefused) {
  put(*a, "doc.txt", "signed by a");
  ASSERT_TRUE(pass(*a).has_value());
  ASSERT_TRUE(pass(*a).has_value());  // keeps version 1, signed by a
  const std::string id = service.folder_head(user_id).second;

  members = {b->public_key()};
  service.clear_requests();
  auto refused = pass(*a);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ErrorCode::Trust);
  EXPECT_EQ(count_requests("GET", object_path(id)), 1u);
}

TEST_F(SyncPassTest, CatalogueMemoAnswersOnlyForTheHeadAccountKeyAndSignerItKept) {
  const Id16 id_bytes{1, 2, 3};
  const std::string id = hex_string(id_bytes);
  const Head head{.version = 4, .object = id};
  const PublicKey32 signer = a->public_key();
  const std::vector<PublicKey32> accepted = {b->public_key(), signer};
  auto kept = std::make_shared<const RememberedCatalog>(
      RememberedCatalog{FetchedCatalog{Catalog{.format = 1, .version = 4, .files = {}, .trash = {}}, {}, signer},
                        KnownCatalogText{}});
  CatalogMemo memo;
  EXPECT_EQ(memo.recall(a->context, head, accepted), nullptr);
  memo.remember(a->context, head, signer, kept);
  EXPECT_EQ(memo.recall(a->context, head, accepted), kept);

  Id16 other_account = account_id;
  other_account[0] ^= 1;
  const SecretKey32 other_master = TestComputer::random_key();
  const TransferContext other_account_context{.client = a->client, .token = a->token, .master_key = master,
                                              .context_id = other_account, .signing_key = a->signing_key,
                                              .state_dir = a->state.path(), .random = system_random(), .fs = a->fs};
  const TransferContext other_key_context{.client = a->client, .token = a->token, .master_key = other_master,
                                          .context_id = account_id, .signing_key = a->signing_key,
                                          .state_dir = a->state.path(), .random = system_random(), .fs = a->fs};
  struct Case {
    const char* what;
    const TransferContext& context;
    Head head;
    std::vector<PublicKey32> accepted;
  };
  const Case misses[] = {
      {"next version", a->context, Head{.version = 5, .object = id}, accepted},
      {"other object", a->context, Head{.version = 4, .object = std::string(32, 'f')}, accepted},
      {"no object", a->context, Head{.version = 4, .object = std::nullopt}, accepted},
      {"other account", other_account_context, head, accepted},
      {"other key", other_key_context, head, accepted},
      {"signer not accepted", a->context, head, {b->public_key()}},
      {"nobody accepted", a->context, head, {}},
  };
  for (const Case& miss : misses) {
    EXPECT_EQ(memo.recall(miss.context, miss.head, miss.accepted), nullptr) << miss.what;
  }
  EXPECT_EQ(memo.recall(a->context, head, accepted), kept);  // still kept

  memo.remember(a->context, Head{.version = 0, .object = std::nullopt}, signer, kept);
  EXPECT_EQ(memo.recall(a->context, head, accepted), nullptr);  // a head without object is never kept
}

// A pass that found nothing to do, given again while the caller vouches for
// the folder: the same catalogue and skipped entries, from the head and the
// expired parts alone, with nothing walked, read or reported. Anything it
// depended on that moved makes the pass run in full.
TEST_F(SyncPassTest, APassThatFoundNothingToDoIsGivenAgainOnlyWhileNothingItDependsOnMoved) {
  put(*a, "doc.txt", "first");
  std::filesystem::create_symlink("doc.txt", a->root.root / "link");
  ASSERT_TRUE(pass(*a).has_value());  // publishes
  ASSERT_TRUE(pass(*a).has_value());  // finds nothing to do
  ASSERT_TRUE(a->memory.settled.has_value());

  std::size_t events = 0;
  const ProgressCallback count = [&events](const SyncProgress&) { ++events; };
  struct Seen {
    Result<SharedCatalog> catalog;
    std::vector<SkippedEntry> skipped;
    std::size_t listings = 0;
    std::size_t events = 0;
  };
  const auto quiet_pass = [&](bool vouched) {
    a->fs.reset_counts();
    events = 0;
    service.clear_requests();
    Seen seen{.catalog = std::unexpected(ErrorCode::Io)};
    seen.catalog = sync_pass(a->root, a->context, members, count, a->clock, {}, &seen.skipped, &a->memory, nullptr,
                             vouched);
    seen.listings = a->fs.calls(testing::FsCall::ListDir);
    seen.events = events;
    return seen;
  };

  const Seen full = quiet_pass(false);
  ASSERT_TRUE(full.catalog.has_value());
  EXPECT_GT(full.listings, 0u);
  EXPECT_EQ(full.events, 1u);  // doc.txt protected
  const Seen quiet = quiet_pass(true);
  ASSERT_TRUE(quiet.catalog.has_value());
  EXPECT_EQ(*quiet.catalog, *full.catalog);  // the very catalogue
  EXPECT_EQ(quiet.skipped, full.skipped);
  ASSERT_EQ(quiet.skipped.size(), 1u);
  EXPECT_EQ(quiet.skipped[0].path, "link");
  EXPECT_EQ(quiet.listings, 0u);
  EXPECT_EQ(quiet.events, 0u);
  EXPECT_EQ(count_requests("GET", "/v1/folder-head"), 1u);
  EXPECT_EQ(count_requests("GET", "/v1/storage/expired"), 1u);
  EXPECT_EQ(count_requests("GET", "/v1/objects/"), 0u);

  // Each of these moves something the pass depends on: the pass runs in
  // full (it walks), and the one after it is quiet again.
  const std::vector<std::pair<std::string, std::function<void()>>> moves = {
      {"journal",
       [&] {
         std::filesystem::copy_file(a->root.journal, a->root.journal.string() + ".copy");
         std::filesystem::rename(a->root.journal.string() + ".copy", a->root.journal);
       }},
      {"head",
       [&] {
         put(*b, "other.txt", "from b");
         ASSERT_TRUE(pass(*b).has_value());
       }},
      {"members", [&] { members.push_back(ed25519_public_key(TestComputer::random_key())); }},
  };
  for (const auto& [what, move] : moves) {
    SCOPED_TRACE(what);
    move();
    const Seen moved = quiet_pass(true);
    ASSERT_TRUE(moved.catalog.has_value());
    EXPECT_GT(moved.listings, 0u);
    // After a download, one pass records the file's fingerprint and the
    // next finds nothing to do.
    for (int i = 0; i < 2 && !a->memory.settled; ++i) ASSERT_TRUE(pass(*a).has_value());
    EXPECT_EQ(quiet_pass(true).listings, 0u);
  }
  EXPECT_EQ(get(*a, "other.txt"), "from b");
}

}  // namespace
}  // namespace sc
