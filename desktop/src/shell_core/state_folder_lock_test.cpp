/*
 * Checks the folder lock on real files in a temporary directory. Two lock objects in one process
 * are enough to compete, since flock belongs to each open of the file and not to the process. A
 * forked child covers the release at process end, and a table of unusable lock files covers the
 * error results.
 */
#include "desktop/src/shell_core/state_folder_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

namespace sc::shell {
namespace {

namespace fs = std::filesystem;
using Taken = StateFolderLock::Taken;

class StateFolderLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs apart; the removal below clears what an
    // earlier process with the same id may have left.
    root_ = fs::temp_directory_path() /
            ("sc-state-lock-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "account-a");
    fs::create_directories(root_ / "account-b");
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(StateFolderLockTest, OneHolderPerFolderUntilItLetsGo) {
  const fs::path a = root_ / "account-a";
  StateFolderLock first;
  StateFolderLock second;
  ASSERT_EQ(first.take(a), Taken::Here);
  EXPECT_EQ(first.take(a), Taken::Here);  // kept, not taken twice
  EXPECT_TRUE(first.held());
  EXPECT_EQ(first.folder(), a);
  EXPECT_EQ(second.take(a), Taken::Elsewhere);
  EXPECT_FALSE(second.held());
  EXPECT_EQ(second.take(root_ / "account-b"), Taken::Here);  // another account is free

  first.release();
  EXPECT_FALSE(first.held());
  EXPECT_EQ(second.take(a), Taken::Here);  // lets account-b go on the way
  EXPECT_EQ(first.take(a), Taken::Elsewhere);
  // Free again, because second gave up account-b when it asked for account-a.
  EXPECT_EQ(first.take(root_ / "account-b"), Taken::Here);

  struct stat info {};
  ASSERT_EQ(::stat((a / kStateLockFile).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// The source is destroyed before the first check and the destination before the second. Had the
// move left the descriptor in the source, its destructor would have dropped the lock and the first
// check would give Here.
TEST_F(StateFolderLockTest, MovedLockKeepsHolding) {
  const fs::path a = root_ / "account-a";
  StateFolderLock other;
  {
    StateFolderLock moved;
    {
      StateFolderLock lock;
      ASSERT_EQ(lock.take(a), Taken::Here);
      moved = std::move(lock);
    }
    EXPECT_EQ(other.take(a), Taken::Elsewhere);
  }
  EXPECT_EQ(other.take(a), Taken::Here);
}

// Another process holds it until it ends, whatever way it ends.
TEST_F(StateFolderLockTest, AnotherProcessHoldsItUntilItEnds) {
  const fs::path a = root_ / "account-a";
  int ready[2];
  int finish[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(finish), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(finish[1]);
    StateFolderLock lock;
    const bool held = lock.take(a) == Taken::Here;
    const char answer = held ? 'y' : 'n';
    (void)!::write(ready[1], &answer, 1);
    // Blocks until the parent closes its end of the pipe. The child closed its own copy of that
    // end above; otherwise end of file would never arrive.
    char ignored = 0;
    (void)!::read(finish[0], &ignored, 1);
    ::_exit(0);  // no destructor runs: the system drops the lock
  }
  char answer = 0;
  // Waits until the child has tried the lock, so the check below cannot run too early.
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ASSERT_EQ(answer, 'y');
  // Created after the fork, so the child inherits no descriptor from it.
  StateFolderLock lock;
  EXPECT_EQ(lock.take(a), Taken::Elsewhere);
  ::close(finish[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Only after waitpid is the child certain to have ended and its descriptors to be closed.
  EXPECT_EQ(lock.take(a), Taken::Here);
  for (int fd : {ready[0], ready[1], finish[0]}) ::close(fd);
}

// The missing folder, the link and the folder make open() itself fail. A named pipe can be opened
// for reading and writing on Linux, so there the regular-file test has to refuse it.
TEST_F(StateFolderLockTest, WhatIsNotARegularLockFileIsAnError) {
  const fs::path target = root_ / "target";
  std::ofstream(target) << "x";
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder)> make;
  };
  const Case cases[] = {
      {"missing folder", [](const fs::path& folder) { fs::remove_all(folder); }},
      {"symbolic link", [&](const fs::path& folder) { fs::create_symlink(target, folder / kStateLockFile); }},
      {"folder", [](const fs::path& folder) { fs::create_directory(folder / kStateLockFile); }},
      {"named pipe", [](const fs::path& folder) { ASSERT_EQ(::mkfifo((folder / kStateLockFile).c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = root_ / "case";
    fs::remove_all(folder);
    fs::create_directories(folder);
    c.make(folder);
    StateFolderLock lock;
    auto taken = lock.take(folder);
    EXPECT_FALSE(taken.has_value());
    EXPECT_FALSE(lock.held());
  }
  // The link's target must be untouched by the refused attempt.
  std::ifstream in(target);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "x");
}

}  // namespace
}  // namespace sc::shell
