// The folder watch on Linux: one inotify instance, one watch per folder of
// the last walk.
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "desktop-core/paths/unique_fd.h"
#include "desktop-core/sync/folder_watch.h"

namespace sc {
namespace {

constexpr std::array<std::int64_t, 6> kLocalTypes = {EXT4_SUPER_MAGIC,  XFS_SUPER_MAGIC,  BTRFS_SUPER_MAGIC,
                                                     TMPFS_MAGIC,       F2FS_SUPER_MAGIC, RAMFS_MAGIC};

// Everything that changes what a walk reads: entries made, removed, moved in
// or out, files written or given other attributes (times, size by truncate,
// permissions), and the folder itself removed or moved. The system adds
// unmounts, watches it dropped (IN_IGNORED) and queue overflows.
constexpr std::uint32_t kWatchedEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                         IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

class InotifyFolderWatch final : public FolderWatch {
 public:
  InotifyFolderWatch(UniqueFd inotify, std::span<const std::int64_t> trusted)
      : inotify_(std::move(inotify)), trusted_(trusted.begin(), trusted.end()) {}

  void begin_walk() override {
    std::lock_guard lock(mutex_);
    drain();
    changed_ = false;
    refused_ = false;
    vouching_ = false;
    for (auto& [wd, met] : watches_) met = false;
  }

  void watch(int dir) override {
    struct statfs volume {};
    const bool trusted = ::fstatfs(dir, &volume) == 0 &&
                         std::find(trusted_.begin(), trusted_.end(), static_cast<std::int64_t>(volume.f_type)) !=
                             trusted_.end();
    // The open folder itself, through its descriptor: the watch cannot land
    // on another folder that took its name meanwhile.
    const int wd = trusted ? ::inotify_add_watch(inotify_.get(), ("/proc/self/fd/" + std::to_string(dir)).c_str(),
                                                 kWatchedEvents)
                           : -1;
    std::lock_guard lock(mutex_);
    if (wd < 0) {
      refused_ = true;
      return;
    }
    watches_.insert_or_assign(wd, true);
    dropped_.erase(wd);
  }

  void end_walk(bool complete) override {
    std::lock_guard lock(mutex_);
    for (auto it = watches_.begin(); it != watches_.end();) {
      if (it->second) {
        ++it;
        continue;
      }
      // Removing a watch queues IN_IGNORED for it, which is no change.
      if (::inotify_rm_watch(inotify_.get(), it->first) == 0) dropped_.insert(it->first);
      it = watches_.erase(it);
    }
    vouching_ = complete && !refused_;
  }

  bool unchanged() override {
    std::lock_guard lock(mutex_);
    if (!vouching_) return false;
    drain();
    return vouching_ && !changed_;
  }

 private:
  // Reads every queued event; each one but the end of a watch removed here
  // is a change.
  void drain() {
    alignas(struct inotify_event) std::array<char, 64 * 1024> buffer{};
    for (;;) {
      const ssize_t got = ::read(inotify_.get(), buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (got <= 0) {
        // The queue cannot be read: nothing it holds can be vouched for.
        changed_ = true;
        vouching_ = false;
        return;
      }
      for (ssize_t at = 0; at < got;) {
        struct inotify_event event {};
        std::memcpy(&event, buffer.data() + at, sizeof event);
        at += static_cast<ssize_t>(sizeof event + event.len);
        if ((event.mask & IN_IGNORED) != 0 && dropped_.erase(event.wd) > 0) continue;
        if ((event.mask & IN_IGNORED) != 0) watches_.erase(event.wd);  // the system ended it: folder gone
        changed_ = true;
      }
    }
  }

  UniqueFd inotify_;
  const std::vector<std::int64_t> trusted_;
  std::mutex mutex_;
  std::unordered_map<int, bool> watches_;  // watch descriptor to: met by the current or last walk
  std::unordered_set<int> dropped_;        // removed here; their IN_IGNORED is still to come
  bool changed_ = true;
  bool refused_ = false;   // a folder of the current walk could not be watched
  bool vouching_ = false;  // the last walk was complete and every folder of it watched
};

}  // namespace

std::span<const std::int64_t> local_file_system_types() { return kLocalTypes; }

std::unique_ptr<FolderWatch> make_system_folder_watch(std::span<const std::int64_t> trusted_types) {
  UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify) return nullptr;
  return std::make_unique<InotifyFolderWatch>(std::move(inotify), trusted_types);
}

}  // namespace sc
