#include "desktop-core/paths/temp_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>

#include "desktop-core/paths/fault_injecting_file_system.h"

namespace sc {
namespace {

namespace fs = std::filesystem;
using testing::FaultInjectingFileSystem;
using testing::FsCall;

class TempFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/sc-temp-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    state_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(state_, ec);
  }
  std::size_t entries_in_state() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(state_), fs::directory_iterator()));
  }
  fs::path state_;
};

TEST_F(TempFileTest, HasNoNameAndIdsAreFresh) {
  {
    auto temp = create_temp_file(state_, system_random());
    ASSERT_TRUE(temp);
    EXPECT_EQ(::write(temp->fd(), "abc", 3), 3);
    EXPECT_EQ(entries_in_state(), 0u);
  }
  // Where the file system has no O_TMPFILE, a named file is unlinked at once.
  FaultInjectingFileSystem faulty;
  faulty.fail(FsCall::Open, EOPNOTSUPP, 1, 1);
  {
    auto temp = create_temp_file(state_, system_random(), faulty);
    ASSERT_TRUE(temp);
    struct stat st {};
    ASSERT_EQ(::fstat(temp->fd(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(entries_in_state(), 0u);
  }
  EXPECT_EQ(faulty.calls(FsCall::Unlink), 1u);
  EXPECT_EQ(create_temp_file(state_ / "missing", system_random()).error(), ErrorCode::Io);

  auto a = new_object_id(system_random());
  auto b = new_object_id(system_random());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  ScriptedRandom failing;
  failing.fail_from_call(0);
  EXPECT_EQ(new_object_id(failing).error(), ErrorCode::Io);
}

// The inode of an open file, to tell whether two files are one.
ino_t inode_of(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return st.st_ino;
}

TEST_F(TempFileTest, ShelfGivesBackOneEmptiedFileAndMakesMoreOnlyWhenItIsOut) {
  FaultInjectingFileSystem counted;
  ino_t first = 0;
  {
    TempFileShelf shelf(state_, system_random(), counted);
    {
      auto temp = shelf.take();
      ASSERT_TRUE(temp);
      first = inode_of(temp->fd());
      EXPECT_EQ(::write(temp->fd(), "sealed bytes", 12), 12);
    }
    EXPECT_EQ(counted.calls(FsCall::Open), 2u);  // the folder and the file
    {
      // The same file, empty and at its start.
      auto again = shelf.take();
      ASSERT_TRUE(again);
      EXPECT_EQ(inode_of(again->fd()), first);
      struct stat st {};
      ASSERT_EQ(::fstat(again->fd(), &st), 0);
      EXPECT_EQ(st.st_size, 0);
      EXPECT_EQ(::lseek(again->fd(), 0, SEEK_CUR), 0);
      EXPECT_EQ(counted.calls(FsCall::Open), 2u);

      // While it is out, another take makes a new file; of the two given
      // back, one is kept.
      auto second = shelf.take();
      ASSERT_TRUE(second);
      EXPECT_NE(inode_of(second->fd()), first);
      EXPECT_EQ(counted.calls(FsCall::Open), 4u);
      TempFile moved = std::move(*second);  // a moved file goes back once
      EXPECT_EQ(entries_in_state(), 0u);
    }
    auto kept = shelf.take();
    ASSERT_TRUE(kept);
    EXPECT_EQ(counted.calls(FsCall::Open), 4u);
    auto other = shelf.take();
    ASSERT_TRUE(other);
    EXPECT_EQ(counted.calls(FsCall::Open), 6u);

    // A file that cannot be emptied is closed instead of kept.
    counted.fail(FsCall::Truncate, EIO);
    kept = std::move(*other);
    auto after_failure = shelf.take();
    ASSERT_TRUE(after_failure);
    EXPECT_EQ(counted.calls(FsCall::Open), 8u);
    counted.clear_faults();

    // A shelf's file is made as any temporary file is, with its errors.
    after_failure = TempFile(UniqueFd(), counted);
    kept = TempFile(UniqueFd(), counted);
    TempFileShelf missing(state_ / "missing", system_random(), counted);
    EXPECT_EQ(missing.take().error(), ErrorCode::Io);
  }
  EXPECT_EQ(entries_in_state(), 0u);
}

}  // namespace
}  // namespace sc
