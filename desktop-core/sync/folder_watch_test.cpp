#include "desktop-core/sync/folder_watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "desktop-core/paths/fault_injecting_file_system.h"
#include "desktop-core/sync/local_scan.h"

namespace sc {
namespace {

namespace fs = std::filesystem;
using testing::FaultInjectingFileSystem;
using testing::FsCall;

class FolderWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/sc-watch-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    base_ = pattern;
    root_ = base_ / "folder";
    write(root_ / "a.txt", "a");
    write(root_ / "sub/b.txt", "b");
    write(root_ / "sub/deep/c.txt", "c");
    fs::create_directories(root_ / "empty");
    fs::create_directories(base_ / "outside");
    write(base_ / "outside/x.txt", "x");
    watch_ = make_system_folder_watch();
    ASSERT_NE(watch_, nullptr);
  }
  void TearDown() override {
    watch_.reset();
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  static void write(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << content;
  }
  static void touch(const fs::path& path, std::int64_t seconds) {
    const struct timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                                      {.tv_sec = static_cast<time_t>(seconds), .tv_nsec = 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }

  // One walk of the folder as a cycle makes it; gives whether it was whole.
  bool walk(FolderWatch& watch, FileSystem& files = system_file_system()) {
    watch.begin_walk();
    auto walked = list_and_walk_local_files(root_, files, &watch);
    watch.end_walk(walked.has_value());
    return walked.has_value();
  }

  fs::path base_;
  fs::path root_;
  std::unique_ptr<FolderWatch> watch_;
};

TEST_F(FolderWatchTest, NothingVouchedBeforeTheFirstWalk) { EXPECT_FALSE(watch_->unchanged()); }

TEST_F(FolderWatchTest, AWalkedFolderNobodyTouchesStaysUnchanged) {
  ASSERT_TRUE(walk(*watch_));
  EXPECT_TRUE(watch_->unchanged());
  // Reading files and listing folders is no change.
  std::ifstream(root_ / "sub/deep/c.txt").get();
  for (const auto& entry : fs::recursive_directory_iterator(root_)) (void)entry;
  ASSERT_TRUE(walk(*watch_));
  EXPECT_TRUE(watch_->unchanged());
}

// Every kind of change, anywhere in the folder, is seen; the next walk reads
// the folder as it is and vouches for it again.
TEST_F(FolderWatchTest, EveryKindOfChangeIsSeenUntilTheNextWalk) {
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"file written", [&] { std::ofstream(root_ / "sub/deep/c.txt", std::ios::app) << "more"; }},
      {"file touched", [&] { touch(root_ / "a.txt", 1'600'000'000); }},
      {"file made", [&] { write(root_ / "sub/deep/new.txt", "new"); }},
      {"file removed", [&] { fs::remove(root_ / "sub/deep/new.txt"); }},
      {"file renamed", [&] { fs::rename(root_ / "sub/b.txt", root_ / "sub/b2.txt"); }},
      {"file moved to another folder", [&] { fs::rename(root_ / "sub/b2.txt", root_ / "empty/b.txt"); }},
      {"file moved out", [&] { fs::rename(root_ / "empty/b.txt", base_ / "outside/b.txt"); }},
      {"file moved in", [&] { fs::rename(base_ / "outside/b.txt", root_ / "sub/deep/b.txt"); }},
      {"permissions", [&] { fs::permissions(root_ / "a.txt", fs::perms::owner_read | fs::perms::owner_write); }},
      {"truncated", [&] { fs::resize_file(root_ / "a.txt", 0); }},
      {"folder made", [&] { fs::create_directories(root_ / "sub/deep/deeper"); }},
      {"folder removed", [&] { fs::remove(root_ / "sub/deep/deeper"); }},
      {"folder renamed", [&] { fs::rename(root_ / "empty", root_ / "empty2"); }},
      {"folder moved out", [&] { fs::rename(root_ / "empty2", base_ / "outside/moved"); }},
      {"folder moved in", [&] { fs::rename(base_ / "outside/moved", root_ / "sub/moved"); }},
      {"link made", [&] { fs::create_symlink("a.txt", root_ / "link"); }},
  };
  ASSERT_TRUE(walk(*watch_));
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(watch_->unchanged());
    change();
    EXPECT_FALSE(watch_->unchanged());
    EXPECT_FALSE(watch_->unchanged());  // read once, still not vouched for
    ASSERT_TRUE(walk(*watch_));
  }
  EXPECT_TRUE(watch_->unchanged());
}

// A folder that left the sync folder is no longer watched: what happens in
// it later is no change, and neither is the end of its watch.
TEST_F(FolderWatchTest, AFolderMovedOutIsNoLongerWatched) {
  ASSERT_TRUE(walk(*watch_));
  fs::rename(root_ / "sub/deep", base_ / "outside/deep");
  EXPECT_FALSE(watch_->unchanged());
  ASSERT_TRUE(walk(*watch_));
  EXPECT_TRUE(watch_->unchanged());
  write(base_ / "outside/deep/later.txt", "later");
  EXPECT_TRUE(watch_->unchanged());
}

// A change made while the walk runs may have been read or not: the next
// cycle walks again.
TEST_F(FolderWatchTest, AChangeDuringTheWalkCounts) {
  FaultInjectingFileSystem files;
  bool changed = false;
  files.before(FsCall::ListDir, [&] {
    if (changed) return;
    changed = true;
    touch(root_ / "a.txt", 1'600'000'000);
  });
  ASSERT_TRUE(walk(*watch_, files));
  EXPECT_FALSE(watch_->unchanged());
  files.before(FsCall::ListDir, [] {});
  ASSERT_TRUE(walk(*watch_, files));
  EXPECT_TRUE(watch_->unchanged());
}

TEST_F(FolderWatchTest, AWalkThatFailsVouchesForNothing) {
  FaultInjectingFileSystem files;
  files.fail(FsCall::ListDir, EIO, 2, 1);
  EXPECT_FALSE(walk(*watch_, files));
  EXPECT_FALSE(watch_->unchanged());
  files.clear_faults();
  ASSERT_TRUE(walk(*watch_, files));
  EXPECT_TRUE(watch_->unchanged());
}

TEST_F(FolderWatchTest, AFileSystemNotTrustedIsNeverVouchedFor) {
  auto untrusted = make_system_folder_watch({});
  ASSERT_NE(untrusted, nullptr);
  ASSERT_TRUE(walk(*untrusted));
  EXPECT_FALSE(untrusted->unchanged());
}

// More events than the system queues: the overflow counts as a change, and
// the watch vouches again after the next walk.
TEST_F(FolderWatchTest, AnOverflowingQueueCountsAsAChange) {
  ASSERT_TRUE(walk(*watch_));
  for (int i = 0; i < 20'000; ++i) touch(root_ / (i % 2 == 0 ? "a.txt" : "sub/b.txt"), 1'600'000'000 + i);
  EXPECT_FALSE(watch_->unchanged());
  ASSERT_TRUE(walk(*watch_));
  EXPECT_TRUE(watch_->unchanged());
}

}  // namespace
}  // namespace sc
