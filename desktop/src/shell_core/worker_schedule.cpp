#include "desktop/src/shell_core/worker_schedule.h"

namespace sc::shell {

WorkerSchedule::WorkerSchedule(const Clock& clock)
    : clock_(clock), pairing_deadline_(clock.monotonic()), sync_deadline_(clock.monotonic()) {}

bool WorkerSchedule::pairing_poll_due() const { return clock_.monotonic() >= pairing_deadline_; }

void WorkerSchedule::pairing_poll_done() { pairing_deadline_ = clock_.monotonic() + kPairingPollInterval; }

bool WorkerSchedule::sync_cycle_due() const { return clock_.monotonic() >= sync_deadline_; }

void WorkerSchedule::sync_requests_ended() { sync_deadline_ = clock_.monotonic() + kSyncCycleInterval; }

void WorkerSchedule::action_done() { sync_deadline_ = clock_.monotonic(); }

bool run_worker_turn(WorkerJobs& jobs, WorkerSchedule& schedule) {
  const WorkerJobs::Wait wait = jobs.run_next_action(kActionWait);
  if (wait == WorkerJobs::Wait::Closed) return false;
  if (wait == WorkerJobs::Wait::ActionRan) schedule.action_done();

  if (schedule.pairing_poll_due()) {
    jobs.pairing_poll();
    schedule.pairing_poll_done();
  }
  // Before the working step the sync deadline simply stays passed, so the
  // first cycle starts on the first turn after the step has been reached.
  if (schedule.sync_cycle_due() && jobs.at_working_step()) {
    jobs.sync_cycle(schedule);
  }
  return true;
}

void run_worker_loop(WorkerJobs& jobs, WorkerSchedule& schedule) {
  while (run_worker_turn(jobs, schedule)) {
  }
}

}  // namespace sc::shell
