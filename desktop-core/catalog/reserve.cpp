/*
 * Works out how large the reserve must be and brings the placeholder file to that size.
 * reserve_disk_space checks the path, the existing file and the free space before it changes
 * anything, then leaves the sizing to resize_placeholder. All work on the file goes through a
 * descriptor of its parent folder, so every step refers to the same folder. When sizing fails, the
 * caller here undoes it, since only it knows whether the file is new and how long it was.
 */
#include "desktop-core/catalog/reserve.h"

#include <fcntl.h>

#include <cerrno>

namespace sc {
namespace {

constexpr mode_t kPlaceholderMode = 0600;

bool is_disk_full(int error) { return error == ENOSPC || error == EDQUOT; }

}  // namespace

Result<std::uint64_t> reserve_bytes_needed(const Rules& rules, std::uint64_t used) {
  if (!validate_rules(rules)) return std::unexpected(ErrorCode::Trust);
  const std::uint64_t base =
      rules.reserve_mode == Reserve::Upfront ? rules.quota_bytes : std::min(used, rules.quota_bytes);
  // Within the validated bounds (base ≤ 10^12, percent ≤ 100) this stays far
  // below 2^64.
  const std::uint64_t scaled = base * rules.reserve_extra_percent;
  // Rounds up in integers: for a base of 15 and 10 percent, scaled is 150, so the result is 15 + 1
  // + 1 = 17.
  return base + scaled / 100 + (scaled % 100 != 0 ? 1 : 0);
}

Status resize_placeholder(FileSystem& fs, int fd, std::uint64_t size) {
  auto stat = fs.stat_fd(fd);
  if (!stat) return std::unexpected(ErrorCode::Io);
  // Length alone is not enough, as a sparse file can be long without owning its blocks. For size 0
  // neither test holds, so no allocation of zero bytes is requested.
  if (stat->size < size || stat->allocated_bytes < size) {
    if (auto allocated = fs.allocate(fd, size); !allocated)
      return std::unexpected(is_disk_full(allocated.error()) ? ErrorCode::LocalSpace : ErrorCode::Io);
  }
  // This is what shortens a longer placeholder, for which the allocation above may be skipped.
  if (!fs.truncate(fd, size)) return std::unexpected(ErrorCode::Io);
  if (!fs.sync(fd)) return std::unexpected(ErrorCode::Io);
  return {};
}

Status reserve_disk_space(const std::filesystem::path& path, std::uint64_t size, FileSystem& fs) {
  const std::filesystem::path parent = path.parent_path();
  const std::string name = path.filename().string();
  if (parent.empty() || name.empty() || name == "." || name == "..") return std::unexpected(ErrorCode::Invalid);

  auto folder = fs.open_at(AT_FDCWD, parent.string(), O_RDONLY | O_DIRECTORY, 0);
  if (!folder) return std::unexpected(ErrorCode::Io);

  std::uint64_t former_length = 0;
  bool absent = false;
  if (auto existing = fs.stat_at(folder->get(), name); existing) {
    if (existing->kind != FileKind::Regular) return std::unexpected(ErrorCode::Invalid);
    // A placeholder of this size with its blocks was made and flushed
    // before: nothing is written again (the check runs twice a sync cycle).
    if (existing->size == size && existing->allocated_bytes >= size) return {};
    former_length = existing->size;
  } else if (existing.error() == ENOENT) {
    absent = true;
  } else {
    return std::unexpected(ErrorCode::Io);
  }

  auto free = fs.free_bytes(folder->get());
  if (!free) return std::unexpected(ErrorCode::Io);
  // Only the added length needs free space; shrinking counts as 0 and so passes even on a full
  // volume.
  const std::uint64_t growth = size > former_length ? size - former_length : 0;
  if (*free < growth) return std::unexpected(ErrorCode::LocalSpace);
  if (size == 0 && absent) return {};

  // O_EXCL makes the creation fail if something has appeared under the name since the check, and
  // O_NOFOLLOW refuses a link put there.
  const int flags = O_RDWR | O_NOFOLLOW | (absent ? O_CREAT | O_EXCL : 0);
  auto file = fs.open_at(folder->get(), name, flags, kPlaceholderMode);
  if (!file) return std::unexpected(file.error() == ELOOP ? ErrorCode::Invalid : ErrorCode::Io);
  // The kind is checked again on the descriptor, because the name may have changed hands since
  // stat_at.
  auto opened = fs.stat_fd(file->get());
  if (!opened) return std::unexpected(ErrorCode::Io);
  if (opened->kind != FileKind::Regular) return std::unexpected(ErrorCode::Invalid);

  Status resized = resize_placeholder(fs, file->get(), size);
  if (resized) {
    // A new placeholder's name must survive a crash as well.
    if (absent && !fs.sync(folder->get())) return std::unexpected(ErrorCode::Io);
    return {};
  }
  if (absent) {
    file->reset();
    if (!fs.unlink_at(folder->get(), name, false)) return std::unexpected(ErrorCode::Io);
    return resized;
  }
  // A failed allocation may already have lengthened the file, so the former length is restored and
  // flushed before the first error is returned.
  if (!fs.truncate(file->get(), former_length) || !fs.sync(file->get())) return std::unexpected(ErrorCode::Io);
  return resized;
}

}  // namespace sc
