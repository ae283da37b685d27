#pragma once
// A hand-over between a producing thread (sealing parts) and the consuming
// thread of a transfer. At most `capacity` items (one unless told otherwise)
// exist at a time: those queued and those the consumer popped and has not
// released yet. A producer whose item holds a resource (a temporary file)
// waits for room before it makes the next one.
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

  // Waits until another item may exist; false when the queue was cancelled.
  [[nodiscard]] bool wait_for_room() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return cancelled_ || has_room(); });
    return !cancelled_;
  }
  // Waits for room; false when the queue was cancelled (the item is dropped).
  [[nodiscard]] bool push(Result<T> item) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return cancelled_ || has_room(); });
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
    ++in_use_;
    return item;
  }
  // The consumer is done with an item it popped (and has let it go).
  void release() {
    std::lock_guard lock(mutex_);
    if (in_use_ > 0) --in_use_;
    changed_.notify_all();
  }
  // Wakes every waiter and drops what is queued; later pushes are refused.
  void cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    items_.clear();
    changed_.notify_all();
  }

 private:
  bool has_room() const { return items_.size() + in_use_ < capacity_; }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Result<T>> items_;
  std::size_t capacity_;
  std::size_t in_use_ = 0;
  bool cancelled_ = false;
};

}  // namespace sc
