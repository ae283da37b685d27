/*
 * Exercises the folder list through a file system that counts sync calls and can be told to fail
 * them. The tests open real folders under a scratch directory, hand the handles to keep(), and
 * compare the sync count before and after a flush. The count runs on through a test, so a later
 * expectation includes the earlier syncs.
 */
#include "desktop-core/transfer/folder_flushes.h"

#include <gtest/gtest.h>
#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "desktop-core/paths/fault_injecting_file_system.h"
#include "desktop-core/transfer/transfer_test_fixture.h"

namespace sc {
namespace {

class FolderFlushesTest : public ::testing::Test {
 protected:
  UniqueFd open_folder(const std::string& name) {
    std::filesystem::create_directories(scratch_.path() / name);
    auto fd = fs_.open_at(AT_FDCWD, (scratch_.path() / name).string(), O_RDONLY | O_DIRECTORY, 0);
    EXPECT_TRUE(fd.has_value());
    return fd ? std::move(*fd) : UniqueFd();
  }

  ScratchFolder scratch_;
  testing::FaultInjectingFileSystem fs_;
};

TEST_F(FolderFlushesTest, EachFolderIsFlushedOnceWhateverHandleItCameBy) {
  FolderFlushes flushes(fs_);
  // Five handles but three inodes: the second a and b are opened anew, so only device and inode
  // can match them to the first.
  for (const char* name : {"a", "b", "a", "a/..", "b"}) {
    ASSERT_TRUE(flushes.keep(open_folder(name)).has_value()) << name;
  }
  EXPECT_EQ(fs_.calls(testing::FsCall::Sync), 0u);
  ASSERT_TRUE(flushes.flush().has_value());
  EXPECT_EQ(fs_.calls(testing::FsCall::Sync), 3u);  // a, b and the scratch folder
  EXPECT_TRUE(flushes.empty());
  // With nothing kept, flush() succeeds without a sync and the count stays at 3.
  ASSERT_TRUE(flushes.flush().has_value());
  EXPECT_EQ(fs_.calls(testing::FsCall::Sync), 3u);
}

TEST_F(FolderFlushesTest, FailedFlushIsIoAfterTryingEveryFolder) {
  FolderFlushes flushes(fs_);
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(flushes.keep(open_folder(name)).has_value());
  fs_.fail(testing::FsCall::Sync, EIO, 0, 1);
  EXPECT_EQ(flushes.flush().error(), ErrorCode::Io);
  EXPECT_EQ(fs_.calls(testing::FsCall::Sync), 3u);
  EXPECT_TRUE(flushes.empty());
}

TEST_F(FolderFlushesTest, ManyFoldersAreFlushedBeforeMoreAreKept) {
  FolderFlushes flushes(fs_);
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(flushes.keep(open_folder("f" + std::to_string(i))).has_value());
  EXPECT_EQ(fs_.calls(testing::FsCall::Sync), 0u);
  // The 65th folder finds the list full: the 64 kept ones are synced first and it is then kept
  // alone, which the next flush brings to 65.
  ASSERT_TRUE(flushes.keep(open_folder("one more")).has_value());
  EXPECT_EQ(fs_.calls(testing::FsCall::Sync), 64u);
  ASSERT_TRUE(flushes.flush().has_value());
  EXPECT_EQ(fs_.calls(testing::FsCall::Sync), 65u);

  // A failed flush on the way refuses the folder that would not fit.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(flushes.keep(open_folder("g" + std::to_string(i))).has_value());
  fs_.fail(testing::FsCall::Sync, EIO, 0, 1);
  EXPECT_EQ(flushes.keep(open_folder("last")).error(), ErrorCode::Io);
  // Empty because the failed flush dropped the 64 handles and keep() returned before adding the
  // last one.
  EXPECT_TRUE(flushes.empty());
}

}  // namespace
}  // namespace sc
