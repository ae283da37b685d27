// A pass killed outright (SIGKILL: no clean-up, no destructors, no flush) at
// a chosen point of its change: after the write-ahead, after the first part
// was stored, after publishing. The next pass, in a new process, finishes the
// change from the journal exactly once and loses no file. A pass killed
// while it places a download leaves its download file, which the next pass
// removes.
//
// The killed pass runs in a fresh program, not in a fork of this one: the
// loopback service's threads live in this process, and a forked child can
// inherit a lock (the allocator's, say) that one of them held at the moment
// of the fork. The child is this test program started again with
// SC_KILLED_PASS_CHILD naming an order file; a global test environment picks
// the order up before any test runs.
#include <signal.h>
#include <spawn.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/hex.h"
#include "desktop-core/sync/sync_pass_test_fixture.h"

extern char** environ;

namespace sc {
namespace {

constexpr const char* kOrderVariable = "SC_KILLED_PASS_CHILD";

// What the child needs to act as computer `a`: one "name value" per line.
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
};

// Dies when the first finished download is about to take its file's name.
constexpr int kDieAtDownloadPlacement = -1;

void write_order(const std::filesystem::path& file, const KillOrder& order) {
  std::ofstream out(file, std::ios::trunc);
  out << "base_url " << order.base_url << "\ntoken " << order.token << "\nmaster_key " << order.master_key
      << "\naccount_id " << order.account_id << "\nsigning_key " << order.signing_key << "\nsync_folder "
      << order.sync_folder << "\nstate_folder " << order.state_folder << "\ndie_at " << order.die_at << '\n';
  for (const auto& member : order.members) out << "member " << member << '\n';
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

KillOrder read_order(const std::filesystem::path& file) {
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
  }
  return order;
}

SecretKey32 key_from_hex(const std::string& text) {
  const auto bytes = parse_hex_fixed<32>(text);
  if (!bytes) std::_Exit(3);
  return SecretKey32(std::span<const std::uint8_t, 32>(*bytes));
}

// The child: one pass as computer `a`, killed at the first event of the
// ordered kind. Exit code 1 tells the parent the event never came.
[[noreturn]] void run_killed_pass(const std::filesystem::path& order_file) {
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
  // The first rename of a pass that downloads is the download's placement.
  testing::FaultInjectingFileSystem fs;
  if (order.die_at == kDieAtDownloadPlacement) fs.before(testing::FsCall::Rename, [] { ::raise(SIGKILL); });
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
  const ProgressCallback die = [die_at](const SyncProgress& event) {
    if (event.state.kind == die_at) ::raise(SIGKILL);
  };
  const ManualClock clock{MonoTime{0}, 1'773'014'400};
  (void)sync_pass(*root, context, members, die, clock, CompareBudgets{});
  std::_Exit(1);
}

class KilledPassChildEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* order = std::getenv(kOrderVariable);
    if (order != nullptr) run_killed_pass(order);
  }
};

[[maybe_unused]] ::testing::Environment* const kChildEnvironment =
    ::testing::AddGlobalTestEnvironment(new KilledPassChildEnvironment);

// Starts this program again as the child and waits for it; the raw wait status.
int run_child(const std::filesystem::path& order_file) {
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
  pid_t child = 0;
  if (::posix_spawn(&child, program, nullptr, nullptr, arguments.data(), environment.data()) != 0) return -1;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

class KilledPassTest : public SyncPassTest, public ::testing::WithParamInterface<FileStateKind> {};

TEST_P(KilledPassTest, NextPassCompletesTheChangeOnce) {
  put(*a, "one.txt", "first");
  put(*a, "two.txt", "second");
  const FileStateKind die_at = GetParam();

  KillOrder order{.base_url = service.base_url(),
                  .token = token,
                  .master_key = hex_string(master.view()),
                  .account_id = hex_string(account_id),
                  .signing_key = hex_string(a->signing_key.view()),
                  .sync_folder = a->root.root.string(),
                  .state_folder = a->state.path().string(),
                  .die_at = static_cast<int>(die_at)};
  for (const auto& member : members) order.members.push_back(hex_string(member));
  const ScratchFolder scratch;
  write_order(scratch.path() / "order", order);

  const int status = run_child(scratch.path() / "order");
  ASSERT_TRUE(WIFSIGNALED(status)) << "wait status " << status;
  ASSERT_EQ(WTERMSIG(status), SIGKILL);

  const std::uint64_t published = head_version();
  EXPECT_EQ(published, die_at == FileStateKind::Protected ? 1u : 0u);
  auto journal = load_journal(a->root, a->context);
  ASSERT_TRUE(journal.has_value());
  ASSERT_TRUE(journal->operation.has_value());
  if (die_at == FileStateKind::Sent) {
    EXPECT_EQ(count_requests("PUT", "/v1/objects/"), 1u);
  }

  const std::size_t puts_before = count_requests("PUT", "/v1/objects/");
  ASSERT_TRUE(pass(*a).has_value());
  EXPECT_EQ(head_version(), 1u);
  EXPECT_EQ(service.folder_head(user_id).second, journal->operation->catalog_id);
  // Parts stored before the kill are not sent again; the catalogue object is
  // sent once, unless the killed pass had published it already.
  const std::size_t file_parts_left = die_at == FileStateKind::Uploading ? 2u : die_at == FileStateKind::Sent ? 1u : 0u;
  const std::size_t catalogues_left = die_at == FileStateKind::Protected ? 0u : 1u;
  EXPECT_EQ(count_requests("PUT", "/v1/objects/") - puts_before, file_parts_left + catalogues_left);
  ASSERT_TRUE(converge());
  EXPECT_EQ(head_version(), 1u);
  EXPECT_EQ(snapshot(*b), snapshot(*a));
  EXPECT_EQ(snapshot(*b).size(), 2u);
}

// The download files in and below a folder.
std::vector<std::filesystem::path> download_files(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> found;
  for (const auto& item : std::filesystem::recursive_directory_iterator(folder)) {
    if (item.path().filename().string().starts_with(kDownloadPrefix)) found.push_back(item.path());
  }
  return found;
}

TEST_F(SyncPassTest, DownloadFileOfAKilledPassIsRemovedByTheNext) {
  const Bytes content = pattern_bytes(300'000);
  std::filesystem::create_directories(b->at("Папка"));
  write_file(b->at("Папка/report.bin"), content);
  ASSERT_TRUE(pass(*b).has_value());

  KillOrder order{.base_url = service.base_url(),
                  .token = token,
                  .master_key = hex_string(master.view()),
                  .account_id = hex_string(account_id),
                  .signing_key = hex_string(a->signing_key.view()),
                  .sync_folder = a->root.root.string(),
                  .state_folder = a->state.path().string(),
                  .die_at = kDieAtDownloadPlacement};
  for (const auto& member : members) order.members.push_back(hex_string(member));
  const ScratchFolder scratch;
  write_order(scratch.path() / "order", order);
  const int status = run_child(scratch.path() / "order");
  ASSERT_TRUE(WIFSIGNALED(status)) << "wait status " << status;
  ASSERT_EQ(WTERMSIG(status), SIGKILL);
  ASSERT_EQ(download_files(a->root.root).size(), 1u);  // complete, never placed
  EXPECT_FALSE(std::filesystem::exists(a->at("Папка/report.bin")));

  ASSERT_TRUE(pass(*a).has_value());
  EXPECT_TRUE(download_files(a->root.root).empty());
  EXPECT_EQ(read_file(a->at("Папка/report.bin")), content);
}

INSTANTIATE_TEST_SUITE_P(Events, KilledPassTest,
                         ::testing::Values(FileStateKind::Uploading, FileStateKind::Sent, FileStateKind::Protected),
                         [](const auto& info) {
                           switch (info.param) {
                             case FileStateKind::Uploading: return std::string("AfterTheWriteAhead");
                             case FileStateKind::Sent: return std::string("AfterTheFirstPart");
                             default: return std::string("AfterPublishing");
                           }
                         });

}  // namespace
}  // namespace sc
