#pragma once
// A sync pass killed outright (SIGKILL: no clean-up, no destructors, no
// flush) at a chosen point: at the first progress event of a kind, or just
// before the n-th call of some kinds of the file-system layer.
//
// The killed pass runs in a fresh program, not in a fork of this one: the
// loopback service's threads live in this process, and a forked child can
// inherit a lock (the allocator's, say) that one of them held at the moment
// of the fork. The child is this test program started again with
// SC_KILLED_PASS_CHILD naming an order file; a global test environment picks
// the order up before any test runs.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/hex.h"
#include "desktop-core/sync/sync_pass_test_fixture.h"

extern char** environ;

namespace sc {


inline constexpr const char* kOrderVariable = "SC_KILLED_PASS_CHILD";

// What the child needs to act as one of the computers: one "name value" per line.
struct KillOrder {
  std::string base_url;
  std::string token;
  std::string master_key;   // hex
  std::string account_id;   // hex
  std::string signing_key;  // hex
  std::string sync_folder;
  std::string state_folder;
  std::vector<std::string> members;  // hex
  int die_at = 0;                    // a FileStateKind, or kDieAtDownloadPlacement
  // When not 0: dies just before the call of this number (from 1) among the
  // calls of the file-system layer of the kinds `die_calls`, counted together.
  std::size_t die_before_call = 0;
  std::vector<testing::FsCall> die_calls;
  // Added to every device number the pass sees (see set_device_offset).
  std::uint64_t device_offset = 0;
};

// Dies when the first finished download is about to take its file's name.
inline constexpr int kDieAtDownloadPlacement = -1;
// The child's exit codes when the pass ended before the ordered point.
inline constexpr int kPassFailed = 1;
inline constexpr int kPassEnded = 4;

// Dies at no progress event.
inline constexpr int kDieAtNoEvent = -2;

inline void write_order(const std::filesystem::path& file, const KillOrder& order) {
  std::ofstream out(file, std::ios::trunc);
  out << "base_url " << order.base_url << "\ntoken " << order.token << "\nmaster_key " << order.master_key
      << "\naccount_id " << order.account_id << "\nsigning_key " << order.signing_key << "\nsync_folder "
      << order.sync_folder << "\nstate_folder " << order.state_folder << "\ndie_at " << order.die_at
      << "\ndie_before_call " << order.die_before_call << "\ndevice_offset " << order.device_offset << '\n';
  for (const auto& member : order.members) out << "member " << member << '\n';
  for (const auto call : order.die_calls) out << "die_call " << static_cast<int>(call) << '\n';
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

inline KillOrder read_order(const std::filesystem::path& file) {
  KillOrder order;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    const auto space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::string name = line.substr(0, space);
    const std::string value = line.substr(space + 1);
    if (name == "base_url") order.base_url = value;
    if (name == "token") order.token = value;
    if (name == "master_key") order.master_key = value;
    if (name == "account_id") order.account_id = value;
    if (name == "signing_key") order.signing_key = value;
    if (name == "sync_folder") order.sync_folder = value;
    if (name == "state_folder") order.state_folder = value;
    if (name == "die_at") order.die_at = std::stoi(value);
    if (name == "member") order.members.push_back(value);
    if (name == "die_before_call") order.die_before_call = std::stoul(value);
    if (name == "device_offset") order.device_offset = std::stoull(value);
    if (name == "die_call") order.die_calls.push_back(static_cast<testing::FsCall>(std::stoi(value)));
  }
  return order;
}

inline SecretKey32 key_from_hex(const std::string& text) {
  const auto bytes = parse_hex_fixed<32>(text);
  if (!bytes) std::_Exit(3);
  return SecretKey32(std::span<const std::uint8_t, 32>(*bytes));
}

// The child: one pass as the computer the order names, killed at the first
// event of the ordered kind or at the ordered call. Exit code kPassFailed or
// kPassEnded tells the parent neither came, and how the pass ended.
[[noreturn]] inline void run_killed_pass(const std::filesystem::path& order_file) {
  if (sodium_init() < 0) std::_Exit(3);
  const KillOrder order = read_order(order_file);
  auto client = new_api_client(order.base_url);
  auto account = parse_hex_id(order.account_id);
  if (!client || !account) std::_Exit(3);
  const SecretKey32 master = key_from_hex(order.master_key);
  const SecretKey32 signing = key_from_hex(order.signing_key);
  std::vector<PublicKey32> members;
  for (const auto& member : order.members) {
    auto key = parse_hex_fixed<32>(member);
    if (!key) std::_Exit(3);
    members.push_back(*key);
  }
  // The first rename of a pass that downloads puts in place the record of
  // what it is about to take in; the second is the first download's
  // placement.
  testing::FaultInjectingFileSystem fs;
  fs.set_device_offset(order.device_offset);
  std::atomic<std::size_t> renames{0};
  if (order.die_at == kDieAtDownloadPlacement) {
    fs.before(testing::FsCall::Rename, [&renames] {
      if (++renames == 2) ::raise(SIGKILL);
    });
  }
  std::atomic<std::size_t> counted{0};
  for (const auto call : order.die_calls) {
    fs.before(call, [&counted, last = order.die_before_call] {
      if (++counted == last) ::raise(SIGKILL);
    });
  }
  TransferContext context{.client = *client,
                          .token = order.token,
                          .master_key = master,
                          .context_id = *account,
                          .signing_key = signing,
                          .state_dir = order.state_folder,
                          .random = system_random(),
                          .fs = fs};
  auto root = open_sync_root(order.sync_folder, order.state_folder);
  if (!root) std::_Exit(3);
  const auto die_at = static_cast<FileStateKind>(order.die_at);
  const ProgressCallback die = [die_at, any = order.die_at >= 0](const SyncProgress& event) {
    if (any && event.state.kind == die_at) ::raise(SIGKILL);
  };
  const ManualClock clock{MonoTime{0}, 1'773'014'400};
  const bool passed = sync_pass(*root, context, members, die, clock, CompareBudgets{}).has_value();
  std::_Exit(passed ? kPassEnded : kPassFailed);
}

class KilledPassChildEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* order = std::getenv(kOrderVariable);
    if (order != nullptr) run_killed_pass(order);
  }
};

inline ::testing::Environment* const kChildEnvironment =
    ::testing::AddGlobalTestEnvironment(new KilledPassChildEnvironment);

// Starts this program again as the child and waits for it; the raw wait status.
inline int run_child(const std::filesystem::path& order_file) {
  const std::string filter = std::string("--gtest_filter=") +
                             ::testing::UnitTest::GetInstance()->current_test_suite()->name() + "." +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name();
  const std::string variable = std::string(kOrderVariable) + "=" + order_file.string();
  std::vector<char*> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.push_back(*entry);
  environment.push_back(const_cast<char*>(variable.c_str()));
  environment.push_back(nullptr);
  char program[] = "/proc/self/exe";
  std::vector<char*> arguments{program, const_cast<char*>(filter.c_str()), nullptr};
  // The child's own test banner would only repeat this program's; what it
  // reports on its error output stays.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  const int spawned = ::posix_spawn(&child, program, &actions, nullptr, arguments.data(), environment.data());
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// Runs one pass of `computer` in a child process killed before the
// `point`-th call of the kinds `calls` (counted together); true when it was
// killed, false when the pass ended first (`ended_well`, when given, then
// tells whether it succeeded).
inline bool killed_pass(const SyncPassTest& test, const SyncComputer& computer, std::size_t point,
                        const std::vector<testing::FsCall>& calls, std::uint64_t device_offset = 0,
                        bool* ended_well = nullptr) {
  KillOrder order{.base_url = test.service.base_url(),
                  .token = test.token,
                  .master_key = hex_string(test.master.view()),
                  .account_id = hex_string(test.account_id),
                  .signing_key = hex_string(computer.signing_key.view()),
                  .sync_folder = computer.root.root.string(),
                  .state_folder = computer.state.path().string(),
                  .die_at = kDieAtNoEvent,
                  .die_before_call = point,
                  .die_calls = calls,
                  .device_offset = device_offset};
  for (const auto& member : test.members) order.members.push_back(hex_string(member));
  const ScratchFolder scratch;
  write_order(scratch.path() / "order", order);
  const int status = run_child(scratch.path() / "order");
  if (WIFSIGNALED(status)) {
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    return true;
  }
  const bool ended = WIFEXITED(status) && (WEXITSTATUS(status) == kPassFailed || WEXITSTATUS(status) == kPassEnded);
  EXPECT_TRUE(ended) << "wait status " << status;
  if (ended_well != nullptr) *ended_well = ended && WEXITSTATUS(status) == kPassEnded;
  return false;
}

// Writes `content` over the file in place, as an editor's save does, and
// makes sure the write moved the file's change time (a write within the same
// clock tick as the last change would not).
inline void write_in_place(const std::filesystem::path& file, std::string_view content) {
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0) << file;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    write_file(file, as_bytes(content));
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0) << file;
    if (after.st_ctim.tv_sec != before.st_ctim.tv_sec || after.st_ctim.tv_nsec != before.st_ctim.tv_nsec) return;
    ::usleep(2'000);
  }
  FAIL() << "the change time of " << file << " never moved";
}

}  // namespace sc
