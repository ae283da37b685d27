#include "desktop/src/shell_core/update/installer.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "desktop/src/shell_core/update/update_files.h"
#include "desktop/src/shell_core/update/update_test_support.h"

namespace sc::shell::update {
namespace {

using test::MinisignKey;
using test::TempDir;

// Records what the update files looked like when the installer started.
class ObservingRunner final : public InstallerRunner {
 public:
  explicit ObservingRunner(UpdateFiles files) : files_(std::move(files)) {}
  bool succeed = true;
  int runs = 0;
  std::string installed_at_run;
  bool pending_gone_at_run = false;
  Bytes ran;
  Status run(ByteView installer) override {
    ++runs;
    ran.assign(installer.begin(), installer.end());
    installed_at_run = test::read_text(files_.installed);
    pending_gone_at_run =
        !std::filesystem::exists(files_.pending_json) && !std::filesystem::exists(files_.pending_bin);
    if (!succeed) return std::unexpected(ErrorCode::Io);
    return {};
  }

 private:
  UpdateFiles files_;
};

class CountingRestarter final : public Restarter {
 public:
  int restarts = 0;
  bool starts = true;
  Status restart() override {
    ++restarts;
    if (!starts) return std::unexpected(ErrorCode::Io);
    return {};
  }
};

class InstallStep : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(key_.ok());
    std::filesystem::create_directories(files_.folder);
    test::write_text(files_.pending_json, "{}");
    test::write_text(files_.pending_bin, installer_);
    auto key = parse_update_public_key(key_.setting());
    ASSERT_TRUE(key);
    seams_ = InstallSeams{*key, &runner_, &restarter_};
  }
  InstallUpdate action(std::string_view bytes) {
    InstallUpdate a;
    a.update.version = "0.3.0";
    a.update.signature = key_.sign(installer_);
    a.installer.assign(bytes.begin(), bytes.end());
    a.updater_dir = files_.folder;
    return a;
  }

  TempDir dir_;
  MinisignKey key_{dir_.path() / "key"};
  UpdateFiles files_{dir_.path() / "data"};
  const std::string installer_ = "#!/bin/sh\nexit 0\n";
  ObservingRunner runner_{files_};
  CountingRestarter restarter_;
  InstallSeams seams_;
};

TEST_F(InstallStep, RecordsTheVersionAndClearsPendingFilesBeforeTheInstallerRuns) {
  ASSERT_TRUE(install_pending_update(action(installer_), seams_));
  EXPECT_EQ(runner_.runs, 1);
  EXPECT_EQ(runner_.installed_at_run, "0.3.0");
  EXPECT_TRUE(runner_.pending_gone_at_run);
  EXPECT_EQ(as_text(runner_.ran), installer_);
  EXPECT_EQ(restarter_.restarts, 1);
  EXPECT_EQ(test::read_text(files_.installed), "0.3.0");
}

TEST_F(InstallStep, PendingRecordDeletedByHandInstallsNothing) {
  std::filesystem::remove(files_.pending_json);
  EXPECT_EQ(install_pending_update(action(installer_), seams_).error(), ErrorCode::Io);
  EXPECT_EQ(runner_.runs, 0);
  EXPECT_EQ(restarter_.restarts, 0);
  EXPECT_EQ(test::read_text(files_.installed), "0.3.0");
  EXPECT_TRUE(std::filesystem::exists(files_.pending_bin));
}

TEST_F(InstallStep, BytesThatDoNotMatchTheSignatureNeverRun) {
  EXPECT_EQ(install_pending_update(action(installer_ + "#"), seams_).error(), ErrorCode::Io);
  EXPECT_EQ(runner_.runs, 0);
  EXPECT_EQ(restarter_.restarts, 0);
  EXPECT_FALSE(std::filesystem::exists(files_.installed));
  EXPECT_FALSE(std::filesystem::exists(files_.pending_json));
  EXPECT_FALSE(std::filesystem::exists(files_.pending_bin));
}

// The installer ran, so the update is in place and "installed" says so for
// the next start; the step itself reports that the program did not restart.
TEST_F(InstallStep, ARestartThatCannotStartTheProgramIsIo) {
  restarter_.starts = false;
  EXPECT_EQ(install_pending_update(action(installer_), seams_), std::unexpected(ErrorCode::Io));
  EXPECT_EQ(runner_.runs, 1);
  EXPECT_EQ(restarter_.restarts, 1);
  EXPECT_EQ(test::read_text(files_.installed), "0.3.0");
}

// The real restart, in a child process so that a restart that ends the
// process cannot pass for one that worked: a program that cannot be started
// (missing, or not executable) gives Io and the process goes on.
TEST(ProgramRestart, AProgramThatCannotStartIsIoAndTheProcessGoesOn) {
  TempDir dir;
  test::write_text(dir.path() / "not-executable", "#!/bin/sh\nexit 0\n");
  for (const auto& program : {dir.path() / "missing", dir.path() / "not-executable"}) {
    SCOPED_TRACE(program.string());
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ProgramRestarter restarter(program);
      const Status restarted = restarter.restart();
      ::_exit(restarted ? 3 : restarted.error() == ErrorCode::Io ? 42 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 42) << "0: the process ended as if the program had started";
  }
}

TEST_F(InstallStep, FailedInstallerRemovesTheRecordAndDoesNotRestart) {
  runner_.succeed = false;
  EXPECT_EQ(install_pending_update(action(installer_), seams_).error(), ErrorCode::Io);
  EXPECT_EQ(runner_.runs, 1);
  EXPECT_EQ(restarter_.restarts, 0);
  EXPECT_FALSE(std::filesystem::exists(files_.installed));
}

TEST_F(InstallStep, UnwritableRecordChangesNothing) {
  InstallUpdate a = action(installer_);
  a.updater_dir = dir_.path() / "missing";
  EXPECT_EQ(install_pending_update(std::move(a), seams_).error(), ErrorCode::Io);
  EXPECT_EQ(runner_.runs, 0);
  EXPECT_TRUE(std::filesystem::exists(files_.pending_json));
  EXPECT_TRUE(std::filesystem::exists(files_.pending_bin));
}

TEST(MemfdRunner, RunsExactlyTheGivenBytesWithTheQuietFlag) {
  TempDir dir;
  const auto marker = dir.path() / "marker";
  const std::string script = "#!/bin/sh\nprintf '%s %s' \"$#\" \"$1\" > '" + marker.string() + "'\nexit 0\n";
  MemfdInstallerRunner runner;
  ASSERT_TRUE(runner.run(as_bytes(script)));
  EXPECT_EQ(test::read_text(marker), "1 --quiet");

  const std::string failing = "#!/bin/sh\nexit 3\n";
  EXPECT_EQ(runner.run(as_bytes(failing)).error(), ErrorCode::Io);
  const std::string not_a_program = "no interpreter line";
  EXPECT_EQ(runner.run(as_bytes(not_a_program)).error(), ErrorCode::Io);
}

TEST(MemfdRunner, ProgramPathIsRecorded) {
  auto path = record_program_path();
  ASSERT_TRUE(path);
  EXPECT_TRUE(std::filesystem::exists(*path));
}

}  // namespace
}  // namespace sc::shell::update
