#pragma once
// The thread that runs sync cycles at background priority. An unprivileged
// process may lower a thread's priority but never raise it back, so instead
// of switching the worker up and down around each cycle, one dedicated
// thread is lowered once (CPU and I/O) and the worker hands every cycle to
// it and waits: actions and pairing polls keep normal priority, and still
// only one thing runs at a time.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace sc::shell {

// Lowers the calling thread's CPU and I/O priority; gives whether it did.
using LowerThreadPriority = std::function<bool()>;

class CycleThread {
 public:
  // Starts the thread; it calls `lower` once before its first job. A thread
  // that cannot be started stops the program (a broken invariant).
  explicit CycleThread(LowerThreadPriority lower);
  // Ends the thread after the job in hand, if any.
  ~CycleThread();
  CycleThread(const CycleThread&) = delete;
  CycleThread& operator=(const CycleThread&) = delete;

  // Runs `job` on the cycle thread and returns when it has finished.
  void run(const std::function<void()>& job);

  // Whether `lower` succeeded; known once the first job has run.
  [[nodiscard]] bool lowered();

 private:
  void body(LowerThreadPriority lower);

  std::mutex mutex_;
  std::condition_variable changed_;
  const std::function<void()>* job_ = nullptr;
  bool done_ = false;
  bool stopping_ = false;
  bool lowered_ = false;
  std::thread thread_;
};

}  // namespace sc::shell
