// Two computers make random local changes (creations, edits, deletions,
// renames) between passes while the service fails random requests. After
// the faults stop and both computers have passed until nothing changes,
// both folders and the server catalogue agree, and every content a user
// still had in front of them is somewhere in the folders.
//
// SC_SYNC_RANDOM_SEEDS sets how many seeds run (default 3) and
// SC_SYNC_RANDOM_FIRST_SEED the first one (default 1), for example
//   SC_SYNC_RANDOM_SEEDS=500 sc_sync_tests --gtest_filter='*RandomChanges*'
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>

#include "desktop-core/sync/sync_pass_test_fixture.h"

namespace sc {
namespace {

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoull(text, nullptr, 10);
}

const std::vector<std::string> kNames = {"a.txt", "b.txt", "Папка/c.txt", "Папка/d.txt", "Всегда доступно/e.txt",
                                         "Всегда доступно/Документы/f.txt"};

const std::vector<testing::Fault> kFaults = {
    {.method = "POST", .path = "/v1/object-reservations", .status = 503, .body = "{}"},
    {.method = "PUT", .path = "/v1/objects/", .path_is_prefix = true, .status = 503, .body = "{}"},
    {.method = "PUT", .path = "/v1/folder-head", .status = 503, .body = "{}"},
    {.method = "GET", .path = "/v1/objects/", .path_is_prefix = true, .status = 503, .body = "{}"},
    {.method = "PUT", .path = "/v1/folder-head", .drop_after_request = true},
};

class RandomChanges : public SyncPassTest {
 public:
  void run_seed(std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::set<std::string> live;  // contents a user still had in front of them
    std::size_t counter = 0;
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    for (int step = 0; step < 14; ++step) {
      SyncComputer& computer = pick(2) == 0 ? *a : *b;
      const std::string name = kNames[pick(kNames.size())];
      const bool exists = std::filesystem::exists(computer.at(name));
      const std::string content = "seed " + std::to_string(seed) + " step " + std::to_string(step) +
                                  std::string(++counter, '.');
      switch (pick(4)) {
        case 0:
        case 1:  // create or edit
          if (exists) live.erase(get(computer, name));
          put(computer, name, content);
          live.insert(content);
          break;
        case 2:  // delete
          if (exists) {
            live.erase(get(computer, name));
            std::filesystem::remove(computer.at(name));
          }
          break;
        default: {  // rename
          const std::string to = kNames[pick(kNames.size())];
          if (exists && !std::filesystem::exists(computer.at(to))) {
            std::filesystem::create_directories(computer.at(to).parent_path());
            std::filesystem::rename(computer.at(name), computer.at(to));
          }
          break;
        }
      }
      if (pick(3) == 0) service.add_fault(kFaults[pick(kFaults.size())]);
      (void)pass(pick(2) == 0 ? *a : *b);
    }
    service.clear_faults();
    ASSERT_TRUE(converge(12)) << "seed " << seed;
    const auto files = snapshot(*a);
    EXPECT_EQ(snapshot(*b), files) << "seed " << seed;
    EXPECT_EQ(server_files(*a), hashes(files)) << "seed " << seed;
    std::set<std::string> present;
    for (const auto& [path, content] : files) present.insert(content);
    for (const std::string& content : live) EXPECT_TRUE(present.contains(content)) << "seed " << seed << ": " << content;
  }
};

TEST_F(RandomChanges, ConvergeWithoutLosingContent) {
  const std::uint64_t first = env_number("SC_SYNC_RANDOM_FIRST_SEED", 1);
  const std::uint64_t seeds = env_number("SC_SYNC_RANDOM_SEEDS", 3);
  for (std::uint64_t seed = first; seed < first + seeds; ++seed) {
    // Each seed starts from a fresh account and fresh folders.
    service.clear_faults();
    user_id = service.create_account("seed" + std::to_string(seed) + "@example.org", "pw");
    token = service.create_session(user_id);
    service.set_device_status(user_id, kDeviceId, "active");
    service.set_device_reserve(user_id, kDeviceId, true);
    a = std::make_unique<SyncComputer>(service.base_url(), token, master, account_id);
    b = std::make_unique<SyncComputer>(service.base_url(), token, master, account_id);
    members = {a->public_key(), b->public_key()};
    run_seed(seed);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace sc
