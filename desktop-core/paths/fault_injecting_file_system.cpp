/*
 * Wraps another FileSystem so that a test can count, interrupt or fail its calls. Every override
 * goes through enter(), which bumps the counter, runs the hook and then decides on a fault. A
 * nonzero result is returned as the error before the wrapped layer is called, so an injected
 * failure does none of the real work. Counters, faults, hooks and recorded names share one mutex,
 * which is not held while a hook or the wrapped call runs.
 */
#include "desktop-core/paths/fault_injecting_file_system.h"

namespace sc::testing {

// Replaces any earlier fault of this kind, and `skip` counts from now on, not from the call
// counter. With skip 2 and times 1, the next two calls pass, the third fails and the fourth passes
// again.
void FaultInjectingFileSystem::fail(FsCall call, int error, std::size_t skip, std::size_t times) {
  std::lock_guard lock(mutex_);
  faults_[index(call)] = Fault{error, skip, times};
}

void FaultInjectingFileSystem::clear_faults() {
  std::lock_guard lock(mutex_);
  for (auto& fault : faults_) fault.reset();
}

// The hook stays until it is replaced, since clear_faults() leaves it in place; passing an empty
// function removes it.
void FaultInjectingFileSystem::before(FsCall call, std::function<void()> action) {
  std::lock_guard lock(mutex_);
  hooks_[index(call)] = std::move(action);
}

// Faults keep their remaining skip and times, so resetting the counters in mid-test does not rearm
// or shift them.
void FaultInjectingFileSystem::reset_counts() {
  std::lock_guard lock(mutex_);
  counts_.fill(0);
  opened_.clear();
}

void FaultInjectingFileSystem::remember_open(const std::string& name) {
  std::lock_guard lock(mutex_);
  opened_.push_back(name);
}

int FaultInjectingFileSystem::enter(FsCall call) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    ++counts_[index(call)];
    // The copy lets the hook run without the mutex, which is not recursive: a hook may call fail()
    // or calls() on this object, and another thread may replace it meanwhile.
    hook = hooks_[index(call)];
  }
  if (hook) hook();
  std::lock_guard lock(mutex_);
  // Looked up only after the hook has run, so a fault that the hook sets already applies to this
  // call.
  auto& fault = faults_[index(call)];
  if (!fault) return 0;
  if (fault->skip > 0) {
    --fault->skip;
    return 0;
  }
  // A used-up fault stays stored but lets calls pass. SIZE_MAX is never decremented and so means
  // without end.
  if (fault->times == 0) return 0;
  if (fault->times != SIZE_MAX) --fault->times;
  return fault->error;
}

SysResult<UniqueFd> FaultInjectingFileSystem::open_at(int dir, const std::string& name, int flags, mode_t mode) {
  // Recorded before enter(), so an open that is made to fail still shows up among the names.
  remember_open(name);
  if (int e = enter(FsCall::Open)) return std::unexpected(e);
  return inner_.open_at(dir, name, flags, mode);
}

SysResult<UniqueFd> FaultInjectingFileSystem::open_beneath(int dir, const std::string& path, int flags,
                                                           mode_t mode) {
  remember_open(path);
  if (int e = enter(FsCall::OpenBeneath)) return std::unexpected(e);
  return inner_.open_beneath(dir, path, flags, mode);
}

SysResult<FileStat> FaultInjectingFileSystem::stat_at(int dir, const std::string& name) {
  if (int e = enter(FsCall::Stat)) return std::unexpected(e);
  return renumbered(inner_.stat_at(dir, name));
}

SysResult<FileStat> FaultInjectingFileSystem::stat_fd(int fd) {
  if (int e = enter(FsCall::StatFd)) return std::unexpected(e);
  return renumbered(inner_.stat_fd(fd));
}

// Failed stats pass through unchanged. Both stat calls use the same offset, so device numbers
// taken under one offset still compare equal or unequal as before; volume_id() is not shifted.
SysResult<FileStat> FaultInjectingFileSystem::renumbered(SysResult<FileStat> stat) const {
  std::lock_guard lock(mutex_);
  if (stat) stat->device += device_offset_;
  return stat;
}

SysResult<std::vector<std::string>> FaultInjectingFileSystem::list_dir(int dir) {
  if (int e = enter(FsCall::ListDir)) return std::unexpected(e);
  return inner_.list_dir(dir);
}

SysResult<std::size_t> FaultInjectingFileSystem::read(int fd, std::span<std::uint8_t> out) {
  if (int e = enter(FsCall::Read)) return std::unexpected(e);
  return inner_.read(fd, out);
}

SysResult<std::size_t> FaultInjectingFileSystem::write(int fd, std::span<const std::uint8_t> data) {
  if (int e = enter(FsCall::Write)) return std::unexpected(e);
  return inner_.write(fd, data);
}

SysResult<std::uint64_t> FaultInjectingFileSystem::seek(int fd, std::int64_t offset, int whence) {
  if (int e = enter(FsCall::Seek)) return std::unexpected(e);
  return inner_.seek(fd, offset, whence);
}

SysResult<void> FaultInjectingFileSystem::sync(int fd) {
  if (int e = enter(FsCall::Sync)) return std::unexpected(e);
  return inner_.sync(fd);
}

SysResult<void> FaultInjectingFileSystem::truncate(int fd, std::uint64_t length) {
  if (int e = enter(FsCall::Truncate)) return std::unexpected(e);
  return inner_.truncate(fd, length);
}

SysResult<void> FaultInjectingFileSystem::set_modified(int fd, std::int64_t seconds, std::uint32_t nanoseconds) {
  if (int e = enter(FsCall::SetModified)) return std::unexpected(e);
  return inner_.set_modified(fd, seconds, nanoseconds);
}

SysResult<void> FaultInjectingFileSystem::allocate(int fd, std::uint64_t length) {
  if (int e = enter(FsCall::Allocate)) return std::unexpected(e);
  return inner_.allocate(fd, length);
}

SysResult<void> FaultInjectingFileSystem::lock_shared(int fd) {
  if (int e = enter(FsCall::LockShared)) return std::unexpected(e);
  return inner_.lock_shared(fd);
}

SysResult<void> FaultInjectingFileSystem::rename_at(int from_dir, const std::string& from, int to_dir,
                                                    const std::string& to) {
  if (int e = enter(FsCall::Rename)) return std::unexpected(e);
  return inner_.rename_at(from_dir, from, to_dir, to);
}

SysResult<void> FaultInjectingFileSystem::rename_no_replace_at(int from_dir, const std::string& from, int to_dir,
                                                               const std::string& to) {
  // Shares its counter, fault and hook with rename_at, so a skip count covers both kinds of rename
  // together.
  if (int e = enter(FsCall::Rename)) return std::unexpected(e);
  return inner_.rename_no_replace_at(from_dir, from, to_dir, to);
}

SysResult<void> FaultInjectingFileSystem::unlink_at(int dir, const std::string& name, bool directory) {
  if (int e = enter(FsCall::Unlink)) return std::unexpected(e);
  return inner_.unlink_at(dir, name, directory);
}

SysResult<void> FaultInjectingFileSystem::make_dir_at(int dir, const std::string& name, mode_t mode) {
  if (int e = enter(FsCall::MakeDir)) return std::unexpected(e);
  return inner_.make_dir_at(dir, name, mode);
}

SysResult<void> FaultInjectingFileSystem::link_fd_at(int fd, int dir, const std::string& name) {
  if (int e = enter(FsCall::LinkFd)) return std::unexpected(e);
  return inner_.link_fd_at(fd, dir, name);
}

SysResult<std::uint64_t> FaultInjectingFileSystem::free_bytes(int fd) {
  if (int e = enter(FsCall::FreeBytes)) return std::unexpected(e);
  {
    // Checked after enter(), so an injected error wins over the preset number.
    std::lock_guard lock(mutex_);
    if (free_bytes_) return *free_bytes_;
  }
  return inner_.free_bytes(fd);
}

SysResult<std::uint64_t> FaultInjectingFileSystem::volume_id(int fd) {
  if (int e = enter(FsCall::VolumeId)) return std::unexpected(e);
  return inner_.volume_id(fd);
}

}  // namespace sc::testing
