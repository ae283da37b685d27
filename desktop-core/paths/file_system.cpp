/*
 * Carries out the FileSystem interface with Linux system calls and turns each reported failure
 * into the errno value. Calls that can be interrupted by a signal are mostly repeated on EINTR, so
 * callers rarely see it. Opening below a directory is left to openat2, with a walk by hand as the
 * fallback when the kernel does not know that call. The free functions at the end take a
 * FileSystem reference instead of calling the system, so they work the same over a substituted
 * layer.
 */
#include "desktop-core/paths/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace sc {
namespace {

FileKind kind_of(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return FileKind::Regular;
    case S_IFDIR:
      return FileKind::Directory;
    case S_IFLNK:
      return FileKind::Link;
    case S_IFIFO:
      return FileKind::Fifo;
    case S_IFSOCK:
      return FileKind::Socket;
    case S_IFCHR:
    case S_IFBLK:
      return FileKind::Device;
    default:
      return FileKind::Other;
  }
}

FileStat from_statx(const struct statx& sx) {
  FileStat out;
  out.kind = kind_of(sx.stx_mode);
  out.size = sx.stx_size;
  out.mtime_seconds = sx.stx_mtime.tv_sec;
  out.mtime_nanoseconds = sx.stx_mtime.tv_nsec;
  out.ctime_seconds = sx.stx_ctime.tv_sec;
  out.ctime_nanoseconds = sx.stx_ctime.tv_nsec;
  // Packs both halves into one comparable number: major 8, minor 1 becomes 0x800000001.
  out.device = (static_cast<std::uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
  out.inode = sx.stx_ino;
  // stx_blocks counts units of 512 bytes whatever the block size of the file system, so a sparse
  // file can have far fewer allocated bytes than its size.
  out.allocated_bytes = sx.stx_blocks * 512ull;
  // The mask tells whether the kernel reports this attribute at all; false can therefore also mean
  // that it is not known.
  out.mount_root = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                   (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  return out;
}

constexpr unsigned kStatMask = STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_CTIME | STATX_INO | STATX_BLOCKS;

SysResult<FileStat> do_statx(int dir, const char* name, int flags) {
  struct statx sx {};
  if (::statx(dir, name, flags | AT_STATX_SYNC_AS_STAT, kStatMask, &sx) != 0)
    return std::unexpected(errno);
  return from_statx(sx);
}

// Component-by-component walk with O_NOFOLLOW, for kernels without openat2.
SysResult<UniqueFd> open_walk(int dir, const std::string& path, int flags, mode_t mode) {
  struct stat start {};
  const bool absolute = !path.empty() && path.front() == '/';
  UniqueFd held;
  int current = dir;
  if (absolute) {
    // An absolute path starts at the root and ignores `dir`, as openat does.
    held = UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!held) return std::unexpected(errno);
    current = held.get();
  }
  if (::fstat(current, &start) != 0) return std::unexpected(errno);
  std::size_t begin = absolute ? 1 : 0;
  while (true) {
    const std::size_t slash = path.find('/', begin);
    const std::string part = path.substr(begin, slash == std::string::npos ? std::string::npos : slash - begin);
    // Refused wherever it appears, even in "a/../b", with the errno that openat2 gives for leaving
    // the directory.
    if (part == "..") return std::unexpected(EXDEV);
    // No slash is left, so this is the final name: only here do the caller's flags and mode apply.
    if (slash == std::string::npos) {
      const int fd = ::openat(current, part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd < 0) return std::unexpected(errno);
      return UniqueFd(fd);
    }
    // Empty and "." parts are skipped, so "a//./b" opens a and then b.
    if (!part.empty() && part != ".") {
      // O_DIRECTORY is what refuses a link here: O_PATH with O_NOFOLLOW alone would succeed and
      // give a handle to the link itself.
      const int fd = ::openat(current, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return std::unexpected(errno);
      UniqueFd next(fd);
      struct stat st {};
      if (::fstat(next.get(), &st) != 0) return std::unexpected(errno);
      if (!absolute && st.st_dev != start.st_dev) return std::unexpected(EXDEV);
      // `current` only borrows the number owned by `held`, so it must be refreshed after each
      // move; the next part is opened relative to it.
      held = std::move(next);
      current = held.get();
    }
    begin = slash + 1;
  }
}

}  // namespace

SysResult<UniqueFd> SystemFileSystem::open_at(int dir, const std::string& name, int flags, mode_t mode) {
  while (true) {
    const int fd = ::openat(dir, name.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

SysResult<UniqueFd> SystemFileSystem::open_beneath(int dir, const std::string& path, int flags, mode_t mode) {
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  const bool absolute = !path.empty() && path.front() == '/';
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  // From an open directory: never leave it and never cross into another
  // mount. An absolute path from the system's root crosses the mounts above
  // the folder legitimately, so it is only kept free of links.
  if (!absolute) how.resolve |= RESOLVE_BENEATH | RESOLVE_NO_XDEV;
  while (true) {
    const long fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    // openat2 gives EAGAIN when a rename or mount change elsewhere raced with the lookup, so the
    // same call is worth repeating.
    if (errno == EINTR || errno == EAGAIN) continue;
    if (errno == ENOSYS) return open_walk(dir, path, flags, mode);
    return std::unexpected(errno);
  }
}

SysResult<FileStat> SystemFileSystem::stat_at(int dir, const std::string& name) {
  return do_statx(dir, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT);
}

// The empty name with AT_EMPTY_PATH makes statx describe the descriptor itself, whatever type of
// file it is.
SysResult<FileStat> SystemFileSystem::stat_fd(int fd) { return do_statx(fd, "", AT_EMPTY_PATH); }

SysResult<std::vector<std::string>> SystemFileSystem::list_dir(int dir) {
  // Opening "." anew gives a separate read position, so each listing starts at the beginning, and
  // the stream can own and close this descriptor while the caller's `dir` stays open.
  const int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return std::unexpected(errno);
  DIR* stream = ::fdopendir(copy);
  if (stream == nullptr) {
    // Saved first because close() may change errno. The stream took no ownership when fdopendir
    // failed, so the descriptor is closed here.
    const int error = errno;
    ::close(copy);
    return std::unexpected(error);
  }
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on an error; only an errno cleared before each call
    // tells them apart. On an error the names gathered so far are dropped.
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      const int error = errno;
      ::closedir(stream);
      if (error != 0) return std::unexpected(error);
      return names;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
}

SysResult<std::size_t> SystemFileSystem::read(int fd, std::span<std::uint8_t> out) {
  while (true) {
    const ssize_t got = ::read(fd, out.data(), out.size());
    // Zero means the end of the file, or an empty `out`; fewer bytes than asked for is not an
    // error.
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

SysResult<std::size_t> SystemFileSystem::write(int fd, std::span<const std::uint8_t> data) {
  while (true) {
    const ssize_t put = ::write(fd, data.data(), data.size());
    if (put >= 0) return static_cast<std::size_t>(put);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

SysResult<std::uint64_t> SystemFileSystem::seek(int fd, std::int64_t offset, int whence) {
  const off_t at = ::lseek(fd, offset, whence);
  if (at < 0) return std::unexpected(errno);
  return static_cast<std::uint64_t>(at);
}

SysResult<void> SystemFileSystem::sync(int fd) {
  while (::fsync(fd) != 0) {
    // Other errors are not retried: after a failed fsync Linux may treat the lost pages as
    // written, so a later success would prove nothing.
    if (errno != EINTR) return std::unexpected(errno);
  }
  return {};
}

SysResult<void> SystemFileSystem::truncate(int fd, std::uint64_t length) {
  // off_t is signed, so a length of 2^63 or more would turn negative in the cast below.
  if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return std::unexpected(EFBIG);
  while (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  return {};
}

SysResult<void> SystemFileSystem::set_modified(int fd, std::int64_t seconds, std::uint32_t nanoseconds) {
  // futimens gives special meaning to certain tv_nsec values above this range (UTIME_NOW,
  // UTIME_OMIT), so an unchecked number could set the current time or nothing.
  if (nanoseconds >= 1'000'000'000u) return std::unexpected(EINVAL);
  const struct timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                                    {.tv_sec = static_cast<time_t>(seconds), .tv_nsec = static_cast<long>(nanoseconds)}};
  if (::futimens(fd, times) != 0) return std::unexpected(errno);
  return {};
}

SysResult<void> SystemFileSystem::allocate(int fd, std::uint64_t length) {
  // fallocate rejects a zero length with EINVAL, while here it simply means there is nothing to
  // do.
  if (length == 0) return {};
  if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return std::unexpected(EFBIG);
  while (::fallocate(fd, 0, 0, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  return {};
}

SysResult<void> SystemFileSystem::lock_shared(int fd) {
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::unexpected(EWOULDBLOCK);
    // A file system without flock support holds no conflicting lock either.
  }
  // Start and length stay zero, which covers the whole file however far it grows;
  // open-file-description locks also require l_pid to be zero. On Linux's local file systems flock
  // and record locks do not see each other, so both are asked.
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    // The flock taken above is not undone here; it lasts until the descriptor closes.
    if (errno == EAGAIN || errno == EACCES) return std::unexpected(EWOULDBLOCK);
  }
  return {};
}

SysResult<void> SystemFileSystem::rename_at(int from_dir, const std::string& from, int to_dir,
                                            const std::string& to) {
  if (::renameat(from_dir, from.c_str(), to_dir, to.c_str()) != 0) return std::unexpected(errno);
  return {};
}

SysResult<void> SystemFileSystem::rename_no_replace_at(int from_dir, const std::string& from, int to_dir,
                                                      const std::string& to) {
  // The kernel checks and renames in one step, so no other process can create `to` in between. A
  // file system without this flag fails the call, with no fallback to a replacing rename.
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) != 0) return std::unexpected(errno);
  return {};
}

SysResult<void> SystemFileSystem::unlink_at(int dir, const std::string& name, bool directory) {
  // The flag must match the entry: a directory without it, or a file with it, gives an error. A
  // directory must also be empty.
  if (::unlinkat(dir, name.c_str(), directory ? AT_REMOVEDIR : 0) != 0) return std::unexpected(errno);
  return {};
}

SysResult<void> SystemFileSystem::make_dir_at(int dir, const std::string& name, mode_t mode) {
  if (::mkdirat(dir, name.c_str(), mode) != 0) return std::unexpected(errno);
  return {};
}

SysResult<void> SystemFileSystem::link_fd_at(int fd, int dir, const std::string& name) {
  if (::linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0) return {};
  if (errno != ENOENT && errno != EPERM) return std::unexpected(errno);
  // Without CAP_DAC_READ_SEARCH, AT_EMPTY_PATH is refused; the /proc link of
  // the descriptor gives the same result.
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  // AT_SYMLINK_FOLLOW is needed to link the open file rather than the /proc entry. An existing
  // `name` is not replaced but gives EEXIST.
  if (::linkat(AT_FDCWD, proc.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) != 0) return std::unexpected(errno);
  return {};
}

SysResult<std::uint64_t> SystemFileSystem::free_bytes(int fd) {
  struct statvfs vfs {};
  if (::fstatvfs(fd, &vfs) != 0) return std::unexpected(errno);
  // f_bavail counts in f_frsize units; f_bsize stands in only when that is zero.
  const std::uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  const std::uint64_t blocks = vfs.f_bavail;
  // Caps the product instead of letting it wrap. With 4096-byte units, 1000 blocks give 4,096,000,
  // and 2^52 blocks or more give the maximum. The zero test guards the division.
  if (unit != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / unit)
    return std::numeric_limits<std::uint64_t>::max();
  return blocks * unit;
}

SysResult<std::uint64_t> SystemFileSystem::volume_id(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return std::unexpected(errno);
  int parts[2];
  static_assert(sizeof parts == sizeof fs.f_fsid);
  std::memcpy(parts, &fs.f_fsid, sizeof parts);
  // Each part goes through uint32_t first, or a negative one would be sign-extended over the other
  // half: parts 1 and -1 give 0x1FFFFFFFF.
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(parts[0])) << 32) |
         static_cast<std::uint32_t>(parts[1]);
}

FileSystem& system_file_system() {
  static SystemFileSystem instance;
  return instance;
}

ErrorCode local_write_error(int error) {
  return error == ENOSPC || error == EDQUOT ? ErrorCode::LocalSpace : ErrorCode::Io;
}

// Each pass drops what was taken: of 10 bytes, a write of 6 leaves 4 for the next call. After an
// error, the bytes already written stay in the file.
SysResult<void> write_all(FileSystem& fs, int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    auto put = fs.write(fd, data);
    if (!put) return std::unexpected(put.error());
    // A write that takes nothing would otherwise repeat forever.
    if (*put == 0) return std::unexpected(EIO);
    data = data.subspan(*put);
  }
  return {};
}

// A result smaller than `out` means the file ended, not that reading failed. After an error the
// count is lost although the file position may have moved.
SysResult<std::size_t> read_full(FileSystem& fs, int fd, std::span<std::uint8_t> out) {
  std::size_t total = 0;
  while (total < out.size()) {
    auto got = fs.read(fd, out.subspan(total));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    total += *got;
  }
  return total;
}

SysResult<UniqueFd> open_dir_at(FileSystem& fs, int dir, const std::string& name) {
  return fs.open_at(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
}

// A failed rename skips the flush. If the flush fails, the error is returned although the new name
// is already in place. `dir` must be open for reading, as open_dir_at does, because fsync refuses
// an O_PATH handle.
SysResult<void> replace_durably(FileSystem& fs, int dir, const std::string& from, const std::string& to) {
  if (auto moved = fs.rename_at(dir, from, dir, to); !moved) return moved;
  return fs.sync(dir);
}

}  // namespace sc
