#include "desktop-core/transfer/early_flush.h"

#include <unistd.h>

#include <algorithm>
#include <system_error>

namespace sc {
namespace {

// New bytes that make a flush worth its fixed cost.
constexpr std::uint64_t kFlushStepBytes = std::uint64_t{32} << 20;

}  // namespace

EarlyFlush::EarlyFlush(int fd) : fd_(fd) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread to be had: no early flushes, the caller's final one does all.
  }
}

EarlyFlush::~EarlyFlush() { (void)finish(); }

void EarlyFlush::advance(std::uint64_t length) {
  std::lock_guard lock(mutex_);
  written_ = std::max(written_, length);
  if (written_ - flushed_ >= kFlushStepBytes) changed_.notify_all();
}

bool EarlyFlush::finish() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  return !failed_;
}

void EarlyFlush::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || written_ - flushed_ >= kFlushStepBytes; });
    if (stopping_) return;
    const std::uint64_t target = written_;
    lock.unlock();
    const bool flushed = ::fdatasync(fd_) == 0;
    lock.lock();
    if (!flushed) {
      failed_ = true;
      return;
    }
    flushed_ = target;
  }
}

}  // namespace sc
