/*
 * Serves one read at a given offset from memory or from a file; pread leaves the descriptor's own
 * position alone, and a short count goes back to the caller as it is.
 */
#include "desktop-core/transfer/upload_source.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sc {

std::optional<std::size_t> UploadSource::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (!is_file()) {
    // Checked first so that the subtraction below cannot wrap around.
    if (offset >= bytes_.size()) return 0;
    const std::size_t count = std::min<std::uint64_t>(out.size(), bytes_.size() - offset);
    std::memcpy(out.data(), bytes_.data() + offset, count);
    return count;
  }
  for (;;) {
    const ssize_t got = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::nullopt;
  }
}

}  // namespace sc
