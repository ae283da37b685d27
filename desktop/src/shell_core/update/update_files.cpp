/*
 * Builds the paths of the updater folder, takes the file lock that keeps a second update task out,
 * and reads files whole. Failures are reported as an empty optional, with the descriptor closed
 * first.
 */
#include "desktop/src/shell_core/update/update_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace sc::shell::update {

UpdateFiles::UpdateFiles(const std::filesystem::path& data_dir)
    : folder(data_dir / kUpdaterFolderName),
      lock(folder / kLockName),
      pending_json(folder / kPendingJsonName),
      pending_bin(folder / kPendingBinName),
      installed(folder / kInstalledName) {}

std::optional<UpdateLock> UpdateLock::acquire(const std::filesystem::path& path) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::nullopt;
  int rc = 0;
  do {
    // LOCK_NB makes a held lock fail at once instead of waiting; only an interrupted call is
    // repeated.
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return UpdateLock(fd);
}

UpdateLock::~UpdateLock() {
  // A moved-from object holds -1 and must not close the descriptor it gave away.
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

std::optional<Bytes> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  Bytes bytes;
  // The size only avoids reallocations; the loop reads until end of file, whatever the size was.
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buffer[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  ::close(fd);
  return bytes;
}

}  // namespace sc::shell::update
