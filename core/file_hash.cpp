/*
 * Feeds a descriptor's bytes through one streaming SHA-256 and returns the digest as hex; the
 * closing variant wraps the one that leaves it open.
 */
#include "core/file_hash.h"

#include <unistd.h>

#include <cerrno>

#include "core/hex.h"
#include "core/sha256.h"

namespace sc {

Result<std::string> sha256_fd_hex(int fd) {
  Sha256 digest;
  std::uint8_t buffer[kFileHashReadBytes];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      // A signal arrived before any byte was read, so repeating the read loses nothing.
      if (errno == EINTR) continue;
      return std::unexpected(ErrorCode::Io);
    }
    if (got == 0) break;
    digest.update(ByteView(buffer, static_cast<std::size_t>(got)));
  }
  const Digest32 out = digest.finish();
  return hex_string(out);
}

Result<std::string> sha256_file_hex(int fd) {
  auto result = sha256_fd_hex(fd);
  ::close(fd);
  return result;
}

}  // namespace sc
