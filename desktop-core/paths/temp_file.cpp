/*
 * Creates temporary files that leave no name in their folder, and recycles one of them.
 * TempFileShelf::take hands out the spare or a file from create_temp_file, tied to the shelf, and
 * let_go later sends its descriptor to give_back. The mutex guards only the spare, so files are
 * created and emptied without holding it.
 */
#include "desktop-core/paths/temp_file.h"

#include <fcntl.h>

#include <cerrno>

#include "core/hex.h"
#include "desktop-core/paths/checked_paths.h"

namespace sc {
namespace {

constexpr mode_t kTempMode = 0600;

}  // namespace

Result<std::string> new_object_id(RandomSource& random) {
  Id16 id{};
  if (!random.fill(id)) return std::unexpected(ErrorCode::Io);
  return hex_string(id);
}

Result<TempFile> create_temp_file(const std::filesystem::path& folder, RandomSource& random, FileSystem& fs) {
  auto dir = fs.open_at(AT_FDCWD, folder.string(), O_RDONLY | O_DIRECTORY, 0);
  if (!dir) return std::unexpected(ErrorCode::Io);
  auto anonymous = fs.open_at(dir->get(), ".", O_TMPFILE | O_RDWR, kTempMode);
  if (anonymous) return TempFile(std::move(*anonymous), fs);
  // File systems without O_TMPFILE answer EOPNOTSUPP (or EISDIR/EINVAL on
  // older kernels); any other error is real.
  if (anonymous.error() != EOPNOTSUPP && anonymous.error() != EISDIR && anonymous.error() != EINVAL)
    return std::unexpected(local_write_error(anonymous.error()));
  auto name = new_object_id(random);
  if (!name) return std::unexpected(name.error());
  // O_EXCL makes the open fail if the name is already there, so an existing file or link is never
  // opened in its place.
  auto named = fs.open_at(dir->get(), *name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, kTempMode);
  if (!named) return std::unexpected(local_write_error(named.error()));
  if (!fs.unlink_at(dir->get(), *name, false)) return std::unexpected(ErrorCode::Io);
  return TempFile(std::move(*named), fs);
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    // Has to run before the members change, because it needs the old descriptor together with the
    // old shelf.
    let_go();
    fd_ = std::move(other.fd_);
    fs_ = other.fs_;
    // The source loses its shelf, so its destructor gives nothing back.
    shelf_ = std::exchange(other.shelf_, nullptr);
  }
  return *this;
}

void TempFile::let_go() {
  if (shelf_ != nullptr && fd_) shelf_->give_back(std::move(fd_));
  fd_.reset();
  shelf_ = nullptr;
}

Result<TempFile> TempFileShelf::take() {
  {
    std::lock_guard lock(mutex_);
    if (spare_) return TempFile(std::move(spare_), fs_, this);
  }
  auto made = create_temp_file(folder_, random_, fs_);
  // create_temp_file knows of no shelf, so the way back is set here.
  if (made) made->shelf_ = this;
  return made;
}

void TempFileShelf::give_back(UniqueFd fd) {
  // Emptied and rewound outside the lock; a file that cannot be is closed.
  if (!fs_.truncate(fd.get(), 0) || !fs_.seek(fd.get(), 0, SEEK_SET)) return;
  std::lock_guard lock(mutex_);
  if (!spare_) spare_ = std::move(fd);
}

}  // namespace sc
