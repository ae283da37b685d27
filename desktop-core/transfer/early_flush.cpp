#include "desktop-core/transfer/early_flush.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace sc {
namespace {

// New bytes that make a write-back worth its fixed cost: small enough that
// the disk is kept busy from early on and little is left for the final
// flush.
constexpr std::uint64_t kFlushStepBytes = std::uint64_t{8} << 20;

}  // namespace

EarlyFlush::EarlyFlush(int fd) : fd_(fd) {}

EarlyFlush::~EarlyFlush() { (void)finish(); }

void EarlyFlush::advance(std::uint64_t length) {
  std::lock_guard lock(mutex_);
  written_ = std::max(written_, length);
  if (written_ - flushed_ < kFlushStepBytes || stopping_) return;
  if (!started_) {
    started_ = true;
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread to be had: no early write-backs, the caller's final flush
      // does all.
    }
  }
  changed_.notify_all();
}

bool EarlyFlush::finish() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  return !failed_;
}

void EarlyFlush::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || written_ - flushed_ >= kFlushStepBytes; });
    if (stopping_) return;
    const std::uint64_t from = flushed_;
    const std::uint64_t target = written_;
    lock.unlock();
    // Only what was written since the last write-back: the file is written
    // front to back, and the final flush catches whatever this missed.
    int rc = 0;
    do {
      rc = ::sync_file_range(fd_, static_cast<off_t>(from), static_cast<off_t>(target - from), SYNC_FILE_RANGE_WRITE);
    } while (rc != 0 && errno == EINTR);
    lock.lock();
    if (rc != 0) {
      failed_ = true;
      return;
    }
    flushed_ = target;
  }
}

}  // namespace sc
