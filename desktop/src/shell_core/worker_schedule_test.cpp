#include "desktop/src/shell_core/worker_schedule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "desktop/src/shell_core/cycle_thread.h"

namespace sc::shell {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

enum class Job { Action, Poll, Cycle };

struct Event {
  Job job;
  MonoTime start;
  MonoTime end;
  MonoTime requests_end{};  // cycles only
};

// Jobs that only move a stepped clock: an action takes 400 ms, a poll
// 100 ms, a cycle 1 s of requests and 200 ms to apply its result. Actions
// arrive at scripted instants; the view reaches the working step at a
// scripted instant.
class SteppedJobs final : public WorkerJobs {
 public:
  SteppedJobs(ManualClock& clock, std::deque<MonoTime> arrivals, MonoTime working_from, MonoTime stop_at)
      : clock_(clock), arrivals_(std::move(arrivals)), working_from_(working_from), stop_at_(stop_at) {}

  Wait run_next_action(milliseconds limit) override {
    if (clock_.monotonic() >= stop_at_) return Wait::Closed;
    const MonoTime now = clock_.monotonic();
    if (!arrivals_.empty() && arrivals_.front() <= now + limit) {
      if (arrivals_.front() > now) clock_.advance(arrivals_.front() - now);
      arrivals_.pop_front();
      run(Job::Action, milliseconds(400));
      return Wait::ActionRan;
    }
    clock_.advance(limit);
    return Wait::TimedOut;
  }
  void pairing_poll() override { run(Job::Poll, milliseconds(100)); }
  bool at_working_step() override { return clock_.monotonic() >= working_from_; }
  void sync_cycle(WorkerSchedule& schedule) override {
    Event event{Job::Cycle, clock_.monotonic(), {}};
    clock_.advance(seconds(1));
    schedule.sync_requests_ended();
    event.requests_end = clock_.monotonic();
    clock_.advance(milliseconds(200));
    event.end = clock_.monotonic();
    events.push_back(event);
  }

  std::vector<Event> events;

 private:
  void run(Job job, milliseconds cost) {
    const MonoTime start = clock_.monotonic();
    clock_.advance(cost);
    events.push_back({job, start, clock_.monotonic()});
  }

  ManualClock& clock_;
  std::deque<MonoTime> arrivals_;
  MonoTime working_from_;
  MonoTime stop_at_;
};

std::vector<Event> of_kind(const std::vector<Event>& events, Job job) {
  std::vector<Event> out;
  for (const Event& e : events) {
    if (e.job == job) out.push_back(e);
  }
  return out;
}

TEST(WorkerSchedule, SteppedRunKeepsEveryInterval) {
  ManualClock clock;
  const MonoTime t0 = clock.monotonic();
  // Actions at 1 s (before the working step), 12 s, 12.1 s (arrives while
  // the first runs) and 20.5 s; the working step is reached at 5 s.
  std::deque<MonoTime> arrivals = {t0 + seconds(1), t0 + seconds(12), t0 + milliseconds(12'100),
                                   t0 + milliseconds(20'500)};
  SteppedJobs jobs(clock, arrivals, t0 + seconds(5), t0 + seconds(40));
  WorkerSchedule schedule(clock);
  run_worker_loop(jobs, schedule);

  const auto& events = jobs.events;
  ASSERT_FALSE(events.empty());
  // One thing at a time: no two jobs overlap.
  for (std::size_t i = 1; i < events.size(); ++i) EXPECT_GE(events[i].start, events[i - 1].end) << i;

  // Polls: the first at once, then each 2 s after the previous one ended,
  // late by at most one wait plus the work of one turn.
  const auto polls = of_kind(events, Job::Poll);
  ASSERT_GE(polls.size(), 10u);
  EXPECT_EQ(polls.front().start, t0 + kActionWait);
  for (std::size_t i = 1; i < polls.size(); ++i) {
    const auto gap = polls[i].start - polls[i - 1].end;
    EXPECT_GE(gap, kPairingPollInterval) << i;
    EXPECT_LE(gap, kPairingPollInterval + kActionWait + seconds(2)) << i;
  }

  // No cycle before the working step; the first within one wait of it.
  const auto cycles = of_kind(events, Job::Cycle);
  ASSERT_GE(cycles.size(), 5u);
  EXPECT_GE(cycles.front().start, t0 + seconds(5));
  EXPECT_LE(cycles.front().start, t0 + seconds(5) + kActionWait + milliseconds(100));

  // Each later cycle starts 3 s after the previous one's requests ended,
  // or at once (in the same turn) after an action.
  const auto actions_run = of_kind(events, Job::Action);
  ASSERT_EQ(actions_run.size(), 4u);
  for (std::size_t i = 1; i < cycles.size(); ++i) {
    bool after_action = false;
    for (const Event& a : actions_run) {
      if (a.start >= cycles[i - 1].end && a.end <= cycles[i].start) after_action = true;
    }
    if (after_action) {
      EXPECT_LT(cycles[i].start - cycles[i - 1].requests_end, kSyncCycleInterval) << i;
    } else {
      EXPECT_GE(cycles[i].start - cycles[i - 1].requests_end, kSyncCycleInterval) << i;
      EXPECT_LE(cycles[i].start - cycles[i - 1].requests_end, kSyncCycleInterval + kActionWait + milliseconds(100))
          << i;
    }
  }
  // An action at the working step is followed in its own turn by a cycle
  // (at most a poll in between).
  for (const Event& a : actions_run) {
    if (a.start < t0 + seconds(5)) continue;
    bool followed = false;
    for (const Event& c : cycles) {
      if (c.start >= a.end && c.start <= a.end + milliseconds(100)) followed = true;
    }
    EXPECT_TRUE(followed) << (a.start - t0).count();
  }
  // The action sent while another ran waited for it and ran right after.
  EXPECT_GE(actions_run[2].start, actions_run[1].end);
}

TEST(WorkerSchedule, ClosedChannelEndsTheLoopBeforeAnyJob) {
  ManualClock clock;
  SteppedJobs jobs(clock, {}, MonoTime{0}, clock.monotonic());
  WorkerSchedule schedule(clock);
  EXPECT_FALSE(run_worker_turn(jobs, schedule));
  EXPECT_TRUE(jobs.events.empty());
}

TEST(CycleThread, RunsEachJobOnItsLoweredThreadWhileTheCallerWaits) {
  std::atomic<int> lowered_calls{0};
  std::thread::id lowered_on;
  CycleThread thread([&] {
    ++lowered_calls;
    lowered_on = std::this_thread::get_id();
    return true;
  });
  std::atomic<bool> running{false};
  for (int i = 0; i < 3; ++i) {
    std::thread::id ran_on;
    bool finished = false;
    thread.run([&] {
      running = true;
      ran_on = std::this_thread::get_id();
      std::this_thread::yield();
      finished = true;
      running = false;
    });
    // run() returned: the job is over, not merely started.
    EXPECT_TRUE(finished);
    EXPECT_FALSE(running.load());
    EXPECT_EQ(ran_on, lowered_on);
    EXPECT_NE(ran_on, std::this_thread::get_id());
  }
  EXPECT_EQ(lowered_calls.load(), 1);
  EXPECT_TRUE(thread.lowered());
}

}  // namespace
}  // namespace sc::shell
