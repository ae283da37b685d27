#pragma once
// Safe use of relative paths under a folder: the checked join (no link and no
// mount point on the way), the canonical directory check, and opening a file
// for reading with the checks that make it a regular file of our own.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error_code.h"
#include "desktop-core/paths/file_system.h"

namespace sc {

// The folder joined with a relative path that passes the path rules
// (Invalid otherwise). Every existing component is read without following a
// link: a symbolic link or a mount point on the way is Invalid, another
// failure to read it Io. Missing components are fine (downloads and layout
// folders are created through the result). The path keeps its own letters.
[[nodiscard]] Result<std::filesystem::path> join_checked(const std::filesystem::path& folder,
                                                         std::string_view relative_path,
                                                         FileSystem& fs = system_file_system());

// The canonical path (links resolved) of an existing directory: Io when it
// cannot be canonicalised, Invalid when it is not a directory.
[[nodiscard]] Result<std::filesystem::path> canonical_dir(const std::filesystem::path& path);

// Opens a file for reading. The last component must not be a link (Invalid);
// only a regular file is opened for reading at all (a FIFO, a socket, a device
// or a directory is Invalid, so nothing can block or act on the open); a file
// on which another program holds an exclusive lock is Busy; other failures,
// a missing file included, are Io. The result is positioned at the start.
[[nodiscard]] Result<UniqueFd> open_regular_file(const std::filesystem::path& path,
                                                 FileSystem& fs = system_file_system());
// The same for one name inside an open directory.
[[nodiscard]] Result<UniqueFd> open_regular_file_at(int dir, const std::string& name,
                                                    FileSystem& fs = system_file_system());
// The same for a relative path below an open directory, crossing no link and
// no mount point (Invalid when it would).
[[nodiscard]] Result<UniqueFd> open_regular_file_beneath(int dir, const std::string& relative_path,
                                                         FileSystem& fs = system_file_system());

// Opens a directory by its canonical path for *at() calls and listing, with
// no link anywhere on the path (a link gives ELOOP).
[[nodiscard]] SysResult<UniqueFd> open_directory(const std::filesystem::path& canonical_path,
                                                 FileSystem& fs = system_file_system());

}  // namespace sc
