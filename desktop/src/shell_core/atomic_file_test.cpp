/*
 * Runs write_file_atomic in a real temporary folder and checks its result, the target's content
 * and what else is left behind. Failures come from a missing folder or from the fault hook, which
 * fails chosen steps while the others run for real.
 */
#include "desktop/src/shell_core/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace sc::shell {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("sc-atomic-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Lists everything in the folder, so a leftover temporary file would show up beside the target.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder_)) out.push_back(e.path().filename());
    return out;
  }
  fs::path folder_;
};

TEST_F(AtomicFileTest, ReplacesTheWholeFileAndLeavesNoTemporary) {
  const fs::path target = folder_ / "preferences.json";
  ASSERT_TRUE(write_file_atomic(target, as_bytes("a much longer first content")));
  // Shorter than the first content, so a tail of the old bytes would show if the file were
  // overwritten in place.
  ASSERT_TRUE(write_file_atomic(target, as_bytes("short")));
  EXPECT_EQ(read(target), "short");
  EXPECT_EQ(names(), std::vector<std::string>{"preferences.json"});
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The target has the temporary file's mode, since the rename puts that file in its place.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AtomicFileTest, AMissingFolderFailsAndCreatesNothing) {
  auto result = write_file_atomic(folder_ / "absent" / "file", as_bytes("x"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(folder_ / "absent"));
}

TEST_F(AtomicFileTest, AFailureAtAnyStepKeepsTheOldContentAndNoTemporary) {
  const fs::path target = folder_ / "desktop.json";
  ASSERT_TRUE(write_file_atomic(target, as_bytes("old")));
  // FlushFolder is left out: it comes after the rename, when the target already holds the new
  // content.
  for (auto step : {AtomicWriteStep::Create, AtomicWriteStep::Write, AtomicWriteStep::Flush,
                    AtomicWriteStep::Rename}) {
    auto result = write_file_atomic(target, as_bytes("new"), [step](AtomicWriteStep at) {
      return at == step ? std::make_error_code(std::errc::io_error) : std::error_code{};
    });
    ASSERT_FALSE(result) << static_cast<int>(step);
    EXPECT_EQ(read(target), "old");
    EXPECT_EQ(names(), std::vector<std::string>{"desktop.json"});
  }
}

TEST_F(AtomicFileTest, TakenNamesAreRetriedThenGiveUpAfter65536) {
  int creates = 0;
  auto taken_twice = [&](AtomicWriteStep at) {
    if (at != AtomicWriteStep::Create) return std::error_code{};
    // Calls 1 and 2 report a taken name and call 3 lets the file be created, hence three creates.
    return ++creates <= 2 ? std::make_error_code(std::errc::file_exists) : std::error_code{};
  };
  ASSERT_TRUE(write_file_atomic(folder_ / "f", as_bytes("x"), taken_twice));
  EXPECT_EQ(creates, 3);

  creates = 0;
  auto always_taken = [&](AtomicWriteStep at) {
    if (at == AtomicWriteStep::Create) ++creates;
    return at == AtomicWriteStep::Create ? std::make_error_code(std::errc::file_exists)
                                         : std::error_code{};
  };
  auto result = write_file_atomic(folder_ / "f", as_bytes("y"), always_taken);
  ASSERT_FALSE(result);
  // The limit is checked before a name is made, so attempts 0 to 65,535 reach the Create step and
  // the next one gives up.
  EXPECT_EQ(creates, 65'536);
  EXPECT_EQ(result.error().message(), "too many temporary files exist");
  EXPECT_EQ(result.error(), std::errc::file_exists);
  // The earlier write put x there; giving up never reached the target.
  EXPECT_EQ(read(folder_ / "f"), "x");
}

}  // namespace
}  // namespace sc::shell
