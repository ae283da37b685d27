#pragma once
// The reserve on the disk the user chose: a folder ".sorelind-" + account id
// in the chosen folder, holding the placeholder file "reserve".
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/error_code.h"
#include "desktop-core/paths/file_system.h"

namespace sc {
struct AccountSession;
}

namespace sc::shell {

inline constexpr std::string_view kReserveFolderPrefix = ".sorelind-";
inline constexpr std::string_view kReservePlaceholder = "reserve";

// The placeholder's path for a disk folder: the folder made canonical (Io
// when it cannot be, Invalid when it is not a folder), the reserve folder
// created in it with missing parents (Io), made canonical again and joined
// with "reserve". Authentication without a session.
[[nodiscard]] Result<std::filesystem::path> reserve_dir(const AccountSession* session,
                                                        const std::filesystem::path& disk);

// Sizes the reserve from the session's held rules and `used_bytes` (the
// account's use the shell keeps, 0 after sign-out), then makes the
// placeholder that size, or keeps it at its length when it is already longer
// (the reserve is never shrunk). Gives the placeholder's size, or the first failure: Trust without
// a session or without held rules, then reserve_dir's and the sizing's codes.
[[nodiscard]] Result<std::uint64_t> check_reserve(AccountSession* session, std::uint64_t used_bytes,
                                                  const std::filesystem::path& disk,
                                                  FileSystem& fs = system_file_system());

}  // namespace sc::shell
