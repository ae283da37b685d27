/*
 * Exercises opening and creating the sync folder against a real file system, then the path
 * predicates and the clock helper as pure functions. The folder tests run in a fixture that builds
 * a fresh temporary tree, call the open or create function, and check both the returned error code
 * and what is left on disk. The predicate tests walk tables of relative paths and print the
 * failing path.
 */
#include "desktop-core/sync/sync_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace sc {
namespace {

namespace fs = std::filesystem;

// The sync and state folders are siblings under one base, so neither contains the other; tests
// that need nesting or bad paths add them to the same base, which is removed as a whole.
class SyncRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/sc-root-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    // mkdtemp has filled in the X's of the pattern by now. Resolving links in the result keeps the
    // later exact path comparisons valid where /tmp is itself a link.
    base_ = fs::canonical(pattern);
    sync_ = base_ / "Sync";
    state_ = base_ / "state";
    fs::create_directories(sync_);
    fs::create_directories(state_);
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  fs::path base_;
  fs::path sync_;
  fs::path state_;
};

TEST_F(SyncRootTest, OpensAndCreatesTheLayoutOnce) {
  auto root = open_sync_root(sync_, state_);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->root, sync_);
  EXPECT_EQ(root->journal, state_ / "sync.e1");
  for (const char* sub : {"Документы", "Изображения", "Загрузки"})
    EXPECT_TRUE(fs::is_directory(sync_ / "Всегда доступно" / sub)) << sub;
  // Creating an entry in a directory updates its modification time, so an equal stamp after the
  // second open shows no subfolder was made again.
  const auto stamp = fs::last_write_time(sync_ / "Всегда доступно");
  ASSERT_TRUE(open_sync_root(sync_, state_));
  EXPECT_EQ(fs::last_write_time(sync_ / "Всегда доступно"), stamp);
}

TEST_F(SyncRootTest, FolderChecks) {
  fs::create_directory_symlink(sync_, base_ / "via-link");
  EXPECT_EQ(open_sync_root(base_ / "via-link", state_).error(), ErrorCode::MissingFolder);
  // A trailing slash makes the system follow the link, so this spelling could pass a check that
  // the plain one fails.
  EXPECT_EQ(open_sync_root(base_ / "via-link/", state_).error(), ErrorCode::MissingFolder);
  EXPECT_EQ(open_sync_root(base_ / "missing", state_).error(), ErrorCode::MissingFolder);
  std::ofstream(base_ / "file") << "x";
  EXPECT_EQ(open_sync_root(base_ / "file", state_).error(), ErrorCode::MissingFolder);
  EXPECT_EQ(open_sync_root(sync_, base_ / "no-state").error(), ErrorCode::Io);
  EXPECT_EQ(open_sync_root(sync_, base_ / "file").error(), ErrorCode::Invalid);

  // Overlap is refused in both directions, and also when the two paths are equal.
  fs::create_directories(sync_ / "inner-state");
  EXPECT_EQ(open_sync_root(sync_, sync_ / "inner-state").error(), ErrorCode::Invalid);
  fs::create_directories(state_ / "inner-sync");
  EXPECT_EQ(open_sync_root(state_ / "inner-sync", state_).error(), ErrorCode::Invalid);
  EXPECT_EQ(open_sync_root(sync_, sync_).error(), ErrorCode::Invalid);
  // A sibling whose name only shares a prefix is fine.
  fs::create_directories(base_ / "SyncState");
  EXPECT_TRUE(open_sync_root(sync_, base_ / "SyncState"));
}

TEST_F(SyncRootTest, LayoutFailures) {
  std::ofstream(sync_ / "Всегда доступно") << "a file in the way";
  EXPECT_EQ(open_sync_root(sync_, state_).error(), ErrorCode::Io);
  fs::remove(sync_ / "Всегда доступно");
  fs::create_directories(base_ / "elsewhere");
  fs::create_directory_symlink(base_ / "elsewhere", sync_ / "Всегда доступно");
  EXPECT_EQ(open_sync_root(sync_, state_).error(), ErrorCode::Invalid);
  // The refusal must come before any subfolder is made, or the layout would be created through the
  // link.
  EXPECT_TRUE(fs::is_empty(base_ / "elsewhere"));
}

TEST_F(SyncRootTest, CreateMakesMissingParents) {
  auto root = create_sync_root(base_ / "new" / "deeper" / "Sync", state_);
  ASSERT_TRUE(root);
  EXPECT_TRUE(fs::is_directory(base_ / "new" / "deeper" / "Sync" / "Всегда доступно" / "Загрузки"));
  std::ofstream(base_ / "blocker") << "x";
  EXPECT_EQ(create_sync_root(base_ / "blocker" / "Sync", state_).error(), ErrorCode::Io);
}

TEST(LayoutPredicates, Table) {
  // For "Всегда доступно/Документы", layout and always hold but in_subfolder does not: that one
  // needs something beneath the subfolder.
  struct Case {
    const char* path;
    bool layout;
    bool in_subfolder;
    bool always;
  };
  const Case cases[] = {
      {"Всегда доступно", true, false, false},
      {"Всегда доступно/a.txt", false, false, true},
      {"Всегда доступно/Документы", true, false, true},
      {"Всегда доступно/Документы/a.txt", false, true, true},
      {"Всегда доступно/Документы/Сканы", false, true, true},
      {"ВСЕГДА ДОСТУПНО", true, false, false},
      {"ВСЕГДА ДОСТУПНО/ДОКУМЕНТЫ", true, false, true},
      {"ВСЕГДА ДОСТУПНО/ЗАГРУЗКИ/x", false, true, true},
      {"всегда доступно/изображения/x", false, true, true},
      {"Другое/a.txt", false, false, false},
      {"Всегда доступно/Прочее/a.txt", false, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_layout_folder(c.path), c.layout) << c.path;
    EXPECT_EQ(in_layout_subfolder(c.path), c.in_subfolder) << c.path;
    EXPECT_EQ(is_always_available(c.path), c.always) << c.path;
  }
}

TEST(IgnoredNames, Table) {
  for (const char* name : {"~$отчёт.docx", ".~lock.a.odt#", "Thumbs.db", "DESKTOP.INI", "a.TMP", "x.crdownload",
                           "v.part", "v.partial", ".tmp", "dir/sub/.tmp", "~$", "dir/Thumbs.db", ".~LOCK.b.odt#",
                           "A.PARTIAL", "Desktop.Ini"})
    EXPECT_TRUE(is_ignored_name(name)) << name;
  // Only the last path component counts, so a file inside a folder called thumbs.db is kept, and a
  // Cyrillic look-alike extension does not match.
  for (const char* name : {"a", "thumbs.db.txt", ".~lock.a.odt", "a.tmp.txt", "partial", "thumbs.db/x.txt",
                           "ТЕМП.ТМП"})
    EXPECT_FALSE(is_ignored_name(name)) << name;
}

TEST(Clock, UnixSeconds) {
  ManualClock clock(MonoTime{0}, 1'234);
  EXPECT_EQ(now_unix_seconds(clock), 1'234u);
}

}  // namespace
}  // namespace sc
