/*
 * A single loop, run(), does the hashing, either on the thread the constructor starts or, without
 * one, on the caller's thread inside digest_of(). advance() and end() change the announced length
 * and the flags under the mutex and wake the loop, which reads the file without holding the lock.
 * hashed_, failed_ and digest_ have no lock, so digest_of() looks at them only after the join.
 */
#include "desktop-core/transfer/trailing_file_hash.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace sc {
namespace {

constexpr std::size_t kHashReadBytes = 1 << 20;

}  // namespace

TrailingFileHash::TrailingFileHash(int fd, Sha256 digest, Follow follow) : fd_(fd), digest_(std::move(digest)) {
  if (follow == Follow::AtEnd) return;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread to be had: digest_of() reads the whole length itself.
  }
}

TrailingFileHash::~TrailingFileHash() {
  end(true);
  // Destroying a joinable std::thread would terminate the process; after digest_of() there is
  // nothing left to join.
  if (thread_.joinable()) thread_.join();
}

void TrailingFileHash::advance(std::uint64_t length) {
  std::lock_guard lock(mutex_);
  available_ = std::max(available_, length);
  changed_.notify_all();
}

std::optional<Digest32> TrailingFileHash::digest_of(std::uint64_t length) {
  advance(length);
  // Must follow advance(): a loop that saw the end with the old length could return before
  // reaching `length`.
  end(false);
  if (thread_.joinable()) {
    thread_.join();
  } else {
    run();
  }
  // More was announced than `length`: the hash went past it.
  if (failed_ || hashed_ != length) return std::nullopt;
  return digest_.finish();
}

void TrailingFileHash::end(bool abandon) {
  std::lock_guard lock(mutex_);
  finished_ = true;
  if (abandon) abandoned_.store(true);
  changed_.notify_all();
}

void TrailingFileHash::run() {
  Bytes buffer;
  for (;;) {
    std::uint64_t target = 0;
    bool finished = false;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return finished_ || available_ > hashed_; });
      if (abandoned_.load()) return;
      target = available_;
      finished = finished_;
    }
    while (hashed_ < target) {
      if (abandoned_.load(std::memory_order_relaxed)) return;
      const auto left = static_cast<std::size_t>(std::min<std::uint64_t>(kHashReadBytes, target - hashed_));
      if (buffer.size() < left) buffer.resize(left);
      const std::size_t want = left;
      const ssize_t got = ::pread(fd_, buffer.data(), want, static_cast<off_t>(hashed_));
      if (got < 0 && errno == EINTR) continue;
      // Zero means the file ends before the announced length, as with 1000 bytes when 1001 are
      // asked for.
      if (got <= 0) {
        failed_ = true;
        return;
      }
      digest_.update(ByteView(buffer.data(), static_cast<std::size_t>(got)));
      hashed_ += static_cast<std::uint64_t>(got);
    }
    if (finished) {
      std::lock_guard lock(mutex_);
      // The length may have grown since `target` was copied, so the loop returns only when nothing
      // new was announced.
      if (available_ == hashed_) return;
    }
  }
}

}  // namespace sc
