#include "desktop-core/transfer/background_hash.h"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace sc {

BackgroundHash::BackgroundHash(Sha256& digest, std::size_t block_bytes, std::size_t blocks,
                               std::uint64_t expected_bytes)
    : digest_(digest), block_bytes_(std::max<std::size_t>(block_bytes, 1)) {
  // A few bytes are hashed where they are handed in: a thread and its
  // blocks would cost more than the hash.
  if (expected_bytes <= block_bytes_) return;
  const std::uint64_t filled = (expected_bytes - 1) / block_bytes_ + 1;
  lengths_.resize(static_cast<std::size_t>(std::clamp<std::uint64_t>(filled, 1, std::max<std::size_t>(blocks, 1))));
  blocks_.reserve(lengths_.size());
  for (std::size_t i = 0; i < lengths_.size(); ++i) blocks_.emplace_back(block_bytes_);
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    blocks_.clear();  // no thread to be had: add() hashes on the caller's thread
  }
}

BackgroundHash::~BackgroundHash() { stop(); }

void BackgroundHash::add(ByteView bytes) {
  if (!thread_.joinable()) {
    if (!stopped_) digest_.update(bytes);
    return;
  }
  while (!bytes.empty()) {
    const std::size_t take = std::min(bytes.size(), block_bytes_);
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return stopped_ || queued_ < blocks_.size(); });
    if (stopped_) return;
    const std::size_t slot = (first_ + queued_) % blocks_.size();
    // The slot is free: the thread only ever touches the block at first_
    // while it is queued.
    lock.unlock();
    std::memcpy(blocks_[slot].data(), bytes.data(), take);
    lock.lock();
    lengths_[slot] = take;
    ++queued_;
    changed_.notify_all();
    bytes = bytes.subspan(take);
  }
}

void BackgroundHash::finish() {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return stopped_ || queued_ == 0; });
  }
  stop();
}

void BackgroundHash::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void BackgroundHash::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopped_ || queued_ > 0; });
    if (stopped_) return;
    const std::size_t slot = first_;
    lock.unlock();
    digest_.update(ByteView(blocks_[slot].data(), lengths_[slot]));
    lock.lock();
    first_ = (first_ + 1) % blocks_.size();
    --queued_;
    changed_.notify_all();
  }
}

}  // namespace sc
