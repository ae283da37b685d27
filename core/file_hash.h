#pragma once
// SHA-256 of a file's content as canonical hex, read through one 8,192-byte
// buffer from the file's current position to its end.
#include <string>

#include "core/error_code.h"

namespace sc {

inline constexpr std::size_t kFileHashReadBytes = 8192;

// Reads the descriptor to its end; the caller keeps it open.
[[nodiscard]] Result<std::string> sha256_fd_hex(int fd);
// Reads the descriptor to its end and closes it on every road.
[[nodiscard]] Result<std::string> sha256_file_hex(int fd);

}  // namespace sc
