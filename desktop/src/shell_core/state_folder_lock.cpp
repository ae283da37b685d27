/*
 * Takes and drops an exclusive flock on a file inside a folder. take() stores the descriptor only
 * after the file has proved regular and the lock is won, so a descriptor of 0 or more means the
 * lock is held. Moves leave -1 behind, so a single object closes it.
 */
#include "desktop/src/shell_core/state_folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace sc::shell {

StateFolderLock::~StateFolderLock() { release(); }

StateFolderLock::StateFolderLock(StateFolderLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), folder_(std::move(other.folder_)) {}

StateFolderLock& StateFolderLock::operator=(StateFolderLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    folder_ = std::move(other.folder_);
  }
  return *this;
}

void StateFolderLock::release() {
  if (fd_ >= 0) ::close(fd_);  // closing the only open of the file drops its lock
  fd_ = -1;
  folder_.clear();
}

std::expected<StateFolderLock::Taken, std::error_code> StateFolderLock::take(const std::filesystem::path& folder) {
  // Paths are compared as written: another spelling of the held folder releases the lock and takes
  // it anew.
  if (held() && folder_ == folder) return Taken::Here;
  release();
  const std::filesystem::path file = folder / kStateLockFile;
  int fd = -1;
  do {
    fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  int locked = -1;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    // Saved first, because close() may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return Taken::Elsewhere;
    return std::unexpected(std::error_code(error, std::generic_category()));
  }
  fd_ = fd;
  folder_ = folder;
  return Taken::Here;
}

}  // namespace sc::shell
