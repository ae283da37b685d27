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

}  // namespace
}  // namespace sc
