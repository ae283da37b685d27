/*
 * Sends heartbeats from one signed-in session to the loopback service and checks the returned
 * interval, the held rules, the stored record and the lines on standard error. Tests that need
 * rules to be held begin with a first heartbeat, which adopts what the service offers at that
 * moment. They then change the offer, the store or the service's reply and send another.
 */
#include "desktop-core/session/session_heartbeat.h"

#include "desktop-core/session/session_test_fixture.h"

namespace sc {
namespace {

class HeartbeatTest : public SessionTest {
 protected:
  void SetUp() override {
    // Must come first: it starts the service and builds the client that new_account signs in with.
    SessionTest::SetUp();
    session = new_account();
    ASSERT_TRUE(session);
  }

  // One heartbeat with standard error captured into `diagnostics`.
  Result<std::chrono::seconds> beat() {
    ::testing::internal::CaptureStderr();
    auto result = send_heartbeat(*session, *client, store, service_key());
    diagnostics = ::testing::internal::GetCapturedStderr();
    return result;
  }

  // Only the interval differs from the default rules, so the interval a heartbeat returns tells
  // which rules are in use.
  static Rules rules_every(std::uint32_t seconds) {
    Rules rules = testing::LoopbackService::default_rules();
    rules.heartbeat_seconds = seconds;
    return rules;
  }

  // Gives 0 when no rules are held.
  std::uint64_t held_version() {
    const auto held = session_rules(*session);
    return held ? held->version : 0;
  }

  std::shared_ptr<AccountSession> session;
  std::string diagnostics;
};

TEST_F(HeartbeatTest, TheFirstHeartbeatAdoptsTheRulesAndStoresThem) {
  auto interval = beat();
  ASSERT_TRUE(interval.has_value()) << static_cast<int>(interval.error());
  EXPECT_EQ(*interval, std::chrono::seconds(60));
  EXPECT_EQ(diagnostics, "rules applied version=1 heartbeat_seconds=60\n");
  EXPECT_EQ(held_version(), 1u);
  // The record was stored again, whole, with the rules.
  EXPECT_EQ(store.stored_rules_versions, (std::vector<std::uint64_t>{0, 1}));
  const Local record = store.record(user_id);
  ASSERT_TRUE(record.rules.has_value());
  EXPECT_EQ(record.rules->version, 1u);
  EXPECT_EQ(record.signed_create, session->local.signed_create);
  // The rules went into a copy of the record and into the held rules; the session's own `local` is
  // left unchanged.
  EXPECT_FALSE(session->local.rules.has_value());

  // The next sign-in starts with the stored rules held.
  auto again = sign_in_with(store);
  ASSERT_TRUE(again.has_value());
  auto held = session_rules(**again);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->version, 1u);
}

TEST_F(HeartbeatTest, TheHeldVersionNeedsNoFetchAndNoStore) {
  ASSERT_TRUE(beat().has_value());
  service.clear_requests();
  const std::size_t stores = store.inner.store_calls();
  auto interval = beat();
  ASSERT_TRUE(interval.has_value());
  EXPECT_EQ(*interval, std::chrono::seconds(60));
  // The service named the held version, so no request for the rules follows.
  EXPECT_EQ(request_targets(), std::vector<std::string>{"POST /v1/heartbeat"});
  EXPECT_EQ(store.inner.store_calls(), stores);
  EXPECT_EQ(diagnostics, "");
}

TEST_F(HeartbeatTest, NewerRulesAreStoredThenSwappedIn) {
  ASSERT_TRUE(beat().has_value());
  // A jump from 1 to 7 is accepted: versions need not be consecutive, just no older than the one
  // offered.
  ASSERT_TRUE(service.set_rules(7, rules_every(30)));
  auto interval = beat();
  ASSERT_TRUE(interval.has_value());
  EXPECT_EQ(*interval, std::chrono::seconds(30));
  EXPECT_EQ(diagnostics, "rules applied version=7 heartbeat_seconds=30\n");
  EXPECT_EQ(held_version(), 7u);
  EXPECT_EQ(store.stored_rules_versions.back(), 7u);
  EXPECT_EQ(store.record(user_id).rules->rules.heartbeat_seconds, 30u);
}

TEST_F(HeartbeatTest, AnOlderOfferIsRejectedAndTheHeldRulesKept) {
  ASSERT_TRUE(service.set_rules(5, rules_every(50)));
  ASSERT_TRUE(beat().has_value());
  ASSERT_EQ(held_version(), 5u);
  const std::size_t stores = store.inner.store_calls();

  ASSERT_TRUE(service.set_rules(6, rules_every(20)));
  // The heartbeat now names 7 while the service still hands out 6. Since 6 < 7 the fetched rules
  // are rejected, even though they are newer than the held 5.
  service.set_heartbeat_version_override(7);
  auto interval = beat();
  ASSERT_TRUE(interval.has_value());
  EXPECT_EQ(*interval, std::chrono::seconds(50));
  EXPECT_EQ(diagnostics, "rules rejected offered_version=7 retained_version=5\n");
  EXPECT_EQ(held_version(), 5u);
  EXPECT_EQ(store.inner.store_calls(), stores);

  // A fetch that fails verification is rejected the same way.
  service.set_heartbeat_version_override(std::nullopt);
  // With the override gone the heartbeat names 6 again, so this time the signature alone causes
  // the rejection.
  service.set_rules_offer(testing::RulesOffer::BadSignature);
  interval = beat();
  ASSERT_TRUE(interval.has_value());
  EXPECT_EQ(diagnostics, "rules rejected offered_version=6 retained_version=5\n");
  EXPECT_EQ(held_version(), 5u);
}

TEST_F(HeartbeatTest, AFailedStoreKeepsTheHeldRules) {
  ASSERT_TRUE(beat().has_value());
  ASSERT_TRUE(service.set_rules(2, rules_every(30)));
  store.inner.fail_with_io(true);
  auto failed = beat();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), ErrorCode::Io);
  // The save fails before the swap, and the "applied" line is written only after it.
  EXPECT_EQ(diagnostics, "");
  EXPECT_EQ(held_version(), 1u);

  store.inner.fail_with_io(false);
  // Version 1 is still held and differs from the offered 2, so the next heartbeat fetches and
  // stores again without special handling.
  ASSERT_TRUE(beat().has_value());
  EXPECT_EQ(held_version(), 2u);
}

TEST_F(HeartbeatTest, AFailedHeartbeatReturnsItsErrorAndChangesNothing) {
  ASSERT_TRUE(beat().has_value());
  ASSERT_TRUE(service.set_rules(2, rules_every(30)));
  service.add_fault({.method = "POST", .path = "/v1/heartbeat", .status = 503});
  const std::size_t stores = store.inner.store_calls();
  auto failed = beat();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), ErrorCode::Unavailable);
  // The error returns before versions are compared, so the waiting version 2 is not fetched.
  EXPECT_EQ(held_version(), 1u);
  EXPECT_EQ(store.inner.store_calls(), stores);
}

// With rules held, a failed fetch falls back to them; here there is no interval to return, so it
// is an error and no line is written.
TEST_F(HeartbeatTest, WithoutRulesAFailedFetchIsTrust) {
  service.add_fault({.method = "GET", .path = "/v1/rules", .status = 503});
  auto failed = beat();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), ErrorCode::Trust);
  EXPECT_EQ(held_version(), 0u);
  EXPECT_EQ(diagnostics, "");
}

TEST_F(HeartbeatTest, HeldRulesThatDoNotVerifyStopTheHeartbeatBeforeAnyRequest) {
  ASSERT_TRUE(beat().has_value());
  {
    // The inner block releases the guard before beat() reads the same rules.
    HeldRules::Guard guard = session->rules.lock();
    guard.rules()->rules.heartbeat_seconds = 5;  // no longer what the service signed
  }
  service.clear_requests();
  auto failed = beat();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), ErrorCode::Trust);
  EXPECT_TRUE(service.requests().empty());
}

TEST(HeldRulesDeathTest, ALockAbandonedByAFailedHolderStopsTheProgram) {
  HeldRules held(std::nullopt);
  try {
    // The exception destroys this guard during unwinding, which marks the lock as abandoned by a
    // failed holder.
    HeldRules::Guard guard = held.lock();
    throw 1;
  } catch (int) {
  }
  // The death check runs the call in a child process, so the test program itself goes on.
  EXPECT_DEATH((void)held.copy(), "held rules");
}

}  // namespace
}  // namespace sc
