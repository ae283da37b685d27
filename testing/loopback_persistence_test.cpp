// The service's lasting state survives a stop and a start over the same data.
#include <gtest/gtest.h>

#include <filesystem>

#include "testing/loopback_service.h"

namespace sc::testing {
namespace {

// Two tests drive a LoopbackService inside the process through direct calls. The first fills a
// service, takes its state as text, lets the inner block destroy that service and loads the text
// into a second one built on the same seed and object folder. The second test feeds restore_state
// text it must refuse and checks that the account made before is still there.
TEST(LoopbackPersistence, SavedStateBringsBackAccountsDevicesHeadsAndObjects) {
  const auto dir = std::filesystem::temp_directory_path() / ("sc-loopback-saved-" + std::to_string(::getpid()));
  // Clears whatever an earlier run with the same process id left behind, so the object read back
  // later can only come from this run.
  std::filesystem::remove_all(dir);
  const std::vector<std::uint8_t> seed(32, 7);
  std::string saved;
  std::string user_id;
  std::string key;
  const std::string object_id(32, 'a');
  {
    LoopbackService first(LoopbackOptions{.service_seed = seed, .object_dir = dir.string()});
    ASSERT_TRUE(first.start());
    user_id = first.create_account("a@example.org", "pw");
    first.set_device_status(user_id, std::string(64, 'b'), "active");
    first.put_object(user_id, object_id, "sealed bytes", "catalog");
    first.set_folder_head(user_id, 3, object_id);
    key = first.service_key_hex();
    saved = first.saved_state();
  }
  LoopbackService second(LoopbackOptions{.service_seed = seed, .object_dir = dir.string()});
  // The state goes in before start(), so the second service begins serving with the restored
  // accounts.
  ASSERT_TRUE(second.restore_state(saved));
  ASSERT_TRUE(second.start());
  EXPECT_EQ(second.service_key_hex(), key);
  EXPECT_EQ(second.account_by_email("a@example.org"), user_id);
  EXPECT_EQ(second.account_by_email("b@example.org"), std::nullopt);
  ASSERT_EQ(second.devices(user_id).size(), 1u);
  EXPECT_EQ(second.devices(user_id)[0].id, std::string(64, 'b'));
  EXPECT_EQ(second.folder_head(user_id), (std::pair<std::uint64_t, std::string>{3, object_id}));
  EXPECT_EQ(second.object_bytes(user_id, object_id), "sealed bytes");
  EXPECT_EQ(second.object_status(user_id, object_id), "protected");
  // A second account made after the restart gets its own id.
  EXPECT_NE(second.create_account("b@example.org", "pw"), user_id);
  second.stop();
  std::filesystem::remove_all(dir);
}

TEST(LoopbackPersistence, RefusesTextThatIsNotASavedStateAndKeepsWhatItHas) {
  LoopbackService service;
  const auto user_id = service.create_account("a@example.org", "pw");
  // The last text is valid JSON with the expected outer shape and fails only on a number where an
  // id string belongs, so refusal must also work deep inside the list.
  for (const char* text : {"", "[]", "{}", R"({"object_counter":0,"accounts":[{"user_id":5}]})"}) {
    EXPECT_FALSE(service.restore_state(text)) << text;
  }
  EXPECT_EQ(service.account_by_email("a@example.org"), user_id);
}

}  // namespace
}  // namespace sc::testing
