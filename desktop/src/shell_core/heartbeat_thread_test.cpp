#include "desktop/src/shell_core/heartbeat_thread.h"

#include <gtest/gtest.h>

#include "desktop/src/shell_core/worker_test_fixture.h"

namespace sc::shell {
namespace {

using std::chrono::seconds;

// Bounds a wait for something another thread does; a loaded machine may be
// slow, so the bound is generous and never the thing under test.
constexpr seconds kPatience{30};

class HeartbeatThreadTest : public WorkerRoadTest {
 protected:
  void SetUp() override {
    WorkerRoadTest::SetUp();
    TestShell& shell = new_shell("a");
    ASSERT_EQ(shell.act(actions::SignIn{std::string(kTestEmail), SecretText::copy_of(kTestPassword)}), "");
    session = shell.context().session;
    secrets = shell.secrets;
    key = shell.context().service_key;
    // The session's own heartbeat thread is stopped so it does not count.
    const auto own = shell.context().heartbeat_stop->channel();
    stop_heartbeat(shell.context());
    ASSERT_TRUE(wait_until(own, [](const HeartbeatChannel& c) { return c.finished; }));
  }

  HeartbeatStop start(seconds first_interval) {
    auto client = new_api_client(service.base_url());
    EXPECT_TRUE(client.has_value());
    return start_heartbeat_thread(session, std::move(*client), secrets, key, first_interval);
  }

  static bool wait_until(const std::shared_ptr<HeartbeatChannel>& channel,
                         const std::function<bool(const HeartbeatChannel&)>& done) {
    std::unique_lock lock(channel->mutex);
    return channel->changed.wait_for(lock, kPatience, [&] { return done(*channel); });
  }

  std::size_t heartbeat_requests() const {
    std::size_t count = 0;
    for (const auto& request : service.requests()) count += request.path == "/v1/heartbeat" ? 1 : 0;
    return count;
  }

  std::shared_ptr<AccountSession> session;
  std::shared_ptr<MemorySecretStore> secrets;
  PublicKey32 key{};
};

TEST_F(HeartbeatThreadTest, StopDuringALongSleepEndsTheThreadWithoutAHeartbeat) {
  service.clear_requests();
  HeartbeatStop stop = start(seconds(300));
  const auto channel = stop.channel();
  stop.send();
  ASSERT_TRUE(wait_until(channel, [](const HeartbeatChannel& c) { return c.finished; }));
  EXPECT_EQ(channel->heartbeats, 0u);
  EXPECT_EQ(heartbeat_requests(), 0u);
}

TEST_F(HeartbeatThreadTest, DroppingTheSenderEndsTheThread) {
  std::shared_ptr<HeartbeatChannel> channel;
  {
    HeartbeatStop stop = start(seconds(300));
    channel = stop.channel();
  }
  ASSERT_TRUE(wait_until(channel, [](const HeartbeatChannel& c) { return c.finished; }));
  // The thread let its reference to the session go.
  EXPECT_EQ(session.use_count(), 2);  // this test and the worker's context
}

TEST_F(HeartbeatThreadTest, AFailedHeartbeatKeepsTheIntervalAndASuccessAdoptsTheRules) {
  testing::Fault fault;
  fault.method = "POST";
  fault.path = "/v1/heartbeat";
  fault.status = 503;
  fault.times = 1;
  service.add_fault(fault);
  service.clear_requests();
  // A first interval of 0: the failed heartbeat keeps it, so the next one
  // follows at once; that one succeeds and the rules' 60 s take over.
  HeartbeatStop stop = start(seconds(0));
  const auto channel = stop.channel();
  ASSERT_TRUE(wait_until(channel, [](const HeartbeatChannel& c) { return c.heartbeats >= 2; }));
  {
    std::lock_guard lock(channel->mutex);
    EXPECT_EQ(channel->interval, seconds(60));
    EXPECT_EQ(channel->heartbeats, 2u);
  }
  stop.send();
  ASSERT_TRUE(wait_until(channel, [](const HeartbeatChannel& c) { return c.finished; }));
  const auto requests = service.requests();
  std::vector<int> statuses;
  for (const auto& request : requests) {
    if (request.path == "/v1/heartbeat") statuses.push_back(request.status);
  }
  EXPECT_EQ(statuses, (std::vector<int>{503, 200}));
}

}  // namespace
}  // namespace sc::shell
