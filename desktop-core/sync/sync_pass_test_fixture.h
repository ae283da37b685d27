/*
 * Builds two complete sync clients, a and b, on one account and drives them against a local test
 * service. SetUp starts the service, creates the account and session, then constructs both
 * computers with the same token, master key and account id but separate signing keys. A test
 * changes files, runs pass for one computer or converge for both, and compares snapshot with
 * server_files, which reads the published catalogue back. The service and member list are shared,
 * while folders, clock and pass memory belong to each computer.
 */
#pragma once
// Two computers of one account, each with its own sync folder, state folder
// and file-system seam, against the loopback test service. Helpers run
// passes, write and read files and snapshot a folder's synchronised files.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "account/ed25519.h"
#include "core/clock.h"
#include "desktop-core/catalog/catalog_fetch.h"
#include "desktop-core/catalog/folder_head.h"
#include "desktop-core/paths/fault_injecting_file_system.h"
#include "desktop-core/sync/journal_file.h"
#include "desktop-core/sync/sync_pass.h"
#include "desktop-core/transfer/transfer_test_fixture.h"

namespace sc {

struct SyncComputer {
  SyncComputer(const std::string& base_url, const std::string& session_token, const SecretKey32& master,
               const Id16& account)
      : client(std::move(*new_api_client(base_url))),
        token(session_token),
        signing_key(TestComputer::random_key()),
        context{.client = client,
                .token = token,
                .master_key = master,
                .context_id = account,
                .signing_key = signing_key,
                .state_dir = state.path(),
                .random = system_random(),
                .fs = fs} {
    // The folder does not exist yet, so this also exercises its creation. State lives in a
    // separate scratch folder because a state folder inside the sync folder is refused. A
    // constructor cannot use ASSERT macros, so a failure is recorded and root keeps empty paths.
    auto created = create_sync_root(home.path() / "Облако", state.path());
    EXPECT_TRUE(created.has_value());
    if (created) root = *created;
  }

  [[nodiscard]] PublicKey32 public_key() const { return ed25519_public_key(signing_key); }
  [[nodiscard]] std::filesystem::path at(const std::string& relative) const { return root.root / relative; }

  ApiClient client;
  std::string token;
  SecretKey32 signing_key;
  ScratchFolder state;
  ScratchFolder home;
  testing::FaultInjectingFileSystem fs;
  // Built from client, token, signing_key, state and fs. Members are initialised in order of
  // declaration, so those five must stay above it.
  TransferContext context;
  SyncRoot root;
  // Midnight UTC, exactly 20521 days of 86400 seconds after the epoch. The conflict names expected
  // by the scenario rows contain this date.
  ManualClock clock{MonoTime{0}, 1'773'014'400};  // 2026-03-09
  // Kept from pass to pass, as the shell keeps it.
  PassMemory memory;
};

// A pass's catalogue as a value of the test's own.
inline Result<Catalog> copied(const Result<SharedCatalog>& pass) {
  if (!pass) return std::unexpected(pass.error());
  // The first star opens the Result and the second the shared catalogue; returning by value copies
  // it.
  return **pass;
}

class SyncPassTest : public ::testing::Test {
 public:
  static constexpr std::string_view kDeviceId = "d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1";

  // The order matters: the service must run before its base URL is used, the session needs the
  // account, and members can be filled only once both computers have their keys.
  void SetUp() override {
    ASSERT_TRUE(service.start());
    user_id = service.create_account("anna@example.org", "correct horse");
    token = service.create_session(user_id);
    service.set_device_status(user_id, kDeviceId, "active");
    service.set_device_reserve(user_id, kDeviceId, true);
    master = TestComputer::random_key();
    ASSERT_TRUE(system_random().fill(account_id));
    a = std::make_unique<SyncComputer>(service.base_url(), token, master, account_id);
    b = std::make_unique<SyncComputer>(service.base_url(), token, master, account_id);
    members = {a->public_key(), b->public_key()};
  }

  Result<Catalog> pass(SyncComputer& computer, const ProgressCallback& progress = {},
                       const CompareBudgets& budgets = {}) {
    // Each computer hands in its own memory, so what one pass remembers reaches that computer's
    // next pass and not the other's.
    return copied(sync_pass(computer.root, computer.context, members, progress, computer.clock, budgets, nullptr,
                            &computer.memory));
  }

  // Passes on both computers, in turn, until a round changes nothing on
  // either; false when that takes more than `rounds` rounds or a pass fails
  // more than once in a row.
  bool converge(int rounds = 8) {
    for (int round = 0; round < rounds; ++round) {
      // State is recorded before the passes, so success needs one whole quiet round. With a new
      // file on a, round one uploads and downloads it, and round two finds nothing to do and
      // returns true.
      const auto before = service.folder_head(user_id);
      const auto snap_a = snapshot(*a);
      const auto snap_b = snapshot(*b);
      bool failed = false;
      for (SyncComputer* computer : {a.get(), b.get()}) {
        if (!pass(*computer)) failed = true;
      }
      // A failed pass rules out success for its round only. Equal folders are required as well,
      // because two computers that are both idle could still disagree.
      if (!failed && service.folder_head(user_id) == before && snapshot(*a) == snap_a && snapshot(*b) == snap_b &&
          snap_a == snap_b) {
        return true;
      }
    }
    return false;
  }

  // The synchronised files of a folder: relative path → content.
  static std::map<std::string, std::string> snapshot(const SyncComputer& computer) {
    std::map<std::string, std::string> files;
    if (!std::filesystem::exists(computer.root.root)) return files;
    for (const auto& item : std::filesystem::recursive_directory_iterator(computer.root.root)) {
      // Directories are skipped, so the fixed layout folders do not appear in expected results.
      // File names are not filtered: a leftover temporary file would show up and break the
      // comparison.
      if (!item.is_regular_file()) continue;
      const auto bytes = read_file(item.path());
      files[std::filesystem::relative(item.path(), computer.root.root).string()] =
          std::string(bytes.begin(), bytes.end());
    }
    return files;
  }

  // The files of the catalogue the head names, path → SHA-256.
  std::map<std::string, std::string> server_files(SyncComputer& computer) {
    std::map<std::string, std::string> files;
    auto head = fetch_head(computer.context);
    EXPECT_TRUE(head.has_value());
    // The failure is already recorded; returning the empty map avoids reading a missing head.
    if (!head) return files;
    auto catalog = fetch_catalog(computer.context, *head, members);
    EXPECT_TRUE(catalog.has_value());
    if (!catalog) return files;
    for (const Entry& entry : catalog->files) files[entry.path] = entry.sha256;
    return files;
  }

  // Brings expected contents into the form server_files returns, so that the two maps can be
  // compared directly.
  static std::map<std::string, std::string> hashes(const std::map<std::string, std::string>& files) {
    std::map<std::string, std::string> result;
    for (const auto& [path, content] : files) result[path] = sha256_hex(as_bytes(content));
    return result;
  }

  static void put(const SyncComputer& computer, const std::string& relative, std::string_view content) {
    std::filesystem::create_directories((computer.root.root / relative).parent_path());
    write_file(computer.root.root / relative, as_bytes(content));
  }

  static std::string get(const SyncComputer& computer, const std::string& relative) {
    const auto bytes = read_file(computer.root.root / relative);
    return std::string(bytes.begin(), bytes.end());
  }

  [[nodiscard]] std::uint64_t head_version() const { return service.folder_head(user_id).first; }

  // Counts the recorded requests by exact method and path prefix; the prefix "/" therefore counts
  // every path for that method.
  std::size_t count_requests(std::string_view method, std::string_view prefix) const {
    std::size_t count = 0;
    for (auto& request : service.requests()) {
      if (request.method == method && request.path.starts_with(prefix)) ++count;
    }
    return count;
  }

  // Declared before the computers, so it is destroyed after them and outlives their clients.
  testing::LoopbackService service;
  std::string user_id;
  std::string token;
  SecretKey32 master;
  Id16 account_id{};
  std::unique_ptr<SyncComputer> a;
  std::unique_ptr<SyncComputer> b;
  std::vector<PublicKey32> members;
};

}  // namespace sc
