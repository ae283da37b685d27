// Many files: a backlog larger than one change's budget takes several
// passes, and a pass over a large synchronised folder that finds nothing to
// do reads no file content and writes nothing.
//
// The full sizes take minutes under the sanitizers, so by default the
// backlog test runs with a small budget and the no-change test with 10,000
// files. SC_SYNC_SCALE=1 runs 5,000 new files against the real budget;
// SC_SYNC_SCALE_FILES sets the size of the no-change folder (e.g. 50000).
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "desktop-core/catalog/catalog_validation.h"
#include "desktop-core/paths/temp_file.h"
#include "desktop-core/sync/sync_pass_test_fixture.h"
#include "desktop-core/transfer/catalog_store.h"
#include "desktop-core/transfer/part_plan.h"

namespace sc {
namespace {

std::string file_name(std::size_t i) {
  return "d" + std::to_string(i % 50) + "/file-" + std::to_string(i) + ".txt";
}

TEST_F(SyncPassTest, BacklogLargerThanTheBudgetTakesSeveralPasses) {
  const bool full = std::getenv("SC_SYNC_SCALE") != nullptr;
  const std::size_t kFiles = full ? 5000 : 250;
  const CompareBudgets budgets = full ? CompareBudgets{} : CompareBudgets{.upload_parts = 100, .trash_parts = 100};
  for (std::size_t i = 0; i < kFiles; ++i) put(*a, file_name(i), std::to_string(i % 10));
  std::size_t published = 0;
  std::uint64_t passes = 0;
  while (published < kFiles) {
    auto catalog = pass(*a, {}, budgets);
    ASSERT_TRUE(catalog.has_value());
    ++passes;
    // Each change adds at most the budget's worth of new files.
    EXPECT_LE(catalog->files.size() - published, budgets.upload_parts);
    ASSERT_GT(catalog->files.size(), published);
    published = catalog->files.size();
  }
  EXPECT_EQ(passes, (kFiles + budgets.upload_parts - 1) / budgets.upload_parts);
  EXPECT_EQ(head_version(), passes);
  ASSERT_TRUE(pass(*b, {}, budgets).has_value());
  EXPECT_EQ(snapshot(*b).size(), kFiles);
  EXPECT_EQ(snapshot(*b), snapshot(*a));
}

TEST_F(SyncPassTest, NoChangePassOverALargeFolderReadsNoContentAndWritesNothing) {
  const char* configured = std::getenv("SC_SYNC_SCALE_FILES");
  const std::size_t files = configured ? std::strtoull(configured, nullptr, 10) : 10'000;
  // The account's catalogue already holds the folder's files: published
  // directly, as another computer would have done.
  Catalog catalog{.format = 1, .version = 1, .files = {}, .trash = {}};
  std::set<std::string> names;
  for (std::size_t i = 0; i < files; ++i) {
    const std::string content = "content of file " + std::to_string(i);
    put(*a, file_name(i), content);
    auto parts = plan_parts(content.size(), system_random());
    ASSERT_TRUE(parts.has_value());
    catalog.files.push_back(Entry{.path = file_name(i), .size = content.size(),
                                  .sha256 = sha256_hex(as_bytes(content)), .modified = 1'700'000'000,
                                  .signer = hex_string(b->public_key()), .parts = *parts});
    names.insert(std::filesystem::path(file_name(i)).filename().string());
  }
  auto index = index_catalog_files(catalog);
  ASSERT_TRUE(index.has_value());
  catalog.files.clear();
  for (auto& [key, entry] : *index) catalog.files.push_back(std::move(entry));
  const std::string id = *new_object_id(system_random());
  ASSERT_TRUE(store_catalog(b->context, catalog, id).has_value());
  service.set_folder_head(user_id, 1, id);

  // The first pass hashes every file once and records the fingerprints.
  auto first = pass(*a);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, catalog);
  struct stat before {};
  ASSERT_EQ(::stat(a->root.journal.c_str(), &before), 0);

  a->fs.reset_counts();
  service.clear_requests();
  auto second = pass(*a);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, catalog);
  std::size_t content_opens = 0;
  for (const std::string& opened : a->fs.opened_names()) {
    if (names.contains(std::filesystem::path(opened).filename().string())) ++content_opens;
  }
  EXPECT_EQ(content_opens, 0u);
  EXPECT_EQ(a->fs.calls(testing::FsCall::Rename), 0u);
  EXPECT_EQ(a->fs.calls(testing::FsCall::LinkFd), 0u);
  struct stat after {};
  ASSERT_EQ(::stat(a->root.journal.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(count_requests("PUT", "/"), 0u);
  EXPECT_EQ(count_requests("POST", "/"), 0u);
}

// Beside the large folder above: a pass over files it published itself makes
// no call of the file-system layer that writes, moves or removes, and opens
// folders and its journal only.
TEST_F(SyncPassTest, NoChangePassMakesNoWritingCallAndOpensNoFile) {
  std::set<std::string> names;
  for (std::size_t i = 0; i < 60; ++i) {
    put(*a, file_name(i), "content " + std::to_string(i));
    names.insert(std::filesystem::path(file_name(i)).filename().string());
  }
  put(*a, "top.txt", "at the top");
  names.insert("top.txt");
  auto first = pass(*a);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->files.size(), 61u);
  auto settled = pass(*a);  // the first pass's journal is now the baseline
  ASSERT_TRUE(settled.has_value());

  struct stat before {};
  ASSERT_EQ(::stat(a->root.root.c_str(), &before), 0);
  a->fs.reset_counts();
  service.clear_requests();
  auto again = pass(*a);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);
  // The layout's folders are asked for again, but they exist: the folder
  // itself is left as it was.
  struct stat after {};
  ASSERT_EQ(::stat(a->root.root.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  for (const auto call : {testing::FsCall::Write, testing::FsCall::Sync, testing::FsCall::Truncate,
                          testing::FsCall::Allocate, testing::FsCall::Rename, testing::FsCall::Unlink,
                          testing::FsCall::LinkFd}) {
    EXPECT_EQ(a->fs.calls(call), 0u) << "call kind " << static_cast<int>(call);
  }
  for (const std::string& opened : a->fs.opened_names()) {
    EXPECT_FALSE(names.contains(std::filesystem::path(opened).filename().string())) << opened;
  }
  EXPECT_GT(a->fs.calls(testing::FsCall::ListDir), 0u);  // the walk did go through the layer
  EXPECT_EQ(count_requests("PUT", "/"), 0u);
  EXPECT_EQ(count_requests("POST", "/"), 0u);
}

// Every part a pass seals or downloads goes through a temporary file; the
// pass makes one and reuses it for all of them, on both sides.
TEST_F(SyncPassTest, APassMakesOneTemporaryFileForAllItsParts) {
  constexpr std::size_t kFiles = 12;
  for (std::size_t i = 0; i < kFiles; ++i) put(*a, file_name(i), "content " + std::to_string(i));
  const auto temporary_files_made = [](testing::FaultInjectingFileSystem& fs) {
    std::size_t made = 0;
    for (const std::string& opened : fs.opened_names()) made += opened == "." ? 1 : 0;
    return made;
  };
  a->fs.reset_counts();
  service.clear_requests();
  auto sent = pass(*a);
  ASSERT_TRUE(sent.has_value());
  ASSERT_EQ(sent->files.size(), kFiles);
  EXPECT_EQ(count_requests("PUT", "/v1/objects/"), kFiles + 1);  // the files' parts and the catalogue
  EXPECT_EQ(temporary_files_made(a->fs), 1u);

  b->fs.reset_counts();
  ASSERT_TRUE(pass(*b).has_value());
  EXPECT_EQ(snapshot(*b), snapshot(*a));
  EXPECT_EQ(temporary_files_made(b->fs), 1u);
}

}  // namespace
}  // namespace sc
