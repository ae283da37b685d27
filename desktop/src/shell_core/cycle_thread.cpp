/*
 * Keeps one thread alive to run jobs handed over by run, which blocks until its job is done.
 * mutex_ guards the shared job and flags, and changed_ signals in both directions. There is room
 * for one job, so calls to run must not overlap.
 */
#include "desktop/src/shell_core/cycle_thread.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace sc::shell {

CycleThread::CycleThread(LowerThreadPriority lower) {
  try {
    thread_ = std::thread([this, lower = std::move(lower)]() mutable { body(std::move(lower)); });
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

CycleThread::~CycleThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void CycleThread::run(const std::function<void()>& job) {
  std::unique_lock lock(mutex_);
  job_ = &job;
  done_ = false;
  changed_.notify_all();
  changed_.wait(lock, [this] { return done_; });
  job_ = nullptr;
}

bool CycleThread::lowered() {
  std::lock_guard lock(mutex_);
  return lowered_;
}

void CycleThread::body(LowerThreadPriority lower) {
  const bool lowered = lower ? lower() : false;
  std::unique_lock lock(mutex_);
  lowered_ = lowered;
  for (;;) {
    // Without the done_ check the finished job could run again before run gets to clear job_.
    changed_.wait(lock, [this] { return stopping_ || (job_ != nullptr && !done_); });
    if (stopping_) return;
    const std::function<void()>* job = job_;
    // Unlocked so that lowered() need not wait for the job.
    lock.unlock();
    (*job)();
    lock.lock();
    done_ = true;
    changed_.notify_all();
  }
}

}  // namespace sc::shell
