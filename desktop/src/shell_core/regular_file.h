#pragma once
// The one way the shell opens the small files it keeps or is given
// ("preferences.json", "desktop.json", "server.json", "errors.log"): never
// blocking, only regular files, and never read past a cap. A named pipe
// there would otherwise stall the opening thread until someone writes to it,
// a device such as /dev/zero would never end, and a huge file would hold up
// the start for as long as it takes to read.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "desktop-core/paths/unique_fd.h"

namespace sc::shell {

// Whether a symbolic link at the file's own name is followed (links in the
// folders above it always are).
enum class FileLinks : std::uint8_t { Follow, Refuse };

enum class FileFailure : std::uint8_t {
  Missing,     // nothing at that name
  Unreadable,  // anything else: no access, a link refused, not a regular
               // file, larger than the cap, a failed read
};

// Opens `path` with `flags` (O_RDONLY, or O_WRONLY | O_APPEND | O_CREAT with
// `create_mode`) plus O_NONBLOCK and O_CLOEXEC, and O_NOFOLLOW when links are
// refused, and keeps the descriptor only when fstat shows a regular file. The
// open itself never waits for a pipe's other end.
[[nodiscard]] std::expected<UniqueFd, FileFailure> open_regular_file(const std::filesystem::path& path, int flags,
                                                                     FileLinks links, mode_t create_mode = 0600);

// The whole content of a regular file of at most `max_bytes`. A larger file
// is Unreadable, told by its size before anything is read and again while
// reading, so at most `max_bytes` + 1 bytes are ever read.
[[nodiscard]] std::expected<std::string, FileFailure> read_regular_file(const std::filesystem::path& path,
                                                                        std::size_t max_bytes, FileLinks links);

}  // namespace sc::shell
