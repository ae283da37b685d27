#pragma once
// The reserve: disk space that this computer sets aside for other members'
// encrypted parts, sized by the group's rules and held as one placeholder file
// whose blocks are really allocated on the disk.
#include <cstdint>
#include <filesystem>

#include "coordinator/rules.h"
#include "core/error_code.h"
#include "desktop-core/paths/file_system.h"

namespace sc {

// The reserve size in bytes for rules that pass validate_rules (Trust
// otherwise): the base is quota_bytes ("upfront") or the smaller of `used`
// and quota_bytes ("as_used"), plus reserve_extra_percent of it rounded up.
[[nodiscard]] Result<std::uint64_t> reserve_bytes_needed(const Rules& rules, std::uint64_t used);

// Makes the placeholder at `path` exactly `size` bytes long with its blocks
// allocated (never a sparse file, never written). Invalid when the path has no
// parent or names a folder, a link or anything but a regular file; LocalSpace
// when the volume has less free space than the growth, or fills up (ENOSPC,
// EDQUOT) while allocating; Io otherwise. A placeholder longer than `size` is
// cut to it. One already `size` bytes long with its blocks allocated is left
// as it is: not opened, truncated or flushed again. On failure the
// placeholder is as it was (absent, or at its former length), unless that
// clean-up fails, which gives Io.
[[nodiscard]] Status reserve_disk_space(const std::filesystem::path& path, std::uint64_t size,
                                        FileSystem& fs = system_file_system());

// The sizing step on an open placeholder: allocates up to `size` when the
// file is shorter or not fully allocated, sets its end of file to `size` and
// flushes it. LocalSpace when the disk is full, Io otherwise.
[[nodiscard]] Status resize_placeholder(FileSystem& fs, int fd, std::uint64_t size);

}  // namespace sc
