#pragma once
// The disks the reserve may go on, from /proc/self/mountinfo, one per
// file system (several mounts of one device are one disk), each with the
// folder on it where this user's reserve goes:
//   - only file systems backed by storage are offered: never one in memory
//     (tmpfs, ramfs, devtmpfs) or one through which the kernel shows its own
//     state, and not a network, overlay or other virtual one, except that the
//     disk holding the user's home is always offered unless it is in memory;
//   - on a disk that holds the user's own space the place is a folder of ours
//     there: the local data folder, else the home; on any other disk the root
//     of one of its mounts that this user can write to; a disk without such
//     a place is not offered.
// So an ordinary user is offered the home's disk with a place of their own,
// and a run whose home lies in a folder of its own keeps its reserve there,
// even as root.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/shell_core/records.h"

namespace sc::platform {

// One line of a mount table as far as the listing needs it.
struct MountEntry {
  std::uint64_t id = 0;
  std::uint64_t parent = 0;
  std::string device;      // "major:minor" of the file system
  std::string mount_path;  // unescaped (\040 and the like decoded)
  std::string fs_type;
  bool read_only = false;  // the mount's own options or the super block's
};

// Reads the lines of a mountinfo text; lines that do not have the fields of
// the format are skipped.
[[nodiscard]] std::vector<MountEntry> parse_mountinfo(std::string_view text);

enum class MountKind : std::uint8_t {
  Storage,  // on a block device, or a btrfs, zfs or bcachefs pool over some
  Memory,   // tmpfs, ramfs, devtmpfs: gone at shutdown, and it takes memory
  Kernel,   // proc, sysfs, cgroup and the like: no place for files at all
  Network,  // nfs, cifs, sshfs and the like
  Other,    // overlay, other FUSE and anything else without a device of its own
};

[[nodiscard]] MountKind mount_kind(const MountEntry& entry);

// The user's own space: the home and the local data folder, absolute;
// either may be empty when unknown.
struct UserSpace {
  std::filesystem::path home;
  std::filesystem::path data_dir;
};

// Where this user's reserve goes on one disk, and whether the disk holds the
// home.
struct ReservePlace {
  std::string path;
  bool holds_home = false;
  bool operator==(const ReservePlace&) const = default;
};

// The choice described at the top, over a mount table whose `space` is
// already in canonical form; `writable` tells whether this user can create
// a folder in a path. One place per disk, in the order the table first names
// each disk. A mount hidden by another on the same mount point does not
// count.
[[nodiscard]] std::vector<ReservePlace> reserve_places(std::span<const MountEntry> mounts, const UserSpace& space,
                                                       const std::function<bool(const std::string&)>& writable);

// The places of this computer's mount table (reserve_places with the space
// made canonical and access(W_OK) for writable), with statvfs's figures of
// each place (total 0 when they cannot be read); a place on a file system
// mounted read-only is dropped. The local data folder is created first, as
// the reserve may go in it. Empty when the table cannot be read.
[[nodiscard]] std::vector<shell::Volume> list_volumes(const UserSpace& space);

}  // namespace sc::platform
