#pragma once
// The disks the reserve may go on: the mount points of /proc/self/mountinfo
// that this user can write to, with their size and free space from statvfs.
// The root of an overlay file system and a read-only mount are not offered.
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/shell_core/records.h"

namespace sc::platform {

// One line of a mount table as far as the listing needs it.
struct MountEntry {
  std::string mount_path;  // unescaped (\040 and the like decoded)
  std::string fs_type;
  bool read_only = false;  // the mount's own options or the super block's
};

// Reads the lines of a mountinfo text; lines that do not have the fields of
// the format are skipped.
[[nodiscard]] std::vector<MountEntry> parse_mountinfo(std::string_view text);

// Whether a mount may hold the reserve before its figures are asked: not
// read-only and not an overlay's root.
[[nodiscard]] bool mount_may_be_offered(const MountEntry& entry);

// The volumes of /proc/self/mountinfo that pass mount_may_be_offered and that
// this user can write to (access W_OK), with statvfs's figures (total 0 when
// they cannot be read). Empty when the table cannot be read.
[[nodiscard]] std::vector<shell::Volume> list_volumes();

}  // namespace sc::platform
