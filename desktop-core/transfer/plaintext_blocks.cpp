/*
 * Passes fixed blocks round a ring by counting holders: the filling thread calls take(), fills the
 * block and sets its count with hold(), and each user then calls give_back(). A BlockWorker is one
 * such user, queueing blocks for its own thread and giving them back whether it used or dropped
 * them.
 */
#include "desktop-core/transfer/plaintext_blocks.h"

#include <algorithm>
#include <system_error>

namespace sc {

// At least one block, since take() divides by the count.
PlaintextBlocks::PlaintextBlocks(std::size_t block_bytes, std::size_t blocks)
    : block_bytes_(std::max<std::size_t>(block_bytes, 1)), holders_(std::max<std::size_t>(blocks, 1), 0) {
  blocks_.reserve(holders_.size());
  for (std::size_t i = 0; i < holders_.size(); ++i) blocks_.emplace_back(block_bytes_);
}

std::size_t PlaintextBlocks::take() {
  std::unique_lock lock(mutex_);
  const std::size_t index = next_;
  // Waits for this index even if a later block is free, which keeps ring order: with 3 blocks, 0,
  // 1, 2, 0.
  changed_.wait(lock, [&] { return holders_[index] == 0; });
  next_ = (next_ + 1) % blocks_.size();
  return index;
}

void PlaintextBlocks::hold(std::size_t index, unsigned holders) {
  std::lock_guard lock(mutex_);
  // Replaces the count, so it must run before the block is handed out; a give_back() that came
  // earlier would be lost and the block never come free.
  holders_[index] = holders;
}

void PlaintextBlocks::give_back(std::size_t index) {
  std::lock_guard lock(mutex_);
  if (holders_[index] > 0) --holders_[index];
  if (holders_[index] == 0) changed_.notify_all();
}

BlockWorker::BlockWorker(PlaintextBlocks& blocks, Use use, bool own_thread)
    : blocks_(blocks), use_(std::move(use)) {
  if (!own_thread) return;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread to be had: add() uses each block on the caller's thread.
  }
}

BlockWorker::~BlockWorker() { stop(); }

void BlockWorker::add(std::size_t index, std::size_t length) {
  if (!thread_.joinable()) {
    if (!stopped_) use_(ByteView(blocks_.bytes(index).data(), length));
    blocks_.give_back(index);
    return;
  }
  std::lock_guard lock(mutex_);
  if (stopped_) {
    blocks_.give_back(index);
    return;
  }
  queued_.push_back(Queued{index, length});
  changed_.notify_all();
}

void BlockWorker::finish() {
  {
    std::unique_lock lock(mutex_);
    // An empty queue is not enough: run() removes the last block before using it, and busy_ covers
    // that gap.
    changed_.wait(lock, [this] { return stopped_ || (queued_.empty() && !busy_); });
  }
  stop();
}

void BlockWorker::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }
  // Joined without the mutex, which run() needs again after its current block. A second stop()
  // finds no thread and an empty queue.
  if (thread_.joinable()) thread_.join();
  // What was never used goes back, so the ring does not wait for it.
  for (const Queued& item : queued_) blocks_.give_back(item.index);
  queued_.clear();
}

void BlockWorker::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopped_ || !queued_.empty(); });
    if (stopped_) return;
    const Queued item = queued_.front();
    queued_.pop_front();
    busy_ = true;
    // Unlocked during the use, so add() can go on queueing.
    lock.unlock();
    use_(ByteView(blocks_.bytes(item.index).data(), item.length));
    blocks_.give_back(item.index);
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace sc
