/*
 * Exercises the capped, non-blocking file access on real files in a temporary folder that the
 * fixture makes afresh for each test. The first tests call the reader and the opener directly: a
 * table of names with the expected content or failure, then the mode and flags of a log opened for
 * appending. The later ones go through the functions that load preferences, settings and the error
 * log, with pipes, devices or oversized files lying at those names. A regression there could show
 * as a hanging test rather than a failed expectation.
 */
#include "desktop/src/shell_core/regular_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "desktop/src/shell_core/error_log.h"
#include "desktop/src/shell_core/file_occupants_fixture.h"
#include "desktop/src/shell_core/settings_files.h"

namespace sc::shell {
namespace {

namespace fs = std::filesystem;
using occupants_fixture::Occupant;

class RegularFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test processes that run side by side out of each
    // other's folders.
    folder_ = fs::temp_directory_path() / ("sc-regular-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was killed may have left a folder of this name, and its links would make
    // create_symlink fail.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  // The temporary stream is destroyed at the end of the statement, so the text is in the file
  // before the next line runs.
  void write(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }
  // Reads with a plain stream, independent of the code under test. It would wait on a pipe, so it
  // is used only where a regular file is expected.
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path folder_;
};

TEST_F(RegularFileTest, ReadsWholeRegularFilesUpToTheCap) {
  write(folder_ / "small", "{}");
  // The cap in the loop below is 16: 16 bytes still fit, 17 do not.
  write(folder_ / "at-cap", std::string(16, 'x'));
  write(folder_ / "past-cap", std::string(17, 'x'));
  write(folder_ / "empty", "");
  fs::create_symlink(folder_ / "small", folder_ / "link");
  fs::create_directories(folder_ / "folder");
  // The target "gone" is never created. Refusing links fails on the link itself (Unreadable),
  // while following it finds nothing there (Missing).
  fs::create_symlink(folder_ / "gone", folder_ / "dangling");
  // A regular file used as a folder in "not-a-folder/x" must count as Unreadable, not as Missing.
  write(folder_ / "not-a-folder", "x");

  struct Case {
    const char* name;
    FileLinks links;
    std::expected<std::string, FileFailure> expected;
  };
  const Case cases[] = {
      {"small", FileLinks::Refuse, "{}"},
      {"at-cap", FileLinks::Refuse, std::string(16, 'x')},
      {"past-cap", FileLinks::Refuse, std::unexpected(FileFailure::Unreadable)},
      {"empty", FileLinks::Refuse, ""},
      {"missing", FileLinks::Refuse, std::unexpected(FileFailure::Missing)},
      {"link", FileLinks::Refuse, std::unexpected(FileFailure::Unreadable)},
      {"link", FileLinks::Follow, "{}"},
      {"dangling", FileLinks::Refuse, std::unexpected(FileFailure::Unreadable)},
      {"dangling", FileLinks::Follow, std::unexpected(FileFailure::Missing)},
      {"folder", FileLinks::Follow, std::unexpected(FileFailure::Unreadable)},
      {"not-a-folder/x", FileLinks::Follow, std::unexpected(FileFailure::Unreadable)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.links == FileLinks::Follow ? " (links followed)" : ""));
    EXPECT_EQ(read_regular_file(folder_ / c.name, 16, c.links), c.expected);
  }
}

TEST_F(RegularFileTest, OpensForAppendOnlyARegularFileAndCreatesOneWhenMissing) {
  const fs::path log = folder_ / "log";
  auto created = open_regular_file(log, O_WRONLY | O_APPEND | O_CREAT, FileLinks::Refuse);
  ASSERT_TRUE(created.has_value());
  ASSERT_EQ(::write(created->get(), "a", 1), 1);
  created->reset();
  EXPECT_EQ(read(log), "a");
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // The mask drops the file type bits. 0600 is the default create_mode, and the usual umasks of
  // 022 or 077 take nothing from it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Not inherited by a child process.
  auto again = open_regular_file(log, O_RDONLY, FileLinks::Refuse);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(::fcntl(again->get(), F_GETFD) & FD_CLOEXEC, 0);
}

// Every file the shell reads or appends to, with each thing that could stall
// a plain open or read lying at its name: each call returns at once, the
// reads as unreadable (preferences: none; desktop.json: Io), the log without
// its line; nothing at the name is replaced or written.
TEST_F(RegularFileTest, StallingOccupantsAtEachNameAreUnreadableAtOnce) {
  const ManualClock clock{MonoTime{0}, 1'700'000'000};
  for (Occupant occupant : occupants_fixture::kOccupants) {
    SCOPED_TRACE(occupants_fixture::occupant_name(occupant));
    const fs::path data = folder_ / "data";
    // Each occupant gets an empty folder, so nothing of the previous round is left at the three
    // names.
    fs::remove_all(data);
    fs::create_directories(data);
    // The first placement doubles as a probe: making a device node needs privileges, so that row
    // may be skipped, but once it works here the other two names must work as well.
    if (!occupants_fixture::place_occupant(data / kPreferencesFile, occupant)) {
      ASSERT_EQ(occupant, Occupant::DevZeroNode) << "only a device node may be beyond this user";
      std::cerr << "no device node made by this user: that row is left out\n";
      continue;
    }
    ASSERT_TRUE(occupants_fixture::place_occupant(data / kSettingsFile, occupant));
    ASSERT_TRUE(occupants_fixture::place_occupant(data / kErrorLogFile, occupant));

    EXPECT_EQ(load_preferences(data), std::nullopt);
    EXPECT_EQ(read_settings_file(data / kSettingsFile), std::unexpected(ErrorCode::Io));

    struct stat before {};
    // lstat describes what lies at the name itself, never the target of a link.
    ASSERT_EQ(::lstat((data / kErrorLogFile).c_str(), &before), 0);
    append_error_log(data / kErrorLogFile, kLogContextAction, ErrorCode::Io, clock);
    // The one occupant that passes the regular file check, so here the log is moved aside and a
    // new one gets the line, stamped with the manual clock's 1700000000.
    if (occupant == Occupant::SparseFile) {
      // A regular file: too large, so it is rotated as any log of that size.
      EXPECT_EQ(fs::file_size(previous_log_path(data / kErrorLogFile)), occupants_fixture::kSparseFileBytes);
      EXPECT_EQ(read(data / kErrorLogFile), "1700000000 action " + std::string(error_message(ErrorCode::Io)) + "\n");
      continue;
    }
    struct stat after {};
    ASSERT_EQ(::lstat((data / kErrorLogFile).c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode) << "the log's name holds what it held";
    // The mode alone would miss a replacement by something of the same kind; the inode number
    // shows it.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_FALSE(fs::exists(previous_log_path(data / kErrorLogFile)));
  }
}

// A named pipe with a reader at the log's name: the open succeeds at once,
// yet the line must not go into the pipe.
TEST_F(RegularFileTest, ALogThatIsAPipeWithAReaderGetsNoLine) {
  const fs::path log = folder_ / "errors.log";
  ASSERT_TRUE(occupants_fixture::place_occupant(log, Occupant::NamedPipe));
  // Opened non-blocking, this end does not wait for a writer. With a reader present, a
  // non-blocking open for writing succeeds too, so only the check of the file's type can keep the
  // line out.
  const int reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  append_error_log(log, kLogContextSync, ErrorCode::Io);
  char buffer[256];
  const ssize_t n = ::read(reader, buffer, sizeof buffer);
  // 0 means no writer has the pipe open, -1 that there is nothing to read; either way no byte
  // arrived.
  EXPECT_LE(n, 0) << std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
  ::close(reader);
}

}  // namespace
}  // namespace sc::shell
