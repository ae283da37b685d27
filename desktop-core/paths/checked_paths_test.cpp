/*
 * Runs the checked join, the file openers and the canonical directory check against real files,
 * links, a FIFO and locks in a temporary folder. Most tests set up one kind of obstacle and
 * compare the error code, since callers depend on the difference between Invalid, Io and Busy.
 * Only the test of an unreadable component needs the fault-injecting file system.
 */
#include "desktop-core/paths/checked_paths.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "desktop-core/paths/fault_injecting_file_system.h"

namespace sc {
namespace {

namespace fs = std::filesystem;

class CheckedPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/sc-paths-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Creates the missing parent folders first, so a test can name a nested file directly.
  void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  fs::path root_;
};

TEST_F(CheckedPaths, JoinKeepsMissingPathsAndRefusesLinks) {
  auto joined = join_checked(root_, "a/b/c.txt");
  ASSERT_TRUE(joined);
  EXPECT_EQ(*joined, root_ / "a" / "b" / "c.txt");

  fs::create_directories(root_ / "real");
  // The same path that was accepted above while "a" was missing must now be refused, because "a"
  // has become a link, even though it stays inside the root.
  fs::create_directory_symlink(root_ / "real", root_ / "a");
  EXPECT_EQ(join_checked(root_, "a/b/c.txt").error(), ErrorCode::Invalid);
  // A link as the last component is refused too, even to a missing target.
  fs::create_symlink("/nonexistent", root_ / "dangling");
  EXPECT_EQ(join_checked(root_, "dangling").error(), ErrorCode::Invalid);
  // A path breaking the rules never reaches the file system.
  EXPECT_EQ(join_checked(root_, "x/../y").error(), ErrorCode::Invalid);
  // "aux" is a reserved device name on Windows; the path rules refuse it here too, although Linux
  // would accept it.
  EXPECT_EQ(join_checked(root_, "aux").error(), ErrorCode::Invalid);
  // Below an existing file nothing exists; the join keeps going.
  write(root_ / "file", "x");
  EXPECT_TRUE(join_checked(root_, "file/inner"));
}

TEST_F(CheckedPaths, JoinReportsOtherFailuresAsIo) {
  fs::create_directories(root_ / "a");
  testing::FaultInjectingFileSystem faulty;
  // EACCES is neither ENOENT nor ENOTDIR, so it must not be taken for a missing component.
  faulty.fail(testing::FsCall::Stat, EACCES);
  EXPECT_EQ(join_checked(root_, "a/b", faulty).error(), ErrorCode::Io);
}

TEST_F(CheckedPaths, OpenRegularFile) {
  write(root_ / "plain.txt", "content");
  auto file = open_regular_file(root_ / "plain.txt");
  ASSERT_TRUE(file);
  char buffer[16] = {};
  // Seven bytes are the whole of "content", which also shows that reading begins at the start of
  // the file.
  EXPECT_EQ(::read(file->get(), buffer, sizeof buffer), 7);

  EXPECT_EQ(open_regular_file(root_ / "missing").error(), ErrorCode::Io);
  fs::create_directory(root_ / "folder");
  EXPECT_EQ(open_regular_file(root_ / "folder").error(), ErrorCode::Invalid);
  fs::create_symlink(root_ / "plain.txt", root_ / "link");
  EXPECT_EQ(open_regular_file(root_ / "link").error(), ErrorCode::Invalid);
}

TEST_F(CheckedPaths, FifoIsRefusedWithoutBlocking) {
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  // Opening a FIFO for reading would wait for a writer; this must return.
  EXPECT_EQ(open_regular_file(root_ / "pipe").error(), ErrorCode::Invalid);
}

TEST_F(CheckedPaths, ExclusivelyLockedFileIsBusy) {
  write(root_ / "locked.txt", "x");
  // flock belongs to the open file description, so this second opening conflicts with the one
  // under test even within a single process.
  const int holder = ::open((root_ / "locked.txt").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(open_regular_file(root_ / "locked.txt").error(), ErrorCode::Busy);
  ::close(holder);
  // Closing the holder released its lock, so the same file opens again.
  EXPECT_TRUE(open_regular_file(root_ / "locked.txt"));

  // A record write lock of another opener counts as well.
  const int writer = ::open((root_ / "locked.txt").c_str(), O_RDWR | O_CLOEXEC);
  // Zeroed fields leave l_len at 0, which covers the file to its end, and l_pid at 0, which
  // F_OFD_SETLK requires. An ordinary F_SETLK lock belongs to the process and would not conflict
  // here.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(writer, F_OFD_SETLK, &lock), 0);
  EXPECT_EQ(open_regular_file(root_ / "locked.txt").error(), ErrorCode::Busy);
  ::close(writer);
}

TEST_F(CheckedPaths, OpenBeneathRefusesLinksOnTheWay) {
  write(root_ / "in" / "f.txt", "x");
  fs::create_directory_symlink(root_ / "in", root_ / "via");
  auto dir = open_directory(root_);
  ASSERT_TRUE(dir);
  EXPECT_TRUE(open_regular_file_beneath(dir->get(), "in/f.txt"));
  // "via" leads to the same existing file as "in", so only the link on the way can explain the
  // refusal.
  EXPECT_EQ(open_regular_file_beneath(dir->get(), "via/f.txt").error(), ErrorCode::Invalid);
  // The directory itself may not be given through a link either.
  EXPECT_FALSE(open_directory(root_ / "via"));
}

TEST_F(CheckedPaths, CanonicalDir) {
  fs::create_directories(root_ / "d");
  fs::create_directory_symlink(root_ / "d", root_ / "ld");
  write(root_ / "f", "x");
  auto canonical = canonical_dir(root_ / "ld");
  ASSERT_TRUE(canonical);
  // The expected path is made canonical as well, because the temporary folder itself may be
  // reached through a link.
  EXPECT_EQ(*canonical, fs::canonical(root_ / "d"));
  EXPECT_EQ(canonical_dir(root_ / "f").error(), ErrorCode::Invalid);
  EXPECT_EQ(canonical_dir(root_ / "nothing").error(), ErrorCode::Io);
}

}  // namespace
}  // namespace sc
