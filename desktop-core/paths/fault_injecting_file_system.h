#pragma once
// A FileSystem for tests: passes every call to the real layer, counts calls,
// remembers the names it was asked to open, and fails or interrupts chosen
// calls on request. Calls may come from several threads at once (the sync
// pass walks the folder beside loading its journal); hooks run outside the
// layer's own lock.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop-core/paths/file_system.h"

namespace sc::testing {

enum class FsCall : std::uint8_t {
  Open,
  OpenBeneath,
  Stat,
  StatFd,
  ListDir,
  Read,
  Write,
  Seek,
  Sync,
  Truncate,
  SetModified,
  Allocate,
  LockShared,
  Rename,
  Unlink,
  MakeDir,
  LinkFd,
  FreeBytes,
  VolumeId,
};
inline constexpr std::size_t kFsCallCount = 19;

class FaultInjectingFileSystem final : public FileSystem {
 public:
  explicit FaultInjectingFileSystem(FileSystem& inner = system_file_system()) : inner_(inner) {}

  // Fails calls of one kind with `error`: the first `skip` calls pass, then
  // `times` calls fail (all later ones by default).
  void fail(FsCall call, int error, std::size_t skip = 0, std::size_t times = SIZE_MAX);
  void clear_faults();
  // Runs `action` before every call of this kind (for example to end the
  // process at that point).
  void before(FsCall call, std::function<void()> action);
  // Reports this many free bytes instead of the volume's.
  void set_free_bytes(std::optional<std::uint64_t> bytes) {
    std::lock_guard lock(mutex_);
    free_bytes_ = bytes;
  }
  // Adds `offset` to the device number of every stat from now on, as a
  // reboot can renumber a volume (inodes and change times stay).
  void set_device_offset(std::uint64_t offset) {
    std::lock_guard lock(mutex_);
    device_offset_ = offset;
  }

  [[nodiscard]] std::size_t calls(FsCall call) const {
    std::lock_guard lock(mutex_);
    return counts_[index(call)];
  }
  // Opens of any kind (open_at and open_beneath) since the last reset.
  [[nodiscard]] std::size_t opens() const { return calls(FsCall::Open) + calls(FsCall::OpenBeneath); }
  // Names and paths passed to open_at and open_beneath, in order.
  [[nodiscard]] std::vector<std::string> opened_names() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  void reset_counts();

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

 private:
  struct Fault {
    int error = 0;
    std::size_t skip = 0;
    std::size_t times = 0;
  };
  static std::size_t index(FsCall call) { return static_cast<std::size_t>(call); }
  // Counts the call, runs its hook, and gives the errno to fail it with, or 0.
  int enter(FsCall call);
  void remember_open(const std::string& name);

  FileSystem& inner_;
  mutable std::mutex mutex_;
  std::array<std::size_t, kFsCallCount> counts_{};
  std::array<std::optional<Fault>, kFsCallCount> faults_{};
  std::array<std::function<void()>, kFsCallCount> hooks_{};
  std::vector<std::string> opened_;
  std::optional<std::uint64_t> free_bytes_;
  std::uint64_t device_offset_ = 0;
  SysResult<FileStat> renumbered(SysResult<FileStat> stat) const;
};

}  // namespace sc::testing
