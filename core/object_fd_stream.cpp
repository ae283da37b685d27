/*
 * Turns read, pread and write into the object streams' calls, retrying whenever a signal
 * interrupts one. The positioned read and the write loop until the whole span is done, so partial
 * transfers stay hidden there. The plaintext source makes one successful read and may return fewer
 * bytes than asked.
 */
#include "core/object_fd_stream.h"

#include <unistd.h>

#include <cerrno>

namespace sc {

std::optional<std::size_t> FdObjectSource::read(std::span<std::uint8_t> out) {
  for (;;) {
    const ssize_t got = ::read(fd_, out.data(), out.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno_ == 0) errno_ = errno;
    return std::nullopt;
  }
}

bool FdObjectInput::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
  // Testing the offset first keeps the subtraction from wrapping. A refusal here leaves errno_
  // unchanged.
  if (offset > length_ || out.size() > length_ - offset) return false;
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t got = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(start_ + offset + done));
    if (got > 0) {
      done += static_cast<std::size_t>(got);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (errno_ == 0) errno_ = got < 0 ? errno : EIO;  // 0: the file is shorter than stated
    return false;
  }
  return true;
}

bool FdObjectOutput::write(ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (put > 0) {
      done += static_cast<std::size_t>(put);
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (errno_ == 0) errno_ = put < 0 ? errno : EIO;
    return false;
  }
  return true;
}

}  // namespace sc
