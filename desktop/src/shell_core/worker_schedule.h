#pragma once
// When the worker runs what: the wait for an action, the pairing poll and the
// sync cycle, timed on an injected monotonic clock so tests can step it. The
// loop itself is one thread doing one thing at a time; the schedule only says
// which of its three jobs is due.
#include <chrono>
#include <cstdint>

#include "core/clock.h"

namespace sc::shell {

// The longest wait for an action before the loop looks at its deadlines.
inline constexpr std::chrono::milliseconds kActionWait{350};
// From the end of one pairing poll to the next.
inline constexpr std::chrono::seconds kPairingPollInterval{2};
// From the end of one cycle's requests to the next cycle.
inline constexpr std::chrono::seconds kSyncCycleInterval{3};
// Sync cycles run only at this setup step.
inline constexpr std::uint8_t kWorkingStep = 4;

class WorkerSchedule {
 public:
  // Both deadlines start at the clock's present, so the first poll and (at
  // the working step) the first cycle are due at once.
  explicit WorkerSchedule(const Clock& clock);

  [[nodiscard]] bool pairing_poll_due() const;
  // The poll is over: the next one is due two seconds from now.
  void pairing_poll_done();

  [[nodiscard]] bool sync_cycle_due() const;
  // The cycle's requests have ended: the next cycle is due three seconds
  // from now (its result is applied after this).
  void sync_requests_ended();
  // An action ran: the next cycle is due at once.
  void action_done();

  [[nodiscard]] MonoTime pairing_deadline() const { return pairing_deadline_; }
  [[nodiscard]] MonoTime sync_deadline() const { return sync_deadline_; }

 private:
  const Clock& clock_;
  MonoTime pairing_deadline_;
  MonoTime sync_deadline_;
};

// What the loop runs. One implementation drives the real subsystems; tests
// put a scripted one in to check the timing.
class WorkerJobs {
 public:
  enum class Wait : std::uint8_t { Closed, TimedOut, ActionRan };

  virtual ~WorkerJobs() = default;
  // Waits at most `limit` for an action; when one comes, runs it inside the
  // action frame before returning ActionRan. Closed when no sender is left.
  virtual Wait run_next_action(std::chrono::milliseconds limit) = 0;
  virtual void pairing_poll() = 0;
  // Whether the view stands at the working step.
  [[nodiscard]] virtual bool at_working_step() = 0;
  // Runs one sync cycle: its requests and pass, then `sync_requests_ended`
  // on the schedule, then the result applied to the view.
  virtual void sync_cycle(WorkerSchedule& schedule) = 0;
};

// One turn of the loop; false when the action channel is closed.
[[nodiscard]] bool run_worker_turn(WorkerJobs& jobs, WorkerSchedule& schedule);

// Turns until the channel closes.
void run_worker_loop(WorkerJobs& jobs, WorkerSchedule& schedule);

}  // namespace sc::shell
