#pragma once
// The one layer through which the sync engine touches the file system.
//
// Everything works from open directory handles with *at() calls and never
// follows a symbolic link; the engine does not hand raw paths to the system
// except to open the sync folder, the state folder and the reserve folder
// themselves. Every call reports the system's errno, so callers decide which
// cases matter (a missing file, a full disk) before turning the rest into Io.
// Tests substitute a FileSystem that fails chosen calls or counts opens.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "core/error_code.h"
#include "desktop-core/paths/unique_fd.h"

namespace sc {

// A value or the errno of the failed call.
template <typename T>
using SysResult = std::expected<T, int>;

enum class FileKind : std::uint8_t { Regular, Directory, Link, Fifo, Socket, Device, Other };

// What the engine reads of a directory entry or an open file.
struct FileStat {
  FileKind kind = FileKind::Other;
  std::uint64_t size = 0;
  std::int64_t mtime_seconds = 0;
  std::uint32_t mtime_nanoseconds = 0;
  // The last change of the file or its attributes; no program can set it.
  std::int64_t ctime_seconds = 0;
  std::uint32_t ctime_nanoseconds = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t allocated_bytes = 0;
  // The entry is the root of a mount (reported by the kernel; also true when
  // its device differs from its parent's, which the walkers check themselves).
  bool mount_root = false;
};

// Flags of open_beneath: stay below the directory, cross no symbolic link,
// no magic link and no mount point.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // openat(2) of one name (or a path, with AT_FDCWD) relative to `dir`.
  // O_CLOEXEC is always added.
  [[nodiscard]] virtual SysResult<UniqueFd> open_at(int dir, const std::string& name, int flags,
                                                    mode_t mode) = 0;
  // Opens a relative path below `dir` that crosses no symbolic link and no
  // mount point (openat2 with RESOLVE_BENEATH, RESOLVE_NO_SYMLINKS,
  // RESOLVE_NO_MAGICLINKS and RESOLVE_NO_XDEV). With AT_FDCWD and an absolute
  // path it only refuses links and mount crossings. Where the kernel lacks
  // openat2 the path is walked one O_NOFOLLOW component at a time.
  [[nodiscard]] virtual SysResult<UniqueFd> open_beneath(int dir, const std::string& path, int flags,
                                                         mode_t mode) = 0;
  // The entry's own attributes; a symbolic link is reported as a link.
  [[nodiscard]] virtual SysResult<FileStat> stat_at(int dir, const std::string& name) = 0;
  [[nodiscard]] virtual SysResult<FileStat> stat_fd(int fd) = 0;
  // The names in a directory, "." and ".." left out, in the system's order.
  [[nodiscard]] virtual SysResult<std::vector<std::string>> list_dir(int dir) = 0;

  [[nodiscard]] virtual SysResult<std::size_t> read(int fd, std::span<std::uint8_t> out) = 0;
  // May write fewer bytes than given; write_all loops.
  [[nodiscard]] virtual SysResult<std::size_t> write(int fd, std::span<const std::uint8_t> data) = 0;
  [[nodiscard]] virtual SysResult<std::uint64_t> seek(int fd, std::int64_t offset, int whence) = 0;
  // fsync(2): the file's data and attributes reach the disk.
  [[nodiscard]] virtual SysResult<void> sync(int fd) = 0;
  // Sets the end of file (cuts or extends without allocating).
  [[nodiscard]] virtual SysResult<void> truncate(int fd, std::uint64_t length) = 0;
  // Sets the file's modification time (futimens); the access time stays.
  [[nodiscard]] virtual SysResult<void> set_modified(int fd, std::int64_t seconds, std::uint32_t nanoseconds) = 0;
  // Allocates real blocks for [0, length) and extends the end of file to it.
  [[nodiscard]] virtual SysResult<void> allocate(int fd, std::uint64_t length) = 0;
  // Takes a shared, non-blocking lock (flock and an open-file-description
  // record lock); EWOULDBLOCK or EAGAIN when another opener holds an
  // exclusive one. Released when the descriptor closes.
  [[nodiscard]] virtual SysResult<void> lock_shared(int fd) = 0;

  [[nodiscard]] virtual SysResult<void> rename_at(int from_dir, const std::string& from, int to_dir,
                                                  const std::string& to) = 0;
  // As rename_at, but never replaces: EEXIST when `to` exists.
  [[nodiscard]] virtual SysResult<void> rename_no_replace_at(int from_dir, const std::string& from, int to_dir,
                                                             const std::string& to) = 0;
  [[nodiscard]] virtual SysResult<void> unlink_at(int dir, const std::string& name, bool directory) = 0;
  [[nodiscard]] virtual SysResult<void> make_dir_at(int dir, const std::string& name, mode_t mode) = 0;
  // Gives a name to an open file that has none (O_TMPFILE), in `dir`.
  [[nodiscard]] virtual SysResult<void> link_fd_at(int fd, int dir, const std::string& name) = 0;

  // Free bytes for an unprivileged writer on the volume that holds `fd`.
  [[nodiscard]] virtual SysResult<std::uint64_t> free_bytes(int fd) = 0;
  // The identity of the file system that holds `fd` (statfs f_fsid).
  [[nodiscard]] virtual SysResult<std::uint64_t> volume_id(int fd) = 0;
};

// The real layer over the Linux system calls.
class SystemFileSystem final : public FileSystem {
 public:
  SysResult<UniqueFd> open_at(int dir, const std::string& name, int flags, mode_t mode) override;
  SysResult<UniqueFd> open_beneath(int dir, const std::string& path, int flags, mode_t mode) override;
  SysResult<FileStat> stat_at(int dir, const std::string& name) override;
  SysResult<FileStat> stat_fd(int fd) override;
  SysResult<std::vector<std::string>> list_dir(int dir) override;
  SysResult<std::size_t> read(int fd, std::span<std::uint8_t> out) override;
  SysResult<std::size_t> write(int fd, std::span<const std::uint8_t> data) override;
  SysResult<std::uint64_t> seek(int fd, std::int64_t offset, int whence) override;
  SysResult<void> sync(int fd) override;
  SysResult<void> truncate(int fd, std::uint64_t length) override;
  SysResult<void> set_modified(int fd, std::int64_t seconds, std::uint32_t nanoseconds) override;
  SysResult<void> allocate(int fd, std::uint64_t length) override;
  SysResult<void> lock_shared(int fd) override;
  SysResult<void> rename_at(int from_dir, const std::string& from, int to_dir, const std::string& to) override;
  SysResult<void> rename_no_replace_at(int from_dir, const std::string& from, int to_dir,
                                       const std::string& to) override;
  SysResult<void> unlink_at(int dir, const std::string& name, bool directory) override;
  SysResult<void> make_dir_at(int dir, const std::string& name, mode_t mode) override;
  SysResult<void> link_fd_at(int fd, int dir, const std::string& name) override;
  SysResult<std::uint64_t> free_bytes(int fd) override;
  SysResult<std::uint64_t> volume_id(int fd) override;
};

// One process-wide SystemFileSystem.
FileSystem& system_file_system();

// ---- Helpers built only on the layer ----------------------------------

// The error kind of a failed local write: LocalSpace when the disk or the
// user's quota is full (ENOSPC, EDQUOT), Io otherwise.
[[nodiscard]] ErrorCode local_write_error(int error);

// Writes every byte or fails with the first error.
[[nodiscard]] SysResult<void> write_all(FileSystem& fs, int fd, std::span<const std::uint8_t> data);
// Reads until `out` is full or the end of the file; gives the bytes read.
[[nodiscard]] SysResult<std::size_t> read_full(FileSystem& fs, int fd, std::span<std::uint8_t> out);
// Opens a directory (O_DIRECTORY, O_NOFOLLOW) for listing and *at() calls.
[[nodiscard]] SysResult<UniqueFd> open_dir_at(FileSystem& fs, int dir, const std::string& name);
// Moves `from` over `to` in one directory so that after a crash the directory
// holds either the old or the new file: the caller has already flushed the
// new file; this renames, then flushes the directory.
[[nodiscard]] SysResult<void> replace_durably(FileSystem& fs, int dir, const std::string& from,
                                              const std::string& to);

}  // namespace sc
