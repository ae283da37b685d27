/*
 * Joins and opens paths without being led elsewhere by a link or a mount point. join_checked walks
 * the existing components one descriptor at a time and returns a path, while the three file
 * openers return a descriptor. Those openers first obtain an O_PATH descriptor, then share
 * finish_open and reopen_for_reading, which check the kind, reopen for reading and take a shared
 * lock. Callers get Invalid for a forbidden kind of object, Busy for a lock held elsewhere and Io
 * for other system failures.
 */
#include "desktop-core/paths/checked_paths.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "desktop-core/paths/path_rules.h"

namespace sc {
namespace {

// Turns a descriptor opened with O_PATH (which reads nothing and acts on
// nothing) into one opened for reading, once it is known to be a regular file.
Result<UniqueFd> reopen_for_reading(FileSystem& fs, UniqueFd path_fd) {
  auto stat = fs.stat_fd(path_fd.get());
  if (!stat) return std::unexpected(ErrorCode::Io);
  if (stat->kind != FileKind::Regular) return std::unexpected(ErrorCode::Invalid);
  // Opening through /proc/self/fd reaches the object already held by path_fd; opening by name
  // again could reach a different file if it was renamed or replaced meanwhile.
  const std::string proc = "/proc/self/fd/" + std::to_string(path_fd.get());
  auto file = fs.open_at(AT_FDCWD, proc, O_RDONLY | O_NOCTTY | O_NONBLOCK, 0);
  if (!file) return std::unexpected(ErrorCode::Io);
  // The reopened file must be the one that was checked.
  auto again = fs.stat_fd(file->get());
  if (!again) return std::unexpected(ErrorCode::Io);
  if (again->kind != FileKind::Regular || again->inode != stat->inode || again->device != stat->device)
    return std::unexpected(ErrorCode::Invalid);
  // The lock attempt does not wait: a conflicting lock comes back as EWOULDBLOCK or EAGAIN and
  // becomes Busy, which a caller can tell from a real failure.
  if (auto lock = fs.lock_shared(file->get()); !lock) {
    if (lock.error() == EWOULDBLOCK || lock.error() == EAGAIN) return std::unexpected(ErrorCode::Busy);
    return std::unexpected(ErrorCode::Io);
  }
  return std::move(*file);
}

Result<UniqueFd> finish_open(FileSystem& fs, SysResult<UniqueFd> opened) {
  if (!opened) {
    // ELOOP: the last component is a link; EXDEV: a mount point or a way out.
    if (opened.error() == ELOOP || opened.error() == EXDEV) return std::unexpected(ErrorCode::Invalid);
    return std::unexpected(ErrorCode::Io);
  }
  return reopen_for_reading(fs, std::move(*opened));
}

}  // namespace

Result<std::filesystem::path> join_checked(const std::filesystem::path& folder, std::string_view relative_path,
                                           FileSystem& fs) {
  if (!sanitize_path_component(relative_path)) return std::unexpected(ErrorCode::Invalid);
  std::filesystem::path joined = folder;
  std::size_t begin = 0;
  std::vector<std::string> components;
  // Splits at each slash: "a/b/c.txt" has slashes at 1 and 3 and gives "a", "b" and "c.txt". At
  // the last component npos serves as the length, which takes the rest.
  while (true) {
    const std::size_t slash = relative_path.find('/', begin);
    components.emplace_back(relative_path.substr(begin, slash == std::string_view::npos ? slash : slash - begin));
    if (slash == std::string_view::npos) break;
    begin = slash + 1;
  }
  for (const auto& name : components) joined /= name;

  // A folder that does not exist yet has nothing below it to check, so the plain join is already
  // the answer.
  auto start = fs.open_at(AT_FDCWD, folder.string(), O_PATH | O_DIRECTORY, 0);
  if (!start) {
    if (start.error() == ENOENT || start.error() == ENOTDIR) return joined;
    return std::unexpected(ErrorCode::Io);
  }
  // The folder's device is the reference for every directory below it.
  auto start_stat = fs.stat_fd(start->get());
  if (!start_stat) return std::unexpected(ErrorCode::Io);
  UniqueFd current = std::move(*start);
  // Each name is looked up relative to the descriptor of its checked parent, so swapping an
  // earlier component cannot redirect the later steps.
  for (std::size_t i = 0; i < components.size(); ++i) {
    auto stat = fs.stat_at(current.get(), components[i]);
    if (!stat) {
      // Missing here means every later component is missing too.
      if (stat.error() == ENOENT || stat.error() == ENOTDIR) return joined;
      return std::unexpected(ErrorCode::Io);
    }
    if (stat->kind == FileKind::Link) return std::unexpected(ErrorCode::Invalid);
    // A file (last component) or a file in the middle, below which nothing
    // can exist.
    if (stat->kind != FileKind::Directory) return joined;
    // Both tests are needed: a bind mount of the same file system has the same device number and
    // shows only as a mount root.
    if (stat->mount_root || stat->device != start_stat->device) return std::unexpected(ErrorCode::Invalid);
    if (i + 1 == components.size()) return joined;
    // If the directory was replaced by a link after stat_at, O_NOFOLLOW makes this open fail, and
    // the error is mapped to Invalid below.
    auto next = fs.open_at(current.get(), components[i], O_PATH | O_DIRECTORY | O_NOFOLLOW, 0);
    if (!next) {
      if (next.error() == ENOENT) return joined;
      if (next.error() == ELOOP || next.error() == ENOTDIR) return std::unexpected(ErrorCode::Invalid);
      return std::unexpected(ErrorCode::Io);
    }
    current = std::move(*next);
  }
  return joined;
}

Result<std::filesystem::path> canonical_dir(const std::filesystem::path& path) {
  // With a null buffer realpath allocates the result with malloc, so the pointer must be released
  // with free on every return.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return std::unexpected(ErrorCode::Io);
  struct stat st {};
  if (::stat(resolved.get(), &st) != 0) return std::unexpected(ErrorCode::Io);
  if (!S_ISDIR(st.st_mode)) return std::unexpected(ErrorCode::Invalid);
  return std::filesystem::path(resolved.get());
}

Result<UniqueFd> open_regular_file(const std::filesystem::path& path, FileSystem& fs) {
  // On Linux, O_PATH with O_NOFOLLOW opens a final link itself instead of failing; the
  // regular-file check in reopen_for_reading then turns it away as Invalid.
  return finish_open(fs, fs.open_at(AT_FDCWD, path.string(), O_PATH | O_NOFOLLOW, 0));
}

Result<UniqueFd> open_regular_file_at(int dir, const std::string& name, FileSystem& fs) {
  return finish_open(fs, fs.open_at(dir, name, O_PATH | O_NOFOLLOW, 0));
}

Result<UniqueFd> open_regular_file_beneath(int dir, const std::string& relative_path, FileSystem& fs) {
  if (!sanitize_path_component(relative_path)) return std::unexpected(ErrorCode::Invalid);
  return finish_open(fs, fs.open_beneath(dir, relative_path, O_PATH | O_NOFOLLOW, 0));
}

// Hands back the system error unmapped, so callers can tell ELOOP from a missing directory.
SysResult<UniqueFd> open_directory(const std::filesystem::path& canonical_path, FileSystem& fs) {
  return fs.open_beneath(AT_FDCWD, canonical_path.string(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
}

}  // namespace sc

