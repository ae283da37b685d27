#pragma once
// Shells whose workers run on the test's clock and on file systems that
// count their calls, so that a test can tell which cycles walked the sync
// folder; edits no watch reports; what the service holds.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/hex.h"
#include "core/sha256.h"
#include "desktop-core/catalog/catalog_fetch.h"
#include "desktop-core/catalog/folder_head.h"
#include "desktop-core/paths/fault_injecting_file_system.h"
#include "desktop/src/shell_core/settings_files.h"
#include "desktop/src/shell_core/worker_test_fixture.h"

namespace sc::shell {

class QuietCyclesTest : public WorkerRoadTest {
 protected:
  // A shell whose worker runs on the test's clock and on a file system
  // that counts its calls; `watch` replaces the system's folder watch.
  TestShell& counted_shell(std::string_view name, MakeFolderWatch watch = {}) {
    file_systems.push_back(std::make_unique<sc::testing::FaultInjectingFileSystem>());
    sc::testing::FaultInjectingFileSystem* fs = file_systems.back().get();
    TestShell& shell = new_shell(name, nullptr, [this, fs, watch](WorkerServices& services) {
      services.clock = &clock;
      services.fs = fs;
      if (watch) services.watch_folder = watch;
    });
    counted[&shell] = fs;
    return shell;
  }

  // Runs one cycle; gives whether it read the folder's entries.
  bool cycle_walks(TestShell& shell) {
    sc::testing::FaultInjectingFileSystem& fs = *counted.at(&shell);
    fs.reset_counts();
    shell.cycle();
    EXPECT_EQ(shell.view->lock()->error, "");
    return fs.calls(sc::testing::FsCall::ListDir) > 0;
  }

  // Cycles until one leaves the folder unwalked (five at most); gives the
  // number of cycles that walked before it.
  int walks_before_quiet(TestShell& shell) {
    for (int walks = 0; walks < 5; ++walks) {
      if (!cycle_walks(shell)) {
        EXPECT_EQ(shell.status(), kStatusProtected);
        return walks;
      }
    }
    ADD_FAILURE() << "every cycle walked the folder";
    return 5;
  }
  // After a cycle that took a change: one cycle that finds nothing left to
  // do and leaves the rows as they are, then quiet ones.
  void expect_quiet_after_one_walk(TestShell& shell) { EXPECT_EQ(walks_before_quiet(shell), 1); }
  // New files: one cycle uploads them, then as above.
  void settle_new_files(TestShell& shell) { EXPECT_EQ(walks_before_quiet(shell), 2); }

  // The files of the catalogue the service's head names, each path with
  // its SHA-256 (hex), read as the shell's computer reads it; nothing when
  // the service does not answer.
  std::optional<std::map<std::string, std::string>> server_files(TestShell& shell) {
    AccountSession& session = *shell.context().session;
    auto client = new_api_client(service.base_url());
    auto state_dir = account_dir(shell.data_dir, &session);
    if (!client || !state_dir) return std::nullopt;
    TransferContext context{.client = *client,
                            .token = session.login.token,
                            .master_key = session.local.master,
                            .context_id = session.account_id,
                            .signing_key = session.device_keys.sign_seed(),
                            .state_dir = *state_dir,
                            .random = system_random()};
    auto head = fetch_head(context);
    if (!head) return std::nullopt;
    const PublicKey32 signers[] = {session.device_keys.sign_public()};
    auto catalog = fetch_catalog(context, *head, signers);
    if (!catalog) return std::nullopt;
    std::map<std::string, std::string> files;
    for (const Entry& entry : catalog->files) files[entry.path] = entry.sha256;
    return files;
  }

  static std::string sha256_of(std::string_view content) { return hex_string(sha256(as_bytes(content))); }

  void TearDown() override {
    WorkerRoadTest::TearDown();  // the shells go before their file systems
    counted.clear();
    file_systems.clear();
  }

  ManualClock clock{MonoTime{0}, 1'700'000'000};
  std::vector<std::unique_ptr<sc::testing::FaultInjectingFileSystem>> file_systems;
  std::map<TestShell*, sc::testing::FaultInjectingFileSystem*> counted;
};

// An edit that neither the watch nor the listing can tell: written through
// a hard link outside the folder, same size, its modification time moved
// by a nanosecond within the same second.
inline void edit_unseen(const std::filesystem::path& file, const std::filesystem::path& link,
                        std::string_view content) {
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0) << file;
  ASSERT_EQ(static_cast<std::size_t>(before.st_size), content.size()) << file;
  std::error_code error;
  std::filesystem::create_hard_link(file, link, error);
  ASSERT_FALSE(error) << error.message();
  {
    std::fstream out(link, std::ios::in | std::ios::out | std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  const struct timespec stamp = {.tv_sec = before.st_mtim.tv_sec,
                                 .tv_nsec = (before.st_mtim.tv_nsec + 1) % 1'000'000'000};
  const struct timespec times[2] = {before.st_atim, stamp};
  EXPECT_EQ(::utimensat(AT_FDCWD, link.c_str(), times, 0), 0);
  std::filesystem::remove(link);
  struct stat after {};
  EXPECT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_mtim.tv_sec, stamp.tv_sec);
}

}  // namespace sc::shell
