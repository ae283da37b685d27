#pragma once
// A hand-over between a producing thread (sealing or downloading parts) and
// the consuming thread of a transfer, so the producer works ahead by at most
// `capacity` finished parts (one unless told otherwise).
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

#include "core/error_code.h"

namespace sc {

template <typename T>
class HandOverQueue {
 public:
  explicit HandOverQueue(std::size_t capacity = 1) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Waits for room; false when the queue was cancelled (the item is dropped).
  [[nodiscard]] bool push(Result<T> item) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return cancelled_ || items_.size() < capacity_; });
    if (cancelled_) return false;
    items_.push_back(std::move(item));
    changed_.notify_all();
    return true;
  }
  // Waits for the next item; Io when the queue was cancelled and is empty.
  [[nodiscard]] Result<T> pop() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return cancelled_ || !items_.empty(); });
    if (items_.empty()) return std::unexpected(ErrorCode::Io);
    Result<T> item = std::move(items_.front());
    items_.pop_front();
    changed_.notify_all();
    return item;
  }
  // Wakes every waiter and drops what is queued; later pushes are refused.
  void cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    items_.clear();
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Result<T>> items_;
  std::size_t capacity_;
  bool cancelled_ = false;
};

}  // namespace sc
