/*
 * Lets one thread send a file's bytes while another is still appending them. wrote() and finish()
 * update the shared state under the mutex and wake the waiters; read() sleeps until more may be
 * released, then reads the file outside the lock at its own offset.
 */
#include "desktop-core/transfer/growing_part_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/object_header.h"

namespace sc {

void GrowingPartFile::wrote(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  written_ += bytes;
  changed_.notify_all();
}

void GrowingPartFile::finish(Result<Digest32> sealed) {
  std::lock_guard lock(mutex_);
  // The first outcome stands; a later call changes nothing.
  if (sealed_) return;
  if (sealed && written_ != length_) sealed = std::unexpected(ErrorCode::Io);
  sealed_ = std::move(sealed);
  changed_.notify_all();
}

std::uint64_t GrowingPartFile::releasable() const {
  if (sealed_ && sealed_->has_value()) return length_;
  // A length no longer than the signature gives 0 instead of wrapping around.
  const std::uint64_t unsigned_end = length_ > kObjectSignatureBytes ? length_ - kObjectSignatureBytes : 0;
  return std::min(written_, unsigned_end);
}

std::optional<std::size_t> GrowingPartFile::read(std::span<std::uint8_t> out) {
  if (sent_ >= length_ || out.empty()) return 0;
  std::uint64_t available = 0;
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return (sealed_ && !sealed_->has_value()) || releasable() > sent_; });
    // After a failure, bytes already releasable are still handed out. The cut comes once none are
    // left, which is always short of length_.
    if (releasable() <= sent_) {
      cut_off_ = true;
      return std::nullopt;
    }
    available = releasable() - sent_;
  }
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), available));
  for (;;) {
    // pread leaves the descriptor's own offset alone, so a sealer appending with write() is not
    // disturbed.
    const ssize_t got = ::pread(file_.fd(), out.data(), want, static_cast<off_t>(sent_));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      cut_off_ = true;
      return std::nullopt;
    }
    sent_ += static_cast<std::uint64_t>(got);
    return static_cast<std::size_t>(got);
  }
}

std::optional<ErrorCode> GrowingPartFile::sealing_failure() {
  std::lock_guard lock(mutex_);
  if (!sealed_ || sealed_->has_value()) return std::nullopt;
  return sealed_->error();
}

Result<Digest32> GrowingPartFile::wait_sealed() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return sealed_.has_value(); });
  return *sealed_;
}

}  // namespace sc
