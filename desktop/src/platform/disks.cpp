/*
 * Picks the folders that may hold the reserve, one per device, and measures each. list_volumes
 * reads the kernel's mount table, parse_mountinfo turns it into entries, and reserve_places
 * chooses among them with the help of mount_kind and of the mounts that hold the home and the data
 * folder. The choice itself touches no disk: the table, the user's paths and the write test are
 * all passed in, so it can run on a made-up table. Paths are compared as text, which is why
 * list_volumes resolves them first.
 */
#include "desktop/src/platform/disks.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

namespace sc::platform {

namespace {

// Mount tables write a blank, tab, line feed and backslash in a path as a
// backslash and three octal digits.
std::string unescape_octal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      const char a = text[i + 1], b = text[i + 2], c = text[i + 3];
      // The first digit stops at 3 so that the value fits in one byte: \040 gives 0 * 64 + 4 * 8 +
      // 0 = 32, a blank. A backslash without three such digits after it is kept as it stands.
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out.push_back(static_cast<char>(((a - '0') << 6) | ((b - '0') << 3) | (c - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && line[at] == ' ') ++at;
    if (at >= line.size()) break;
    std::size_t end = line.find(' ', at);
    if (end == std::string_view::npos) end = line.size();
    fields.push_back(line.substr(at, end - at));
    at = end;
  }
  return fields;
}

// Succeeds only when the whole text is a decimal number that fits 64 bits: "12a" stops the
// conversion early, and an empty text is an error.
bool read_number(std::string_view text, std::uint64_t& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc{} && end == text.data() + text.size();
}

// Compares whole options between commas, so "ro" is not found in "rw,errors=remount-ro".
bool has_option(std::string_view options, std::string_view wanted) {
  std::size_t at = 0;
  while (at <= options.size()) {
    std::size_t end = options.find(',', at);
    if (end == std::string_view::npos) end = options.size();
    if (options.substr(at, end - at) == wanted) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  // id parent major:minor root mount-point mount-options [optional...] - type source super-options
  std::vector<MountEntry> entries;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const auto fields = split_blanks(text.substr(at, end - at));
    at = end + 1;
    // Ten is the shortest full line: six fixed fields, the separator and three fields after it.
    if (fields.size() < 10) continue;
    // The optional fields vary in number, so the separator is searched for from index 6 on. In "36
    // 35 8:1 / /mnt rw shared:1 - ext4 /dev/sda1 rw" it is at 7, which puts the type at 8 and the
    // super block's options at 10.
    std::size_t separator = 6;
    while (separator < fields.size() && fields[separator] != "-") ++separator;
    if (separator + 2 >= fields.size()) continue;
    MountEntry entry;
    if (!read_number(fields[0], entry.id) || !read_number(fields[1], entry.parent)) continue;
    entry.device = std::string(fields[2]);
    entry.mount_path = unescape_octal(fields[4]);
    entry.fs_type = std::string(fields[separator + 1]);
    entry.read_only = has_option(fields[5], "ro");
    if (separator + 3 < fields.size() && has_option(fields[separator + 3], "ro")) entry.read_only = true;
    if (entry.mount_path.empty() || entry.mount_path.front() != '/') continue;
    entries.push_back(std::move(entry));
  }
  return entries;
}

namespace {

bool is_one_of(std::string_view type, std::span<const std::string_view> types) {
  for (std::string_view known : types)
    if (type == known) return true;
  return false;
}

// A path in canonical form lies on a mount when the mount point is one of its
// leading components (or the path itself).
bool lies_under(std::string_view path, std::string_view mount) {
  // The root is handled apart because it already ends in a slash. For other mount points the next
  // character of the path must be one, so /home holds /home/anna but not /homework.
  if (mount == "/") return path.starts_with('/');
  return path.starts_with(mount) && (path.size() == mount.size() || path[mount.size()] == '/');
}

// The visible mount that holds `path`: the one with the longest mount point
// over it, the later in the table among equals.
std::optional<std::size_t> mount_holding(std::span<const MountEntry> mounts, const std::vector<bool>& visible,
                                         const std::filesystem::path& path) {
  if (path.empty()) return std::nullopt;
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < mounts.size(); ++i) {
    if (!visible[i] || !lies_under(path.native(), mounts[i].mount_path)) continue;
    // For /home/anna under mounts / and /home, the lengths 1 and 5 pick /home.
    if (!best || mounts[i].mount_path.size() >= mounts[*best].mount_path.size()) best = i;
  }
  return best;
}

}  // namespace

// The order of the checks matters: tmpfs, proc, nfs and btrfs also have device numbers with major
// 0, so types are tested by name before the number decides. An ext4 mount on 8:1 gets through to
// Storage, an overlay on 0:45 to Other.
MountKind mount_kind(const MountEntry& entry) {
  constexpr std::string_view kMemory[] = {"tmpfs", "ramfs", "devtmpfs"};
  constexpr std::string_view kKernel[] = {
      "proc",   "sysfs",     "cgroup",      "cgroup2",  "devpts",    "mqueue",     "debugfs", "tracefs",
      "securityfs", "pstore", "bpf",       "configfs", "fusectl",   "hugetlbfs",  "autofs",  "binfmt_misc",
      "efivarfs", "selinuxfs", "rpc_pipefs", "nsfs",    "nfsd",      "rootfs"};
  constexpr std::string_view kNetwork[] = {
      "nfs",   "nfs4",  "cifs",  "smb3",     "smbfs",     "ceph",       "glusterfs",     "9p",
      "afs",   "ncpfs", "lustre", "davfs",   "fuse.sshfs", "fuse.rclone", "fuse.s3fs", "fuse.glusterfs",
      "fuse.gvfsd-fuse"};
  // Pools that give their file systems device numbers of no block device.
  constexpr std::string_view kPooledStorage[] = {"btrfs", "zfs", "bcachefs"};
  const std::string_view type = entry.fs_type;
  if (is_one_of(type, kMemory)) return MountKind::Memory;
  if (is_one_of(type, kKernel)) return MountKind::Kernel;
  if (is_one_of(type, kNetwork)) return MountKind::Network;
  if (is_one_of(type, kPooledStorage)) return MountKind::Storage;
  // Major number 0 marks the kernel's own device numbers, given to file
  // systems without a block device: overlay, FUSE and the like.
  if (!entry.device.starts_with("0:")) return MountKind::Storage;
  return MountKind::Other;
}

// Hides the covered mounts, finds the visible ones that hold the home and the data folder, then
// takes each device once, at its first visible mount, and settles on one folder for it or none.
std::vector<ReservePlace> reserve_places(std::span<const MountEntry> mounts, const UserSpace& space,
                                         const std::function<bool(const std::string&)>& writable) {
  // A mount stacked on the same mount point as its parent hides the parent.
  std::vector<bool> visible(mounts.size(), true);
  for (const auto& top : mounts) {
    for (std::size_t i = 0; i < mounts.size(); ++i) {
      // The address check keeps an entry that names itself as its parent from hiding itself.
      if (&mounts[i] != &top && mounts[i].id == top.parent && mounts[i].mount_path == top.mount_path)
        visible[i] = false;
    }
  }
  const auto home_mount = mount_holding(mounts, visible, space.home);
  const auto data_mount = mount_holding(mounts, visible, space.data_dir);
  // Judged on the mount that holds the path, not on the device's first one, since a device can be
  // mounted read-only in one place and writable in another.
  const auto usable = [&](const std::optional<std::size_t>& mount, const std::filesystem::path& path) {
    return mount && !mounts[*mount].read_only && writable(path.native());
  };

  std::vector<ReservePlace> places;
  std::vector<std::string_view> seen;
  for (std::size_t first = 0; first < mounts.size(); ++first) {
    if (!visible[first]) continue;
    const std::string& device = mounts[first].device;
    if (std::find(seen.begin(), seen.end(), device) != seen.end()) continue;
    // Recorded before the checks below, so a device that is turned down is not looked at again
    // when its later mounts come up.
    seen.push_back(device);

    const bool holds_home = home_mount && mounts[*home_mount].device == device;
    const bool holds_data = data_mount && mounts[*data_mount].device == device;
    const MountKind kind = mount_kind(mounts[first]);
    if (kind == MountKind::Memory || kind == MountKind::Kernel) continue;
    // A home on a network or overlay file system gets past this line; the memory and kernel kinds
    // are already gone, home or not.
    if (kind != MountKind::Storage && !holds_home) continue;

    std::optional<std::string> place;
    if (holds_data && usable(data_mount, space.data_dir)) {
      place = space.data_dir.native();
    } else if (holds_home && usable(home_mount, space.home)) {
      place = space.home.native();
    } else {
      // Earlier visible mounts belong to other devices, so the search can start at first. A disk
      // mounted read-only on /a and writable on /b gets /b.
      for (std::size_t i = first; i < mounts.size() && !place; ++i) {
        if (visible[i] && mounts[i].device == device && !mounts[i].read_only && writable(mounts[i].mount_path))
          place = mounts[i].mount_path;
      }
    }
    if (place) places.push_back(ReservePlace{.path = std::move(*place), .holds_home = holds_home});
  }
  return places;
}

std::vector<shell::Volume> list_volumes(const UserSpace& space) {
  std::ifstream in("/proc/self/mountinfo", std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  const auto mounts = parse_mountinfo(text.str());

  UserSpace canonical;
  std::error_code ec;
  if (!space.home.empty()) {
    // Mount points are matched as text, so links must be resolved: a home /home/anna that links to
    // /data/anna belongs to the mount holding /data/anna. A path that cannot be resolved becomes
    // empty, which mount_holding takes as lying on no mount.
    canonical.home = std::filesystem::canonical(space.home, ec);
    if (ec) canonical.home.clear();
  }
  if (!space.data_dir.empty()) {
    // canonical needs an existing folder, so creation comes first. The next call overwrites ec, so
    // what counts is whether the folder can be resolved, not how the creation went.
    std::filesystem::create_directories(space.data_dir, ec);
    canonical.data_dir = std::filesystem::canonical(space.data_dir, ec);
    if (ec) canonical.data_dir.clear();
  }
  const auto writable = [](const std::string& path) { return ::access(path.c_str(), W_OK) == 0; };

  std::vector<shell::Volume> volumes;
  for (auto& place : reserve_places(mounts, canonical, writable)) {
    shell::Volume volume{.path = std::move(place.path), .holds_home = place.holds_home};
    struct statvfs figures {};
    if (::statvfs(volume.path.c_str(), &figures) == 0) {
      if ((figures.f_flag & ST_RDONLY) != 0) continue;
      // Block counts are in units of f_frsize, with f_bsize standing in when that is 0. A count of
      // 1000 with a unit of 4096 gives 4096000 bytes.
      const std::uint64_t unit = figures.f_frsize != 0 ? figures.f_frsize : figures.f_bsize;
      volume.total = static_cast<std::uint64_t>(figures.f_blocks) * unit;
      // f_bavail leaves out the blocks kept for privileged processes, so this is the space an
      // ordinary user can fill.
      volume.free = static_cast<std::uint64_t>(figures.f_bavail) * unit;
    }
    volumes.push_back(std::move(volume));
  }
  return volumes;
}

}  // namespace sc::platform
