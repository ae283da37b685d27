/*
 * Appends slices to a file, either directly in write() or through a ring of blocks that a worker
 * drains into write_now(). Both paths share one atomic errno, which stops further writing once it
 * is set.
 */
#include "desktop-core/transfer/new_file_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/object_header.h"

namespace sc {

NewFileWriter::NewFileWriter(int fd, Wrote wrote, bool own_thread, std::uint64_t expected_bytes)
    : fd_(fd), wrote_(std::move(wrote)) {
  if (!own_thread) return;
  // Rounded up to whole chunks, then held between 1 and 16, so an expected size of 0 still gets
  // one block.
  const std::uint64_t chunks = (expected_bytes + kObjectChunkBytes - 1) / kObjectChunkBytes;
  ring_.emplace(kObjectChunkBytes, static_cast<std::size_t>(std::clamp<std::uint64_t>(chunks, 1, kNewFileBlocks)));
  to_file_.emplace(*ring_, [this](ByteView bytes) { write_now(bytes); });
}

NewFileWriter::~NewFileWriter() = default;

void NewFileWriter::write_now(ByteView bytes) {
  // Slices queued before the failure was noticed are skipped here, so nothing lands beyond the
  // gap.
  if (failed_errno_.load(std::memory_order_relaxed) != 0) return;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put =
        ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(length_ + done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      // A pwrite that returns 0 sets no errno; ENOSPC keeps the stored value nonzero, since 0
      // means no failure.
      failed_errno_.store(put < 0 ? errno : ENOSPC);
      return;
    }
    done += static_cast<std::size_t>(put);
  }
  length_ += bytes.size();
  if (wrote_) wrote_(length_);
}

bool NewFileWriter::write(ByteView bytes) {
  if (failed_errno_.load(std::memory_order_relaxed) != 0) return false;
  if (!to_file_) {
    write_now(bytes);
    return failed_errno_.load(std::memory_order_relaxed) == 0;
  }
  while (!bytes.empty()) {
    const std::size_t index = ring_->take();
    const std::size_t count = std::min(bytes.size(), ring_->block_bytes());
    std::memcpy(ring_->bytes(index).data(), bytes.data(), count);
    ring_->hold(index, 1);
    to_file_->add(index, count);
    bytes = bytes.subspan(count);
  }
  // True here only means queued: a write that fails later shows in a following write() or in
  // finish().
  return true;
}

int NewFileWriter::finish() {
  if (to_file_) to_file_->finish();
  return failed_errno_.load();
}

}  // namespace sc
