#pragma once
// A value one thread hands to others once: the first give wins, take waits
// until there is one. The sync pass uses it between the threads that load
// the journal, fetch from the service and walk the folder at the same time.
#include <condition_variable>
#include <mutex>
#include <utility>

namespace sc {

template <typename T>
class Handoff {
 public:
  void give(T value) {
    {
      std::lock_guard lock(mutex_);
      if (given_) return;
      value_ = std::move(value);
      given_ = true;
    }
    given_changed_.notify_all();
  }

  [[nodiscard]] T take() {
    std::unique_lock lock(mutex_);
    given_changed_.wait(lock, [this] { return given_; });
    return value_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable given_changed_;
  T value_{};
  bool given_ = false;
};

}  // namespace sc
