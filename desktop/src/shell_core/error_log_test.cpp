/*
 * Checks the log against real files in a temporary folder, with a manual clock so that whole lines
 * can be compared. The fixture gives each test a log path whose parent folder does not exist yet;
 * tests that need existing files create that folder themselves. The cases cover plain appending,
 * the rotation bound from both sides, and failures, which show only in what is left on disk.
 */
#include "desktop/src/shell_core/error_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace sc::shell {
namespace {

namespace fs = std::filesystem;

// The folder's name joins the process id and the test's name, so parallel test processes do not
// share files.
class ErrorLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("sc-errorlog-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left behind.
    fs::remove_all(folder_);
    log_ = folder_ / "data" / "errors.log";
  }
  void TearDown() override {
    ::chmod(folder_.c_str(), 0700);
    fs::remove_all(folder_);
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path folder_;
  fs::path log_;
  ManualClock clock_{MonoTime{0}, 1'700'000'123};
};

TEST_F(ErrorLogTest, FirstLineCreatesTheFolderAndTheLog) {
  append_error_log(log_, "action", ErrorCode::Io, clock_);
  append_error_log(log_, "sync", ErrorCode::Unavailable, clock_);
  EXPECT_EQ(read(log_),
            "1700000123 action Не удалось прочитать или сохранить данные\n"
            "1700000123 sync " + std::string(error_message(ErrorCode::Unavailable)) + "\n");
  EXPECT_EQ(previous_log_path(log_), folder_ / "data" / "errors.previous.log");
}

TEST_F(ErrorLogTest, ClockBefore1970WritesZero) {
  clock_.set_unix_seconds(0);
  append_error_log(log_, "action", ErrorCode::Invalid, clock_);
  EXPECT_EQ(read(log_), "0 action Это имя или содержимое не поддерживается\n");
}

// One byte below the bound the log still takes a line; that line carries it past the bound, so the
// second call rotates.
TEST_F(ErrorLogTest, RotatesExactlyAtTheBound) {
  fs::create_directories(log_.parent_path());
  const std::string line = "1700000123 action " + std::string(error_message(ErrorCode::Io)) + "\n";
  {
    std::ofstream out(log_, std::ios::binary);
    out << std::string(kErrorLogRotateBytes - 1, 'x');
  }
  std::ofstream(previous_log_path(log_)) << "older";
  append_error_log(log_, "action", ErrorCode::Io, clock_);
  // Not yet rotated: the line was added to the bound minus one byte, and the older generation is
  // untouched.
  EXPECT_EQ(fs::file_size(log_), kErrorLogRotateBytes - 1 + line.size());
  EXPECT_EQ(read(previous_log_path(log_)), "older");

  append_error_log(log_, "action", ErrorCode::Io, clock_);
  // The new log holds just the second line; the full one has replaced "older".
  EXPECT_EQ(read(log_), line);
  EXPECT_EQ(fs::file_size(previous_log_path(log_)), kErrorLogRotateBytes - 1 + line.size());
}

TEST_F(ErrorLogTest, APreviousLogThatCannotBeRemovedLosesTheLine) {
  fs::create_directories(log_.parent_path());
  std::ofstream(log_, std::ios::binary) << std::string(kErrorLogRotateBytes, 'x');
  // A non-empty folder under the previous log's name cannot be unlinked.
  fs::create_directories(previous_log_path(log_) / "held");
  append_error_log(log_, "action", ErrorCode::Io, clock_);
  // The log is full but keeps its exact size: neither renamed nor appended to.
  EXPECT_EQ(fs::file_size(log_), kErrorLogRotateBytes);
  EXPECT_TRUE(fs::is_directory(previous_log_path(log_)));
}

TEST_F(ErrorLogTest, FailuresAreSilent) {
  // The folder cannot be created: a file stands where it should be.
  fs::create_directories(folder_);
  // A plain file named "data" makes create_directories fail for the log's parent.
  std::ofstream(folder_ / "data") << "file";
  append_error_log(log_, "action", ErrorCode::Io, clock_);
  EXPECT_FALSE(fs::exists(log_));
  // The log cannot be opened: it is a folder.
  const fs::path folder_log = folder_ / "log-folder" / "errors.log";
  fs::create_directories(folder_log);
  append_error_log(folder_log, "action", ErrorCode::Io, clock_);
  EXPECT_TRUE(fs::is_directory(folder_log));
}

}  // namespace
}  // namespace sc::shell
