/*
 * Opens a path only when it leads to a regular file, and reads such a file whole under a byte cap.
 * A path that does not exist is reported as Missing and other failures as Unreadable.
 */
#include "desktop/src/shell_core/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace sc::shell {

std::expected<UniqueFd, FileFailure> open_regular_file(const std::filesystem::path& path, int flags,
                                                       FileLinks links, mode_t create_mode) {
  // Without O_NONBLOCK, opening a FIFO for reading would hang until a writer came; with it the
  // open returns and the type check refuses it.
  int all = flags | O_NONBLOCK | O_CLOEXEC;
  if (links == FileLinks::Refuse) all |= O_NOFOLLOW;
  int fd = -1;
  do {
    fd = ::open(path.c_str(), all, create_mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno == ENOENT ? FileFailure::Missing : FileFailure::Unreadable);
  UniqueFd file(fd);
  struct stat st {};
  // Checked on the open descriptor, so replacing the path afterwards cannot change which file was
  // judged.
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(FileFailure::Unreadable);
  return file;
}

std::expected<std::string, FileFailure> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes,
                                                          FileLinks links) {
  auto file = open_regular_file(path, O_RDONLY, links);
  if (!file) return std::unexpected(file.error());
  struct stat st {};
  if (::fstat(file->get(), &st) != 0 || st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return std::unexpected(FileFailure::Unreadable);
  // One byte more than the cap is asked for, so a file that grew since the
  // fstat is caught.
  std::string text(max_bytes + 1, '\0');
  std::size_t done = 0;
  // A read may return less than asked, so the loop runs until end of file or a full buffer.
  while (done < text.size()) {
    const ssize_t n = ::read(file->get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(FileFailure::Unreadable);
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  // With a cap of 10 the buffer holds 11: a file of 10 bytes passes, an eleventh byte fails it.
  if (done > max_bytes) return std::unexpected(FileFailure::Unreadable);
  text.resize(done);
  return text;
}

}  // namespace sc::shell
