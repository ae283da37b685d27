#include "desktop/src/shell_core/update/install_timing.h"

#include <gtest/gtest.h>

#include "desktop/src/shell_core/update/update_test_support.h"

namespace sc::shell::update {
namespace {

using test::FakeClock;
using test::FakeHost;
using test::FakeIdle;
using test::FakeSleeper;

constexpr std::uint64_t kNow = 1'800'000'000;

TEST(ShouldInstall, DecisionTable) {
  struct Case {
    const char* name;
    bool requested;
    bool night;
    LocalTime local;
    std::optional<std::uint64_t> idle;
    bool important;
    std::uint64_t ready_at;
    std::optional<std::uint64_t> now;
    bool due;
  };
  constexpr std::uint64_t kLongIdle = 20 * 60 * 1000;
  const Case cases[] = {
      {"requested", true, false, {12, 0, 0}, std::nullopt, false, 0, kNow, true},
      {"nothing", false, false, {3, 0, 0}, kLongIdle, false, 0, kNow, false},
      {"night 01:59:59", false, true, {1, 59, 59}, kLongIdle, false, 0, kNow, false},
      {"night 02:00:00", false, true, {2, 0, 0}, kLongIdle, false, 0, kNow, true},
      {"night 04:59:59", false, true, {4, 59, 59}, kLongIdle, false, 0, kNow, true},
      {"night 04:59:30", false, true, {4, 59, 30}, kLongIdle, false, 0, kNow, true},
      {"night 05:00:00", false, true, {5, 0, 0}, kLongIdle, false, 0, kNow, false},
      {"idle 899,999", false, true, {3, 0, 0}, 899'999, false, 0, kNow, false},
      {"idle 900,000", false, true, {3, 0, 0}, 900'000, false, 0, kNow, true},
      {"no idle source", false, true, {3, 0, 0}, std::nullopt, false, 0, kNow, false},
      {"night off", false, false, {3, 0, 0}, kLongIdle, false, 0, kNow, false},
      {"important 86,399 s", false, false, {12, 0, 0}, std::nullopt, true, kNow - 86'399, kNow, false},
      {"important 86,400 s", false, false, {12, 0, 0}, std::nullopt, true, kNow - 86'400, kNow, true},
      {"important ready_at 0", false, false, {12, 0, 0}, std::nullopt, true, 0, kNow, false},
      {"important clock set back", false, false, {12, 0, 0}, std::nullopt, true, kNow + 100'000, kNow, false},
      {"important clock before 1970", false, false, {12, 0, 0}, std::nullopt, true, 1, std::nullopt, false},
      {"not important after a day", false, false, {12, 0, 0}, std::nullopt, false, kNow - 86'400, kNow, false},
      {"night fails, important holds", false, true, {3, 0, 0}, 10, true, kNow - 90'000, kNow, true},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    clock.local = c.local;
    clock.now = c.now;
    FakeIdle idle;
    idle.idle = c.idle;
    EXPECT_EQ(should_install_update({c.requested, c.night}, c.important, c.ready_at, clock, idle), c.due)
        << c.name;
  }
}

TEST(ShouldInstall, NightOffNeverLooksAtTheHourOrTheIdleTime) {
  FakeClock clock;
  FakeIdle idle;
  idle.idle = 10'000'000;
  EXPECT_FALSE(should_install_update({false, false}, false, 0, clock, idle));
  EXPECT_EQ(clock.local_reads, 0);
  EXPECT_EQ(idle.reads, 0);
}

TEST(ShouldInstall, StringTrueIsNotImportant) {
  auto manifest = json::parse(R"({"version":"0.3.0","important":"true"})");
  ASSERT_TRUE(manifest);
  EXPECT_FALSE(is_important(manifest->root()));
}

InstallUpdate some_update() {
  InstallUpdate action;
  action.update.version = "0.3.0";
  action.update.notes = "Исправления";
  action.installer = {1, 2, 3};
  action.updater_dir = "/nonexistent/updater";
  return action;
}

TEST(InstallWhenDue, RequestedBeforeReadySendsAtTheFirstDecisionWithoutWaiting) {
  FakeHost host;
  host.wish.update_requested = true;
  FakeClock clock;
  FakeIdle idle;
  FakeSleeper sleeper;
  auto manifest = json::parse(R"({"important":true})");
  ASSERT_TRUE(manifest);
  const Pending pending{manifest->root(), "0.3.0", kNow};
  EXPECT_TRUE(install_when_due(some_update(), pending, host, clock, idle, sleeper));
  EXPECT_TRUE(sleeper.waits.empty());
  ASSERT_EQ(host.offers.size(), 1u);
  EXPECT_EQ(host.offers[0].version, "0.3.0");
  EXPECT_EQ(host.offers[0].notes, "Исправления");
  EXPECT_TRUE(host.offers[0].important);
  ASSERT_EQ(host.sent.size(), 1u);
  EXPECT_EQ(host.sent[0].update.version, "0.3.0");
  EXPECT_EQ(host.sent[0].installer, (Bytes{1, 2, 3}));
}

TEST(InstallWhenDue, DecidesEverySecondUntilTheUserAsks) {
  FakeHost host;
  FakeClock clock;
  FakeIdle idle;
  FakeSleeper sleeper(10);
  sleeper.on_wait = [&] {
    if (sleeper.waits.size() == 3) host.wish.update_requested = true;
  };
  const Pending pending{json::Value::object(), "0.3.0", kNow};
  EXPECT_TRUE(install_when_due(some_update(), pending, host, clock, idle, sleeper));
  EXPECT_EQ(sleeper.waits, std::vector<std::chrono::milliseconds>(3, std::chrono::seconds(1)));
  EXPECT_EQ(host.wish_reads, 4);
  EXPECT_FALSE(host.offers[0].important);
  EXPECT_EQ(host.sent.size(), 1u);
}

TEST(InstallWhenDue, ClosedChannelStillCompletesAndEndingProgramStopsWaiting) {
  FakeHost host;
  host.wish.update_requested = true;
  host.channel_open = false;
  FakeClock clock;
  FakeIdle idle;
  FakeSleeper sleeper;
  const Pending pending{json::Value::object(), "0.3.0", kNow};
  EXPECT_TRUE(install_when_due(some_update(), pending, host, clock, idle, sleeper));
  EXPECT_TRUE(host.sent.empty());

  FakeHost waiting;
  EXPECT_FALSE(install_when_due(some_update(), pending, waiting, clock, idle, sleeper));
  EXPECT_TRUE(waiting.sent.empty());
}

class FakeItem final : public UpdateItemHost {
 public:
  bool ready = false;
  std::vector<bool> states;
  bool update_ready() override { return ready; }
  void set_update_item_enabled(bool enabled) override { states.push_back(enabled); }
};

TEST(UpdateItem, FollowsTheReadyUpdateEveryTwoSecondsFirstAtOnce) {
  FakeItem item;
  FakeSleeper sleeper(3);
  sleeper.on_wait = [&] { item.ready = sleeper.waits.size() == 2 || sleeper.waits.size() == 3; };
  refresh_update_item(item, sleeper);
  EXPECT_EQ(item.states, (std::vector<bool>{false, false, true, true}));
  EXPECT_EQ(sleeper.waits, std::vector<std::chrono::milliseconds>(4, std::chrono::seconds(2)));
}

}  // namespace
}  // namespace sc::shell::update
